// The change notifier behind every in-memory store of the interface.
export function createStore() {
  let version = 0;
  const listeners = new Set();
  return {
    notify() {
      version += 1;
      for (const fn of Array.from(listeners)) fn();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getVersion() {
      return version;
    },
  };
}
