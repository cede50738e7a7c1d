import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { METRICS_KEY, countMetric, getMetric, getVersion, loadMetrics, startMetrics, stopMetricsForTests } from './metrics.js';

beforeEach(() => localStorage.clear());
afterEach(() => {
  stopMetricsForTests();
  vi.useRealTimers();
});

describe('counters', () => {
  it('survive a reload through the unload save', () => {
    startMetrics();
    for (let i = 0; i < 3; i += 1) countMetric('messages.sent');
    countMetric('webrtc.rejected', 2);
    window.dispatchEvent(new Event('pagehide'));
    const stored = JSON.parse(localStorage.getItem(METRICS_KEY));
    expect(stored).toContainEqual(['messages.sent', 3]);
    expect(stored).toContainEqual(['webrtc.rejected', 2]);
    stopMetricsForTests();
    loadMetrics();
    expect(getMetric('messages.sent')).toBe(3);
  });

  it('are saved every five minutes', () => {
    vi.useFakeTimers();
    startMetrics();
    countMetric('crypto.key_exchanges');
    expect(localStorage.getItem(METRICS_KEY)).toBeNull();
    vi.advanceTimersByTime(300000);
    expect(JSON.parse(localStorage.getItem(METRICS_KEY))).toEqual([['crypto.key_exchanges', 1]]);
  });

  it('take only well-formed pairs from storage and ignore an unreadable record', () => {
    localStorage.setItem(METRICS_KEY, JSON.stringify([['a', 2], ['b', 'x'], [3, 4], 'junk', ['c', 1.5]]));
    loadMetrics();
    expect([getMetric('a'), getMetric('b'), getMetric('c')]).toEqual([2, 0, 1.5]);
    localStorage.setItem(METRICS_KEY, '{{');
    expect(() => loadMetrics()).not.toThrow();
    expect(getMetric('a')).toBe(0);
  });

  it('notify on every count', () => {
    const before = getVersion();
    countMetric('x');
    countMetric('x');
    expect(getVersion()).toBe(before + 2);
  });
});
