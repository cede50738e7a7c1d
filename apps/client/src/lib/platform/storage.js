// Local storage that may be missing (tests, locked-down profiles): reads give
// null, writes throw to the caller as the web view would.
export function readKey(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key, value) {
  globalThis.localStorage.setItem(key, value);
}

export function removeKey(key) {
  try {
    globalThis.localStorage?.removeItem(key);
  } catch {
    /* nothing stored to remove */
  }
}
