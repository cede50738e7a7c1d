import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionManager, RetryScheduler } from './connection-manager.js';
import { recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

const OWN = 'o'.repeat(64);

function fakeConn(key, state = {}) {
  return {
    remotePeerId: key,
    createdAt: Date.now(),
    isOpen: false,
    isAlive: true,
    close: vi.fn(),
    send: vi.fn(() => true),
    ...state,
  };
}

function manager() {
  const log = recordingLog();
  const made = [];
  const createPeerConnection = vi.fn((key, sendSignal, handlers, role) => {
    const conn = fakeConn(key, { role, handlers });
    made.push(conn);
    return conn;
  });
  const changed = vi.fn();
  const mgr = new ConnectionManager(changed, undefined, { createPeerConnection, clock: createClock(), log });
  return { mgr, made, createPeerConnection, changed, log };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('getOrCreate', () => {
  it.each([
    ['a 10 s old negotiating connection is reused', 10000, {}, false],
    ['one 15 s old is replaced', 15000, {}, true],
    ['a dead young one is replaced', 1000, { isAlive: false }, true],
    ['an open one is kept however old', 3600000, { isOpen: true }, false],
  ])('%s', (_, age, state, replaced) => {
    const t = manager();
    const first = t.mgr.getOrCreate('k', () => {}, {}, 'offerer');
    Object.assign(first, state);
    vi.advanceTimersByTime(age);
    const second = t.mgr.getOrCreate('k', () => {}, {}, 'answerer');
    expect(second === first).toBe(!replaced);
    expect(first.close).toHaveBeenCalledTimes(replaced ? 1 : 0);
    expect(t.mgr.get('k')).toBe(second);
    expect(t.createPeerConnection.mock.calls.map((c) => c[3])).toEqual(replaced ? ['offerer', 'answerer'] : ['offerer']);
  });

  it('replacing keeps the key\'s explicit-close mark and retry state', () => {
    const t = manager();
    t.mgr.getOrCreate('k', () => {}, {});
    t.mgr.explicitlyClosed.add('k');
    t.mgr.retryScheduler.scheduleRetry('k', () => {});
    vi.advanceTimersByTime(15000);
    t.mgr.getOrCreate('k', () => {}, {});
    expect(t.mgr.wasExplicitlyClosed('k')).toBe(true);
    expect(t.mgr.isReconnecting('k')).toBe(true);
  });
});

describe('marks and closing', () => {
  it('closeAndRemove marks, cancels the retry, closes without a report and forgets; without a connection it sets no mark', () => {
    const t = manager();
    const conn = t.mgr.getOrCreate('k', () => {}, {});
    t.mgr.retryScheduler.scheduleRetry('k', () => {});
    t.mgr.closeAndRemove('k');
    expect(conn.close).toHaveBeenCalledTimes(1);
    expect(t.mgr.get('k')).toBeUndefined();
    expect(t.mgr.wasExplicitlyClosed('k')).toBe(true);
    expect(t.mgr.isReconnecting('k')).toBe(false);
    t.mgr.closeAndRemove('none');
    expect(t.mgr.wasExplicitlyClosed('none')).toBe(false);
    t.mgr.clearExplicitClose('k');
    expect(t.mgr.wasExplicitlyClosed('k')).toBe(false);
  });

  it('closeAll closes everything, cancels every retry and forgets the marks', async () => {
    const t = manager();
    const a = t.mgr.getOrCreate('a', () => {}, {});
    const b = t.mgr.getOrCreate('b', () => {}, {});
    t.mgr.closeAndRemove('a');
    const fired = vi.fn();
    t.mgr.retryScheduler.scheduleRetry('b', fired);
    t.mgr.closeAll();
    await vi.advanceTimersByTimeAsync(60000);
    expect([a.close.mock.calls.length, b.close.mock.calls.length]).toEqual([1, 1]);
    expect(Array.from(t.mgr.values())).toEqual([]);
    expect(t.mgr.wasExplicitlyClosed('a')).toBe(false);
    expect(fired).not.toHaveBeenCalled();
    expect(t.changed).not.toHaveBeenCalled();
    t.mgr.notifyConnectionsChanged();
    expect(t.changed).toHaveBeenCalledTimes(1);
  });

  it('getConnectedPeerIds lists the open keys in order; delete forgets without closing', () => {
    const t = manager();
    for (const key of ['a', 'b', 'c']) t.mgr.getOrCreate(key, () => {}, {});
    t.made[0].isOpen = true;
    t.made[2].isOpen = true;
    expect(Array.from(t.mgr.getConnectedPeerIds())).toEqual(['a', 'c']);
    t.mgr.delete('a');
    expect(t.made[0].close).not.toHaveBeenCalled();
    expect(Array.from(t.mgr.getConnectedPeerIds())).toEqual(['c']);
  });
});

describe('sendTo', () => {
  function withLinks(states) {
    const t = manager();
    t.mgr.setLocalPeerId(OWN);
    for (const [key, state] of Object.entries(states)) Object.assign(t.mgr.getOrCreate(key, () => {}, {}), state);
    return t;
  }
  const open = { isOpen: true };

  it.each([
    ['an open peer link', { p: open }, 'p', true, ['p']],
    ['a peer link not open', { p: {} }, 'p', false, []],
    ['an unknown key', {}, 'p', false, []],
    ['the own id with two open own-device links', { 'self:1': open, 'self:2': open, 'self:3': {}, p: open }, OWN, true, ['self:1', 'self:2']],
    ['the own id with none open', { 'self:1': {} }, OWN, false, []],
    ['the own id with a link of its own', { [OWN]: open, 'self:1': open }, OWN, true, [OWN]],
    ['the empty key', { 'self:1': open }, '', false, []],
  ])('to %s', (_, links, key, result, sentOn) => {
    const t = withLinks(links);
    expect(t.mgr.sendTo(key, 'x')).toBe(result);
    expect(t.made.filter((c) => c.send.mock.calls.length > 0).map((c) => c.remotePeerId)).toEqual(sentOn);
    // The UTF-8 length a caller counted goes with the text to each link.
    for (const c of t.made) c.send.mockClear();
    t.mgr.sendTo(key, 'x\u00e9', 3);
    expect(t.made.flatMap((c) => c.send.mock.calls)).toEqual(sentOn.map(() => ['x\u00e9', 3]));
  });

  it('reports not sent when the channel refuses the text (too large for it)', () => {
    const refuse = { isOpen: true, send: vi.fn(() => false) };
    expect(withLinks({ p: refuse }).mgr.sendTo('p', 'x')).toBe(false);
    expect(withLinks({ 'self:1': { ...refuse, send: vi.fn(() => false) } }).mgr.sendTo(OWN, 'x')).toBe(false);
  });
});

describe('RetryScheduler', () => {
  it('runs the callback after about 1 s, then about 2 s; stays retrying until reset', async () => {
    const log = recordingLog();
    const r = new RetryScheduler({}, { log, clock: createClock() });
    const fn = vi.fn();
    await r.scheduleRetry('key-12345678', fn);
    expect(r.isRetrying('key-12345678')).toBe(true);
    await vi.advanceTimersByTimeAsync(1250);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(r.isRetrying('key-12345678')).toBe(true);
    expect(Array.from(r.getRetryingPeerIds())).toEqual(['key-12345678']);
    r.scheduleRetry('key-12345678', fn);
    await vi.advanceTimersByTimeAsync(1499);
    expect(fn).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1001);
    expect(fn).toHaveBeenCalledTimes(2);
    expect(log.texts('info')[0]).toMatch(/^scheduling retry #1 for key-1234\.\.\. in \d+ms$/);
    r.reset('key-12345678');
    expect(r.isRetrying('key-12345678')).toBe(false);
    r.reset('');
  });

  it('logs a failing callback and, with a retry limit, the exhaustion', async () => {
    const log = recordingLog();
    const r = new RetryScheduler({ maxRetries: 1 }, { log, clock: createClock() });
    r.scheduleRetry('abcdefghij', () => Promise.reject(new Error('dial failed')));
    await vi.advanceTimersByTimeAsync(2000);
    expect(log.texts('error')).toEqual(['retry callback failed for abcdefgh...:']);
    r.scheduleRetry('abcdefghij', () => {});
    expect(log.texts('warn')).toEqual(['retry exhausted for abcdefgh... (1 attempts)', 'retry exhausted for abcdefgh...']);
    expect(r.isRetrying('abcdefghij')).toBe(false);
  });
});
