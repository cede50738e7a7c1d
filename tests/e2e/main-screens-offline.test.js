// Two contacts (profiles made with tarnwick-cmd) in the main screens of two
// real windows over a real tarnwick-node in this file's namespace, when
// things go wrong: a message to a peer that went away waits as queued and
// goes once it is back; a pinned key that no longer matches holds messages
// behind the key banner until "acknowledge"; blocking hides the peer's
// messages and unblocking brings them back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { enterNetworkNamespace, runCommands } from './harness/index.js';
import { linkedTo, reopen, startLinkedPair, stopLinkedPair, waitInNet } from './net-window.js';
import { openConversation, press, rowId, shot, typeInto, waitStatus, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const composer = (name) => `textarea[aria-label="Message ${name}"]`;
const inRow = (id) => `[id="${id}"]`;
const keyBanner = "bob's encryption key has changed";

let node;
let alice;
let bob;
let A;
let B;

before(async () => {
  ({ node, alice, bob, A, B } = await startLinkedPair(
    { username: 'alice-offline', displayName: 'alice' },
    { username: 'bob-offline', displayName: 'bob' },
  ));
});

after(() => stopLinkedPair({ node, apps: [A, B], profiles: [alice, bob] }));

async function say(app, peerName, text) {
  await typeInto(app.page, composer(peerName), text);
  await app.page.keyboard.press('Enter');
  return rowId(app.page, text);
}

const gone = (app, peerId) => waitInNet(app, 'the link to go', (n, id) => !n.context().connectedPeerIds.has(id), peerId);

let fromBob;

test('B stopped: "Queued — peer is offline"; B back: delivered', async (t) => {
  await openConversation(A.page, 'bob');
  await openConversation(B.page, 'alice');
  fromBob = await say(B, 'alice', 'hello from bob');
  await rowId(A.page, 'hello from bob');

  await B.stop();
  await gone(A, bob.peerId);
  const waiting = await say(A, 'bob', 'are you back?');
  await waitStatus(A.page, waiting, 'Queued — peer is offline');
  await shot(t, A.page, '08-a-queued');

  B = await reopen(bob);
  await waitStatus(A.page, waiting, 'Delivered to peer');
  await shot(t, A.page, '08-a-delivered-after-restart');
  await openConversation(B.page, 'alice');
  await rowId(B.page, 'are you back?');
});

test("A's pinned key for B altered before A starts: the banner; messages wait for the key until \"acknowledge\"", async (t) => {
  await A.stop();
  // B must have seen the old link go: an offer from the new window would
  // otherwise be applied to B's stale connection to the old one.
  await gone(B, alice.peerId);
  const answers = runCommands(alice.dataDir, [
    ['unlock_identity', { password: alice.password }],
    ['db_save_known_key', { peerId: bob.peerId, x25519Public: 'ab'.repeat(32) }],
  ]);
  assert.ok(answers.every((a) => 'ok' in a), JSON.stringify(answers));
  A = await reopen(alice);
  await linkedTo(A, bob.peerId);
  await openConversation(A.page, 'bob');
  await waitText(A.page, keyBanner, { scope: 'main' });
  const held = await say(A, 'bob', 'is this still you?');
  await waitStatus(A.page, held, 'Waiting for you to accept the new key');
  await shot(t, A.page, '09-a-key-changed');
  assert.equal(await B.page.$(inRow(held)), null);

  await press(A.page, 'acknowledge', { scope: 'main' });
  await waitText(A.page, keyBanner, { scope: 'main', gone: true });
  // B still has this conversation open: when its window has the focus the
  // message may be read before A ever shows it delivered.
  await waitStatus(A.page, held, ['Delivered to peer', 'Read by recipient']);
  await rowId(B.page, 'is this still you?');
  await shot(t, A.page, '09-a-key-acknowledged');
});

test("block, unblock: B's messages leave A's list and return", async (t) => {
  await A.page.waitForSelector(inRow(fromBob));
  await press(A.page, 'View peer info for bob');
  await press(A.page, 'Block', { scope: '[aria-label="Peer info"]' });
  await A.page.waitForSelector(inRow(fromBob), { hidden: true, timeout: 30000 });
  // A's own messages stay.
  await rowId(A.page, 'is this still you?');
  await shot(t, A.page, '10-a-blocked');

  // Blocking closed the peer info (and the link with it).
  await press(A.page, 'View peer info for bob');
  await press(A.page, 'Unblock', { scope: '[aria-label="Peer info"]' });
  await A.page.waitForSelector(inRow(fromBob), { timeout: 30000 });
  await press(A.page, 'Close peer info');
  await shot(t, A.page, '10-a-unblocked');
});
