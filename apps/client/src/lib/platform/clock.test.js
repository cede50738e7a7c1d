import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createClock, createTimerScope } from './clock.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('timer scope', () => {
  it('dispose clears every pending timeout and interval, and starts nothing afterwards', () => {
    const scope = createTimerScope(createClock());
    const fired = [];
    scope.setTimeout(() => fired.push('timeout'), 1000);
    scope.setInterval(() => fired.push('tick'), 400);
    vi.advanceTimersByTime(900);
    expect(fired).toEqual(['tick', 'tick']);
    scope.dispose();
    expect(vi.getTimerCount()).toBe(0);
    scope.setTimeout(() => fired.push('late'), 10);
    scope.setInterval(() => fired.push('late tick'), 10);
    vi.advanceTimersByTime(5000);
    expect(fired).toEqual(['tick', 'tick']);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('passes arguments and the time through, and leaves timers of other scopes running', () => {
    const clock = createClock();
    const a = createTimerScope(clock);
    const b = createTimerScope(clock);
    const fired = [];
    a.setTimeout((x) => fired.push(`a ${x}`), 100, 'one');
    const cleared = a.setTimeout(() => fired.push('cleared'), 100);
    a.clearTimeout(cleared);
    b.setTimeout(() => fired.push('b'), 200);
    vi.advanceTimersByTime(100);
    a.dispose();
    vi.advanceTimersByTime(100);
    expect(fired).toEqual(['a one', 'b']);
    expect(a.now()).toBe(Date.now());
  });
});
