import { describe, expect, it } from 'vitest';
import { createStore } from './store.js';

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
