import { describe, expect, it } from 'vitest';
import { exposeForTests, installTestHooks } from './test-hooks.js';

describe('test hooks', () => {
  it.each([[{}], [{ testHooks: false }], [{ testHooks: 'true' }], [null]])('stay off for the adaptor %j', (adaptor) => {
    const target = {};
    expect(installTestHooks(adaptor, target)).toBe(null);
    exposeForTests(target, 'module', {});
    expect(target.__tarnwickTest).toBeUndefined();
  });

  it('put one object on the page that modules fill', () => {
    const target = {};
    const hooks = installTestHooks({ testHooks: true }, target);
    expect(hooks).toEqual({});
    expect(installTestHooks({ testHooks: true }, target)).toBe(hooks);
    const mod = { ping: () => 'pong' };
    exposeForTests(target, 'mod', mod);
    expect(target.__tarnwickTest.mod).toBe(mod);
    expect(Object.keys(target)).toEqual([]);
  });
});
