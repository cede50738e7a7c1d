import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionManager } from './connection-manager.js';
import { createPeerLimits } from './limits.js';
import { handlePeerMessage } from '../protocol/peer-protocol.js';
import { makePeerMessageContext, makeSendContext } from './contexts.js';
import { TypingManager, sendTypingIndicator } from './typing.js';
import { fakeMetrics, recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

const OWN = 'o'.repeat(64);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function typing() {
  const changes = [];
  const mgr = new TypingManager((set) => changes.push(Array.from(set)), { clock: createClock() });
  return { mgr, changes };
}

describe('TypingManager', () => {
  it('a lone true expires after 3000 ms with one more change', () => {
    const { mgr, changes } = typing();
    mgr.handleTyping('p', true);
    vi.advanceTimersByTime(2999);
    expect(mgr.getTypingPeers().has('p')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(changes).toEqual([['p'], []]);
  });

  it('two trues 2000 ms apart keep the peer until 3000 ms after the second', () => {
    const { mgr, changes } = typing();
    mgr.handleTyping('p', true);
    vi.advanceTimersByTime(2000);
    mgr.handleTyping('p', true);
    vi.advanceTimersByTime(2999);
    expect(mgr.getTypingPeers().has('p')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(changes).toEqual([['p'], ['p'], []]);
  });

  it('a false takes the peer out at once; a false for a peer not typing still reports the unchanged set', () => {
    const { mgr, changes } = typing();
    mgr.handleTyping('p', true);
    mgr.handleTyping('p', false);
    mgr.handleTyping('q', false);
    vi.advanceTimersByTime(5000);
    expect(changes).toEqual([['p'], [], []]);
  });

  it('clearPeer reports only a peer that was typing; destroy stops every timer silently', () => {
    const { mgr, changes } = typing();
    mgr.handleTyping('p', true);
    mgr.handleTyping('q', true);
    mgr.clearPeer('p');
    mgr.clearPeer('x');
    mgr.destroy();
    vi.advanceTimersByTime(5000);
    expect(changes).toEqual([['p'], ['p', 'q'], ['q']]);
    expect(mgr.getTypingPeers().size).toBe(0);
  });
});

describe('"typing" over the data channel', () => {
  function link() {
    const log = recordingLog();
    const metrics = fakeMetrics();
    const clock = createClock();
    const session = { log, metrics, blocklist: { isBlocked: () => false }, limits: createPeerLimits({ clock, metrics }) };
    const receiver = typing();
    const context = makePeerMessageContext({ session, typingMgr: receiver.mgr, localPeerId: OWN });
    return { ...receiver, metrics, send: (text, key) => handlePeerMessage(context, key, text), session };
  }

  it('"yes" for isTyping changes nothing and counts nothing; the 21st in a second is only rate-limited', async () => {
    const t = link();
    await t.send('{"type":"typing","isTyping":"yes"}', 'p');
    expect(t.changes).toEqual([]);
    for (let i = 0; i < 20; i += 1) await t.send('{"type":"typing","isTyping":true}', 'p');
    expect(t.changes).toHaveLength(19);
    expect(t.metrics.get('webrtc.rate_limited')).toBe(1);
    expect(t.metrics.get('webrtc.rejected')).toBe(0);
  });

  it('to the own peer id it reaches every open own-device link and marks the own id typing there', async () => {
    const log = recordingLog();
    const links = new Map();
    const mgr = new ConnectionManager(() => {}, undefined, {
      clock: createClock(),
      log,
      createPeerConnection: (key) => {
        const conn = { createdAt: Date.now(), isOpen: key !== 'self:c', isAlive: true, sent: [], close() {} };
        conn.send = (text) => conn.sent.push(text) > 0;
        links.set(key, conn);
        return conn;
      },
    });
    mgr.setLocalPeerId(OWN);
    for (const key of ['self:a', 'self:b', 'self:c', 'peer']) mgr.getOrCreate(key, () => {}, {});
    const sendCtx = makeSendContext({ connMgr: mgr, session: { log } });
    sendTypingIndicator(sendCtx, OWN, true);
    const sentTo = Array.from(links).filter(([, c]) => c.sent.length > 0).map(([k]) => k);
    expect(sentTo).toEqual(['self:a', 'self:b']);
    expect(JSON.parse(links.get('self:a').sent[0])).toEqual({ type: 'typing', isTyping: true, v: 3 });

    // the own device that receives it
    const other = link();
    await other.send(links.get('self:a').sent[0], 'self:a');
    expect(other.changes).toEqual([[OWN]]);
    other.mgr.clearPeer('self:a');
    expect(other.mgr.getTypingPeers().has(OWN)).toBe(true);
    vi.advanceTimersByTime(3000);
    expect(other.mgr.getTypingPeers().size).toBe(0);
  });

  it('to another peer it goes only over an open link, and is never queued', () => {
    const conn = { isOpen: false, send: vi.fn() };
    const ctx = makeSendContext({ connMgr: { localPeerId: OWN, get: () => conn } });
    sendTypingIndicator(ctx, 'peer', true);
    expect(conn.send).not.toHaveBeenCalled();
    conn.isOpen = true;
    sendTypingIndicator(ctx, 'peer', false);
    expect(conn.send).toHaveBeenCalledWith('{"type":"typing","isTyping":false,"v":3}');
    const none = makeSendContext({ connMgr: { localPeerId: null, get: () => undefined } });
    expect(() => sendTypingIndicator(none, 'peer', true)).not.toThrow();
  });
});
