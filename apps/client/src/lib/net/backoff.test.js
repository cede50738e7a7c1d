import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackoffScheduler } from './backoff.js';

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
