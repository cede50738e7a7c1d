// The send paths against scripted native answers and fake links: what is
// stored, what goes on which link, and what waits. Sealing, links and the
// dispatcher on real cores are covered by the two-device tests.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  MessageTooLongError,
  deleteMessageForEveryone,
  editAndSend,
  encryptForPeer,
  flushUndeliveredMessages,
  retryMessage,
  sendChat,
  sendReaction,
  sendReadReceipts,
} from './send.js';
import { createMessageStores } from './message-store.js';
import { createDeleteOutbox } from './delete-outbox.js';
import { makeSendContext } from '../net/contexts.js';
import { makePeerSender, relayToOwnDevices } from '../net/peer-sender.js';
import { ConnectionManager } from '../net/connection-manager.js';
import { createClock } from '../platform/clock.js';
import { createMemoryStorage } from '../platform/storage.js';
import { fakeCommands, fakeMetrics, recordingLog } from '../../testing/fakes.js';

const ME = 'a'.repeat(64);
const PEER = 'b'.repeat(64);
const PEER_KEY = '1'.repeat(64);
const OWN_KEY = '2'.repeat(64);
const SELF = 'self:other-device';

// A link whose texts land in `sent` (parsed); `refuse` makes it decline them
// as a channel does for a text too large for it.
function fakeLink() {
  return {
    isOpen: true,
    isAlive: true,
    createdAt: Date.now(),
    refuse: false,
    sent: [],
    send(text) {
      if (!this.isOpen || this.refuse) return false;
      this.sent.push(JSON.parse(text));
      return true;
    },
    close() {
      this.isOpen = false;
    },
  };
}

function setup({ keys = { [PEER]: PEER_KEY, [ME]: OWN_KEY }, held = [], links = [], answers = {} } = {}) {
  const fake = fakeCommands({
    encryptForPeer: ({ remotePeerId, plaintext }) => `sealed:${remotePeerId.slice(0, 4)}:${plaintext}`,
    ...answers,
  });
  const log = recordingLog();
  const metrics = fakeMetrics();
  const clock = createClock();
  const stores = createMessageStores({ commands: fake.commands, clock, log, metrics, getDeviceId: () => 'this-device' });
  const storage = createMemoryStorage();
  const session = { commands: fake.commands, log, metrics, clock, ...stores, deleteOutbox: createDeleteOutbox({ storage }) };
  const connMgr = new ConnectionManager(() => {}, undefined, { createPeerConnection: () => fakeLink(), clock, log });
  connMgr.setLocalPeerId(ME);
  const link = (key) => connMgr.getOrCreate(key, () => {}, {}, 'offerer');
  for (const key of links) link(key);
  const holds = new Set(held);
  const context = makeSendContext({
    connMgr,
    identityRef: { current: { public_key: ME, display_name: 'Me' } },
    peerX25519Ref: new Map(Object.entries(keys)),
    isKeyHeld: (peerId) => holds.has(peerId),
    linkSends: new WeakMap(),
    // Every link here carried both key exchanges.
    isLinkProven: () => true,
    session,
  });
  const store = stores.messageStore;
  const conversation = () => store.getConversation(ME, PEER);
  const status = (record) => store.getMessageStatus(store.getMessage(record.id), ME);
  return { fake, log, metrics, session, store, connMgr, link, holds, context, conversation, status, storage };
}

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] }));
afterEach(() => vi.useRealTimers());

describe('encryptForPeer', () => {
  it('seals with the key in the map and leaves the text as it is without one', async () => {
    const t = setup();
    expect(await encryptForPeer(t.fake.commands, new Map([[PEER, PEER_KEY]]), PEER, 'hi')).toEqual({ body: `sealed:bbbb:hi`, encrypted: true });
    expect(await encryptForPeer(t.fake.commands, new Map(), PEER, 'hi')).toEqual({ body: 'hi', encrypted: false });
    expect(t.fake.callsOf('encryptForPeer')).toEqual([{ remoteX25519PublicHex: PEER_KEY, remotePeerId: PEER, plaintext: 'hi' }]);
  });
});

describe('sendChat', () => {
  it('stores the record sealed and sends it without the device id on the open link', async () => {
    const t = setup({ links: [PEER] });
    await sendChat(t.context, PEER, 'hello', 'r1');
    const [stored] = t.conversation();
    expect(stored).toMatchObject({ body: 'sealed:bbbb:hello', encrypted: true, replyTo: 'r1', senderDeviceId: 'this-device', senderName: 'Me' });
    const { senderDeviceId: _kept, ...wireCopy } = stored;
    expect(t.connMgr.get(PEER).sent).toEqual([{ type: 'chat', message: wireCopy, v: 3 }]);
    expect(t.status(stored)).toBe('sent');
    expect(t.metrics.get('messages.sent')).toBe(1);
  });

  // [case, setup options, stored body, encrypted, log line]
  it.each([
    ['no open link', {}, 'sealed:bbbb:hello', true, 'cannot send message to bbbbbbbb... — no open connection'],
    ['no key yet', { keys: {}, links: [PEER] }, 'hello', false, 'message to bbbbbbbb... queued until its key is known'],
    ['a key warning', { held: [PEER], links: [PEER] }, 'hello', false, 'message to bbbbbbbb... queued until its key is accepted'],
  ])('with %s the record waits as "queued" and nothing goes out', async (_, options, body, encrypted, line) => {
    const t = setup(options);
    await sendChat(t.context, PEER, 'hello');
    const [stored] = t.conversation();
    expect(stored).toMatchObject({ body, encrypted });
    expect(t.status(stored)).toBe('queued');
    expect(t.connMgr.get(PEER)?.sent ?? []).toEqual([]);
    expect(t.log.texts()).toContain(line);
    if (!encrypted) expect(t.fake.callsOf('encryptForPeer')).toEqual([]);
  });

  it('a link that refuses the text leaves the message queued', async () => {
    const t = setup({ links: [PEER] });
    t.connMgr.get(PEER).refuse = true;
    await sendChat(t.context, PEER, 'hello');
    expect(t.status(t.conversation()[0])).toBe('queued');
  });

  it('a failed seal stores the plain text as "failed" and sends nothing', async () => {
    const t = setup({ links: [PEER] });
    t.fake.fail('encryptForPeer');
    await sendChat(t.context, PEER, 'hello');
    const [stored] = t.conversation();
    expect(stored).toMatchObject({ body: 'hello', encrypted: false });
    expect(t.status(stored)).toBe('failed');
    expect(t.connMgr.get(PEER).sent).toEqual([]);
    expect(t.log.texts('error')).toEqual(['encryption failed — message stored as failed:']);
  });

  it('takes 5000 characters and refuses 5001 with nothing stored', async () => {
    const t = setup();
    await sendChat(t.context, PEER, 'x'.repeat(5000));
    const refused = sendChat(t.context, PEER, 'x'.repeat(5001));
    await expect(refused).rejects.toThrow(MessageTooLongError);
    await expect(refused).rejects.toThrow('Message body is too long (5001 characters, max 5000)');
    expect(t.conversation()).toHaveLength(1);
  });

  it('a note to self is sealed to the own key, relayed with its device id and sent even with no own device online', async () => {
    const lonely = setup();
    await sendChat(lonely.context, ME, 'note');
    const [note] = lonely.store.getConversation(ME, ME);
    expect(note).toMatchObject({ body: 'sealed:aaaa:note', encrypted: true });
    expect(lonely.store.getMessageStatus(note, ME)).toBe('sent');

    const t = setup({ links: [SELF] });
    await sendChat(t.context, ME, 'note');
    expect(t.connMgr.get(SELF).sent[0].message.senderDeviceId).toBe('this-device');
  });
});

describe('flushUndeliveredMessages', () => {
  // Queued while there was no key; the key then arrives with the link.
  async function queuedPlain(options = {}) {
    const t = setup({ keys: {}, ...options });
    await sendChat(t.context, PEER, 'one');
    await sendChat(t.context, PEER, 'two');
    t.context.peerX25519Ref.set(PEER, PEER_KEY);
    return t;
  }

  it('seals a plain queued record on the wire at send time, one message each, and keeps the stored copy', async () => {
    const t = await queuedPlain();
    t.link(PEER);
    await flushUndeliveredMessages(t.context, PEER);
    const sent = t.connMgr.get(PEER).sent;
    expect(sent.map((m) => [m.type, m.message.body, m.message.encrypted, 'senderDeviceId' in m.message])).toEqual([
      ['chat', 'sealed:bbbb:one', true, false],
      ['chat', 'sealed:bbbb:two', true, false],
    ]);
    expect(t.conversation().map((r) => [r.body, t.status(r)])).toEqual([['one', 'sent'], ['two', 'sent']]);
    expect(t.log.texts('info')).toContain('flushed 2 queued messages to bbbbbbbb...');
  });

  it('sends nothing while the key warning stands, everything once it is lifted', async () => {
    const t = setup();
    await sendChat(t.context, PEER, 'before the warning');
    t.holds.add(PEER);
    await sendChat(t.context, PEER, 'during it');
    t.link(PEER);
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.connMgr.get(PEER).sent).toEqual([]);
    t.holds.delete(PEER);
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.connMgr.get(PEER).sent.map((m) => m.message.body)).toEqual(['sealed:bbbb:before the warning', 'sealed:bbbb:during it']);
  });

  it('a failing seal ends the flush with a warning; the rest stays queued', async () => {
    const t = await queuedPlain({ links: [PEER] });
    t.fake.fail('encryptForPeer', 1);
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.log.texts('warn')).toEqual(['failed to seal queued message — it stays queued:']);
    expect(t.conversation().map(t.status)).toEqual(['queued', 'queued']);
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.conversation().map(t.status)).toEqual(['sent', 'sent']);
  });

  it('stops at the first text the link refuses', async () => {
    const t = await queuedPlain({ links: [PEER] });
    const link = t.connMgr.get(PEER);
    const send = link.send.bind(link);
    link.send = (text) => (link.sent.length === 1 ? false : send(text));
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.conversation().map(t.status)).toEqual(['sent', 'queued']);
  });

  it('two flushes side by side send each record once, and a record deleted meanwhile not at all', async () => {
    const t = await queuedPlain({ links: [PEER] });
    const [first] = t.conversation();
    const both = Promise.all([flushUndeliveredMessages(t.context, PEER), flushUndeliveredMessages(t.context, PEER)]);
    t.store.deleteMessage(first.id);
    await both;
    expect(t.connMgr.get(PEER).sent.map((m) => m.message.body)).toEqual(['sealed:bbbb:two']);
  });

  it('own call and share events stay on the user\'s devices', async () => {
    const t = setup({ links: [PEER] });
    const { store, session } = t;
    store.addMessage(session.createCallEventMessage(ME, 'Me', PEER, 'audio', 'ended', 'outgoing', 5));
    store.addMessage(session.createShareEventMessage(ME, 'Me', PEER, 'granted', 'outgoing', 'Docs'));
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.connMgr.get(PEER).sent).toEqual([]);
  });

  it('sends the queued and the unacknowledged ones, each once per link, again on the next link, never the acknowledged', async () => {
    const t = setup({ links: [PEER] });
    for (const text of ['acked', 'read', 'unacked']) await sendChat(t.context, PEER, text);
    t.connMgr.closeAndRemove(PEER);
    await sendChat(t.context, PEER, 'queued');
    const [acked, read] = t.conversation();
    t.store.markDelivered([acked.id], PEER);
    t.store.markRead([read.id], PEER);

    t.link(PEER);
    await flushUndeliveredMessages(t.context, PEER);
    await flushUndeliveredMessages(t.context, PEER);
    const bodies = (link) => link.sent.map((m) => m.message.body);
    expect(bodies(t.connMgr.get(PEER))).toEqual(['sealed:bbbb:unacked', 'sealed:bbbb:queued']);
    expect(t.conversation().map(t.status)).toEqual(['delivered', 'read', 'sent', 'sent']);

    t.connMgr.closeAndRemove(PEER);
    t.link(PEER);
    await flushUndeliveredMessages(t.context, PEER);
    expect(bodies(t.connMgr.get(PEER))).toEqual(['sealed:bbbb:unacked', 'sealed:bbbb:queued']);
  });

  it('a message sent on a link is not sent on it again by the flush that follows', async () => {
    const t = setup({ links: [PEER] });
    await sendChat(t.context, PEER, 'just now');
    await flushUndeliveredMessages(t.context, PEER);
    expect(t.connMgr.get(PEER).sent.map((m) => m.message.body)).toEqual(['sealed:bbbb:just now']);
  });
});

describe('retryMessage', () => {
  async function failedPlain(options) {
    const t = setup({ links: [PEER], ...options });
    t.fake.fail('encryptForPeer', 1);
    await sendChat(t.context, PEER, 'hello');
    return { ...t, record: t.conversation()[0] };
  }

  it('seals a failed plain record and sends it', async () => {
    const t = await failedPlain();
    await retryMessage(t.context, PEER, t.record.id);
    expect(t.connMgr.get(PEER).sent.map((m) => [m.message.body, m.message.encrypted])).toEqual([['sealed:bbbb:hello', true]]);
    expect(t.status(t.record)).toBe('sent');
  });

  it.each([
    ['the key is unknown', (t) => t.context.peerX25519Ref.delete(PEER), 'failed'],
    ['sealing fails again', (t) => t.fake.fail('encryptForPeer', 1), 'failed'],
    ['a key warning stands', (t) => t.holds.add(PEER), 'queued'],
  ])('when %s its plain body is not sent', async (_, arrange, after) => {
    const t = await failedPlain();
    arrange(t);
    await retryMessage(t.context, PEER, t.record.id);
    expect(t.connMgr.get(PEER).sent).toEqual([]);
    expect(t.status(t.record)).toBe(after);
  });

  it('without a link a sealed retry waits as queued for the next open', async () => {
    const t = await failedPlain();
    t.connMgr.closeAndRemove(PEER);
    await retryMessage(t.context, PEER, t.record.id);
    expect(t.status(t.record)).toBe('queued');
  });
});

describe('edits', () => {
  async function sentMessage(options) {
    const t = setup({ links: [PEER], ...options });
    await sendChat(t.context, PEER, 'first');
    t.connMgr.get(PEER).sent.length = 0;
    return { ...t, record: t.conversation()[0] };
  }

  it('seals the new text, applies it here and sends it', async () => {
    const t = await sentMessage();
    await editAndSend(t.context, PEER, t.record.id, 'second');
    expect(t.store.getMessage(t.record.id)).toMatchObject({ body: 'sealed:bbbb:second', encrypted: true, edited: true });
    expect(t.connMgr.get(PEER).sent).toEqual([{ type: 'message-edit', messageId: t.record.id, newBody: 'sealed:bbbb:second', encrypted: true, v: 3 }]);
  });

  it.each([
    ['while its key warning stands', (t) => t.holds.add(PEER)],
    ['while its key is unknown', (t) => t.context.peerX25519Ref.delete(PEER)],
  ])('%s an edit applies here only, in the clear', async (_, arrange) => {
    const t = await sentMessage();
    arrange(t);
    await editAndSend(t.context, PEER, t.record.id, 'second');
    expect(t.store.getMessage(t.record.id)).toMatchObject({ body: 'second', encrypted: false });
    expect(t.connMgr.get(PEER).sent).toEqual([]);
  });

  it('a failed seal or a text over 5000 characters leaves the message as it was', async () => {
    const t = await sentMessage();
    t.fake.fail('encryptForPeer', 1);
    await editAndSend(t.context, PEER, t.record.id, 'second');
    await expect(editAndSend(t.context, PEER, t.record.id, 'y'.repeat(5001))).rejects.toThrow(MessageTooLongError);
    expect(t.store.getMessage(t.record.id)).toEqual(t.record);
    expect(t.log.texts('error')).toEqual(['encryption failed — edit not applied (original message unchanged):']);
  });
});

describe('reactions and receipts', () => {
  it('a toggle sends "add" then "remove"; while the key warning stands only the local one changes', async () => {
    const t = setup({ links: [PEER] });
    sendReaction(t.context, PEER, 'm1', '👍');
    sendReaction(t.context, PEER, 'm1', '👍');
    expect(t.connMgr.get(PEER).sent.map((m) => m.action)).toEqual(['add', 'remove']);
    t.holds.add(PEER);
    sendReaction(t.context, PEER, 'm1', '👍');
    expect(t.session.reactionStore.getReactions('m1')).toEqual({ '👍': [ME] });
    expect(t.connMgr.get(PEER).sent).toHaveLength(2);
  });

  it('read receipts go in batches of at most 1000 ids, and not while the key warning stands', () => {
    const t = setup({ links: [PEER] });
    for (let i = 0; i < 1500; i += 1) t.store.addMessage(t.session.createMessage(PEER, 'Bo', ME, `m${i}`));
    t.holds.add(PEER);
    sendReadReceipts(t.context, PEER);
    expect(t.connMgr.get(PEER).sent).toEqual([]);
    t.holds.delete(PEER);
    sendReadReceipts(t.context, PEER);
    const batches = t.connMgr.get(PEER).sent;
    expect(batches.map((m) => [m.type, m.messageIds.length])).toEqual([['message-read', 1000], ['message-read', 500]]);
    expect(batches.flatMap((m) => m.messageIds)).toEqual(t.store.readReceiptIds(PEER, ME));
  });
});

describe('deletions for everyone', () => {
  async function withMessage(options) {
    const t = setup(options);
    await sendChat(t.context, PEER, 'gone soon');
    return { ...t, record: t.conversation()[0] };
  }

  it('go at once on an open link, and wait in the outbox while there is none or the key warning stands', async () => {
    const open = await withMessage({ links: [PEER] });
    deleteMessageForEveryone(open.context, PEER, open.record.id);
    expect(open.connMgr.get(PEER).sent.at(-1)).toEqual({ type: 'message-deleted', messageIds: [open.record.id], v: 3 });
    expect(open.storage.read('tarnwick.delete.outbox.v1')).toBe('{}');

    const held = await withMessage({ links: [PEER], held: [PEER] });
    deleteMessageForEveryone(held.context, PEER, held.record.id);
    expect(held.conversation()).toEqual([]);
    expect(held.connMgr.get(PEER).sent).toEqual([]);
    expect(JSON.parse(held.storage.read('tarnwick.delete.outbox.v1'))).toEqual({ [PEER]: { messageIds: [held.record.id], contact: false } });
    held.holds.delete(PEER);
    held.session.deleteOutbox.flushDeleteOutbox(PEER, makePeerSender(held.context, PEER));
    expect(held.connMgr.get(PEER).sent).toEqual([{ type: 'message-deleted', messageIds: [held.record.id], v: 3 }]);
  });

  it('of a note to self go to every own device', async () => {
    const t = setup({ links: [SELF, 'self:third'] });
    await sendChat(t.context, ME, 'note');
    const [note] = t.store.getConversation(ME, ME);
    deleteMessageForEveryone(t.context, ME, note.id);
    for (const key of [SELF, 'self:third']) expect(t.connMgr.get(key).sent.at(-1)).toMatchObject({ type: 'message-deleted', messageIds: [note.id] });
  });
});

describe('relayToOwnDevices', () => {
  it('sends on every open own-device link, goes on past one that throws, and says whether any took it', () => {
    const t = setup({ links: [SELF, 'self:b', PEER] });
    t.connMgr.get(SELF).send = () => {
      throw new Error('gone');
    };
    expect(relayToOwnDevices(t.context, { type: 'typing', isTyping: true })).toBe(true);
    expect(t.connMgr.get('self:b').sent).toEqual([{ type: 'typing', isTyping: true, v: 3 }]);
    expect(t.connMgr.get(PEER).sent).toEqual([]);
    expect(t.log.texts('warn')).toEqual(['failed to relay to self-device']);
  });

  it.each([
    ['no own-device link', []],
    ['only links that refuse the text', [SELF]],
  ])('is false with %s', (_, links) => {
    const t = setup({ links });
    if (links.length) t.connMgr.get(SELF).refuse = true;
    expect(relayToOwnDevices(t.context, { type: 'typing', isTyping: true })).toBe(false);
  });
});
