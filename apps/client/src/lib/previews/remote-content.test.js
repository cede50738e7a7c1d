import { describe, expect, it, vi } from 'vitest';
import { createMemoryStorage } from '../platform/storage.js';
import { REMOTE_CONTENT_KEY, createRemoteContentSetting } from './remote-content.js';

describe('remote-content setting', () => {
  it.each([
    ['1', true],
    ['true', false],
    ['0', false],
    [' 1', false],
    [undefined, false],
  ])('the stored value %s reads as %s', (stored, on) => {
    const storage = createMemoryStorage(stored === undefined ? {} : { [REMOTE_CONTENT_KEY]: stored });
    expect(createRemoteContentSetting({ storage }).isRemoteContentAllowed()).toBe(on);
  });

  it('writes "1" or "0" and notifies its own subscribers', () => {
    const storage = createMemoryStorage();
    const setting = createRemoteContentSetting({ storage });
    const heard = vi.fn();
    setting.subscribe(heard);
    setting.setRemoteContentAllowed(true);
    expect([storage.read(REMOTE_CONTENT_KEY), setting.isRemoteContentAllowed()]).toEqual(['1', true]);
    setting.setRemoteContentAllowed(false);
    expect([storage.read(REMOTE_CONTENT_KEY), setting.isRemoteContentAllowed()]).toEqual(['0', false]);
    expect(heard).toHaveBeenCalledTimes(2);
    expect(setting.getVersion()).toBe(2);
  });
});
