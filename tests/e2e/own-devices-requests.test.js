// A new contact asks one person who runs two devices: A1 and A2 are one
// identity (the same user name and password) in two profiles, C is a new
// identity, and all three windows run over a real tarnwick-node in this
// file's namespace. C's request shows on both A devices while C's link is
// on one of them; the user accepts on the other one. C hears of it at once
// over the link it has, and the first text from A shows on C's screen. A
// request repeated once it is accepted is answered as accepted.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock, waitFor } from './harness/index.js';
import { consoleLines, defaultNodePort, inNet, registered, waitInNet } from './net-window.js';
import { contactRow, domPress, domType, openConversation, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

let node;
let a1;
let a2;
let c;
const apps = {};
const lines = {};

before(async () => {
  node = await startNode({ port: defaultNodePort });
  // The requester's key sorts after A's, so that its link to A, offered by
  // the later key, stands before anyone accepted it.
  const [first, second] = [prepareProfile({ username: 'una-asked', displayName: 'Una' }), prepareProfile({ username: 'cal-asks', displayName: 'Cal' })];
  const [a, asker] = first.peerId < second.peerId ? [first, second] : [second, first];
  a1 = a;
  c = asker;
  a2 = prepareProfile({ username: a1.username, displayName: a1.displayName, password: a1.password });
  assert.equal(a2.peerId, a1.peerId);
  [apps.a1, apps.a2, apps.c] = await startApps([a1, a2, c]);
  for (const name of ['a1', 'a2', 'c']) lines[name] = consoleLines(apps[name]);
  await Promise.all([unlock(apps.a1, a1.password), unlock(apps.a2, a2.password), unlock(apps.c, c.password)]);
  await Promise.all(Object.values(apps).map(registered));
});

after(async () => {
  await stopApps(Object.values(apps));
  await node?.stop();
  for (const p of [a1, a2, c]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

const linkedToC = (app) => inNet(app, (n, id) => n.context().connectedPeerIds.has(id), c.peerId);
const stateAtC = () => inNet(apps.c, (n, id) => n.contacts.getContactState(id), a1.peerId);

test('C asks; accepted on the A device without C\'s link, C hears of it over the link it has, and A\'s first text shows at C', async (t) => {
  const { page } = apps.c;
  await domPress(page, 'Add contact');
  await domType(page, 'input[placeholder="64-char hex peer ID"]', a1.peerId);
  await domPress(page, 'Send request');
  for (const name of ['a1', 'a2']) await waitText(apps[name].page, c.displayName, { scope: 'section[aria-label="Pending requests"]' });

  const roles = await waitFor(async () => {
    const [one, two] = [await linkedToC(apps.a1), await linkedToC(apps.a2)];
    if (one === two) return null;
    return one ? { holder: 'a1', other: 'a2' } : { holder: 'a2', other: 'a1' };
  }, 'C linked to one A device', { timeout: 90000, interval: 200 });
  await waitInNet(apps[roles.other], 'told where C\'s link is', (n, id) => n.context().linkedElsewhere.has(id), c.peerId);

  const holderLines = lines[roles.holder];
  const seenBefore = holderLines.length;
  await domPress(apps[roles.other].page, 'accept', { scope: 'section[aria-label="Pending requests"]' });
  const t0 = Date.now();
  await contactRow(page, a1.displayName);
  t.diagnostic(`C showed A as its contact ${Date.now() - t0} ms after the acceptance`);
  assert.deepEqual(await stateAtC(), { status: 'accepted', direction: 'outgoing' });
  // It came with the acceptance, on the link the holder had: not as an
  // answer to a repeated request.
  const since = holderLines.slice(seenBefore);
  const c8 = c.peerId.slice(0, 8);
  assert.ok(since.some((l) => l.includes(`told ${c8}... of its acceptance on the link this device holds`)), JSON.stringify(since.slice(-20)));
  assert.ok(!since.some((l) => l.includes(`repeated contact request from ${c8}`)), JSON.stringify(since.slice(-20)));
  await waitInNet(apps.c, 'C no longer asks', (n, id) => !n.session.contactRequests.retries.hasContactRequestRetry(id), a1.peerId);

  // A text from the device with the link shows on C's screen.
  await inNet(apps[roles.holder], (n, id) => n.context().sendChatMessage(id, 'welcome aboard'), c.peerId);
  await openConversation(page, a1.displayName, { dom: true });
  await waitText(page, 'welcome aboard', { scope: '[data-testid="message-scroll"]' });
  await shot(t, page, 'own-devices-requests-01-c-accepted');
  assert.ok(await linkedToC(apps[roles.holder]), 'the link stayed where it was');
});

test('C asks again, having lost the acceptance: the device with its link answers it as accepted', async () => {
  const c8 = c.peerId.slice(0, 8);
  const holder = (await linkedToC(apps.a1)) ? 'a1' : 'a2';
  const seenBefore = lines[holder].length;
  await inNet(apps.c, async (n, id) => {
    await n.contacts.removeContact(id);
    n.context().sendContactRequest(id);
  }, a1.peerId);
  await waitInNet(apps.c, 'C accepted again', (n, id) => n.contacts.getContact(id)?.status === 'accepted', a1.peerId);
  const since = lines[holder].slice(seenBefore);
  assert.ok(since.some((l) => l.includes(`answered a repeated contact request from ${c8}... as accepted`)), JSON.stringify(since.slice(-20)));
  await contactRow(apps.c.page, a1.displayName);
});
