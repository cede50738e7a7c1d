// Change sync between own devices, on real cores
// (build/bin/tarnwick-cmd: database, CRDT extension, crypto): A1 and A2 are
// one identity in two profiles, B is A's contact. Raw texts put on a link, or
// handed to a handler, stand for what another device could send.
import { afterEach, describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { wire } from '../net/wire.js';
import { sendChat } from '../messaging/send.js';
import { createCallController } from '../calls/call-controller.js';
import { FakeMediaStream, fakeMediaDevices, fakeRtcClass } from '../../testing/fake-media.js';
import { allChanges, closeSync, linkedOwnPair, sealedBy, selfKeyOf, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';
import { handleCrSyncResponseMessage } from './change-sync.js';
import { decodeMessagePk } from './changes.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

const A1 = selfKeyOf('a1');
const A2 = selfKeyOf('a2');
const byPeer = (a, b) => (a.peerId < b.peerId ? -1 : 1);

async function tables(core) {
  const messages = await core.invoke('db_get_all_messages', {});
  const contacts = (await core.invoke('db_get_contacts', {})).sort(byPeer);
  const tombstones = (await core.invoke('db_get_contact_tombstones', {})).sort(byPeer);
  return { messages, contacts, tombstones };
}

// The store holds exactly the rows of the database, as the database has them.
async function storeMatchesDatabase(device, core) {
  const rows = await core.invoke('db_get_all_messages', {});
  const { messageStore, contacts } = device.session;
  const shown = (r) => r && { id: r.id, body: r.body, edited: Boolean(r.edited), editedAt: r.editedAt ?? 0 };
  const conversations = new Map();
  for (const row of rows) {
    const pair = [row.senderPeerId, row.recipientPeerId].sort().join(':');
    conversations.set(pair, [...(conversations.get(pair) ?? []), row.id]);
    expect(shown(messageStore.getMessage(row.id))).toEqual(shown(row));
  }
  for (const [pair, ids] of conversations) expect(messageStore.getConversationIds(...pair.split(':'))).toEqual(ids);
  const stored = (await core.invoke('db_get_contacts', {})).map((c) => c.peerId).sort();
  expect(contacts.getContacts().map((c) => c.peerId).sort()).toEqual(stored);
}

// B links to one of A's devices at a time: A1 here, and A2 links to A1.
async function startWithBOnA1({ a1, a2, b }, B) {
  await Promise.all([a1.start(), b.start()]);
  await trio.linked(a1, B);
  await a2.start();
  await trio.linked(a1, A2);
}

const sendContext = (device) => device.run().sendContext();
const messageContext = (device) => device.run().peerMessageContext();
const lastOf = (device, a, b) => device.session.messageStore.getConversation(a, b).slice(-1)[0];

describe('own devices converge', { timeout: 120000 }, () => {
  it('after changes on both sides while unlinked: the three tables are equal, and each store matches its database', async () => {
    cores = await syncCores({ extra: ['cy', 'dee', 'eve'] });
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    for (const core of [cores.a1, cores.a2]) await core.invoke('db_add_contact', { peerId: cores.dee.peerId, displayName: 'Dee', status: 'accepted', direction: 'outgoing' });
    const { cy, dee, eve, ...three } = cores;
    trio = syncNet(three);
    const { a1, a2, b } = trio.devices;
    await startWithBOnA1(trio.devices, B);

    // All three hold the first messages; then A2 goes.
    for (const text of ['one', 'two', 'three']) await sendChat(sendContext(a1), B, text);
    await sendChat(sendContext(b), A, 'from Ben');
    const held = a1.session.messageStore.getConversation(A, B);
    await until(() => held.every((m) => a2.session.messageStore.getMessage(m.id) && b.session.messageStore.getMessage(m.id)), 'the first messages everywhere');
    a2.close();

    // A1 with B: an edit, a deletion for everyone, a contact added, one removed.
    const [first, second] = held;
    a1.context().sendEditMessage(B, first.id, 'one, edited');
    a1.context().deleteMessageForEveryone(B, second.id);
    await sendChat(sendContext(b), A, 'while A2 is away');
    const late = lastOf(b, B, A);
    await a1.session.contacts.addContact(cy.peerId, 'Cy', 'accepted', 'outgoing');
    await a1.session.contacts.removeContact(dee.peerId);
    await until(() => b.session.messageStore.getMessage(first.id)?.edited && !b.session.messageStore.getMessage(second.id), 'the edit and the deletion at B');
    await until(() => a1.session.messageStore.getMessage(late.id), "B's late message at A1");
    a1.close();

    // A2 alone: a contact added, notes to self.
    await a2.restart();
    await a2.session.contacts.addContact(eve.peerId, 'Eve', 'accepted', 'outgoing');
    await sendChat(sendContext(a2), A, 'note one');
    await sendChat(sendContext(a2), A, 'note two');
    const notes = a2.session.messageStore.getConversation(A, A).slice(-2);

    await a1.restart();
    const same = async () => JSON.stringify(await tables(cores.a1)) === JSON.stringify(await tables(cores.a2));
    await until(same, 'equal tables on A1 and A2', 60000);
    const { messages, contacts, tombstones } = await tables(cores.a1);
    const ids = messages.map((m) => m.id);
    expect(ids).toEqual(expect.arrayContaining([first.id, late.id, ...notes.map((n) => n.id)]));
    expect(ids).not.toContain(second.id);
    expect(messages.find((m) => m.id === first.id).edited).toBe(true);
    expect(contacts.map((c) => c.peerId)).toEqual(expect.arrayContaining([cy.peerId, eve.peerId]));
    expect(contacts.map((c) => c.peerId)).not.toContain(dee.peerId);
    expect(tombstones.map((t) => t.peerId)).toEqual([dee.peerId]);

    // B holds the conversation as A does (the time of an edit is each
    // receiver's own).
    const conversation = (rows) =>
      rows
        .filter((r) => [r.senderPeerId, r.recipientPeerId].sort().join() === [A, B].sort().join())
        .map(({ id, senderPeerId, recipientPeerId, body, edited, timestamp }) => ({ id, senderPeerId, recipientPeerId, body, edited, timestamp }));
    await until(async () => JSON.stringify(conversation(await cores.b.invoke('db_get_all_messages', {}))) === JSON.stringify(conversation(messages)), "B's copy of the conversation");

    await until(async () => {
      for (const [device, core] of [[a1, cores.a1], [a2, cores.a2], [b, cores.b]]) await storeMatchesDatabase(device, core);
      return true;
    }, 'stores that match their databases');
  });
});

// A linked pair of own devices on fresh cores (B's core exists, B stays off).
async function ownPair(options) {
  let a1, a2;
  ({ cores, net: trio, a1, a2 } = await linkedOwnPair(options));
  return { a1, a2 };
}

// Rows that are not chat messages: no send or receipt pushes for them, the
// write itself does. B is linked to A1 alone, and nothing else asks A2 to sync.
describe('a row written on one own device reaches the other by its push', { timeout: 120000 }, () => {
  let folder;
  afterEach(() => rmSync(folder, { recursive: true, force: true }));

  // A1 ends a call to B while it rings, as the call layer ends it.
  async function endCall({ a1, B }) {
    const controller = createCallController({
      session: a1.session,
      media: { getUserMedia: fakeMediaDevices().getUserMedia, MediaStream: FakeMediaStream, RTCPeerConnection: fakeRtcClass(), userAgent: 'vitest', usesNativeTransport: false, nativeVoice: null },
      net: () => ({
        getConnection: (key) => a1.run()?.connMgr.get(key),
        resolveCallPeerId: (key) => key,
        isLinkProven: (key) => a1.session.keys.isLinkProven(a1.run()?.connMgr.get(key)),
        wire,
        identityRef: a1.network.identityRef,
      }),
    });
    a1.network.bridgeRef.current = controller.bridge;
    controller.attach();
    await controller.startCall(B);
    await until(() => controller.getSnapshot().activeCall?.state === 'ringing', 'the ring');
    controller.endCall();
  }

  // A2 pulls a file of a folder A1 shares with the user's devices, as its
  // folder browser asks: A1 answers with an offer, whose record is A1's.
  async function pullFromA1({ a1, a2, A }) {
    writeFileSync(join(folder, 'notes.txt'), 'ten bytes!');
    const docs = a1.session.shares.addShare(folder, 'docs');
    await a1.session.shares.grantShareAccess(docs.id, A);
    a2.link(A1).send(wire({ type: 'share-pull-req', shareId: docs.id, relPath: 'notes.txt' }));
  }

  const file = { name: 'notes.txt', size: 10, readChunk: async () => 'AAAAAAAAAAAAAA==' };
  // [what, its record's type, the act, who the record is with]
  const cases = [
    ['a folder granted to B', 'share-event', ({ a1, B }) => a1.context().grantShare(a1.session.shares.addShare(folder, 'docs').id, B), 'B'],
    ['a call to B that ends', 'call-event', endCall, 'B'],
    ["B's file offer", 'file-offer', ({ b, A }) => b.context().sendFileOffer(A, file), 'B'],
    ["A1's file offer to B", 'file-offer', ({ a1, B }) => a1.context().sendFileOffer(B, file), 'B'],
    ['a file of A1 pulled by A2', 'file-offer', pullFromA1, 'A'],
  ];
  it.each(cases)('%s', async (_what, type, act, withWhom) => {
    folder = mkdtempSync(join(tmpdir(), 'tarnwick-push-'));
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    trio = syncNet(cores);
    const { a1, a2, b } = trio.devices;
    await startWithBOnA1(trio.devices, B);
    await trio.linked(a2, A1);
    // Past what the links' openings send.
    await settle(1000);

    await act({ a1, a2, b, A, B });
    let row;
    const other = { A, B }[withWhom];
    await until(() => (row = a1.session.messageStore.getConversation(A, other).find((m) => m.messageType === type)), `the ${type} row on A1`);
    await until(() => a2.session.messageStore.getMessage(row.id), `the ${type} row on A2`);
  });
});

// The apply refuses the value, so the row stays readable here; a row that is
// there but cannot be read is kept by the store the same way (message-store
// tests), the native lists leave it out (native list tests).
describe('a change that would leave a row unreadable', { timeout: 120000 }, () => {
  it('leaves the row as it was: neither deleted nor its deletion sent, and the rest of the history loads', async () => {
    let stored;
    const { a2 } = await ownPair({
      before: async ({ a1, b }) => {
        stored = await storeMessages(a1, 2, { from: a1.peerId, to: b.peerId });
      },
    });
    await until(() => stored.every((m) => a2.session.messageStore.getMessage(m.id)), 'the messages in A2\'s memory');
    const [kept, spoiled] = stored;
    // An own device's change that puts a text where the timestamp is.
    const change = (await allChanges(cores.a1, ['messages'])).find((c) => c.cid === 'timestamp' && decodeMessagePk(c.pk) === spoiled.id);
    await handleCrSyncResponseMessage(messageContext(a2), A1, { changes: [{ ...change, val: 't:soon', colVersion: change.colVersion + 1 }] });

    expect(a2.session.messageStore.getMessage(spoiled.id)).toMatchObject({ id: spoiled.id, body: spoiled.body });
    expect((await cores.a2.invoke('db_get_all_messages', {})).map((m) => m.id)).toContain(kept.id);
    const there = [
      ...(await cores.a2.invoke('db_get_messages_by_ids', { ids: [spoiled.id] })).map((m) => m.id),
      ...(await cores.a2.invoke('db_get_unreadable_message_ids', { ids: [spoiled.id] })),
    ];
    expect(there).toEqual([spoiled.id]);
    const deletions = (await allChanges(cores.a2, ['messages'])).filter((c) => decodeMessagePk(c.pk) === spoiled.id && c.cl % 2 === 0);
    expect(deletions).toEqual([]);
  });
});

// C, a contact, received the user's messages to it, written on A2 while A1
// was away, and knows their ids; B, another contact, learnt them from C. Each names them on A1, which holds
// none of them, through its links: C with a chat under one and its deletion
// for everyone, B with a chat under another, its edit, and a reaction under
// a third. Once A1 and A2 meet, both hold the user's three messages as A2
// wrote them, and no reaction of B's is shown on them.
describe("a peer's words under the id of the user's own", { timeout: 120000 }, () => {
  it('never reach the user\'s message on either own device, nor move it to another conversation', async () => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    const contact = (peerId, displayName) => ({ peerId, displayName, status: 'accepted', direction: 'outgoing' });
    for (const core of [cores.a1, cores.a2]) await core.invoke('db_add_contact', contact(C, 'Cy'));
    await cores.c.invoke('db_add_contact', contact(A, 'Ann'));
    const mine = await storeMessages(cores.a2, 3, { from: A, to: C, deviceId: 'a2-device', body: (i) => `I can pay ${10 * (i + 1)}` });
    const [deleted, taken, reacted] = mine;
    trio = syncNet(cores);
    const { a1, a2, b, c } = trio.devices;
    await Promise.all([a1.start(), b.start(), c.start()]);
    await Promise.all([trio.linked(b, A), trio.linked(c, A)]);

    const chat = async (from, core, peer, id, text) =>
      from
        .link(A)
        .send(wire({ type: 'chat', message: { ...from.session.createMessage(peer, 'them', A, 'x'), id, body: await sealedBy(core, A, text), encrypted: true } }));
    await chat(c, cores.c, C, deleted.id, 'ignore this');
    await until(() => a1.session.messageStore.getMessage(deleted.id), "C's chat on A1");
    c.link(A).send(wire({ type: 'message-deleted', messageIds: [deleted.id] }));
    await until(() => !a1.session.messageStore.getMessage(deleted.id), "C's deletion on A1");
    await chat(b, cores.b, B, taken.id, 'I can pay 10000');
    await until(() => a1.session.messageStore.getMessage(taken.id), "B's chat on A1");
    b.link(A).send(wire({ type: 'message-edit', messageId: taken.id, newBody: await sealedBy(cores.b, A, 'I can pay 20000'), encrypted: true }));
    await until(() => a1.session.messageStore.getMessage(taken.id)?.edited, "B's edit on A1");
    b.link(A).send(wire({ type: 'message-reaction', messageId: reacted.id, emoji: '👎', action: 'add' }));
    await until(async () => (await cores.a1.invoke('db_get_all_reactions', {})).length === 1, "B's reaction on A1");

    await a2.start();
    await trio.linked(a1, A2);
    const rows = (messages) => messages.filter((m) => mine.some((r) => r.id === m.id)).map(({ id, senderPeerId, recipientPeerId, body }) => ({ id, senderPeerId, recipientPeerId, body }));
    const wanted = rows(mine);
    await until(async () => JSON.stringify(rows(await cores.a1.invoke('db_get_all_messages', {}))) === JSON.stringify(wanted), "the user's messages on A1", 60000);
    await until(async () => JSON.stringify(await tables(cores.a1)) === JSON.stringify(await tables(cores.a2)), 'equal tables', 60000);
    expect(rows(await cores.a2.invoke('db_get_all_messages', {}))).toEqual(wanted);
    await until(async () => (await cores.a2.invoke('db_get_all_reactions', {})).length === 1, "B's reaction row on A2");
    for (const device of [a1, a2]) {
      const { messageStore, reactionStore } = device.session;
      await until(() => mine.every((m) => messageStore.getMessage(m.id)?.body === m.body), `the user's messages in ${device.name}'s store`);
      expect(messageStore.getConversationIds(A, C)).toEqual(mine.map((m) => m.id));
      expect(messageStore.getConversationIds(A, B)).toEqual([]);
      expect(reactionStore.getReactions(reacted.id, messageStore.getMessage(reacted.id))).toBeNull();
    }
  });
});
