// Own devices and a contact catch up on each other through change sync, over a
// real tarnwick-node in this file's namespace. A1 and A2 are one identity
// (the same user name and password) in two profiles, B is A's contact; the
// profiles are made with tarnwick-cmd, A1 with a few hundred messages with B
// and some with a third peer. A1 and B chat while A2 is off; then A2 works
// alone while A1 is off; when both run again they end with the same messages,
// edits, deletions, contacts and tombstones, in the windows and in their
// databases. Last, a new profile of B (A its only contact) gets the whole
// conversation with A back, page after page, and nothing else of A's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, runUnlocked, seedConversation, startApp, startNode, stopApps, unlock, waitFor } from './harness/index.js';
import { befriend, defaultNodePort, inNet, linkedTo, recordSends, registered, takeSends, waitInNet, written } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

let node;
let a1;
let a2;
let b;
let b2;
let c;
const apps = {};
let A;
let B;
let seeded;

// Contacts that only exist as peer ids: one A1 removes, one each side adds.
const D = 'd'.repeat(64);
const E = 'e'.repeat(64);
const F = 'f'.repeat(64);

before(async () => {
  node = await startNode({ port: defaultNodePort });
  a1 = prepareProfile({ username: 'fern-sync', displayName: 'Fern' });
  a2 = prepareProfile({ username: 'fern-sync', displayName: 'Fern' });
  b = prepareProfile({ username: 'gus-sync', displayName: 'Gus' });
  c = prepareProfile({ username: 'hal-sync', displayName: 'Hal' });
  [A, B] = [a1.peerId, b.peerId];
  assert.equal(a2.peerId, A);
  befriend(a1, b);
  seeded = seedConversation(a1, b, 300, { sealed: true });
  seedConversation(a1, c, 40, { sealed: true });
  // What A1 wrote of them went out long ago.
  const [rows] = runUnlocked(a1, [['db_get_messages_by_ids', { ids: seeded }]]);
  const mine = rows.filter((r) => r.senderPeerId === A).map((r) => r.id);
  runUnlocked(a1, [
    ['db_mark_delivered_batch', { ids: mine, status: 3 }],
    ['db_add_contact', { peerId: D, displayName: 'Dee', status: 'accepted', direction: 'outgoing' }],
  ]);
});

after(async () => {
  await stopApps(Object.values(apps));
  await node?.stop();
  for (const p of [a1, a2, b, b2, c]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

async function open(name, profile) {
  const app = await startApp({ dataDir: profile.dataDir });
  await recordSends(app);
  await unlock(app, profile.password);
  await registered(app);
  apps[name] = app;
  return app;
}

async function close(name) {
  await apps[name].stop();
  delete apps[name];
}

const send = (app, peerId, text) => inNet(app, (n, id, body) => n.context().sendChatMessage(id, body), peerId, text);

// What a window holds: per conversation the records as stored (sealed bodies,
// edit marks) and whether they are the whole of it, and the contact list.
function holdings(app, peers) {
  return inNet(app, (n, list) => {
    const me = n.context().identity.public_key;
    const conversations = {};
    const whole = {};
    for (const p of list) {
      conversations[p] = n.messageStore.getConversation(me, p).map((r) => [r.id, r.body, r.edited === true]);
      whole[p] = n.messageStore.isConversationWhole(me, p);
    }
    return { conversations, whole, contacts: n.contacts.getContacts().map((x) => x.peerId).sort() };
  }, peers);
}

let edited;
let withdrawn;

test('A1 and B chat while A2 is off: B first catches up on the conversation, then an edit, a deletion and contact changes', async () => {
  await Promise.all([open('a1', a1), open('b', b)]);
  await Promise.all([linkedTo(apps.a1, B), linkedTo(apps.b, A)]);
  await waitInNet(apps.b, 'the seeded conversation at B', (n, ids) => ids.every((id) => n.messageStore.getMessage(id)), seeded);

  await send(apps.a1, B, 'hello Gus');
  edited = await written(apps.b, A, 'hello Gus');
  await send(apps.b, A, 'hi Fern');
  await written(apps.a1, B, 'hi Fern');
  await inNet(apps.a1, (n, id, m) => n.context().sendEditMessage(id, m, 'hello Gus, edited'), B, edited);
  assert.equal(await written(apps.b, A, 'hello Gus, edited'), edited);
  await send(apps.a1, B, 'take this back');
  withdrawn = await written(apps.b, A, 'take this back');
  await inNet(apps.a1, (n, id, m) => n.context().deleteMessageForEveryone(id, m), B, withdrawn);
  await waitInNet(apps.b, 'the deletion at B', (n, m) => n.messageStore.getMessage(m) === null, withdrawn);

  await inNet(apps.a1, async (n, add, remove) => {
    await n.contacts.addContact(add, 'Eli', 'accepted', 'outgoing');
    await n.contacts.removeContact(remove);
  }, E, D);
});

let notes;

test('A1 off, A2 alone adds a contact and writes notes to self', async () => {
  await close('a1');
  await open('a2', a2);
  await inNet(apps.a2, (n, add) => n.contacts.addContact(add, 'Fay', 'accepted', 'outgoing'), F);
  await send(apps.a2, A, 'note one');
  await send(apps.a2, A, 'note two');
  notes = [await written(apps.a2, A, 'note one'), await written(apps.a2, A, 'note two')];
});

test('both run again: the same messages, edits, deletions and contacts in the windows, and the same tables after exit', async () => {
  await open('a1', a1);
  await Promise.all([
    waitInNet(apps.a1, 'a link to A2', (n) => Array.from(n.context().connectedPeerIds).some((k) => k.startsWith('self:'))),
    waitInNet(apps.a2, 'a link to A1', (n) => Array.from(n.context().connectedPeerIds).some((k) => k.startsWith('self:'))),
  ]);
  const peers = [B, A, c.peerId];
  // A window holds a conversation from its newest messages back as far as
  // it has read (A1 the newest of its own history, A2 all that sync brought
  // it): what both hold is the same, and only a window that holds a
  // conversation in part holds less of it.
  const same = async () => {
    const [one, two] = [await holdings(apps.a1, peers), await holdings(apps.a2, peers)];
    for (const p of peers) {
      const [x, y] = [one.conversations[p], two.conversations[p]];
      if (x.length !== y.length && (x.length < y.length ? one : two).whole[p]) return false;
      const n = Math.min(x.length, y.length);
      one.conversations[p] = x.slice(x.length - n);
      two.conversations[p] = y.slice(y.length - n);
    }
    return JSON.stringify([one.conversations, one.contacts]) === JSON.stringify([two.conversations, two.contacts]);
  };
  await waitInNet(apps.a1, 'the notes from A2', (n, ids) => ids.every((id) => n.messageStore.getMessage(id)), notes);
  await waitFor(same, 'the same holdings on A1 and A2', { timeout: 90000, interval: 250 });

  const held = await holdings(apps.a2, peers);
  const ids = held.conversations[B].map(([id]) => id);
  assert.ok(seeded.every((id) => ids.includes(id)));
  assert.equal(ids.includes(withdrawn), false);
  assert.equal(held.conversations[B].find(([id]) => id === edited)[2], true);
  assert.deepEqual(held.conversations[A].map(([id]) => id).slice(-2), notes);
  assert.ok(held.contacts.includes(E) && held.contacts.includes(F) && !held.contacts.includes(D));
  assert.equal(await written(apps.a1, B, 'hello Gus, edited'), edited);

  await Promise.all([close('a1'), close('a2')]);
  const tables = (profile) => runUnlocked(profile, [['db_get_all_messages', {}], ['db_get_contacts', {}], ['db_get_contact_tombstones', {}]]);
  const [one, two] = [tables(a1), tables(a2)];
  const byPeer = (list) => list.slice().sort((x, y) => (x.peerId < y.peerId ? -1 : 1));
  assert.deepEqual(two[0], one[0]);
  assert.deepEqual(byPeer(two[1]), byPeer(one[1]));
  assert.deepEqual(byPeer(two[2]), byPeer(one[2]));
  assert.deepEqual(one[2].map((t) => t.peerId), [D]);
});

test('a new profile of B with A as its only contact gets the whole conversation, over several pages, and nothing else of A\'s', async () => {
  await close('b');
  b2 = prepareProfile({ username: 'gus-sync', displayName: 'Gus' });
  assert.equal(b2.peerId, B);
  runUnlocked(b2, [['db_add_contact', { peerId: A, displayName: 'Fern', status: 'accepted', direction: 'outgoing' }]]);
  const [rows] = runUnlocked(a1, [['db_get_all_messages', {}]]);
  const conversation = rows.filter((r) => [r.senderPeerId, r.recipientPeerId].sort().join() === [A, B].sort().join()).map((r) => r.id);
  assert.ok(conversation.length > 300);

  await open('a1', a1);
  await open('b2', b2);
  await linkedTo(apps.b2, A);
  await waitInNet(apps.b2, 'the whole conversation at B2', (n, ids) => ids.every((id) => n.messageStore.getMessage(id)), conversation);
  const answers = (await takeSends(apps.a1)).filter(([key, type]) => key === B && type === 'cr-sync-response');
  assert.ok(answers.length > 1);
  assert.ok(answers.every(([, , bytes]) => bytes <= 262144));
  // What B2 wrote came back as delivered: nothing of it goes out again.
  assert.deepEqual((await takeSends(apps.b2)).filter(([, type]) => type === 'chat'), []);
  await close('b2');
  const [onB2] = runUnlocked(b2, [['db_get_all_messages', {}]]);
  assert.deepEqual(onB2.map((r) => r.id).sort(), conversation.slice().sort());
  assert.ok(onB2.every((r) => r.senderDeviceId === ''));
});
