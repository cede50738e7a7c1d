import { afterEach, describe, expect, it, vi } from 'vitest';
import { METRICS_KEY, createMetrics } from './metrics.js';
import { createClock } from './clock.js';
import { createMemoryStorage } from './storage.js';

function setup(entries) {
  const storage = createMemoryStorage(entries);
  const events = new EventTarget();
  const metrics = createMetrics({ storage, clock: createClock(), events });
  const stored = () => JSON.parse(storage.read(METRICS_KEY));
  return { storage, events, metrics, stored };
}

afterEach(() => vi.useRealTimers());

describe('counters', () => {
  it('survive a reload through the unload save', () => {
    const { storage, events, metrics, stored } = setup();
    metrics.start();
    for (let i = 0; i < 3; i += 1) metrics.count('messages.sent');
    metrics.count('webrtc.rejected', 2);
    events.dispatchEvent(new Event('pagehide'));
    expect(stored()).toContainEqual(['messages.sent', 3]);
    expect(stored()).toContainEqual(['webrtc.rejected', 2]);
    const reloaded = createMetrics({ storage, clock: createClock(), events: new EventTarget() });
    reloaded.start();
    expect(reloaded.get('messages.sent')).toBe(3);
    reloaded.stop();
  });

  it('are saved every five minutes, and once more when stopped, after which nothing is saved', () => {
    vi.useFakeTimers();
    const { storage, events, metrics, stored } = setup();
    metrics.start();
    metrics.count('crypto.key_exchanges');
    expect(storage.read(METRICS_KEY)).toBeNull();
    vi.advanceTimersByTime(300000);
    expect(stored()).toEqual([['crypto.key_exchanges', 1]]);
    metrics.count('crypto.key_exchanges');
    metrics.stop();
    expect(stored()).toEqual([['crypto.key_exchanges', 2]]);
    expect(vi.getTimerCount()).toBe(0);
    metrics.count('crypto.key_exchanges');
    events.dispatchEvent(new Event('pagehide'));
    expect(stored()).toEqual([['crypto.key_exchanges', 2]]);
  });

  it('take only well-formed pairs from storage and ignore an unreadable record', () => {
    const { storage, metrics } = setup({ [METRICS_KEY]: JSON.stringify([['a', 2], ['b', 'x'], [3, 4], 'junk', ['c', 1.5]]) });
    metrics.load();
    expect([metrics.get('a'), metrics.get('b'), metrics.get('c')]).toEqual([2, 0, 1.5]);
    storage.write(METRICS_KEY, '{{');
    expect(() => metrics.load()).not.toThrow();
    expect(metrics.get('a')).toBe(0);
  });

  it('notify on every count', () => {
    const { metrics } = setup();
    const before = metrics.getVersion();
    metrics.count('x');
    metrics.count('x');
    expect(metrics.getVersion()).toBe(before + 2);
  });
});
