// The page's end of the command bridge, injected by the desktop host into
// the main world of the top frame when the document is created. It offers
// window.__TARNWICK_IPC__ {invoke, listen} and talks to the relay in the
// isolated world through DOM events that carry JSON text. The invocation
// key stays in this closure: the page can use the bridge, not read the key.
// The host writes the key, as a JSON string, over its placeholder below, and
// true over the test-hooks placeholder only when the end-to-end harness set
// TARNWICK_TEST_HOOKS=1.
(function () {
  if (window.__TARNWICK_IPC__) return;
  var key = __TARNWICK_KEY__;
  var testHooks = __TARNWICK_TEST_HOOKS__;
  var seq = 0;
  var pending = new Map();
  var listeners = new Map();
  document.addEventListener('tarnwick-ipc-reply', function (e) {
    if (typeof e.detail !== 'string') return;
    var m = JSON.parse(e.detail);
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'err')) p.reject(m.err);
    else p.resolve(m.ok);
  });
  document.addEventListener('tarnwick-ipc-event', function (e) {
    if (typeof e.detail !== 'string') return;
    var m = JSON.parse(e.detail);
    var set = listeners.get(m.event);
    if (!set) return;
    Array.from(set).forEach(function (fn) {
      try {
        fn({ event: m.event, payload: m.payload });
      } catch (err) {
        console.error(err);
      }
    });
  });
  Object.defineProperty(window, '__TARNWICK_IPC__', {
    value: Object.freeze({
      testHooks: testHooks,
      invoke: function (cmd, args) {
        return new Promise(function (resolve, reject) {
          var id = ++seq;
          pending.set(id, { resolve: resolve, reject: reject });
          document.dispatchEvent(
            new CustomEvent('tarnwick-ipc-request', {
              detail: JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args, key: key }),
            }),
          );
        });
      },
      listen: function (name, fn) {
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(fn);
        return function () {
          var s = listeners.get(name);
          if (s) s.delete(fn);
        };
      },
    }),
  });
})();
