import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { compareIds, conversationKey, createMessageStores, olderPageSize, recentPerConversation, stripDeviceId } from './message-store.js';
import { fakeCommands, fakeMetrics, recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';
import { startTarnwickCmd } from '../../testing/tarnwick-cmd.js';
import { createCommands } from '../native/commands.js';
import { messageKindNames } from '../native/store-schema.js';
import { unopenedText } from './message-records.js';

const ME = 'a'.repeat(64);
const PEER = 'b'.repeat(64);
const OTHER = 'c'.repeat(64);

function setup({ answers, getDeviceId = () => 'device-here', idle = true } = {}) {
  const fake = fakeCommands(answers);
  const log = recordingLog();
  const metrics = fakeMetrics();
  const idleQueue = [];
  const stores = createMessageStores({
    commands: fake.commands,
    clock: createClock(),
    log,
    metrics,
    getDeviceId,
    requestIdleCallback: idle ? (fn) => idleQueue.push(fn) : undefined,
  });
  const runIdle = () => idleQueue.splice(0).forEach((fn) => fn());
  return { ...stores, fake, log, lines: log.lines, texts: log.texts, metrics, idleQueue, runIdle };
}

// A stored row as the database returns it.
function row(id, fields = {}) {
  return {
    id,
    senderPeerId: ME,
    senderName: 'Me',
    recipientPeerId: PEER,
    body: `body ${id}`,
    timestamp: Date.now(),
    encrypted: false,
    messageType: 'text',
    senderDeviceId: '',
    replyTo: '',
    edited: false,
    editedAt: 0,
    deliveryStatus: 0,
    ...fields,
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2025-03-01T12:00:00Z'));
});
afterEach(() => vi.useRealTimers());

describe('records and ids', () => {
  it('makes records in the stored key order, with this device and no replyTo unless given', () => {
    const s = setup();
    const m = s.createMessage(ME, 'Me', PEER, 'hi');
    expect(Object.keys(m)).toEqual([
      'id', 'senderPeerId', 'senderName', 'recipientPeerId', 'body', 'timestamp', 'encrypted', 'messageType', 'senderDeviceId',
    ]);
    expect(m).toMatchObject({ timestamp: Date.now(), encrypted: false, messageType: 'text', senderDeviceId: 'device-here' });
    expect(s.createMessage(ME, 'Me', PEER, 'hi', false, 'text', 'r1').replyTo).toBe('r1');
    expect(s.createCallEventMessage(ME, 'Me', PEER, 'audio', 'ended', 'outgoing', 42)).toMatchObject({
      messageType: 'call-event',
      body: '{"callType":"audio","event":"ended","direction":"outgoing","durationMs":42}',
    });
    expect(s.createFileOfferMessage(ME, 'Me', PEER, 'f1', 'a.txt', 3).body).toBe('{"fileId":"f1","fileName":"a.txt","fileSize":3}');
    expect(s.createShareEventMessage(ME, 'Me', PEER, 'granted', 'outgoing', 'Docs').body).toBe(
      '{"event":"granted","direction":"outgoing","label":"Docs"}',
    );
  });

  it('stamps the empty device id while it cannot be read, and the id once it can', () => {
    let ready = false;
    const s = setup({ getDeviceId: () => { if (!ready) throw new Error('storage locked'); return 'dev-1'; } });
    expect(s.createMessage(ME, '', PEER, 'x').senderDeviceId).toBe('');
    ready = true;
    expect(s.createMessage(ME, '', PEER, 'y').senderDeviceId).toBe('dev-1');
  });

  it('keeps the creation order of 10,000 ids made in one millisecond', () => {
    const s = setup();
    const made = Array.from({ length: 10000 }, (_, i) => s.createMessage(ME, 'Me', PEER, `m${i}`));
    expect(new Set(made.map((m) => m.timestamp)).size).toBe(1);
    expect(made.every((m, i) => i === 0 || compareIds(made[i - 1].id, m.id) < 0)).toBe(true);
    for (const m of made.slice().reverse()) s.messageStore.addMessage(m);
    expect(s.messageStore.getConversationIds(ME, PEER)).toEqual(made.map((m) => m.id));
  });

  it('orders ids as the database does (code points), and keys a conversation the same from both ends', () => {
    expect(compareIds('a\uffff', 'a\u{1f600}')).toBe(-1);
    expect(compareIds('ab', 'abc')).toBe(-1);
    expect(conversationKey(PEER, ME)).toBe(`${ME}:${PEER}`);
    expect(conversationKey(ME, PEER)).toBe(`${ME}:${PEER}`);
  });

  it('every declared kind of record says in its own words that it cannot be opened; an undeclared one as a text', () => {
    const texts = messageKindNames.map(unopenedText);
    expect(new Set(texts).size).toBe(messageKindNames.length);
    expect(unopenedText('poll')).toBe(unopenedText('text'));
  });

  it('strips the device id only for another peer, and returns a record without one as it is', () => {
    const m = { id: '1', senderDeviceId: 'd' };
    expect(stripDeviceId(m)).toEqual({ id: '1' });
    expect(m.senderDeviceId).toBe('d');
    const bare = { id: '2' };
    expect(stripDeviceId(bare)).toBe(bare);
  });
});

describe('adding', () => {
  it('refuses a duplicate id with a count, and a deleted id silently', async () => {
    const s = setup();
    const m = s.createMessage(ME, 'Me', PEER, 'hi');
    expect(s.messageStore.addMessage(m)).toBe(true);
    expect(s.messageStore.addMessage({ ...m })).toBe(false);
    expect(s.metrics.get('messages.duplicate')).toBe(1);
    expect(s.metrics.get('messages.received')).toBe(1);
    expect(s.messageStore.deleteMessage(m.id)).toBe(true);
    const version = s.messageStore.getVersion();
    expect(s.messageStore.addMessage({ ...m })).toBe(false);
    expect(s.metrics.get('messages.duplicate')).toBe(1);
    expect(s.messageStore.getVersion()).toBe(version);
    await flush();
    expect(s.fake.callsOf('dbAddMessage')).toEqual([{ message: m }]);
    expect(s.fake.callsOf('dbDeleteSingleMessage')).toEqual([{ id: m.id, senderPeerId: ME }]);
  });

  it('loads the deleted ids before the messages, so a deleted row never comes back', async () => {
    const s = setup({
      answers: {
        dbPruneDeletedIds: 3,
        dbGetDeletedMessages: [{ id: '02', senderPeerId: '' }],
        dbGetRecentMessages: [row('01', { deliveryStatus: 2 }), row('02'), row('03', { senderPeerId: PEER, recipientPeerId: ME })],
        dbGetAllReactions: [{ messageId: '01', emoji: '👍', peerId: PEER }],
      },
    });
    await s.messageStore.loadRecentMessages();
    expect(s.fake.calls.map(([n]) => n)).toEqual(['dbPruneDeletedIds', 'dbGetDeletedMessages', 'dbGetRecentMessages', 'dbGetAllReactions']);
    expect(s.fake.callsOf('dbPruneDeletedIds')).toEqual([{ maxKeep: 50000 }]);
    expect(s.fake.callsOf('dbGetRecentMessages')).toEqual([{ perConversation: 50 }]);
    expect(s.messageStore.getConversationIds(ME, PEER)).toEqual(['01', '03']);
    expect(s.messageStore.addMessage(row('02'))).toBe(false);
    expect(s.messageStore.getMessageStatus(s.messageStore.getMessage('01'), ME)).toBe('delivered');
    expect(s.reactionStore.getReactions('01')).toEqual({ '👍': [PEER] });
    expect(s.unreadCounts.getUnreadCounts().size).toBe(0);
    expect(s.texts('info')).toEqual([
      'pruned 3 stale deleted message IDs',
      'loaded 1 deleted message IDs',
      'loaded 3 messages from SQLite',
      'loaded 1 reactions',
    ]);
  });

  it('returns before the reactions when the database holds no message, and still loads them when the read fails', async () => {
    const empty = setup({ answers: { dbGetDeletedMessages: [], dbGetRecentMessages: [] } });
    await empty.messageStore.loadRecentMessages();
    expect(empty.fake.callsOf('dbGetAllReactions')).toHaveLength(0);

    const failing = setup({ answers: { dbGetDeletedMessages: [], dbGetAllReactions: [] } });
    failing.fake.fail('dbGetRecentMessages');
    await failing.messageStore.loadRecentMessages();
    expect(failing.texts('warn')).toEqual(['failed to load messages from SQLite:']);
    expect(failing.fake.callsOf('dbGetAllReactions')).toHaveLength(1);
  });
});

// Tens of thousands of records: slow on a loaded machine.
describe('eviction', { timeout: 30000 }, () => {
  it('evicts exactly the oldest record at 50001, in the next idle period, and keeps its row', () => {
    const s = setup();
    const made = Array.from({ length: 50001 }, (_, i) => s.createMessage(ME, 'Me', i % 2 ? PEER : OTHER, `m${i}`));
    for (const m of made) s.messageStore.addMessage(m);
    const oldest = made[0];
    s.messageStore.markSent(oldest.id);
    s.reactionStore.addReaction(oldest.id, '👍', PEER);
    expect(s.idleQueue).toHaveLength(1);
    expect(s.messageStore.getMessage(oldest.id)).not.toBeNull();

    s.runIdle();
    expect(s.messageStore.getMessage(oldest.id)).toBeNull();
    expect(s.messageStore.getMessage(made[1].id)).not.toBeNull();
    expect(s.messageStore.isSent(oldest.id)).toBe(false);
    expect(s.reactionStore.getReactions(oldest.id)).toBeNull();
    expect(s.messageStore.getConversationIds(ME, OTHER)).toHaveLength(25000);
    expect(s.messageStore.getConversationIds(ME, PEER)).toHaveLength(25000);
    expect(s.texts('info')).toContain('evicted 1 oldest messages from memory cache');
    expect(s.fake.callsOf('dbDeleteSingleMessage')).toHaveLength(0);
    expect(s.fake.callsOf('dbRemoveReaction')).toHaveLength(0);
    // Not remembered as deleted: message sync may bring it back.
    expect(s.messageStore.addMessage(oldest)).toBe(true);
  });

  it('evicts 5000 of 62000 in one run and waits for the next change to run again', async () => {
    const rows = Array.from({ length: 62000 }, (_, i) => row(String(i).padStart(6, '0')));
    const s = setup({ answers: { dbGetDeletedMessages: [], dbGetRecentMessages: rows, dbGetAllReactions: [] } });
    await s.messageStore.loadRecentMessages();
    expect(s.idleQueue).toHaveLength(1);
    s.runIdle();
    const ids = s.messageStore.getConversationIds(ME, PEER);
    expect(ids).toHaveLength(57000);
    expect(ids[0]).toBe('005000');
    expect(s.idleQueue).toHaveLength(0);

    s.messageStore.addMessage(row('100000'));
    s.runIdle();
    expect(s.messageStore.getConversationIds(ME, PEER)).toHaveLength(52001);
  });

  it("keeps each conversation's newest records, and shows one that lost records from its first record left", () => {
    const s = setup();
    const early = Array.from({ length: 60 }, (_, i) => s.createMessage(ME, 'Me', OTHER, `early ${i}`));
    early.forEach((m) => s.messageStore.addMessage(m));
    for (let i = 0; i < 50000; i += 1) s.messageStore.addMessage(s.createMessage(ME, 'Me', PEER, `m${i}`));
    expect(s.messageStore.isConversationWhole(ME, OTHER)).toBe(true);
    s.runIdle();
    // 60 records over the bound go: OTHER's beyond its newest, then PEER's oldest.
    const fromOther = 60 - recentPerConversation;
    const kept = early.slice(fromOther).map((m) => m.id);
    expect(s.messageStore.getConversationIds(ME, OTHER)).toEqual(kept);
    expect(s.messageStore.getConversation(OTHER, ME).map((r) => r.id)).toEqual(kept);
    expect(s.messageStore.getConversationIds(ME, PEER)).toHaveLength(50000 - (60 - fromOther));
    expect([s.messageStore.isConversationWhole(ME, OTHER), s.messageStore.isConversationWhole(ME, PEER)]).toEqual([false, false]);
    expect(s.texts('info')).toContain('evicted 60 oldest messages from memory cache');
  });

  it('falls back to a zero-delay timer without an idle callback', () => {
    const s = setup({ idle: false });
    for (let i = 0; i < 50001; i += 1) s.messageStore.addMessage(row(String(i).padStart(6, '0')));
    expect(s.messageStore.getMessage('000000')).not.toBeNull();
    vi.advanceTimersByTime(0);
    expect(s.messageStore.getMessage('000000')).toBeNull();
  });
});

describe('status', () => {
  const fromPeer = () => ({ senderPeerId: PEER, recipientPeerId: ME });
  const selfHere = () => ({ senderPeerId: ME, recipientPeerId: ME, senderDeviceId: 'device-here' });
  const selfElsewhere = () => ({ senderPeerId: ME, recipientPeerId: ME, senderDeviceId: 'device-there' });
  const cases = [
    { name: 'own, nothing yet', fields: {}, act: () => {}, status: 'queued', own: true },
    { name: 'own, handed to the link', fields: {}, act: (st, id) => st.markSent(id), status: 'sent', own: true },
    { name: 'own, delivered', fields: {}, act: (st, id) => st.markDelivered([id], PEER), status: 'delivered', own: true },
    { name: 'own, delivered acked by another peer', fields: {}, act: (st, id) => st.markDelivered([id], OTHER), status: 'queued', own: true },
    { name: 'own, read without delivered', fields: {}, act: (st, id) => st.markRead([id], PEER), status: 'read', own: true },
    { name: 'own, read then failed', fields: {}, act: (st, id) => { st.markRead([id], PEER); st.markFailed(id); }, status: 'failed', own: true },
    { name: 'own, failed then cleared', fields: {}, act: (st, id) => { st.markFailed(id); st.clearFailed(id); }, status: 'queued', own: true },
    { name: 'from the peer', fields: fromPeer(), act: () => {}, status: null, own: false },
    { name: 'note to self written here', fields: selfHere(), act: (st, id) => st.markSent(id), status: 'sent', own: true },
    { name: 'note to self from another own device', fields: selfElsewhere(), act: () => {}, status: null, own: false },
  ];

  it.each(cases)('$name', ({ fields, act, status, own }) => {
    const s = setup();
    const m = { ...s.createMessage(ME, 'Me', PEER, 'hi'), ...fields };
    s.messageStore.addMessage(m);
    act(s.messageStore, m.id);
    expect(s.messageStore.getMessageStatus(s.messageStore.getMessage(m.id), ME)).toBe(status);
    expect(s.messageStore.isOwnMessage(m, ME)).toBe(own);
  });

  it('a read receipt also marks delivered and sent; a second receipt writes nothing', async () => {
    const s = setup();
    const m = s.createMessage(ME, 'Me', PEER, 'hi');
    s.messageStore.addMessage(m);
    s.messageStore.markRead([m.id, 'unknown-id'], PEER);
    s.messageStore.markRead([m.id], PEER);
    s.messageStore.markDelivered([m.id], PEER);
    await flush();
    expect(s.messageStore.isSent(m.id)).toBe(true);
    expect(s.fake.callsOf('dbMarkDeliveredBatch')).toEqual([{ ids: [m.id], status: 3 }]);
  });

  it('a note to self without a device id is own only when asked to count unstamped records as own', () => {
    const s = setup();
    const note = { ...s.createMessage(ME, 'Me', ME, 'x'), senderDeviceId: '' };
    expect(s.messageStore.isOwnMessage(note, ME)).toBe(false);
    expect(s.messageStore.isOwnMessage(note, ME, true)).toBe(true);
  });

  it('persists marks and logs failed status writes as warnings', async () => {
    const s = setup();
    const m = s.createMessage(ME, 'Me', PEER, 'hi');
    s.messageStore.addMessage(m);
    s.fake.fail('dbMarkDelivered');
    s.fake.fail('dbMarkDeliveredBatch');
    s.messageStore.markSent(m.id);
    s.messageStore.markDelivered([m.id], PEER);
    await flush();
    expect(s.fake.callsOf('dbMarkDelivered')).toEqual([{ id: m.id, status: 1 }]);
    expect(s.texts('warn')).toEqual(['failed to persist delivery status:', 'failed to persist delivered status:']);
    expect(s.messageStore.getMessageStatus(m, ME)).toBe('delivered');
  });

  it('never queues again an own message whose mark fell out of the bounded sent set', async () => {
    const rows = Array.from({ length: 10001 }, (_, i) => row(String(i).padStart(6, '0'), { deliveryStatus: 1 }));
    const s = setup({ answers: { dbGetDeletedMessages: [], dbGetRecentMessages: rows, dbGetAllReactions: [] } });
    await s.messageStore.loadRecentMessages();
    expect(s.messageStore.isSent('000000')).toBe(false);
    expect(s.messageStore.getMessageStatus(s.messageStore.getMessage('000000'), ME)).toBe('sent');
    expect(s.messageStore.getQueuedMessages(ME, PEER)).toEqual([]);
  });

  it('lists queued own records of every type in id order, and read-receipt ids without file offers', () => {
    const s = setup();
    const a = s.createMessage(ME, 'Me', PEER, 'a');
    const call = s.createCallEventMessage(ME, 'Me', PEER, 'audio', 'missed', 'outgoing', 0);
    const sentOne = s.createMessage(ME, 'Me', PEER, 'b');
    const failedOne = s.createMessage(ME, 'Me', PEER, 'c');
    const theirs = { ...s.createMessage(PEER, 'P', ME, 'd'), senderDeviceId: undefined };
    const theirOffer = s.createFileOfferMessage(PEER, 'P', ME, 'f', 'n', 1);
    for (const m of [theirOffer, failedOne, theirs, a, sentOne, call]) s.messageStore.addMessage(m);
    s.messageStore.markSent(sentOne.id);
    s.messageStore.markFailed(failedOne.id);
    expect(s.messageStore.getQueuedMessages(ME, PEER).map((m) => m.id)).toEqual([a.id, call.id]);
    expect(s.messageStore.readReceiptIds(PEER, ME)).toEqual([theirs.id]);
  });
});

describe('writing a message', () => {
  it('after three failed writes, 1 s and 2 s apart, the message is "failed" and stays in its conversation', async () => {
    const s = setup();
    s.fake.fail('dbAddMessage');
    const m = s.createMessage(ME, 'Me', PEER, 'hi');
    s.messageStore.addMessage(m);
    await flush();
    expect(s.fake.callsOf('dbAddMessage')).toHaveLength(1);
    expect(s.texts('warn')).toEqual(['persist failed (attempt 1/3), retrying:']);
    await vi.advanceTimersByTimeAsync(999);
    expect(s.fake.callsOf('dbAddMessage')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.fake.callsOf('dbAddMessage')).toHaveLength(2);
    expect(s.messageStore.getMessageStatus(m, ME)).toBe('queued');
    await vi.advanceTimersByTimeAsync(1999);
    expect(s.fake.callsOf('dbAddMessage')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.fake.callsOf('dbAddMessage')).toHaveLength(3);
    expect(s.lines.filter((l) => l[0] === 'error').map((l) => l.slice(1, 3))).toEqual([
      ['[db]', 'failed to persist message after 3 attempts:'],
    ]);
    expect(s.metrics.get('messages.persist_failed')).toBe(1);
    expect(s.messageStore.getMessageStatus(m, ME)).toBe('failed');
    expect(s.messageStore.getConversationIds(ME, PEER)).toEqual([m.id]);
  });

  it('stops retrying a write once the message was deleted, so the row does not come back', async () => {
    const s = setup();
    s.fake.fail('dbAddMessage', 1);
    const m = s.createMessage(ME, 'Me', PEER, 'hi');
    s.messageStore.addMessage(m);
    await flush();
    s.messageStore.deleteMessage(m.id);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.fake.callsOf('dbAddMessage')).toHaveLength(1);
  });

  it('retries with the record as it stands after an edit', async () => {
    const s = setup();
    s.fake.fail('dbAddMessage', 1);
    const m = s.createMessage(ME, 'Me', PEER, 'first');
    s.messageStore.addMessage(m);
    await flush();
    s.messageStore.editMessage(m.id, 'second');
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.fake.callsOf('dbAddMessage').map((a) => a.message.body)).toEqual(['first', 'second']);
  });
});

describe('edits, deletions and decrypted bodies', () => {
  const keyOf = (peer) => (peer === PEER ? 'f'.repeat(64) : null);

  it('an edit drops the cached plaintext; the next decryption caches under "{id}:{editedAt}"', async () => {
    // An own record opens as the own envelope, a peer's as the peer's.
    const s = setup({
      answers: {
        decryptOwnForPeer: ({ ciphertextHex }) => `plain of ${ciphertextHex}`,
        decryptFromPeer: ({ ciphertextHex }) => `theirs: ${ciphertextHex}`,
      },
    });
    const m = s.createMessage(ME, 'Me', PEER, 'c0ffee', true);
    s.messageStore.addMessage(m);
    s.messageStore.addMessage(s.createMessage(PEER, 'Peer', ME, 'f00d', true));
    expect((await s.messageStore.decryptConversation(ME, PEER, keyOf)).map((r) => r.body)).toEqual(['plain of c0ffee', 'theirs: f00d']);
    await s.messageStore.decryptConversation(ME, PEER, keyOf);
    expect(s.fake.callsOf('decryptOwnForPeer')).toEqual([{ remoteX25519PublicHex: 'f'.repeat(64), remotePeerId: PEER, ciphertextHex: 'c0ffee' }]);
    expect(s.fake.callsOf('decryptFromPeer')).toEqual([{ remoteX25519PublicHex: 'f'.repeat(64), remotePeerId: PEER, ciphertextHex: 'f00d' }]);

    vi.advanceTimersByTime(5);
    expect(s.messageStore.editMessage(m.id, 'beef', true)).toBe(true);
    const edited = s.messageStore.getMessage(m.id);
    expect(edited).toMatchObject({ body: 'beef', encrypted: true, edited: true, editedAt: Date.now() });
    expect(s.messageStore.cachedPlaintext(m)).toBeNull();
    expect((await s.messageStore.decryptConversation(ME, PEER, keyOf))[0].body).toBe('plain of beef');
    expect(s.messageStore.cachedPlaintext({ id: m.id, edited: true, editedAt: edited.editedAt })).toBe('plain of beef');
    expect(s.messageStore.getMessage(m.id).body).toBe('beef');
    await flush();
    expect(s.fake.callsOf('dbEditMessage')).toEqual([{ id: m.id, newBody: 'beef', encrypted: true, editedAt: edited.editedAt }]);
  });

  it('shows a stated text in place of the envelope without a key, or when it does not open; the store keeps the envelope', async () => {
    const s = setup();
    s.fake.fail('decryptOwnForPeer');
    const mine = s.createMessage(ME, 'Me', PEER, 'aa', true);
    const toStranger = s.createMessage(ME, 'Me', OTHER, 'bb', true);
    s.messageStore.addMessage(mine);
    s.messageStore.addMessage(toStranger);
    const stated = { body: "Encrypted message — it can't be opened on this device yet", unopened: true };
    expect((await s.messageStore.decryptConversation(ME, PEER, keyOf))[0]).toEqual({ ...mine, ...stated });
    expect(s.lines.filter((l) => l[0] === 'warn')).toEqual([['warn', '[crypto]', 'failed to decrypt message']]);
    expect((await s.messageStore.decryptConversation(ME, OTHER, keyOf))[0]).toEqual({ ...toStranger, ...stated });
    expect(s.fake.callsOf('decryptOwnForPeer')).toHaveLength(1);
    expect(s.messageStore.getMessage(mine.id).body).toBe('aa');
  });

  it.each([
    ['text', "Encrypted message — it can't be opened on this device yet"],
    [undefined, "Encrypted message — it can't be opened on this device yet"],
    ['file-offer', "Encrypted file offer — it can't be opened on this device yet"],
    ['call-event', "Encrypted call record — it can't be opened on this device yet"],
    ['share-event', "Encrypted share notice — it can't be opened on this device yet"],
    ['something-new', "Encrypted message — it can't be opened on this device yet"],
  ])('a sealed record of type %s that cannot be opened reads "%s"', async (type, text) => {
    const s = setup();
    const record = { ...s.createMessage(PEER, 'Peer', ME, '01abcdef', true), messageType: type };
    s.messageStore.addMessage(record);
    const [shown] = await s.messageStore.decryptConversation(ME, PEER, () => null);
    expect(shown).toMatchObject({ id: record.id, body: text, unopened: true });
  });

  it('hands out one conversation copy per pair until the next change', () => {
    const s = setup();
    s.messageStore.addMessage(s.createMessage(ME, 'Me', PEER, 'a'));
    const first = s.messageStore.getConversation(ME, PEER);
    expect(s.messageStore.getConversation(ME, PEER)).toBe(first);
    s.messageStore.addMessage(s.createMessage(PEER, 'P', ME, 'b'));
    expect(s.messageStore.getConversation(ME, PEER)).not.toBe(first);
    expect(s.messageStore.getConversation(PEER, ME).map((m) => m.body)).toEqual(['a', 'b']);
  });

  it('edits and deletes rows that left memory only when their id is not deleted', async () => {
    const s = setup({ answers: { dbGetMessagesByIds: ({ ids }) => (ids[0] === 'kept' ? [row('kept')] : []) } });
    expect(await s.messageStore.readStoredMessage('kept')).toMatchObject({ id: 'kept' });
    expect(await s.messageStore.readStoredMessage('none')).toBeNull();
    await s.messageStore.deleteEvictedMessage('kept');
    await s.messageStore.deleteEvictedMessage('kept');
    await s.messageStore.editEvictedMessage('kept', 'new', false);
    expect(s.fake.callsOf('dbDeleteSingleMessage')).toEqual([{ id: 'kept' }]);
    expect(s.fake.callsOf('dbEditMessage')).toEqual([]);
    expect(s.messageStore.addMessage(row('kept'))).toBe(false);
  });

  it('deletes a conversation in memory and always in the database', async () => {
    const s = setup();
    const a = s.createMessage(ME, 'Me', PEER, 'a');
    const b = s.createMessage(PEER, 'P', ME, 'b');
    const c = s.createMessage(ME, 'Me', OTHER, 'c');
    [a, b, c].forEach((m) => s.messageStore.addMessage(m));
    s.reactionStore.addReaction(b.id, '❤️', ME);
    await s.messageStore.deleteConversation(PEER, ME);
    expect(s.messageStore.getConversation(ME, PEER)).toEqual([]);
    expect(s.messageStore.getConversationIds(ME, OTHER)).toEqual([c.id]);
    expect(s.reactionStore.getReactions(b.id)).toBeNull();
    expect(s.messageStore.addMessage(a)).toBe(false);
    const version = s.messageStore.getVersion();
    await s.messageStore.deleteConversation(PEER, ME);
    expect(s.messageStore.getVersion()).toBe(version);
    expect(s.fake.callsOf('dbDeleteMessagesForPeer')).toEqual([
      { peerId1: PEER, peerId2: ME },
      { peerId1: PEER, peerId2: ME },
    ]);
  });

  it('clearAllMessages forgets the deleted ids too, and clears the tombstones only after the messages', async () => {
    const s = setup();
    const m = s.createMessage(ME, 'Me', PEER, 'a');
    s.messageStore.addMessage(m);
    s.messageStore.deleteMessage(m.id);
    s.unreadCounts.incrementUnread(PEER);
    await s.messageStore.clearAllMessages();
    expect(s.fake.calls.slice(-2).map(([n]) => n)).toEqual(['dbClearMessages', 'dbClearDeletedMessages']);
    expect(s.messageStore.addMessage(m)).toBe(true);
    expect(s.unreadCounts.getUnreadCounts().get(PEER)).toBe(1);

    s.fake.fail('dbClearMessages');
    await expect(s.messageStore.clearAllMessages()).rejects.toBe('db_clear_messages failed: disk I/O error');
    expect(s.fake.callsOf('dbClearDeletedMessages')).toHaveLength(1);
    expect(s.texts('error')).toEqual(['failed to clear messages from database:']);
  });
});

describe('search', () => {
  const long = `${'x'.repeat(40)}needle${'y'.repeat(40)}`;
  const cases = [
    { query: '  HeLLo ', body: 'abcdhelloefghij', snippet: 'abcd<mark>hello</mark>efghij' },
    { query: 'needle', body: `needle${'y'.repeat(40)}`, snippet: `<mark>needle</mark>${'y'.repeat(32)}…` },
    { query: 'needle', body: long, snippet: `…${'x'.repeat(32)}<mark>needle</mark>${'y'.repeat(32)}…` },
    { query: 'WORLD', body: 'Hello World', snippet: 'Hello <mark>World</mark>' },
    { query: 'zzz', body: 'nothing here', snippet: null },
    { query: '   ', body: 'anything', snippet: null },
  ];

  it.each(cases)('"$query" in "$body"', async ({ query, body, snippet }) => {
    const s = setup();
    s.messageStore.addMessage(s.createMessage(PEER, '', ME, body));
    const results = await s.messageStore.searchMessages(query);
    expect(results.map((r) => r.snippet)).toEqual(snippet === null ? [] : [snippet]);
    if (snippet !== null) expect(results[0].senderName).toBe('');
  });

  it('finds encrypted messages only through their cached plaintext, and only text messages', async () => {
    const s = setup();
    const sealed = s.createMessage(ME, 'Me', PEER, '00aa', true);
    const opened = s.createMessage(ME, 'Me', PEER, '00bb', true);
    const offer = s.createFileOfferMessage(ME, 'Me', PEER, 'f', 'secret.txt', 1);
    [sealed, opened, offer].forEach((m) => s.messageStore.addMessage(m));
    s.messageStore.cachePlaintext(opened, 'the secret plan');
    expect((await s.messageStore.searchMessages('secret')).map((r) => r.messageId)).toEqual([opened.id]);
  });

  it('gives the newest matches first, at most the limit', async () => {
    const s = setup();
    const made = Array.from({ length: 25 }, (_, i) => s.createMessage(PEER, 'P', ME, `match ${i}`));
    made.forEach((m) => s.messageStore.addMessage(m));
    const results = await s.messageStore.searchMessages('match');
    expect(results).toHaveLength(20);
    expect(results[0]).toEqual({ messageId: made[24].id, snippet: '<mark>match</mark> 24', senderName: 'P', timestamp: made[24].timestamp });
    expect(await s.messageStore.searchMessages('match', 3)).toHaveLength(3);
  });
});

describe('reads of what memory does not hold', () => {
  const stored = Array.from({ length: 2000 }, (_, i) => row(String(i).padStart(6, '0')));
  const after = ({ afterId, limit }) => stored.filter((r) => r.id > afterId).slice(0, limit);

  it('reads what a sync lacks a page at a time, and no further than an answer sends', async () => {
    const whole = setup({ answers: { dbGetMessagesAfter: after } });
    expect(await whole.messageStore.getMissingMessages(ME, PEER, ['000001'])).toHaveLength(1999);
    expect(whole.fake.callsOf('dbGetMessagesAfter').map((c) => c.afterId)).toEqual(['', '000499', '000999', '001499', '001999']);

    const cut = setup({ answers: { dbGetMessagesAfter: after } });
    const first = await cut.messageStore.getMissingMessages(ME, PEER, [], { after: '000099', maxBytes: 1 });
    expect(first.map((r) => r.id)).toEqual(stored.slice(100, 600).map((r) => r.id));
    expect(cut.fake.callsOf('dbGetMessagesAfter')).toHaveLength(1);
  });

  it('searches the stored texts a slice at a time until the limit, the oldest, or a newer query', async () => {
    // Slices of 4 rows, newest first; every third body matches.
    const texts = stored.map((r, i) => ({ ...r, senderPeerId: PEER, recipientPeerId: ME, body: i % 3 === 0 ? `Match ${i}` : `other ${i}` }));
    const search = ({ beforeId, limit }) => {
      const older = texts.filter((r) => !beforeId || r.id < beforeId).reverse();
      const slice = older.slice(0, 4);
      const rows = slice.filter((r) => r.body.startsWith('Match')).slice(0, limit);
      return { rows, next: older.length > 4 ? slice.at(-1).id : '' };
    };
    const s = setup({ answers: { dbSearchMessages: search } });
    s.messageStore.addMessage(texts[1998]); // held in memory: searched there
    s.messageStore.addMessage({ ...texts[1999], body: 'match in memory' });
    const found = await s.messageStore.searchMessages('match', 5);
    expect(found.map((r) => r.snippet)).toEqual(['<mark>match</mark> in memory', '<mark>Match</mark> 1998', '<mark>Match</mark> 1995', '<mark>Match</mark> 1992', '<mark>Match</mark> 1989']);
    expect(s.fake.callsOf('dbSearchMessages').map((c) => [c.needle, c.beforeId])).toEqual([
      ['match', ''],
      ['match', texts[1996].id],
      ['match', texts[1992].id],
      ['match', texts[1988].id],
      ['match', texts[1984].id],
    ]);
    let wanted = 2;
    const stopped = setup({ answers: { dbSearchMessages: search } });
    await stopped.messageStore.searchMessages('match', 20, () => wanted-- > 0);
    expect(stopped.fake.callsOf('dbSearchMessages')).toHaveLength(2);
  });

  // An id deleted for another sender names another message: the row of this
  // sender under it is read as any other; one deleted for its own sender stays out.
  it('leaves out of every read only the rows deleted for their own sender', async () => {
    const other = row('000010');
    const gone = row('000011');
    const rows = [other, gone];
    const answers = {
      dbGetDeletedMessages: [
        { id: other.id, senderPeerId: OTHER },
        { id: gone.id, senderPeerId: ME },
      ],
      dbGetRecentMessages: rows,
      dbGetAllReactions: [],
      dbGetMessagesBefore: rows,
      dbGetMessagesAfter: ({ afterId }) => rows.filter((r) => r.id > afterId),
      dbSearchMessages: { rows, next: '' },
      dbGetMessagesByIds: ({ ids }) => rows.filter((r) => ids.includes(r.id)),
    };
    const loaded = setup({ answers });
    await loaded.messageStore.loadRecentMessages();
    expect(loaded.messageStore.getConversationIds(ME, PEER)).toEqual([other.id]);

    const s = setup({ answers });
    await s.messageStore.loadDeletedIds();
    expect(await s.messageStore.getRecentConversationIds(ME, PEER, 10)).toEqual([other.id]);
    expect((await s.messageStore.getMissingMessages(ME, PEER, [])).map((r) => r.id)).toEqual([other.id]);
    expect((await s.messageStore.searchMessages('body')).map((r) => r.messageId)).toEqual([other.id]);
    expect([await s.messageStore.findMessage(other.id), await s.messageStore.findMessage(gone.id)]).toEqual([other, null]);
  });
});

describe('incremental loads and unread counts', () => {
  it('counts rows to the local peer from others written within the last 300 s', async () => {
    const now = Date.now();
    const rows = [
      row('10', { senderPeerId: PEER, recipientPeerId: ME, timestamp: now - 300000 }),
      row('11', { senderPeerId: PEER, recipientPeerId: ME, timestamp: now - 300001 }),
      row('12', { senderPeerId: ME, recipientPeerId: PEER, timestamp: now }),
      row('13', { senderPeerId: OTHER, recipientPeerId: PEER, timestamp: now }),
      row('14', { senderPeerId: OTHER, recipientPeerId: ME, timestamp: now }),
    ];
    const s = setup({ answers: { dbGetMessagesSince: rows } });
    s.messageStore.addMessage(row('09'));
    const before = s.unreadCounts.getUnreadCounts();
    await s.messageStore.loadNewMessages(ME);
    expect(s.fake.callsOf('dbGetMessagesSince')).toEqual([{ lastId: '09' }]);
    expect(Object.fromEntries(s.unreadCounts.getUnreadCounts())).toEqual({ [PEER]: 1, [OTHER]: 1 });
    expect(s.unreadCounts.getUnreadCounts()).not.toBe(before);
    expect(s.texts('info')).toContain('incrementally loaded 5 new messages from SQLite');
    expect(s.metrics.get('messages.received')).toBe(1);
  });

  it('asks only for ids neither in memory nor deleted, and not at all when none is left', async () => {
    const s = setup({ answers: { dbGetMessagesByIds: ({ ids }) => ids.map((id) => row(id)) } });
    s.messageStore.addMessage(row('05'));
    s.messageStore.addMessage(row('06'));
    s.messageStore.deleteMessage('06');
    await s.messageStore.loadMessagesByIds(['05', '06']);
    expect(s.fake.callsOf('dbGetMessagesByIds')).toEqual([]);
    await s.messageStore.loadMessagesByIds(['01', '05', '07'], ME);
    expect(s.fake.callsOf('dbGetMessagesByIds')).toEqual([{ ids: ['01', '07'] }]);
    expect(s.messageStore.getConversationIds(ME, PEER)).toEqual(['01', '05', '07']);
  });

  it('after a sync takes a row left out as unreadable, or one that came in part, neither as gone nor in', async () => {
    const s = setup({
      answers: {
        dbGetMessagesByIds: ({ ids }) =>
          ids.flatMap((id) => ({ '03': [row('03', { encrypted: true, body: '' })], '05': [row('05', { encrypted: true, body: '' })], '06': [row('06')] })[id] ?? []),
        dbGetUnreadableMessageIds: ({ ids }) => ids.filter((id) => id === '01' || id === '04'),
      },
    });
    const held = ['01', '02', '03'].map((id) => row(id));
    for (const record of held) s.messageStore.addMessage(record);
    const result = await s.messageStore.refreshMessages(['01', '02', '03', '04', '05', '06'], ME);
    expect(s.fake.callsOf('dbGetUnreadableMessageIds')).toEqual([{ ids: ['01', '02', '03', '04', '05', '06'] }]);
    expect(s.fake.callsOf('dbDeleteSingleMessage')).toEqual([{ id: '02', senderPeerId: ME }]);
    expect(result.removed.map((r) => r.id)).toEqual(['02']);
    expect(result.added.map((r) => r.id)).toEqual(['06']);
    expect(result.changed).toEqual([]);
    expect(s.messageStore.getConversationIds(ME, PEER)).toEqual(['01', '03', '06']);
    expect(s.messageStore.getMessage('03')).toBe(held[2]);
  });

  it('after a sync a row changed in any of its fields replaces its record; one whose delivery state alone moved keeps it', async () => {
    const stored = {
      '01': row('01', { senderName: 'Me, renamed' }),
      '02': row('02', { replyTo: '01', timestamp: 7 }),
      '03': row('03', { deliveryStatus: 2 }),
      '04': row('04'),
    };
    const s = setup({ answers: { dbGetMessagesByIds: ({ ids }) => ids.map((id) => stored[id]), dbGetUnreadableMessageIds: () => [] } });
    const held = ['01', '02', '03'].map((id) => row(id, { timestamp: 5 }));
    // A record as it was made here: the optional fields absent, the row holding their defaults.
    const { replyTo: _r, edited: _e, editedAt: _a, deliveryStatus: _d, ...made } = row('04');
    for (const record of [...held, made]) s.messageStore.addMessage(record);
    stored['01'].timestamp = 5;
    stored['03'].timestamp = 5;
    const result = await s.messageStore.refreshMessages(['01', '02', '03', '04'], ME);
    expect(result.changed.map((r) => r.id)).toEqual(['01', '02']);
    expect(s.messageStore.getMessage('01').senderName).toBe('Me, renamed');
    expect(s.messageStore.getMessage('02')).toMatchObject({ replyTo: '01', timestamp: 7 });
    expect(s.messageStore.getMessage('03')).toBe(held[2]);
    expect(s.messageStore.getMessageStatus(held[2], ME)).toBe('delivered');
    expect(s.messageStore.getMessage('04')).toBe(made);
  });

  it('clears an unread count, and notifies only when there was one', () => {
    const s = setup();
    s.unreadCounts.clearUnread(PEER);
    expect(s.unreadCounts.getVersion()).toBe(0);
    s.unreadCounts.incrementUnread(PEER);
    s.unreadCounts.clearUnread(PEER);
    expect(s.unreadCounts.getUnreadCounts().has(PEER)).toBe(false);
    expect(s.unreadCounts.getVersion()).toBe(2);
  });
});

describe('reactions and names', () => {
  it('adds and removes a reaction once each, persisting both, also for a message not in memory', async () => {
    const s = setup();
    expect(s.reactionStore.addReaction('m1', '👍', PEER)).toBe(true);
    expect(s.reactionStore.addReaction('m1', '👍', PEER)).toBe(false);
    s.reactionStore.addReaction('m1', '👍', ME);
    expect(s.reactionStore.getReactions('m1')).toEqual({ '👍': [PEER, ME] });
    expect(s.reactionStore.removeReaction('m1', '👍', PEER)).toBe(true);
    expect(s.reactionStore.removeReaction('m1', '👍', PEER)).toBe(false);
    s.reactionStore.removeReaction('m1', '👍', ME);
    expect(s.reactionStore.getReactions('m1')).toBeNull();
    await flush();
    expect(s.fake.callsOf('dbAddReaction')).toEqual([
      { messageId: 'm1', emoji: '👍', peerId: PEER },
      { messageId: 'm1', emoji: '👍', peerId: ME },
    ]);
    expect(s.fake.callsOf('dbRemoveReaction')).toHaveLength(2);
  });

  it('names a peer by its stored name, else by its newest record, else "Unknown (last six)"', async () => {
    const s = setup();
    expect(s.peerNames.displayNameOf(PEER)).toBe('Unknown (bbbbbb)');
    s.messageStore.addMessage(s.createMessage(PEER, 'Old name', ME, 'a'));
    s.messageStore.addMessage(s.createMessage(PEER, 'New name', ME, 'b'));
    expect(s.peerNames.displayNameOf(PEER)).toBe('New name');
    s.peerNames.seedPeerNames([{ peerId: PEER, displayName: 'Pinned' }, { peerId: OTHER, displayName: '' }]);
    expect(s.peerNames.lookupPeerName(PEER)).toBe('Pinned');
    expect(s.peerNames.lookupPeerName(OTHER)).toBeNull();
    s.peerNames.setPeerName(PEER, '');
    s.fake.fail('dbUpdateKnownKeyDisplayName');
    s.peerNames.setPeerName(PEER, 'Bob');
    expect(s.peerNames.lookupPeerName(PEER)).toBe('Bob');
    await flush();
    expect(s.fake.callsOf('dbUpdateKnownKeyDisplayName')).toEqual([{ peerId: PEER, displayName: 'Bob' }]);
    expect(s.texts('warn')).toEqual(['failed to persist display name:']);
  });
});

describe('names written', () => {
  it('a name is written when it changes, never again while it stays; a failed write is tried by the next', async () => {
    const s = setup();
    const written = () => s.fake.callsOf('dbUpdateKnownKeyDisplayName').map((c) => c.displayName);
    s.peerNames.seedPeerNames([{ peerId: PEER, displayName: 'Bob' }]);
    s.peerNames.setPeerName(PEER, 'Bob');
    s.peerNames.setPeerName(PEER, 'Robert');
    s.peerNames.setPeerName(PEER, 'Robert');
    s.fake.fail('dbUpdateKnownKeyDisplayName', 1);
    s.peerNames.setPeerName(PEER, 'Rob');
    await flush();
    s.peerNames.setPeerName(PEER, 'Rob');
    s.peerNames.setPeerName(PEER, 'Rob');
    expect(written()).toEqual(['Robert', 'Rob', 'Rob']);
    // A row made for the peer since (its key pinned) is given the name.
    s.peerNames.keyPinned(PEER);
    s.peerNames.keyPinned(OTHER);
    expect(written()).toEqual(['Robert', 'Rob', 'Rob', 'Rob']);
  });
});

describe('on the real core', () => {
  let core;
  beforeEach(() => {
    vi.useRealTimers();
    core = startTarnwickCmd();
  });
  afterEach(() => core.stop());

  function realStores() {
    const log = recordingLog();
    const stores = createMessageStores({
      commands: createCommands(core.invoke),
      clock: createClock(),
      log,
      metrics: fakeMetrics(),
      getDeviceId: () => 'device-here',
      requestIdleCallback: (fn) => setTimeout(fn, 0),
    });
    return { ...stores, log, lines: log.lines, texts: log.texts };
  }

  it('keeps statuses, edits and reactions across a reload, and never brings a deleted message back', async () => {
    const first = realStores();
    const kept = first.createMessage(ME, 'Me', PEER, 'kept');
    const gone = first.createMessage(ME, 'Me', PEER, 'gone');
    const theirs = { ...first.createMessage(PEER, 'Peer', ME, 'theirs'), senderDeviceId: undefined };
    for (const m of [kept, gone, theirs]) first.messageStore.addMessage(m);
    first.messageStore.markSent(kept.id);
    first.messageStore.markRead([kept.id], PEER);
    first.messageStore.editMessage(theirs.id, 'theirs, edited');
    first.reactionStore.addReaction(theirs.id, '👍', ME);
    first.messageStore.deleteMessage(gone.id);
    // Calls are answered in order: this one returns after every write above.
    expect(await first.messageStore.readStoredMessage(gone.id)).toBeNull();

    const second = realStores();
    await second.messageStore.loadRecentMessages();
    expect(second.messageStore.getConversationIds(ME, PEER)).toEqual([kept.id, theirs.id]);
    expect(second.messageStore.getMessageStatus(second.messageStore.getMessage(kept.id), ME)).toBe('read');
    expect(second.messageStore.getMessage(theirs.id)).toMatchObject({ body: 'theirs, edited', edited: true, senderDeviceId: '' });
    expect(second.reactionStore.getReactions(theirs.id)).toEqual({ '👍': [ME] });
    expect(second.messageStore.addMessage(gone)).toBe(false);
    expect(second.texts('warn')).toEqual([]);
  });

  // `n` rows of the conversation of ME and `peer` written straight into the
  // database, every other one the peer's; returns them in id order.
  async function stored(peer, n, fields = () => ({})) {
    const rows = Array.from({ length: n }, (_, i) => {
      const theirs = i % 2 === 1;
      return row(`${peer.slice(0, 1)}${String(i).padStart(5, '0')}`, {
        senderPeerId: theirs ? peer : ME,
        recipientPeerId: theirs ? ME : peer,
        body: `${peer.slice(0, 1)} number ${i}`,
        timestamp: Date.now() - (n - i) * 60000,
        ...fields(i),
      });
    });
    for (const r of rows) await core.invoke('db_add_message', { message: r });
    // A new row has no delivery state: the marks are written as receipts write them.
    for (const status of [1, 2, 3]) {
      const ids = rows.filter((r) => r.deliveryStatus === status).map((r) => r.id);
      if (ids.length > 0) await core.invoke('db_mark_delivered_batch', { ids, status });
    }
    return rows;
  }

  it('starts with the newest rows of each conversation and reads older ones a page at a time, never showing a row above a gap', async () => {
    const long = await stored(PEER, 300);
    const short = await stored(OTHER, 10);
    const s = realStores();
    await s.messageStore.loadRecentMessages();
    const ids = (a, b) => s.messageStore.getConversation(a, b).map((r) => r.id);
    expect(ids(ME, PEER)).toEqual(long.slice(-recentPerConversation).map((r) => r.id));
    expect(ids(OTHER, ME)).toEqual(short.map((r) => r.id));
    expect([s.messageStore.isConversationWhole(ME, PEER), s.messageStore.isConversationWhole(ME, OTHER)]).toEqual([false, true]);
    expect(s.messageStore.lastMessageTime(ME, PEER)).toBe(long.at(-1).timestamp);
    expect(s.texts('info')).toContain(`loaded ${recentPerConversation + 10} messages from SQLite`);

    // One row read on its own (a reaction's, say) stays out of the list.
    await s.messageStore.loadMessagesByIds([long[3].id]);
    expect(s.messageStore.getMessage(long[3].id)).not.toBeNull();
    expect(ids(ME, PEER)).toEqual(long.slice(-recentPerConversation).map((r) => r.id));

    expect(await s.messageStore.loadOlderMessages(ME, PEER)).toBe(true);
    expect(ids(ME, PEER)).toEqual(long.slice(-recentPerConversation - olderPageSize).map((r) => r.id));
    expect(await s.messageStore.loadOlderMessages(ME, PEER)).toBe(false);
    expect(ids(ME, PEER)).toEqual(long.map((r) => r.id));
    expect(s.messageStore.isConversationWhole(ME, PEER)).toBe(true);
    expect(s.texts('warn')).toEqual([]);
  });

  it('reads back what memory does not hold: undelivered own rows, the ids a sync asks with, what it lacks, a result and its place', async () => {
    // The oldest ten of mine are only sent; the rest has its receipts.
    const rows = await stored(PEER, 300, (i) => ({ deliveryStatus: i < 20 ? 1 : 2, body: i === 5 ? 'An old NEEDLE here' : `number ${i}` }));
    const s = realStores();
    await s.messageStore.loadRecentMessages();
    const mine = rows.filter((r, i) => i < 20 && r.senderPeerId === ME).map((r) => r.id);
    expect((await s.messageStore.getUndeliveredMessages(ME, PEER)).map((r) => r.id)).toEqual(mine);

    const newest = rows.slice(-100).map((r) => r.id);
    const unsaved = row('b99999', { body: 'just written' });
    s.messageStore.addMessage(unsaved);
    expect(await s.messageStore.getRecentConversationIds(ME, PEER, 100)).toEqual([...newest.slice(1), unsaved.id]);
    const missing = await s.messageStore.getMissingMessages(ME, PEER, newest.slice(0, 50), { after: rows[199].id });
    expect(missing.map((r) => r.id)).toEqual([...newest.slice(50), unsaved.id]);

    const [hit] = await s.messageStore.searchMessages('needle');
    expect(hit).toEqual({ messageId: rows[5].id, snippet: 'An old <mark>NEEDLE</mark> here', senderName: 'Me', timestamp: rows[5].timestamp });
    expect(s.messageStore.getMessage(hit.messageId)).toBeNull();
    expect(await s.messageStore.findMessage(hit.messageId)).toMatchObject({ id: rows[5].id, body: 'An old NEEDLE here' });
    expect(await s.messageStore.loadBackTo(ME, PEER, hit.messageId)).toBe(true);
    expect(s.messageStore.getConversation(ME, PEER).map((r) => r.id)).toEqual([...rows.map((r) => r.id), unsaved.id]);
  });

  it('a receipt for rows memory does not hold marks those that went to the acking peer', async () => {
    const rows = await stored(PEER, 120, (i) => ({ deliveryStatus: 1 }));
    const elsewhere = await stored(OTHER, 2, () => ({ deliveryStatus: 1 }));
    const s = realStores();
    await s.messageStore.loadRecentMessages();
    const mine = rows.filter((r) => r.senderPeerId === ME).map((r) => r.id);
    const held = mine.filter((id) => s.messageStore.getMessage(id));
    expect(held.length).toBeLessThan(mine.length);
    expect(s.messageStore.markRead([...mine, elsewhere[0].id], PEER)).toBe(held.length);
    await s.messageStore.whenStatusWritten();
    const after = await core.invoke('db_get_messages_by_ids', { ids: [...mine, elsewhere[0].id] });
    expect(after.map((r) => [r.id, r.deliveryStatus])).toEqual([...mine.map((id) => [id, 3]), [elsewhere[0].id, 1]]);
    expect(s.messageStore.getMessageStatus(s.messageStore.getMessage(held[0]), ME)).toBe('read');
  });

  it('holds ids in the order the database returns them', async () => {
    const first = realStores();
    for (const id of ['a\u{1f600}', 'a\uffff', 'a', 'A', 'ab']) first.messageStore.addMessage(row(id));
    const inMemory = first.messageStore.getConversationIds(ME, PEER);
    const stored = (await core.invoke('db_get_all_messages', {})).map((r) => r.id);
    expect(inMemory).toEqual(stored);
  });
});
