// The test hooks: one object on the page, window.__tarnwickTest, through
// which the end-to-end tests reach modules of the interface. It exists only
// when the host says so, and the host says so only when it was started with
// TARNWICK_TEST_HOOKS=1 in its environment, which the end-to-end harness
// sets and a normal run never does. A page script cannot switch it on.

// Puts the empty hook object on `target` (the window) when the adaptor
// allows it; returns it, or null in a normal run.
export function installTestHooks(adaptor, target) {
  if (adaptor?.testHooks !== true || !target) return null;
  if (!target.__tarnwickTest) {
    Object.defineProperty(target, '__tarnwickTest', { value: {}, enumerable: false, configurable: false, writable: false });
  }
  return target.__tarnwickTest;
}

// Hands `value` to the tests as window.__tarnwickTest[name]; nothing in a
// normal run.
export function exposeForTests(target, name, value) {
  const hooks = target?.__tarnwickTest;
  if (hooks) hooks[name] = value;
}
