import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';
import { createStore } from '../platform/store.js';
import { LOG_LEVEL_KEY, createLog } from '../platform/log.js';
import { createMemoryStorage } from '../platform/storage.js';
import { BackoffScheduler } from '../net/backoff.js';
import { recordingLog } from '../../testing/fakes.js';

describe('invoke without the host bridge', () => {
  it('rejects naming the command and calls nothing', async () => {
    const { commands } = await import('./commands.js');
    await expect(commands.dbGetContacts()).rejects.toThrow('tarnwick-qt not available, cannot invoke("db_get_contacts")');
  });
});

describe('log', () => {
  function linesFor(level) {
    const storage = createMemoryStorage(level === undefined ? {} : { [LOG_LEVEL_KEY]: level });
    const log = recordingLog({ storage });
    log.sync.debug('d');
    log.sync.info('i');
    log.sync.warn('w', { x: 1 });
    log.sync.error('e');
    storage.write(LOG_LEVEL_KEY, 'error'); // read once: no effect now
    log.app.debug('later');
    return log.lines;
  }

  it.each([
    [undefined, ['d', 'i', 'w', 'e', 'later']],
    ['warn', ['w', 'e']],
    ['error', ['e']],
    ['loud', []],
  ])('threshold %s', (level, texts) => {
    expect(linesFor(level).map((p) => p[2])).toEqual(texts);
  });

  it('prints the channel label first, to the matching console output', () => {
    const printed = [];
    const out = Object.fromEntries(['debug', 'log', 'warn', 'error'].map((m) => [m, (...a) => printed.push([m, ...a])]));
    const log = createLog({ storage: createMemoryStorage(), console: out });
    const err = new Error('x');
    log.sync.debug('d');
    log.sync.info('i');
    log.sync.warn('w', { x: 1 });
    log.app.error('failed:', err);
    expect(printed).toEqual([
      ['debug', '[cr-sync]', 'd'],
      ['log', '[cr-sync]', 'i'],
      ['warn', '[cr-sync]', 'w', { x: 1 }],
      ['error', '[app]', 'failed:', err],
    ]);
    expect(printed[3][3]).toBe(err);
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
