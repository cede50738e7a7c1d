import { describe, expect, it } from 'vitest';
import { DEVICE_ID_KEY, getDeviceId } from './device-id.js';
import { createMemoryStorage } from '../platform/storage.js';

describe('device id', () => {
  it('is made once and then always the same', () => {
    const storage = createMemoryStorage();
    const id = getDeviceId(storage, () => crypto.randomUUID());
    expect(id).toMatch(/^[0-9a-f-]{36}$/);
    expect(getDeviceId(storage, () => 'another')).toBe(id);
    expect(storage.read(DEVICE_ID_KEY)).toBe(id);
  });
});
