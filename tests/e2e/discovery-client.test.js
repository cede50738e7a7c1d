// Two app windows run the interface's own DiscoveryClient against a real
// tarnwick-node in this file's namespace: both register (answering the
// challenge with their window's signing command), a signal from one reaches
// the other naming the right sender, and after the node is killed and
// started again on the same port both register again on their own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock } from './harness/index.js';
import { inRig, installRig, waitInRig } from './net-rig.js';

await enterNetworkNamespace(import.meta.url);

let node;
let apps = [];
let alice;
let bob;

const registrations = (app, n) =>
  waitInRig(app, `registration #${n}`, (r, count) => r.events.registered >= count && r.client.isRegistered, n);

before(async () => {
  node = await startNode();
  alice = prepareProfile({ username: 'alice-discovery', displayName: 'Alice' });
  bob = prepareProfile({ username: 'bob-discovery', displayName: 'Bob' });
  apps = await startApps([alice, bob]);
  await Promise.all([unlock(apps[0], alice.password), unlock(apps[1], bob.password)]);
  await Promise.all(apps.map((app) => installRig(app, { nodeUrl: node.url })));
});

after(async () => {
  await stopApps(apps);
  await node?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

// A "signal" sent by one client arrives at the other's onSignal with the
// sender's peer id as the node registered it.
async function signalArrives(from, to, sender) {
  const before = await inRig(to, (r) => r.events.signals.length);
  const receiverId = await inRig(to, (r) => r.ownId);
  assert.equal(await inRig(from, (r, target) => r.client.sendSignal(target, { type: 'reconnect-request' }), receiverId), true);
  const signal = await waitInRig(to, 'the signal', (r, n) => r.events.signals[n], before);
  assert.equal(signal.fromPeerId, sender.peerId);
  assert.deepEqual(signal.payload, { type: 'reconnect-request' });
  assert.equal(signal.fromDeviceId, await inRig(from, (r) => r.deviceId));
}

test('both windows register, and a signal reaches the other with the sender\'s peer id', async () => {
  await Promise.all(apps.map((app) => registrations(app, 1)));
  await node.waitForPeers(2);
  await signalArrives(apps[0], apps[1], alice);
  await signalArrives(apps[1], apps[0], bob);
});

test('after the node is killed and started again on the same port, both register again', async () => {
  const { port } = node;
  await node.restart({ kill: true });
  assert.equal(node.port, port);
  await Promise.all(apps.map((app) => registrations(app, 2)));
  await node.waitForPeers(2);
  for (const app of apps) assert.ok((await inRig(app, (r) => r.events.disconnected)) >= 1);
  await signalArrives(apps[1], apps[0], bob);
});
