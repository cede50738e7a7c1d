// Two contacts (profiles made with tarnwick-cmd) in the main screens of two
// real windows over a real tarnwick-node in this file's namespace, when
// things go wrong: a message to a peer that went away waits as queued and
// goes once it is back; a pinned key that no longer matches holds messages
// behind the key banner until "acknowledge"; blocking hides the peer's
// messages and unblocking brings them back; with no network path between
// them (UDP dropped) each reads the other as online but not reachable yet,
// and the node's connection coming back has them dial again at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { enterNetworkNamespace, runCommands, waitFor } from './harness/index.js';
import { consoleLines, linkedTo, reopen, startLinkedPair, stopLinkedPair, waitInNet } from './net-window.js';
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

test("no network path: each reads the other \"online, can't reach yet\"; the node's connection back, they dial again at once", async (t) => {
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  await openConversation(A.page, 'bob');
  const lines = consoleLines(A);
  const nft = (...args) => execFileSync('nft', args);
  nft('add', 'table', 'inet', 'tw-reach');
  nft('add', 'chain', 'inet', 'tw-reach', 'out', '{ type filter hook output priority 0 ; }');
  nft('add', 'rule', 'inet', 'tw-reach', 'out', 'meta', 'l4proto', 'udp', 'drop');
  let dropped = true;
  try {
    const note = "(online, can't reach yet)";
    for (const app of [A, B]) await waitText(app.page, note, { scope: 'section[aria-label="Contacts"]', timeout: 180000 });
    await waitText(A.page, 'bob is online, but no connection could be made yet. tarnwick keeps trying, and tries again at once when your network changes.', {
      scope: 'main',
    });
    await shot(t, A.page, '11-a-unreachable');
    nft('delete', 'table', 'inet', 'tw-reach');
    dropped = false;
    await node.restart();
    await waitFor(() => lines.some((l) => l.includes('network changed (node connection back) — dialling contacts again at once')), 'the dial after the node came back');
    await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
    for (const app of [A, B]) await waitText(app.page, note, { scope: 'section[aria-label="Contacts"]', gone: true });
    await shot(t, A.page, '11-a-reachable-again');
  } finally {
    if (dropped) nft('delete', 'table', 'inet', 'tw-reach');
  }
});
