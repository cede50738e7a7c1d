import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createStore } from '../platform/store.js';
import { BackoffScheduler } from '../net/backoff.js';

describe('invoke without the host bridge', () => {
  it('rejects naming the command and calls nothing', async () => {
    const { invoke } = await import('./invoke.js');
    await expect(invoke('db_get_contacts')).rejects.toThrow('tarnwick-qt not available, cannot invoke("db_get_contacts")');
  });
});

describe('log', () => {
  let store;
  beforeEach(() => {
    store = new Map();
    vi.stubGlobal('localStorage', { getItem: (k) => (store.has(k) ? store.get(k) : null) });
  });
  afterEach(() => vi.unstubAllGlobals());

  async function linesFor(level) {
    const { log, resetLogThresholdForTests } = await import('../platform/log.js');
    resetLogThresholdForTests();
    if (level !== undefined) store.set('tarnwick:log-level', level);
    const printed = [];
    for (const m of ['debug', 'log', 'warn', 'error']) vi.spyOn(console, m).mockImplementation((...a) => printed.push([m, ...a]));
    log.sync.debug('d');
    log.sync.info('i');
    log.sync.warn('w', { x: 1 });
    log.sync.error('e');
    store.set('tarnwick:log-level', 'error'); // read once: no effect now
    log.app.debug('later');
    vi.restoreAllMocks();
    return printed;
  }

  it.each([
    [undefined, ['d', 'i', 'w', 'e', 'later']],
    ['warn', ['w', 'e']],
    ['error', ['e']],
    ['loud', []],
  ])('threshold %s', async (level, texts) => {
    const printed = await linesFor(level);
    expect(printed.map((p) => p[2])).toEqual(texts);
  });

  it('prints the channel label first, to the matching console output', async () => {
    const printed = await linesFor(undefined);
    expect(printed[0]).toEqual(['debug', '[cr-sync]', 'd']);
    expect(printed[1]).toEqual(['log', '[cr-sync]', 'i']);
    expect(printed[2]).toEqual(['warn', '[cr-sync]', 'w', { x: 1 }]);
    expect(printed[4]).toEqual(['debug', '[app]', 'later']);
  });
});

describe('createStore', () => {
  it('counts notifications and calls each listener once per notification', () => {
    const s = createStore();
    const calls = [];
    const a = () => calls.push('a');
    const unsubscribe = s.subscribe(a);
    s.subscribe(a);
    s.subscribe(() => calls.push('b'));
    s.notify();
    unsubscribe();
    s.notify();
    s.notify();
    expect(s.getVersion()).toBe(3);
    expect(calls).toEqual(['a', 'b', 'b', 'b']);
  });
});

describe('BackoffScheduler', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('keeps delays inside the jittered, capped range', () => {
    const b = new BackoffScheduler();
    for (const r of [0, 0.5, 0.999999]) {
      vi.spyOn(Math, 'random').mockReturnValue(r);
      expect(b.getDelay(0)).toBeGreaterThanOrEqual(750);
      expect(b.getDelay(0)).toBeLessThanOrEqual(1250);
      expect(b.getDelay(10)).toBeLessThanOrEqual(37500);
      expect(b.getDelay(10)).toBeGreaterThanOrEqual(22500);
    }
  });

  it('replaces a pending timer and remembers the attempt after it fired', () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const info = [];
    const b = new BackoffScheduler({}, { info: (t) => info.push(t), warn: () => {} });
    const fn = vi.fn();
    b.scheduleRetry('abcdefghijkl', fn);
    b.scheduleRetry('abcdefghijkl', fn);
    expect(info[1]).toBe('scheduling retry #2 for abcdefgh... in 2000ms');
    vi.advanceTimersByTime(5000);
    expect(fn).toHaveBeenCalledTimes(1);
    expect(b.hasPending('abcdefghijkl')).toBe(false);
    expect(b.isRetrying('abcdefghijkl')).toBe(true);
    expect(b.getAttemptCount('abcdefghijkl')).toBe(2);
    b.reset('abcdefghijkl');
    expect(b.isRetrying('abcdefghijkl')).toBe(false);
  });

  it('gives up after maxRetries and then starts over', () => {
    const warn = [];
    const b = new BackoffScheduler({ maxRetries: 3 }, { info: () => {}, warn: (t) => warn.push(t) });
    for (let i = 0; i < 3; i += 1) expect(b.scheduleRetry('peer-000001', () => {})).toBe(true);
    expect(b.scheduleRetry('peer-000001', () => {})).toBe(false);
    expect(warn).toEqual(['retry exhausted for peer-000... (3 attempts)']);
    expect(b.scheduleRetry('peer-000001', () => {})).toBe(true);
    expect(b.getAttemptCount('peer-000001')).toBe(1);
    b.cancelAll();
    expect(b.getRetryingPeerIds().size).toBe(0);
  });
});
