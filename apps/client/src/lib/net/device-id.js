import { readKey, writeKey } from '../platform/storage.js';

export const DEVICE_ID_KEY = 'tarnwick:device-id';

// The installation's id, made once and kept for good.
export function getDeviceId() {
  const stored = readKey(DEVICE_ID_KEY);
  if (stored) return stored;
  const id = globalThis.crypto.randomUUID();
  writeKey(DEVICE_ID_KEY, id);
  return id;
}
