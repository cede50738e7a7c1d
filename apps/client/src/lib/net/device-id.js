export const DEVICE_ID_KEY = 'tarnwick:device-id';

// The installation's id, made once and kept for good. `randomUUID` is the web
// view's cryptographic UUID function.
export function getDeviceId(storage, randomUUID) {
  const stored = storage.read(DEVICE_ID_KEY);
  if (stored) return stored;
  const id = randomUUID();
  storage.write(DEVICE_ID_KEY, id);
  return id;
}
