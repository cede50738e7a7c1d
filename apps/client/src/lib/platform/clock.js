// Time and timers as an argument, so that a session can stop every timer it
// started and tests can run on Vitest's fake timers.

// The page's clock. Each call reaches the global functions at call time, so
// fake timers installed after it was made still apply.
export function createClock() {
  return {
    now: () => Date.now(),
    setTimeout: (fn, ms, ...args) => globalThis.setTimeout(fn, ms, ...args),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms, ...args) => globalThis.setInterval(fn, ms, ...args),
    clearInterval: (id) => globalThis.clearInterval(id),
  };
}

// A clock over `clock` that remembers every pending timer started through it;
// `dispose()` clears them all, and after it nothing new is started.
export function createTimerScope(clock) {
  const timeouts = new Set();
  const intervals = new Set();
  let disposed = false;
  return {
    now: () => clock.now(),
    setTimeout(fn, ms, ...args) {
      if (disposed) return undefined;
      const id = clock.setTimeout(() => {
        timeouts.delete(id);
        fn(...args);
      }, ms);
      timeouts.add(id);
      return id;
    },
    clearTimeout(id) {
      timeouts.delete(id);
      clock.clearTimeout(id);
    },
    setInterval(fn, ms, ...args) {
      if (disposed) return undefined;
      const id = clock.setInterval(fn, ms, ...args);
      intervals.add(id);
      return id;
    },
    clearInterval(id) {
      intervals.delete(id);
      clock.clearInterval(id);
    },
    dispose() {
      disposed = true;
      for (const id of timeouts) clock.clearTimeout(id);
      for (const id of intervals) clock.clearInterval(id);
      timeouts.clear();
      intervals.clear();
    },
  };
}
