// The key-value storage every module receives: { read(key) -> text|null,
// write(key, text), remove(key) }. Reads of a missing or failing backing give
// null; writes throw to the caller as the web view would; removes never throw.
export function createStorage(backing) {
  return {
    read(key) {
      try {
        return backing?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    write(key, text) {
      if (!backing) throw new Error('local storage is not available');
      backing.setItem(key, text);
    },
    remove(key) {
      try {
        backing?.removeItem(key);
      } catch {
        /* nothing stored to remove */
      }
    },
  };
}

// The same storage over a private map: one per test or per side-by-side session.
export function createMemoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return createStorage({
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, text) => map.set(key, String(text)),
    removeItem: (key) => map.delete(key),
  });
}
