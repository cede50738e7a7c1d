// Chat between two devices, each a whole session on its own real core
// (build/bin/tarnwick-cmd: database, extension, crypto), linked in memory:
// both ends run the real dispatcher and open sequence. Raw texts put on a
// link stand for what a peer (or a node impersonating one) could send.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { createDeviceNet, realCore } from '../../testing/devices.js';
import { ulid } from 'ulid';
import { wire } from '../net/wire.js';
import { MessageTooLongError, retryMessage, sendChat } from './send.js';
import { statusWriteSlice } from './message-store.js';

let alice;
let alice2;
let bob;
let carol;
let A;
let B;
let C;
let BX;
let CX;

beforeAll(async () => {
  [alice, alice2, bob, carol] = await Promise.all([
    realCore({ username: 'chat-alice', displayName: 'Alice' }),
    // The same user name and password on a second profile: an own device.
    realCore({ username: 'chat-alice', displayName: 'Alice' }),
    realCore({ username: 'chat-bob', displayName: 'Bob' }),
    realCore({ username: 'chat-carol', displayName: 'Carol' }),
  ]);
  [A, B, C] = [alice.peerId, bob.peerId, carol.peerId];
  [BX, CX] = await Promise.all([bob.invoke('get_x25519_public_key', {}), carol.invoke('get_x25519_public_key', {})]);
  await alice.invoke('db_add_contact', { peerId: B, displayName: 'Bob', status: 'accepted', direction: 'outgoing' });
  await bob.invoke('db_add_contact', { peerId: A, displayName: 'Alice', status: 'accepted', direction: 'incoming' });
}, 120000);

afterAll(async () => {
  await Promise.all([alice, alice2, bob, carol].map((core) => core?.stop()));
});

let net;
afterEach(async () => {
  await net?.close();
  net = null;
});

const until = (check, timeout = 20000) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout, interval: 10 });
const settle = () => new Promise((resolve) => setTimeout(resolve, 100));

// A net with Alice and Bob (and Alice's second device when asked), started,
// their link open. `pinned` says what each side has pinned for the other
// beforehand: 'keys' (the real keys, as after an earlier exchange), 'none',
// or 'wrong' (Alice holds Carol's key for Bob, so Bob's exchange warns).
async function pair({ pinned = 'keys', own = false, start = ['a', 'b'], wrapA, wrapB } = {}) {
  await Promise.all([alice, bob].map((core) => core.invoke('db_clear_known_keys', {})));
  const AX = await alice.invoke('get_x25519_public_key', {});
  if (pinned === 'keys') {
    await alice.invoke('db_save_known_key', { peerId: B, x25519Public: BX });
    await bob.invoke('db_save_known_key', { peerId: A, x25519Public: AX });
  }
  if (pinned === 'wrong') await alice.invoke('db_save_known_key', { peerId: B, x25519Public: CX });
  net = createDeviceNet();
  // The cores outlive the net: closing it stops what it was given to stop.
  const kept = (core) => ({ invoke: core.invoke, peerId: core.peerId });
  const devices = {
    a: net.device({ name: 'a', core: kept(alice), ...(wrapA ? { wrap: wrapA } : {}) }),
    b: net.device({ name: 'b', core: kept(bob), ...(wrapB ? { wrap: wrapB } : {}) }),
  };
  if (own) devices.a2 = net.device({ name: 'a2', core: kept(alice2) });
  for (const name of start) await devices[name].start();
  if (own) await devices.a2.start();
  if (start.length === 2) await linked(devices.a, B);
  if (own) await linked(devices.a, `self:${devices.a2.deviceId}`);
  return devices;
}

// Open, and for a peer proven by both key exchanges (what is sent goes then).
async function linked(device, key) {
  await until(() => device.context().connectedPeerIds.has(key));
  if (!key.startsWith('self:')) await until(() => device.run().sendContext().isLinkProven(key));
}

// Every text `owner` put on its links to `remote`, parsed, oldest first.
function sentBy(owner, remote) {
  return net.hub
    .connections()
    .filter((c) => c.owner === owner && c.remotePeerId === remote)
    .flatMap((c) => c.sent)
    .map((text) => JSON.parse(text));
}

const chatsFrom = (owner, remote) => sentBy(owner, remote).filter((m) => m.type === 'chat');
const sendContext = (device) => device.run().sendContext();
const statusOn = (device, id) => device.session.messageStore.getMessageStatus(device.session.messageStore.getMessage(id), device.peerId);
const rejected = (device) => device.session.metrics.get('webrtc.rejected');
const keyOf = (device) => (peerId) => device.session.keys.getPeerX25519Key(peerId);

async function opened(device, peer) {
  const list = await device.session.messageStore.decryptConversation(device.peerId, peer, keyOf(device));
  return list.map((r) => r.body);
}

// A record as a peer's own sender would make it, for raw texts.
function record(device, fields = {}) {
  return { ...device.session.createMessage(A, 'Alice', B, 'x'), ...fields };
}

const day = 86400000;
const ulidAt = (ms) => ulid(ms);
const sealFor = (core, x25519, peerId, text) => core.invoke('encrypt_for_peer', { remoteX25519PublicHex: x25519, remotePeerId: peerId, plaintext: text });

describe('sending and receiving', { timeout: 60000 }, () => {
  it('A to B: sealed, opened, delivered, read; 5000 characters go, 5001 are refused and nothing is stored', async () => {
    const { a, b } = await pair();
    const text = 'é'.repeat(5000);
    await sendChat(sendContext(a), B, text);
    const [mine] = a.session.messageStore.getConversation(A, B).slice(-1);
    expect(mine.encrypted).toBe(true);
    const [onWire] = chatsFrom('a', B).slice(-1);
    expect(onWire.message).toEqual(Object.fromEntries(Object.entries(mine).filter(([k]) => k !== 'senderDeviceId')));

    await until(() => b.session.messageStore.getMessage(mine.id));
    expect((await opened(b, A)).slice(-1)).toEqual([text]);
    const [stored] = await bob.invoke('db_get_messages_by_ids', { ids: [mine.id] });
    expect(stored).toMatchObject({ body: mine.body, encrypted: true, senderDeviceId: '' });
    await until(() => statusOn(a, mine.id) === 'delivered');
    b.context().sendReadReceipts(A);
    await until(() => statusOn(a, mine.id) === 'read');

    const before = a.session.messageStore.getConversation(A, B).length;
    await expect(sendChat(sendContext(a), B, 'y'.repeat(5001))).rejects.toThrow(MessageTooLongError);
    expect(a.session.messageStore.getConversation(A, B)).toHaveLength(before);
  });

  it('checks every field of a received record', async () => {
    const { a, b } = await pair();
    // Peer envelopes are hex: the plaintext length that seals to exactly 35000 characters.
    const overhead = (await sealFor(alice, BX, B, 'a')).length / 2 - 1;
    const longest = await sealFor(alice, BX, B, 'a'.repeat(17500 - overhead));
    expect(longest).toHaveLength(35000);
    const cases = [
      ['a body of 35000 characters', null, { body: longest }, true],
      ['a body of 35001 characters', null, { body: 'f'.repeat(35001) }, false],
      ['a device id of 64 characters', 'ok', { senderDeviceId: 'd'.repeat(64) }, true],
      ['a device id of 65 characters', 'ok', { senderDeviceId: 'd'.repeat(65) }, false],
      ['an empty device id', 'ok', { senderDeviceId: '' }, true],
      ['another sender than the link\'s peer', 'ok', { senderPeerId: C }, false],
      // An id and a time order and date the message only as this system's own would.
      ['an id not of the system\'s form', 'ok', { id: '~'.repeat(26) }, false],
      ['an id in lower case', 'ok', { id: ulidAt(Date.now()).toLowerCase() }, false],
      ['an id whose time lies two days ahead', 'ok', { id: ulidAt(Date.now() + 2 * day) }, false],
      ['a time at the end of time', 'ok', { timestamp: 8.64e15 }, false],
      ['a time two days ahead', 'ok', { timestamp: Date.now() + 2 * day }, false],
      ['an id and a time an hour ahead', 'ok', { id: ulidAt(Date.now() + 3600000), timestamp: Date.now() + 3600000 }, true],
    ];
    for (const [name, plaintext, fields, accepted] of cases) {
      const body = plaintext === null ? undefined : await sealFor(alice, BX, B, plaintext);
      const r = record(a, { encrypted: true, ...(body ? { body } : {}), ...fields });
      const count = rejected(b);
      a.link(B).send(wire({ type: 'chat', message: r }));
      if (accepted) await until(() => b.session.messageStore.getMessage(r.id));
      else await until(() => rejected(b) === count + 1);
      expect([name, Boolean(b.session.messageStore.getMessage(r.id))]).toEqual([name, accepted]);
    }
    expect(b.lines(/rejected invalid chat message from/)).toHaveLength(2);
    expect(b.lines(/senderPeerId does not match the transport peer/)).toHaveLength(1);
    expect(b.lines(/its id or its time lies past what this system gives/)).toHaveLength(5);
    // The one an hour ahead would stand last in the conversation the later tests read.
    const ahead = cases.at(-1)[2].id;
    await bob.invoke('db_delete_single_message', { id: ahead, senderPeerId: A });
  });

  it('a message queued while the link is down goes out once when it opens, without its device id', async () => {
    const { a, b } = await pair();
    b.close();
    await until(() => !a.context().connectedPeerIds.has(B));
    await sendChat(sendContext(a), B, 'while you were away');
    const [queued] = a.session.messageStore.getConversation(A, B).slice(-1);
    expect(statusOn(a, queued.id)).toBe('queued');

    await b.restart();
    await until(() => statusOn(a, queued.id) === 'delivered');
    const copies = chatsFrom('a', B).filter((m) => m.message.id === queued.id);
    expect(copies).toHaveLength(1);
    expect(copies[0].message).not.toHaveProperty('senderDeviceId');
    expect((await opened(b, A)).slice(-1)).toEqual(['while you were away']);
  });

  it('a queued message read back from the database after a restart goes out without what stays among own devices', async () => {
    const { a, b } = await pair();
    b.close();
    await until(() => !a.context().connectedPeerIds.has(B));
    await sendChat(sendContext(a), B, 'written before the restart');
    const [queued] = a.session.messageStore.getConversation(A, B).slice(-1);
    await a.restart();
    expect(a.session.messageStore.getMessage(queued.id)).toMatchObject({ deliveryStatus: 0, senderDeviceId: a.deviceId });

    await b.restart();
    await until(() => statusOn(a, queued.id) === 'delivered');
    const [copy] = chatsFrom('a', B).filter((m) => m.message.id === queued.id);
    expect(copy.message).not.toHaveProperty('deliveryStatus');
    expect(copy.message).not.toHaveProperty('senderDeviceId');
    expect((await opened(b, A)).slice(-1)).toEqual(['written before the restart']);
  });

  it("a message clears its sender's typing line at once, without waiting for the typing expiry", async () => {
    const { a, b } = await pair();
    a.context().sendTypingIndicator(B, true);
    await until(() => b.context().typingPeerIds.has(A));
    // Sent the way the send path does it, with no "typing" off of its own.
    await sendChat(sendContext(a), B, 'done typing');
    const [sent] = a.session.messageStore.getConversation(A, B).slice(-1);
    await until(() => b.session.messageStore.getMessage(sent.id));
    expect(b.context().typingPeerIds.has(A)).toBe(false);
  });

  it('the end of typing sent with a message follows the message on the link', async () => {
    const { a, b } = await pair();
    a.context().sendTypingIndicator(B, true);
    await until(() => b.context().typingPeerIds.has(A));
    const before = sentBy('a', B).length;
    // As the composer does it: the message, then the end of typing at once.
    a.context().sendChatMessage(B, 'sent with the end of typing');
    a.context().sendTypingIndicator(B, false);
    await until(() => sentBy('a', B).slice(before).some((m) => m.type === 'typing'));
    expect(sentBy('a', B).slice(before).map((m) => m.type).filter((t) => t === 'chat' || t === 'typing')).toEqual(['chat', 'typing']);
    await until(() => !b.context().typingPeerIds.has(A));
  });

  it('a "typing" from a peer already typing (one comes with each key it presses) publishes nothing new', async () => {
    const { a, b } = await pair();
    const seen = [];
    const unsubscribe = b.network.subscribe(() => {
      const set = b.context().typingPeerIds;
      if (seen.at(-1) !== set) seen.push(set);
    });
    for (let i = 0; i < 3; i += 1) a.context().sendTypingIndicator(B, true);
    a.context().sendTypingIndicator(B, false);
    await until(() => seen.length > 0 && !b.context().typingPeerIds.has(A));
    unsubscribe();
    expect(seen.map((set) => [...set])).toEqual([[A], []]);
  });

  it('a new display name takes at once here, goes to the own device with the contact list and to the contact with the next chat', async () => {
    const { a, a2, b } = await pair({ own: true });
    try {
      await a.context().updateDisplayName('Alice Liddell');
      expect(a.context().identity.display_name).toBe('Alice Liddell');
      expect((await alice.invoke('get_identity_info', {})).display_name).toBe('Alice Liddell');
      expect(a.session.contacts.getContact(A).displayName).toBe('Alice Liddell');
      expect(a.run().discoveryClient.displayName).toBe('Alice Liddell');

      // The other own device takes it as its own, for good.
      await until(() => a2.context().identity?.display_name === 'Alice Liddell');
      await vi.waitFor(async () => expect((await alice2.invoke('get_identity_info', {})).display_name).toBe('Alice Liddell'), { timeout: 20000 });

      // The contact: with the next chat, and an older record's name after it
      // does not take it back.
      expect(b.session.contacts.getContact(A).displayName).toBe('Alice');
      await sendChat(sendContext(a), B, 'a new name');
      await until(() => b.session.contacts.getContact(A)?.displayName === 'Alice Liddell');
      expect(b.session.peerNames.lookupPeerName(A)).toBe('Alice Liddell');
      const older = { ...record(a, { senderName: 'Alice', timestamp: Date.now() - 60000 }), id: '01ARZ3NDEKTSV4RRFFQ69G5FAV', encrypted: true };
      older.body = await sealFor(alice, BX, B, 'from before');
      a.link(B).send(wire({ type: 'chat', message: older }));
      await until(() => b.session.messageStore.getMessage(older.id));
      await settle();
      expect(b.session.contacts.getContact(A).displayName).toBe('Alice Liddell');
    } finally {
      for (const core of [alice, alice2]) {
        await core.invoke('update_display_name', { displayName: 'Alice' });
        await core.invoke('db_update_contact_display_name', { peerId: A, displayName: 'Alice' }).catch(() => {});
      }
      await bob.invoke('db_update_contact_display_name', { peerId: A, displayName: 'Alice' });
    }
  });

  it('a sealed chat is opened once, by the receiver\'s check: shown from what it opened, the sender\'s copy from what it sealed; its unchanged name is not written again', async () => {
    const calls = [];
    const counting = (side) => (invoke) => (name, args) => {
      calls.push([side, name]);
      return invoke(name, args);
    };
    const { a, b } = await pair({ wrapA: counting('a'), wrapB: counting('b') });
    const sent = [];
    for (const text of ['opened once', 'and once more']) {
      await sendChat(sendContext(a), B, text);
      sent.push(a.session.messageStore.getConversation(A, B).at(-1));
      await until(() => b.session.messageStore.getMessage(sent.at(-1).id));
      await settle();
      if (sent.length === 1) calls.length = 0;
    }
    const count = (side, name) => calls.filter((c) => c[0] === side && c[1] === name).length;
    expect({ decrypts: count('b', 'decrypt_from_peer'), names: count('b', 'db_update_known_key_display_name') }).toEqual({ decrypts: 1, names: 0 });
    const theirs = sent.map((r) => b.session.messageStore.getMessage(r.id));
    const shown = await Promise.all([...theirs.map((r) => b.session.messageStore.decryptRecord(r, B, keyOf(b))), ...sent.map((r) => a.session.messageStore.decryptRecord(r, A, keyOf(a)))]);
    expect(shown.map((r) => r.body)).toEqual(['opened once', 'and once more', 'opened once', 'and once more']);
    expect({ b: count('b', 'decrypt_from_peer'), a: count('a', 'decrypt_own_for_peer') }).toEqual({ b: 1, a: 0 });
  });

  it('a note to self goes to the own devices with its device id, and shows there as written elsewhere', async () => {
    const { a, a2 } = await pair({ own: true });
    await sendChat(sendContext(a), A, 'note to self');
    const [note] = a.session.messageStore.getConversation(A, A).slice(-1);
    expect(statusOn(a, note.id)).toBe('sent');
    await until(() => a2.session.messageStore.getMessage(note.id));
    const there = a2.session.messageStore.getMessage(note.id);
    expect(there.senderDeviceId).toBe(a.deviceId);
    expect(a2.session.messageStore.getMessageStatus(there, A)).toBe(null);
    expect(a2.session.messageStore.isOwnMessage(there, A)).toBe(false);
    expect((await opened(a2, A)).slice(-1)).toEqual(['note to self']);
  });
});

describe('reactions, edits and deletions', { timeout: 60000 }, () => {
  async function delivered(a, b, text) {
    await sendChat(sendContext(a), B, text);
    const [m] = a.session.messageStore.getConversation(A, B).slice(-1);
    await until(() => b.session.messageStore.getMessage(m.id));
    return m;
  }

  it('a reaction toggles; add, remove and add again within 300 s leaves it removed on the other side', async () => {
    const { a, b } = await pair();
    const m = await delivered(a, b, 'react to me');
    const reactionsOn = (device) => device.session.reactionStore.getReactions(m.id);
    b.context().sendReaction(A, m.id, '👍');
    await until(() => reactionsOn(a)?.['👍']?.includes(B));
    b.context().sendReaction(A, m.id, '👍');
    await until(() => reactionsOn(a) === null);

    for (let i = 0; i < 3; i += 1) b.context().sendReaction(A, m.id, '🎉');
    await until(() => sentBy('b', A).filter((x) => x.type === 'message-reaction').length === 5);
    await settle();
    expect(reactionsOn(b)).toEqual({ '🎉': [B] });
    expect(reactionsOn(a)).toBe(null);
  });

  it('edits reach the other side sealed; a repeat is dropped by a hashed key; a non-author is refused, also for an evicted row', async () => {
    const { a, b } = await pair();
    const m = await delivered(a, b, 'first');
    a.context().sendEditMessage(B, m.id, 'second');
    await until(() => b.session.messageStore.getMessage(m.id)?.edited);
    expect((await opened(b, A)).slice(-1)).toEqual(['second']);

    // The same edit again: dropped by its repeat key, which holds no body.
    const keys = [];
    const seen = b.session.limits.seenRecently;
    b.session.limits.seenRecently = (key) => (keys.push(key), seen(key));
    const [edit] = sentBy('a', B).filter((x) => x.type === 'message-edit');
    a.link(B).send(wire(edit));
    await until(() => keys.length === 1);
    expect(keys[0]).toMatch(new RegExp(`^edit:${A}:${m.id}:[0-9a-f]{64}$`));

    // Bob edits and deletes Alice's message: refused; then a row of Alice's
    // that is only in the database (evicted).
    const before = a.session.messageStore.getMessage(m.id);
    const evicted = record(a, { body: 'only on disk', encrypted: false, senderDeviceId: '' });
    await alice.invoke('db_add_message', { message: evicted });
    for (const id of [m.id, evicted.id]) {
      b.link(A).send(wire({ type: 'message-edit', messageId: id, newBody: await sealFor(bob, await alice.invoke('get_x25519_public_key', {}), A, 'mine now'), encrypted: true }));
      b.link(A).send(wire({ type: 'message-deleted', messageIds: [id] }));
    }
    await until(() => a.lines(/not the original sender/).length === 4);
    expect(a.lines(/not the original sender \(evicted row\)/)).toHaveLength(2);
    expect(a.session.messageStore.getMessage(m.id)).toBe(before);
    const [row] = await alice.invoke('db_get_messages_by_ids', { ids: [evicted.id] });
    expect(row).toMatchObject({ body: 'only on disk', edited: false });
  });

  it('a deletion for everyone reaches the other side; one that arrives before its message is ignored', async () => {
    const { a, b } = await pair();
    const m = await delivered(a, b, 'delete me');
    a.context().deleteMessageForEveryone(B, m.id);
    expect(a.session.messageStore.getMessage(m.id)).toBe(null);
    await until(() => b.session.messageStore.getMessage(m.id) === null);

    const early = record(a, { body: await sealFor(alice, BX, B, 'late'), encrypted: true });
    a.link(B).send(wire({ type: 'message-deleted', messageIds: [early.id] }));
    await settle();
    a.link(B).send(wire({ type: 'chat', message: early }));
    await until(() => b.session.messageStore.getMessage(early.id));
  });

  it('edits and deletions come at most 20 a second each from one peer; a deletion list is read with one database call', async () => {
    const reads = [];
    const wrapA = (invoke) => (name, args) => {
      if (name === 'db_get_messages_by_ids') reads.push(args.ids);
      return invoke(name, args);
    };
    // The reads that asked for ids of the listed deletion, by their sizes.
    const listReads = () => reads.filter((ids) => ids.some((id) => id.startsWith('gone-list-'))).map((ids) => ids.length);
    const { a, b } = await pair({ wrapA });
    const limited = () => a.session.metrics.get('webrtc.rate_limited');
    vi.useFakeTimers({ toFake: ['Date'] });
    try {
      const before = limited();
      const ids = (n, tag) => Array.from({ length: n }, (_, i) => `gone-${tag}-${i}`);
      for (let i = 0; i < 21; i += 1) {
        b.link(A).send(wire({ type: 'message-edit', messageId: `m${i}`, newBody: `edit ${i}`, encrypted: false }));
        b.link(A).send(wire({ type: 'message-deleted', messageIds: ids(1, i) }));
      }
      await until(() => limited() === before + 2);
      // The edits that passed may still be looking up their messages.
      await settle();
      vi.advanceTimersByTime(1000);
      b.link(A).send(wire({ type: 'message-deleted', messageIds: ids(1000, 'list') }));
      await until(() => listReads().length > 0);
      await settle();
      expect(listReads()).toEqual([1000]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('1500 incoming messages are read in two batches; a list of 1001 ids is ignored whole', async () => {
    const { a, b } = await pair();
    const ctx = sendContext(a);
    for (let i = 0; i < 1500; i += 100) {
      await Promise.all(Array.from({ length: 100 }, (_, j) => sendChat(ctx, B, `message ${i + j}`)));
    }
    const ids = a.session.messageStore.getConversation(A, B).slice(-1500).map((r) => r.id);
    await until(() => ids.every((id) => b.session.messageStore.getMessage(id)), 60000);

    b.link(A).send(wire({ type: 'message-read', messageIds: [...ids.slice(0, 1000), ...ids.slice(0, 1)] }));
    await settle();
    expect(statusOn(a, ids[0])).not.toBe('read');

    b.context().sendReadReceipts(A);
    await until(() => ids.every((id) => statusOn(a, id) === 'read'));
    // Every incoming message of the conversation, earlier ones of this profile included.
    const all = b.session.messageStore.readReceiptIds(A, B);
    expect(all.length).toBeLessThan(2000);
    const batches = sentBy('b', A).filter((x) => x.type === 'message-read').slice(1);
    expect(batches.map((x) => x.messageIds.length)).toEqual([1000, all.length - 1000]);
    expect(batches.flatMap((x) => x.messageIds)).toEqual(all);
  }, 120000);
});

describe('read receipts', { timeout: 60000 }, () => {
  it('go once on a link: asked again they name only what came since; the next link names them all again', async () => {
    const { a, b } = await pair();
    const ctx = sendContext(a);
    for (let i = 0; i < 3; i += 1) await sendChat(ctx, B, `read me ${i}`);
    const ids = a.session.messageStore.getConversation(A, B).slice(-3).map((r) => r.id);
    await until(() => ids.every((id) => b.session.messageStore.getMessage(id)));
    const reads = () => sentBy('b', A).filter((m) => m.type === 'message-read');
    const all = b.session.messageStore.readReceiptIds(A, B);
    b.context().sendReadReceipts(A);
    const first = reads().length;
    expect(reads().flatMap((m) => m.messageIds)).toEqual(all);
    b.context().sendReadReceipts(A);
    expect(reads()).toHaveLength(first);

    await sendChat(ctx, B, 'one more');
    const [last] = a.session.messageStore.getConversation(A, B).slice(-1);
    await until(() => b.session.messageStore.getMessage(last.id));
    b.context().sendReadReceipts(A);
    // What came into memory since (the new one, and whatever else came) and
    // nothing named before.
    const since = reads().slice(first).flatMap((m) => m.messageIds);
    expect(since).toContain(last.id);
    expect(since.filter((id) => all.includes(id))).toEqual([]);
    await until(() => statusOn(a, last.id) === 'read');

    const before = sendContext(b).connMgr.get(A);
    net.hub.drop('b', A);
    await until(() => {
      const conn = sendContext(b).connMgr.get(A);
      return conn && conn !== before && conn.isOpen && sendContext(b).isLinkProven(A);
    });
    const sent = reads().length;
    const held = b.session.messageStore.readReceiptIds(A, B);
    expect(held).toEqual(expect.arrayContaining([...all, last.id]));
    b.context().sendReadReceipts(A);
    expect(reads().slice(sent).flatMap((m) => m.messageIds)).toEqual(held);
  });
});

describe('keys', { timeout: 60000 }, () => {
  it('while a key warning stands nothing is sealed to the new key; once accepted the queue and the outbox go, sealed to it', async () => {
    const { a, b } = await pair({ pinned: 'wrong' });
    await until(() => a.context().keyWarnings.has(B));
    const ctx = sendContext(a);
    await sendChat(ctx, B, 'held one');
    await sendChat(ctx, B, 'held two');
    const [one, two] = a.session.messageStore.getConversation(A, B).slice(-2);
    a.session.messageStore.addMessage({ ...b.session.createMessage(B, 'Bob', A, 'unread'), senderDeviceId: undefined });
    expect([one.encrypted, statusOn(a, one.id), statusOn(a, two.id)]).toEqual([false, 'queued', 'queued']);
    a.context().sendEditMessage(B, one.id, 'held one, edited');
    a.context().sendReaction(B, one.id, '👀');
    a.context().deleteMessageForEveryone(B, two.id);
    a.context().sendReadReceipts(B);
    await settle();
    const held = ['chat', 'message-edit', 'message-reaction', 'message-deleted', 'message-read'];
    expect(sentBy('a', B).filter((x) => held.includes(x.type))).toEqual([]);
    expect(a.session.messageStore.getMessage(one.id)).toMatchObject({ body: 'held one, edited', encrypted: false });

    await a.context().dismissKeyWarning(B);
    await until(() => statusOn(a, one.id) === 'delivered');
    expect((await opened(b, A)).slice(-1)).toEqual(['held one, edited']);
    expect(b.session.messageStore.getMessage(one.id).encrypted).toBe(true);
    expect(sentBy('a', B).filter((x) => x.type === 'message-deleted')).toEqual([{ type: 'message-deleted', messageIds: [two.id], v: 3 }]);
    expect((await alice.invoke('db_get_known_key', { peerId: B })).x25519Public).toBe(BX);
  });

  it('a first message before any key exchange is sealed to the key of the peer id, waits, and goes once the key is verified', async () => {
    const { a, b } = await pair({ pinned: 'none', start: ['a'] });
    await sendChat(sendContext(a), B, 'hello stranger');
    const [first] = a.session.messageStore.getConversation(A, B).slice(-1);
    expect(first.encrypted).toBe(true);
    expect(first.body).not.toContain('hello');
    expect(statusOn(a, first.id)).toBe('queued');
    expect(await a.session.commands.dbGetKnownKey({ peerId: B })).toBeNull();

    await b.start();
    await until(() => statusOn(a, first.id) === 'delivered');
    expect(chatsFrom('a', B).map((x) => x.message.encrypted)).toEqual([true]);
    expect((await opened(b, A)).slice(-1)).toEqual(['hello stranger']);
  });

  it('a retry seals a record stored plain after a failed seal', async () => {
    let failures = 1;
    const wrapA = (invoke) => (name, args) => (name === 'encrypt_for_peer' && failures-- > 0 ? Promise.reject('encrypt failed: test') : invoke(name, args));
    const { a, b } = await pair({ wrapA });
    await sendChat(sendContext(a), B, 'second try');
    const [m] = a.session.messageStore.getConversation(A, B).slice(-1);
    expect([m.encrypted, statusOn(a, m.id)]).toEqual([false, 'failed']);
    await retryMessage(sendContext(a), B, m.id);
    await until(() => statusOn(a, m.id) === 'delivered');
    expect(b.session.messageStore.getMessage(m.id).encrypted).toBe(true);
    expect((await opened(b, A)).slice(-1)).toEqual(['second try']);
  });

  it('from a contact with a pinned key only a body that opens with it is taken (what a node could try)', async () => {
    const { a, b } = await pair();
    const plain = record(a, { body: 'trust me', encrypted: false });
    const foreign = record(a, { body: await sealFor(carol, BX, B, 'sealed by someone else'), encrypted: true });
    const genuine = record(a, { body: await sealFor(alice, BX, B, 'really Alice'), encrypted: true });
    const count = rejected(b);
    for (const r of [plain, foreign, genuine]) a.link(B).send(wire({ type: 'chat', message: r }));
    a.link(B).send(wire({ type: 'message-edit', messageId: genuine.id, newBody: 'plain edit', encrypted: false }));
    await until(() => b.session.messageStore.getMessage(genuine.id));
    await until(() => rejected(b) === count + 3);
    expect([plain, foreign].map((r) => b.session.messageStore.getMessage(r.id))).toEqual([null, null]);
    expect(b.lines(/plain body from a peer whose key is pinned/)).toHaveLength(2);
    expect(b.lines(/does not open with the pinned key/)).toHaveLength(1);
    expect(b.session.messageStore.getMessage(genuine.id).edited).toBeFalsy();
  });

  it("Alice's own envelope handed back as Bob's chat or edit is refused by her core and dropped", async () => {
    const { a, b } = await pair();
    // One key serves both directions: only the tag Alice's core puts on the
    // nonces her identity issues tells her envelope from Bob's.
    const mine = await sealFor(alice, BX, B, 'Alice wrote this');
    const args = { remoteX25519PublicHex: BX, remotePeerId: B, ciphertextHex: mine };
    await expect(alice.invoke('decrypt_from_peer', args)).rejects.toMatch('refused: the envelope was sealed by this identity, not by the peer');
    expect(await alice.invoke('decrypt_own_for_peer', args)).toBe('Alice wrote this');

    await sendChat(sendContext(b), A, 'Bob wrote this');
    const [fromBob] = b.session.messageStore.getConversation(B, A).slice(-1);
    await until(() => a.session.messageStore.getMessage(fromBob.id));
    const count = rejected(a);
    const reflected = b.session.createMessage(B, 'Bob', A, mine, true);
    b.link(A).send(wire({ type: 'chat', message: reflected }));
    b.link(A).send(wire({ type: 'message-edit', messageId: fromBob.id, newBody: mine, encrypted: true }));
    await until(() => rejected(a) === count + 2);
    expect(a.lines(/does not open with the pinned key/)).toHaveLength(2);
    expect(a.session.messageStore.getMessage(reflected.id)).toBe(null);
    expect(a.session.messageStore.getMessage(fromBob.id).edited).toBeFalsy();
    expect((await opened(a, B)).slice(-1)).toEqual(['Bob wrote this']);
  });

  it('drops a record addressed to a third peer, a call event from a contact and a reaction into another conversation', async () => {
    const { a, b } = await pair();
    const toCarol = record(a, { recipientPeerId: C, body: await sealFor(alice, CX, C, 'for Carol'), encrypted: true });
    const callEvent = record(a, { messageType: 'call-event', body: await sealFor(alice, BX, B, '{}'), encrypted: true });
    const fromCarol = { ...b.session.createMessage(C, 'Carol', B, 'hi Bob'), senderDeviceId: undefined };
    b.session.messageStore.addMessage(fromCarol);
    const count = rejected(b);
    a.link(B).send(wire({ type: 'chat', message: toCarol }));
    a.link(B).send(wire({ type: 'chat', message: callEvent }));
    a.link(B).send(wire({ type: 'message-reaction', messageId: fromCarol.id, emoji: '😈', action: 'add' }));
    await until(() => rejected(b) === count + 2);
    await settle();
    expect([toCarol, callEvent].map((r) => b.session.messageStore.getMessage(r.id))).toEqual([null, null]);
    expect(b.lines(/not addressed to this peer/)).toHaveLength(1);
    expect(b.lines(/a call-event record comes only from own devices/)).toHaveLength(1);
    expect(b.session.reactionStore.getReactions(fromCarol.id)).toBe(null);
  });
});

describe('delivery', { timeout: 90000 }, () => {
  const receiptsFrom = (owner, remote) => sentBy(owner, remote).filter((m) => m.type === 'message-delivered');
  const countOf = (device, id) => device.session.messageStore.getConversation(A, B).filter((r) => r.id === id).length;

  it('a link that dies mid-burst after taking the texts: every record arrives once when the next link opens', async () => {
    const { a, b } = await pair();
    // The fifth chat is taken by the link as it dies: it (and those before it
    // still in flight) never arrives, though A counted it as sent.
    let chats = 0;
    let takenAs = null;
    net.hub.sendFilter = (conn, text) => {
      const m = JSON.parse(text);
      if (conn.owner === 'a' && m.type === 'chat' && ++chats === 5) {
        net.hub.drop('a', B);
        // Read once the send that the dying link took has returned.
        queueMicrotask(() => (takenAs = statusOn(a, m.message.id)));
      }
      return true;
    };
    const ctx = sendContext(a);
    await Promise.all(Array.from({ length: 8 }, (_, i) => sendChat(ctx, B, `burst ${i}`)));
    net.hub.sendFilter = null;
    const ids = a.session.messageStore.getConversation(A, B).slice(-8).map((r) => r.id);
    expect(takenAs).toBe('sent');

    await until(() => ids.every((id) => statusOn(a, id) === 'delivered'));
    expect(ids.map((id) => countOf(b, id))).toEqual(Array(8).fill(1));
    expect((await opened(b, A)).slice(-8)).toEqual(Array.from({ length: 8 }, (_, i) => `burst ${i}`));
  });

  it('a copy of a record already held is acknowledged again, stored and notified once', async () => {
    const { a, b } = await pair();
    const r = record(a, { body: await sealFor(alice, BX, B, 'twice'), encrypted: true });
    const unread = () => b.session.unreadCounts.getUnreadCounts().get(A) ?? 0;
    const before = unread();
    for (let copy = 1; copy <= 2; copy += 1) {
      a.link(B).send(wire({ type: 'chat', message: r }));
      await until(() => receiptsFrom('b', A).filter((m) => m.messageIds.includes(r.id)).length === copy);
    }
    expect(countOf(b, r.id)).toBe(1);
    expect(unread()).toBe(before + 1);
    expect(b.session.metrics.get('messages.duplicate')).toBeGreaterThanOrEqual(1);
  });

  it('a record the store would refuse is neither shown nor acknowledged, and the next one is', async () => {
    const { a, b } = await pair();
    const cases = [
      ['a timestamp with a fraction', { timestamp: 1.5 }],
      ['a reply that is no id', { replyTo: { id: 'x' } }],
      ['a type that is no text', { messageType: 7 }],
    ];
    const refused = [];
    for (const [name, fields] of cases) {
      const r = record(a, { body: await sealFor(alice, BX, B, name), encrypted: true, ...fields });
      const count = rejected(b);
      a.link(B).send(wire({ type: 'chat', message: r }));
      await until(() => rejected(b) === count + 1);
      refused.push(r.id);
    }
    const fits = record(a, { body: await sealFor(alice, BX, B, 'this one fits'), encrypted: true });
    a.link(B).send(wire({ type: 'chat', message: fits }));
    await until(() => receiptsFrom('b', A).some((m) => m.messageIds.includes(fits.id)));
    expect(refused.map((id) => b.session.messageStore.getMessage(id))).toEqual([null, null, null]);
    expect(receiptsFrom('b', A).filter((m) => m.messageIds.some((id) => refused.includes(id)))).toEqual([]);
    expect(await bob.invoke('db_get_messages_by_ids', { ids: refused })).toEqual([]);
    expect(b.lines(/rejected invalid chat message from/)).toHaveLength(3);
  });

  it('a record whose write fails for good is not acknowledged: its sender keeps it as sent', async () => {
    const wrapB = (invoke) => (name, args) => (name === 'db_add_message' ? Promise.reject('insert failed: disk I/O error') : invoke(name, args));
    const { a, b } = await pair({ wrapB });
    await sendChat(sendContext(a), B, 'never stored');
    const [sent] = a.session.messageStore.getConversation(A, B).slice(-1);
    await until(() => b.session.metrics.get('messages.persist_failed') === 1, 10000);
    await settle();
    expect(receiptsFrom('b', A).filter((m) => m.messageIds.includes(sent.id))).toEqual([]);
    expect(statusOn(a, sent.id)).toBe('sent');
  });

  // The core answers in order, on the thread that also seals: the order of
  // Alice's calls and answers tells what her send waited for.
  it('a read receipt for a long backlog is written a slice at a time: a chat sent meanwhile is not sealed behind it', async () => {
    const calls = [];
    const answers = [];
    let armed = false;
    let during = null;
    let ctx = null;
    const wrapA = (invoke) => (name, args) => {
      const ids = name === 'db_mark_delivered_batch' ? args.ids.length : 0;
      calls.push([name, ids]);
      const answer = invoke(name, args);
      answer.then(() => answers.push(name), () => answers.push(name));
      if (armed && !during && name === 'db_mark_delivered_batch' && args.status === 3) during = sendChat(ctx, B, 'while the receipt is written');
      return answer;
    };
    const { a, b } = await pair({ wrapA });
    ctx = sendContext(a);
    await Promise.all(Array.from({ length: 1000 }, (_, i) => sendChat(ctx, B, `backlog ${i}`)));
    const ids = a.session.messageStore.getConversation(A, B).slice(-1000).map((r) => r.id);
    await until(() => ids.every((id) => b.session.messageStore.getMessage(id)), 60000);
    await until(() => ids.every((id) => statusOn(a, id) === 'delivered'), 60000);
    await a.session.messageStore.whenStatusWritten();
    calls.length = 0;
    answers.length = 0;
    armed = true;
    b.context().sendReadReceipts(A);
    await until(() => ids.every((id) => statusOn(a, id) === 'read'));
    await during;
    await a.session.messageStore.whenStatusWritten();

    const marked = (list) => list.filter(([name]) => name === 'db_mark_delivered_batch').reduce((n, [, k]) => n + k, 0);
    const seal = calls.findIndex(([name]) => name === 'encrypt_for_peer');
    expect(seal).toBeGreaterThan(0);
    expect(marked(calls.slice(0, seal))).toBeLessThanOrEqual(statusWriteSlice);
    expect(marked(calls.slice(seal))).toBeGreaterThan(0);
    // Earlier tests' messages of the conversation are read with them.
    expect(marked(calls)).toBeGreaterThanOrEqual(1000);
    expect(answers.indexOf('encrypt_for_peer')).toBeLessThan(answers.lastIndexOf('db_mark_delivered_batch'));
    const rows = await alice.invoke('db_get_messages_by_ids', { ids });
    expect(rows.map((r) => r.deliveryStatus)).toEqual(ids.map(() => 3));
  }, 120000);

  it('500 messages in one burst all reach delivered without a read, in few receipts', async () => {
    const { a, b } = await pair();
    const ctx = sendContext(a);
    const already = receiptsFrom('b', A).length;
    await Promise.all(Array.from({ length: 500 }, (_, i) => sendChat(ctx, B, `many ${i}`)));
    const ids = a.session.messageStore.getConversation(A, B).slice(-500).map((r) => r.id);
    await until(() => ids.every((id) => statusOn(a, id) === 'delivered'), 60000);
    const receipts = receiptsFrom('b', A).slice(already);
    // Each receipt holds every id that came within its window; none is sent twice.
    expect(receipts.flatMap((m) => m.messageIds).filter((id) => ids.includes(id))).toHaveLength(500);
    expect(receipts.length).toBeLessThan(500);
    expect(sentBy('b', A).filter((m) => m.type === 'message-read')).toEqual([]);
  }, 120000);

  it('a chat that comes while its sender\'s key warning stands is held unacknowledged and opens once the key is accepted', async () => {
    const { a, b } = await pair({ pinned: 'wrong' });
    await until(() => a.context().keyWarnings.has(B));
    await sendChat(sendContext(b), A, 'from behind the warning');
    const [sent] = b.session.messageStore.getConversation(A, B).slice(-1);
    await until(() => a.session.heldChats.count(B) === 1);
    await settle();
    expect(a.session.messageStore.getMessage(sent.id)).toBe(null);
    expect(receiptsFrom('a', B).filter((m) => m.messageIds.includes(sent.id))).toEqual([]);
    expect(statusOn(b, sent.id)).toBe('sent');

    await a.context().dismissKeyWarning(B);
    await until(() => statusOn(b, sent.id) === 'delivered');
    expect((await opened(a, B)).slice(-1)).toEqual(['from behind the warning']);
    expect(a.session.heldChats.count(B)).toBe(0);
  });

  it('the history a contact sends while its key warning stands is not taken in; it is asked for once the key is accepted', async () => {
    const { a, b } = await pair({ pinned: 'wrong' });
    await until(() => a.context().keyWarnings.has(B));
    await sendChat(sendContext(b), A, 'behind the warning, by sync');
    const [sent] = b.session.messageStore.getConversation(A, B).slice(-1);
    await until(() => a.session.heldChats.count(B) === 1);
    // Bob's rows, as an answer to an ask Alice would make.
    const changes = await bob.invoke('db_get_changes_since', { peerSiteId: '', sinceVersion: 0, tables: ['messages'] });
    b.link(A).send(wire({ type: 'cr-sync-response', changes, dbVersion: 0 }));
    b.link(A).send(wire({ type: 'sync-response', messages: [{ ...sent }] }));
    await settle();
    expect(a.session.messageStore.getMessage(sent.id)).toBe(null);
    const asks = () => sentBy('a', B).filter((m) => m.type === 'cr-sync-request').length;
    const asked = asks();

    await a.context().dismissKeyWarning(B);
    await until(() => asks() > asked);
    await until(() => statusOn(b, sent.id) === 'delivered');
    expect(countOf(a, sent.id)).toBe(1);
  });

  it('blocking the peer drops what is held for it', async () => {
    const { a, b } = await pair({ pinned: 'wrong' });
    await until(() => a.context().keyWarnings.has(B));
    await sendChat(sendContext(b), A, 'never shown');
    await until(() => a.session.heldChats.count(B) === 1);
    await a.session.blocklist.blockPeer(B);
    expect(a.session.heldChats.count(B)).toBe(0);
    await a.session.blocklist.unblockPeer(B);
  });
});

// What the Data tab says of "Delete all messages": the own devices are one
// history and clear theirs at their next sync; the contact keeps its copy.
describe('clearing every message', { timeout: 90000 }, () => {
  it('reaches the own device with its next sync and leaves the contact\'s copy', async () => {
    const { a, a2, b } = await pair({ own: true });
    for (const text of ['kept by the contact', 'and this']) await sendChat(sendContext(a), B, text);
    const earlier = a.session.messageStore.getConversation(A, B).slice(-2).map((m) => m.id);
    await until(() => earlier.every((id) => a2.session.messageStore.getMessage(id) && b.session.messageStore.getMessage(id)));
    await a.session.messageStore.clearAllMessages();
    // A later change of A's history is what A2 syncs next.
    await sendChat(sendContext(a), B, 'after the clearing');
    const [later] = a.session.messageStore.getConversation(A, B).slice(-1);
    await vi.waitFor(async () => expect(await alice2.invoke('db_get_messages_by_ids', { ids: [later.id] })).toHaveLength(1), { timeout: 30000 });
    await vi.waitFor(async () => expect(await alice2.invoke('db_get_messages_by_ids', { ids: earlier })).toEqual([]), { timeout: 30000 });
    expect((await bob.invoke('db_get_messages_by_ids', { ids: earlier })).map((m) => m.id)).toEqual(earlier);
  });
});
