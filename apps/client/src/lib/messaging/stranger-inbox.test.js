// Chats from peers that are not contacts, through the receive handler of a
// whole session (over a fake core): their rate, and the bounds of what they
// leave.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '../native/commands.js';
import { createMemoryStorage } from '../platform/storage.js';
import { createSession } from '../session.js';
import { makePeerMessageContext } from '../net/contexts.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { startTarnwickCmd } from '../../testing/tarnwick-cmd.js';
import { testDeps } from '../../testing/fakes.js';
import { handleChatMessage } from './receive.js';
import { maxStrangerBytes, maxStrangerInbox, maxStrangerMessages } from './stranger-inbox.js';

const OWN = 'f'.repeat(64);
const FRIEND = 'e'.repeat(64);
const stranger = (n) => n.toString(16).padStart(64, '0');

beforeEach(() => vi.useFakeTimers({ toFake: ['Date'] }));
afterEach(() => vi.useRealTimers());

async function setup({ invoke } = {}) {
  const core = invoke ? { invoke } : createFakeCore({ peerId: OWN, displayName: 'Me' });
  const session = createSession(testDeps({ commands: createCommands(core.invoke), storage: createMemoryStorage() }));
  await session.contacts.addContact(FRIEND, 'Friend', 'accepted', 'outgoing');
  // No links: the sync push that a stored message sets off finds none.
  const context = makePeerMessageContext({ session, connMgr: { get: () => undefined, getConnectedPeerIds: () => new Set() }, peerX25519Ref: new Map(), localPeerId: OWN });
  let seq = 0;
  // One chat of `peer` a second apart from the last (the stranger rate stays
  // out of the way), `body` as given.
  async function chat(peer, body = 'hi', { wait = 1000 } = {}) {
    vi.advanceTimersByTime(wait);
    seq += 1;
    const id = `01J${String(seq).padStart(23, '0')}`;
    const record = { id, senderPeerId: peer, senderName: 'x', recipientPeerId: OWN, body, timestamp: Date.now() };
    await handleChatMessage(context, peer, { type: 'chat', message: record });
    return id;
  }
  const from = (peer) => session.messageStore.getConversation(OWN, peer).filter((r) => r.senderPeerId === peer);
  return { session, chat, from };
}

describe('chats from strangers', () => {
  it('come at most 5 a second from one stranger; a contact writes as fast as it likes', async () => {
    const t = await setup();
    for (let i = 0; i < 6; i += 1) await t.chat(stranger(1), `s${i}`, { wait: 0 });
    for (let i = 0; i < 6; i += 1) await t.chat(FRIEND, `f${i}`, { wait: 0 });
    expect(t.from(stranger(1)).map((r) => r.body)).toEqual(['s0', 's1', 's2', 's3', 's4']);
    expect(t.from(FRIEND)).toHaveLength(6);
    expect(t.session.metrics.get('webrtc.rate_limited')).toBe(1);
    await t.chat(stranger(1), 's6');
    expect(t.from(stranger(1))).toHaveLength(6);
  });

  it.each([
    ['messages', maxStrangerMessages + 1, 'x', maxStrangerMessages],
    // 35000-character bodies: the most a chat carries.
    ['bytes', 130, 'y'.repeat(35000), Math.floor(maxStrangerBytes / 35000)],
  ])('keep the newest within the per-stranger bound of %s', async (_, count, body, kept) => {
    const t = await setup();
    const ids = [];
    for (let i = 0; i < count; i += 1) ids.push(await t.chat(stranger(2), body));
    expect(t.from(stranger(2)).map((r) => r.id)).toEqual(ids.slice(count - kept));
    // What went is remembered as deleted: no sync brings it back.
    expect(t.session.messageStore.addMessage({ ...t.from(stranger(2))[0], id: ids[0] })).toBe(false);
  });

  it(`keep ${maxStrangerInbox} in all, taking the oldest of the fullest stranger; a contact's messages and one who became a contact stay`, async () => {
    const t = await setup();
    const full = maxStrangerInbox / maxStrangerMessages;
    for (let s = 0; s < full; s += 1) for (let i = 0; i < maxStrangerMessages; i += 1) await t.chat(stranger(10 + s));
    for (let i = 0; i < 300; i += 1) await t.chat(FRIEND);
    const oldest = t.from(stranger(10))[0].id;
    await t.chat(stranger(99), 'newcomer');
    expect(t.from(stranger(99)).map((r) => r.body)).toEqual(['newcomer']);
    expect(t.from(stranger(10))).toHaveLength(maxStrangerMessages - 1);
    expect(t.session.messageStore.getMessage(oldest)).toBe(null);
    expect(t.from(FRIEND)).toHaveLength(300);

    // Accepted now: the eleventh's messages no longer count.
    await t.session.contacts.addContact(stranger(11), 'x', 'accepted', 'incoming');
    await t.chat(stranger(98));
    expect(t.from(stranger(11))).toHaveLength(maxStrangerMessages);
    expect(t.from(stranger(98))).toHaveLength(1);
  });

  // Memory holds a conversation's newest messages only: the bound counts
  // what is stored.
  it('count what is stored of a stranger, not only what memory holds of it', async () => {
    const core = startTarnwickCmd();
    try {
      const peer = stranger(3);
      const start = Date.now() - 3600000;
      for (let i = 0; i < maxStrangerMessages; i += 1) {
        const id = `01H${String(i).padStart(23, '0')}`;
        await core.invoke('db_add_message', { message: { id, senderPeerId: peer, senderName: 'x', recipientPeerId: OWN, body: `old ${i}`, timestamp: start + i, encrypted: false, messageType: 'text' } });
      }
      const t = await setup({ invoke: core.invoke });
      await t.session.messageStore.loadRecentMessages();
      expect(t.from(peer).length).toBeLessThan(maxStrangerMessages);
      await t.chat(peer, 'one more', { wait: 0 });
      const stored = await core.invoke('db_get_messages', { peerId1: OWN, peerId2: peer });
      expect(stored).toHaveLength(maxStrangerMessages);
      expect(stored[0].body).toBe('old 1');
      expect(stored.at(-1).body).toBe('one more');
    } finally {
      await core.stop();
    }
  });
});
