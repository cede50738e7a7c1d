// Nothing sent is lost, and a restarted peer links again: two contacts'
// windows over a real tarnwick-node in this file's namespace. B's window is
// killed or closed while A sends; every message shows in B once and reaches
// "Delivered to peer" in A. A killed B's link still looks open for a while:
// what A sends and the call it rings go on it, and once the link is found
// dead those messages read queued again and the call ends. Then B stops and
// starts again at once, five times in a row, and each time A's message
// reaches B after B's unlock, with one clean-up of the old connection in A's
// log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { enterNetworkNamespace, fakeMicrophoneEnv, toneFile } from './harness/index.js';
import { consoleLines, inNet, reopen, startLinkedPair, stopLinkedPair, waitInNet } from './net-window.js';
import { openConversation, press, waitStatus, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

let node;
let alice;
let bob;
let A;
let B;
let linesA;

before(async () => {
  // A's microphone for the call it rings.
  ({ node, alice, bob, A, B } = await startLinkedPair(
    { username: 'alice-delivery', displayName: 'alice' },
    { username: 'bob-delivery', displayName: 'bob' },
    { env: [fakeMicrophoneEnv(toneFile(440)), {}] },
  ));
  linesA = consoleLines(A);
});

after(() => stopLinkedPair({ node, apps: [A, B], profiles: [alice, bob] }));

// SIGKILL: the window is gone without a word, its side of the link with it.
async function stopB(signal) {
  try {
    B.browser.disconnect();
  } catch {
    /* already gone */
  }
  B.proc.kill(signal);
  await B.exited;
}

// A's own records to B, oldest first: their ids.
const ownIds = (app, own, peer) =>
  inNet(app, (n, a, b) => n.messageStore.getConversation(a, b).filter((r) => r.senderPeerId === a).map((r) => r.id), own, peer);

// Sends `texts` from A at once; resolves with their ids.
async function sendFromA(texts) {
  const before = (await ownIds(A, alice.peerId, bob.peerId)).length;
  await inNet(A, (n, peer, list) => {
    for (const text of list) n.context().sendChatMessage(peer, text);
    return true;
  }, bob.peerId, texts);
  await waitInNet(A, 'the records stored', (n, a, b, count) =>
    n.messageStore.getConversation(a, b).filter((r) => r.senderPeerId === a).length >= count, alice.peerId, bob.peerId, before + texts.length);
  return (await ownIds(A, alice.peerId, bob.peerId)).slice(before, before + texts.length);
}

// How often each id is held in B's conversation with A.
const copiesInB = (ids) =>
  inNet(B, (n, a, b, list) => {
    const held = n.messageStore.getConversation(b, a).map((r) => r.id);
    return list.map((id) => held.filter((h) => h === id).length);
  }, alice.peerId, bob.peerId, ids);

const arrivedInB = (ids) =>
  waitInNet(B, 'the messages in B', (n, b, list) => list.every((id) => n.messageStore.getMessage(id)?.senderPeerId !== undefined), bob.peerId, ids);

const panel = '[role="region"][aria-label="Call"]';

// A killed B: A's link to it still reads open until it is found dead.
async function sentOnTheDeadLink(ids) {
  for (const id of ids) await waitStatus(A.page, `msg-${id}`, 'Sent to network');
  await press(A.page, 'Audio call');
  await waitText(A.page, 'Ringing...', { scope: panel });
  await waitInNet(A, 'the dead link closed', (n, id) => !n.context().connectedPeerIds.has(id), bob.peerId);
  // What it took without a receipt waits for the next link, and says so.
  for (const id of ids) await waitStatus(A.page, `msg-${id}`, 'Queued — peer is offline');
  // The call did not get through: it says so, not that it was cancelled.
  await waitText(A.page, 'Voice call not reached — the link was lost while it rang', { scope: '[data-testid="message-scroll"]' });
  await waitText(A.page, 'Ringing...', { gone: true });
}

for (const signal of ['SIGKILL', 'SIGTERM']) {
  test(`B ${signal === 'SIGKILL' ? 'killed' : 'closed'}, A sends 5 at once, B starts again: all 5 show in B once and are delivered`, async () => {
    await openConversation(A.page, 'bob');
    await stopB(signal);
    const ids = await sendFromA(Array.from({ length: 5 }, (_, i) => `while B was down (${signal}) ${i + 1}`));
    if (signal === 'SIGKILL') await sentOnTheDeadLink(ids);

    B = await reopen(bob);
    await arrivedInB(ids);
    for (const id of ids) await waitStatus(A.page, `msg-${id}`, 'Delivered to peer');
    assert.deepEqual(await copiesInB(ids), [1, 1, 1, 1, 1]);
    // Stored once in B's database too.
    const rows = await B.invoke('db_get_messages_by_ids', { ids });
    assert.equal(rows.ok.length, 5);
  });
}

test('B stopped and started again at once, 5 times: each time A\'s message reaches B and the old connection is cleaned up once', async () => {
  const bob8 = bob.peerId.slice(0, 8);
  // B's nudge may come while A's side of the old channel is closing, before
  // its close report: A then drops that link on the nudge.
  const cleanUp = new RegExp(
    `(data channel closed with|closed stale link to|reaping zombie connection to) ${bob8}|reconnect-request from ${bob8}.*dropping stale link`,
  );
  for (let round = 1; round <= 5; round += 1) {
    const signal = round % 2 ? 'SIGTERM' : 'SIGKILL';
    const mark = linesA.length;
    await stopB(signal);
    B = await reopen(bob);
    const [id] = await sendFromA([`round ${round} after ${signal}`]);
    await arrivedInB([id]);
    await waitInNet(A, 'the receipt', (n, a, mid) => n.messageStore.getMessageStatus(n.messageStore.getMessage(mid), a) === 'delivered', alice.peerId, id);
    const cleanUps = linesA.slice(mark).filter((line) => cleanUp.test(line));
    const aboutB = linesA.slice(mark).filter((line) => line.includes(bob8));
    assert.equal(cleanUps.length, 1, `round ${round} (${signal}): ${JSON.stringify(aboutB, null, 1)}`);
  }
});
