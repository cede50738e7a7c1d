import { describe, expect, it } from 'vitest';
import { createMemoryStorage, createStorage } from './storage.js';

describe('storage', () => {
  it('reads null from a missing or failing backing and never throws on remove', () => {
    const failing = createStorage({
      getItem: () => { throw new Error('SecurityError'); },
      setItem: () => { throw new Error('QuotaExceededError'); },
      removeItem: () => { throw new Error('SecurityError'); },
    });
    expect(failing.read('k')).toBeNull();
    expect(() => failing.remove('k')).not.toThrow();
    expect(() => failing.write('k', 'v')).toThrow('QuotaExceededError');
    const absent = createStorage(undefined);
    expect(absent.read('k')).toBeNull();
    expect(() => absent.write('k', 'v')).toThrow();
  });

  it('keeps each memory storage to itself', () => {
    const a = createMemoryStorage({ shared: 'a' });
    const b = createMemoryStorage();
    b.write('shared', 'b');
    a.remove('missing');
    expect([a.read('shared'), b.read('shared'), a.read('missing')]).toEqual(['a', 'b', null]);
    b.remove('shared');
    expect(b.read('shared')).toBeNull();
  });
});
