// Nothing leaves the machine but what the user asked for. Every packet that
// tries to leave this file's namespace is recorded (harness/egress.js) while
// two new users go through the first start, setup, unlock, adding a contact
// and a chat in two real windows over a real node: nothing may go anywhere
// but the node's address and the peers' host candidates (no name lookup, no
// other host).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Socket } from 'node:net';
import { Resolver } from 'node:dns/promises';
import {
  enterNetworkNamespace, namespaceAddress, prepareProfile, recordEgress, sleep, startApp, startNode, stopApps, tempDir, unlock, waitFor,
} from './harness/index.js';
import { defaultNodePort } from './net-window.js';
import { createIdentity, openConversation, press, rowId, typeInto, waitStatus } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const password = 'correct horse battery';
const requests = 'section[aria-label="Pending requests"]';

let egress;
let node;
let A;
let B;
let bob;
let probed = 0;

before(async () => {
  egress = await recordEgress();
});

after(async () => {
  await stopApps([A, B]);
  await node?.stop();
  await egress?.stop();
});

test('the recorder sees a name lookup and a connection that try to leave', async () => {
  const resolver = new Resolver({ timeout: 500, tries: 1 });
  await resolver.resolve4('egress-probe.example').catch(() => {});
  const socket = new Socket();
  socket.on('error', () => {});
  socket.connect(443, '192.0.2.7');
  await waitFor(() => egress.packets().some((p) => p.dns === 'egress-probe.example'), 'the probe lookup');
  await waitFor(() => egress.packets().some((p) => p.dst === '192.0.2.7' && p.dport === 443), 'the probe connection');
  socket.destroy();
  await sleep(500);
  probed = egress.packets().length;
});

test('first start, setup, unlock, a contact and a chat send nothing outside', async () => {
  node = await startNode({ port: defaultNodePort });

  // A: the first start of a new installation, its setup, then a restart
  // that unlocks it.
  const aProfile = tempDir();
  A = await startApp({ dataDir: aProfile });
  await createIdentity(A.page, 'egress-alice', password);
  await A.stop();
  A = await startApp({ dataDir: aProfile });
  await unlock(A, password);

  bob = prepareProfile({ username: 'egress-bob', password });
  B = await startApp({ dataDir: bob.dataDir });
  await unlock(B, password);

  await press(A.page, 'Add contact', { scope: '[data-testid="sidebar"]' });
  await typeInto(A.page, 'input[placeholder="64-char hex peer ID"]', bob.peerId);
  await A.page.keyboard.press('Enter');
  await press(B.page, 'accept', { scope: requests });
  await openConversation(A.page, 'egress-bob');
  await openConversation(B.page, 'egress-alice');
  await typeInto(A.page, 'textarea[aria-label="Message egress-bob"]', 'hello over a dead end');
  await A.page.keyboard.press('Enter');
  const id = await rowId(B.page, 'hello over a dead end');
  await waitStatus(A.page, id, ['Delivered to peer', 'Read by recipient']);
  // Room for what a start sends late (the location, the node's map).
  await sleep(3000);

  assert.deepEqual(egress.outside([node.host, namespaceAddress], probed), []);
});
