// The page's end of the command bridge, injected by the desktop host into
// the main world of the top frame when the document is created. It offers
// window.__TARNWICK_IPC__ {invoke, listen} and talks to the relay in the
// isolated world through DOM events that carry JSON text. The invocation
// key stays in this closure: the page can use the bridge, not read the key.
// The host writes the key, as a JSON string, over its placeholder below, and
// true over the test-hooks placeholder only when the end-to-end harness set
// TARNWICK_TEST_HOOKS=1.
//
// invokeChunk(cmd, args) runs read_file_chunk or save_file_chunk with the
// chunk's base64 text apart from the request's JSON text, each way: the text
// is never put into JSON here nor parsed out of it again. It settles like
// invoke.
(function () {
  if (window.__TARNWICK_IPC__) return;
  var key = __TARNWICK_KEY__;
  var testHooks = __TARNWICK_TEST_HOOKS__;
  var seq = 0;
  var pending = new Map();
  var listeners = new Map();
  var chunkKeys = { read_file_chunk: null, save_file_chunk: 'chunkBase64' };
  // The chunk text of the reply that follows at once.
  var replyChunk = '';
  document.addEventListener('tarnwick-ipc-chunk-reply', function (e) {
    replyChunk = typeof e.detail === 'string' ? e.detail : '';
  });
  document.addEventListener('tarnwick-ipc-reply', function (e) {
    var chunk = replyChunk;
    replyChunk = '';
    if (typeof e.detail !== 'string') return;
    var m = JSON.parse(e.detail);
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'err')) p.reject(m.err);
    else if (m.chunk === true) p.resolve(chunk);
    else p.resolve(m.ok);
  });
  // The request names its call before its arguments, so that the host can
  // answer one whose arguments it cannot read.
  function call(cmd, args, chunk) {
    return new Promise(function (resolve, reject) {
      var id = ++seq;
      // Arguments that JSON cannot hold (a cycle, a BigInt) reject here.
      var text = JSON.stringify({ id: id, key: key, cmd: String(cmd), args: args === undefined ? {} : args });
      pending.set(id, { resolve: resolve, reject: reject });
      if (chunk === null) {
        document.dispatchEvent(new CustomEvent('tarnwick-ipc-request', { detail: text }));
        return;
      }
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-chunk', { detail: chunk }));
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-chunk-request', { detail: text }));
    });
  }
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
        return call(cmd, args, null);
      },
      invokeChunk: function (cmd, args) {
        var name = String(cmd);
        if (!Object.prototype.hasOwnProperty.call(chunkKeys, name)) return call(name, args, null);
        var rest = {};
        var chunk = '';
        Object.keys(args || {}).forEach(function (k) {
          if (k === chunkKeys[name]) chunk = String(args[k]);
          else rest[k] = args[k];
        });
        return call(name, rest, chunk);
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
