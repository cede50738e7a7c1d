// Two people chat between two windows over a real tarnwick-node in this
// file's namespace. Their profiles are made with tarnwick-cmd (an identity
// each, each other an accepted contact), both are unlocked through the
// unlock screen and driven through the test hook: a message reaches the other
// side sealed and is delivered and read; a reaction, an edit and a deletion
// for everyone cross; a message written while the other side is away waits,
// survives a restart of the writer and arrives once; after both restart they
// hold the same history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { enterNetworkNamespace, startApp, stopApps, unlock, waitFor } from './harness/index.js';
import { consoleLines, inNet, linkedTo, startLinkedPair, stopLinkedPair, waitInNet, written } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

let node;
let alice;
let bob;
let A;
let B;

before(async () => {
  ({ node, alice, bob, A, B } = await startLinkedPair(
    { username: 'alice-chat', displayName: 'Alice' },
    { username: 'bob-chat', displayName: 'Bob' },
  ));
});

after(() => stopLinkedPair({ node, apps: [A, B], profiles: [alice, bob] }));

// A window on the profile again, its console recorded from the start,
// unlocked, its network past the start-up loads (the identity is read after
// the messages).
async function reopen(profile) {
  const app = await startApp({ dataDir: profile.dataDir });
  const lines = consoleLines(app);
  await unlock(app, profile.password);
  await waitInNet(app, 'the start-up loads', (n) => n.context().identity !== null);
  return { app, lines };
}

function send(app, peerId, text) {
  return inNet(app, (n, id, body) => n.context().sendChatMessage(id, body), peerId, text);
}

// The conversation as its side shows it: plaintexts, edits, own statuses, reactions.
function history(app, peerId) {
  return inNet(app, async (n, id) => {
    const me = n.context().identity.public_key;
    const list = await n.messageStore.decryptConversation(me, id, (p) => n.context().getPeerX25519Key(p));
    return list.map((r) => ({
      id: r.id,
      body: r.body,
      edited: r.edited === true,
      status: n.messageStore.getMessageStatus(n.messageStore.getMessage(r.id), me) ?? null,
      reactions: n.reactionStore.getReactions(r.id),
    }));
  }, peerId);
}

const statusOf = (app, id) =>
  inNet(app, (n, messageId) => n.messageStore.getMessageStatus(n.messageStore.getMessage(messageId), n.context().identity.public_key), id);
const waitStatus = (app, id, status) =>
  waitInNet(app, `status "${status}"`, (n, messageId, wanted) =>
    n.messageStore.getMessageStatus(n.messageStore.getMessage(messageId), n.context().identity.public_key) === wanted, id, status);
const holds = (app, id) => inNet(app, (n, messageId) => n.messageStore.getMessage(messageId) !== null, id);

let first;
let doomed;

test('A\'s message reaches B sealed and opens there; A sees "delivered", then "read"', async () => {
  await send(A, bob.peerId, 'hello Bob');
  first = await written(A, bob.peerId, 'hello Bob');
  assert.equal(await written(B, alice.peerId, 'hello Bob'), first);
  const [row] = (await B.invoke('db_get_messages_by_ids', { ids: [first] })).ok;
  assert.equal(row.encrypted, true);
  assert.notEqual(row.body, 'hello Bob');
  await waitStatus(A, first, 'delivered');
  await inNet(B, (n, id) => n.context().sendReadReceipts(id), alice.peerId);
  await waitStatus(A, first, 'read');
});

test('B\'s reaction, A\'s edit and A\'s deletion for everyone reach the other side', async () => {
  await inNet(B, (n, id, messageId) => n.context().sendReaction(id, messageId, '👍'), alice.peerId, first);
  await waitInNet(A, 'the reaction', (n, messageId, who) => n.reactionStore.getReactions(messageId)?.['👍']?.includes(who), first, bob.peerId);

  await inNet(A, (n, id, messageId) => n.context().sendEditMessage(id, messageId, 'hello Bob, edited'), bob.peerId, first);
  assert.equal(await written(B, alice.peerId, 'hello Bob, edited'), first);

  await send(A, bob.peerId, 'take this back');
  const regret = await written(B, alice.peerId, 'take this back');
  await inNet(A, (n, id, messageId) => n.context().deleteMessageForEveryone(id, messageId), bob.peerId, regret);
  await waitInNet(B, 'the deletion', (n, messageId) => n.messageStore.getMessage(messageId) === null, regret);
  assert.equal(await holds(A, regret), false);

  // Delivered now, deleted while B is away in the next step.
  await send(A, bob.peerId, 'delete me later');
  doomed = await written(B, alice.peerId, 'delete me later');
});

let away;

test('a message written while B is away waits as "queued", survives A\'s restart, arrives once; the deletion follows', async () => {
  await B.stop();
  await waitInNet(A, 'B gone', (n, id) => !n.context().connectedPeerIds.has(id), bob.peerId);
  await send(A, bob.peerId, 'while you were away');
  away = await written(A, bob.peerId, 'while you were away');
  assert.equal(await statusOf(A, away), 'queued');
  await inNet(A, (n, id, messageId) => n.context().deleteMessageForEveryone(id, messageId), bob.peerId, doomed);

  await A.stop();
  const reopenedA = await reopen(alice);
  A = reopenedA.app;
  assert.equal(await statusOf(A, away), 'queued');
  ({ app: B } = await reopen(bob));
  await waitStatus(A, away, 'delivered');
  assert.equal(await written(B, alice.peerId, 'while you were away'), away);
  await waitInNet(B, 'the deletion made while away', (n, messageId) => n.messageStore.getMessage(messageId) === null, doomed);
  const flushes = reopenedA.lines.filter((l) => /flushed \d+ queued messages to/.test(l));
  assert.deepEqual(flushes, [`[cr-sync] flushed 1 queued messages to ${bob.peerId.slice(0, 8)}...`]);
});

test('after both restart they hold the same history: texts, the edit, statuses, the reaction, no deleted message', async () => {
  await stopApps([A, B]);
  [{ app: A }, { app: B }] = [await reopen(alice), await reopen(bob)];
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  const [onA, onB] = [await history(A, bob.peerId), await history(B, alice.peerId)];
  const reaction = { '👍': [bob.peerId] };
  assert.deepEqual(onA, [
    { id: first, body: 'hello Bob, edited', edited: true, status: 'read', reactions: reaction },
    { id: away, body: 'while you were away', edited: false, status: 'delivered', reactions: null },
  ]);
  assert.deepEqual(
    onB,
    onA.map((r) => ({ ...r, status: null })),
  );
});

// A name cut inside an emoji (half of a surrogate pair) reaches the core as
// U+FFFD: the chat is stored, acknowledged once stored, and still there after
// the receiver restarts.
test('a chat whose sender name ends in half an emoji is stored and survives a restart', async () => {
  await inNet(A, (n) => {
    const r = n.run();
    r.identityRef.current = { ...r.identityRef.current, display_name: 'Alice \ud83d' };
  });
  await send(A, bob.peerId, 'half an emoji');
  const id = await written(B, alice.peerId, 'half an emoji');
  const stored = (app) =>
    waitFor(async () => (await app.invoke('db_get_messages_by_ids', { ids: [id] })).ok?.[0], 'the chat stored', { timeout: 20000 });
  assert.equal((await stored(B)).senderName, 'Alice \ufffd');
  assert.equal((await stored(A)).senderName, 'Alice \ufffd');
  await waitStatus(A, id, 'delivered');
  await B.stop();
  ({ app: B } = await reopen(bob));
  assert.equal(await written(B, alice.peerId, 'half an emoji'), id);
});
