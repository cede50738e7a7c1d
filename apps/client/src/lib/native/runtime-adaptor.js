// The host's side of the page: the command call and the framework events,
// carried by the bridge global that the desktop host injects. Commands are
// reached only through invoke() (lib/native/commands.js), never from here.
export const HOST_KIND = 'tarnwick-qt';

const host = typeof window !== 'undefined' ? window.__TARNWICK_IPC__ : undefined;

function listen(name, handler) {
  if (!host) return () => {};
  return host.listen(name, handler);
}

export const runtimeAdaptor = {
  kind: HOST_KIND,
  isNative: true,
  hasBridge: Boolean(host),
  // True only when the host was started with TARNWICK_TEST_HOOKS=1 (the
  // end-to-end harness): see lib/platform/test-hooks.js.
  testHooks: host?.testHooks === true,
  ipc: {
    invoke(command, args) {
      return host.invoke(command, args ?? {});
    },
    invokeChunk: host?.invokeChunk ? (command, args) => host.invokeChunk(command, args ?? {}) : undefined,
  },
  event: { listen },
  window: {
    // handler({type: 'enter'|'over'|'drop'|'leave', paths, position})
    onDragDropEvent(handler) {
      return listen('drag-drop', (e) => handler(e.payload));
    },
  },
  files: {
    // No local-file scheme is served: the address loads nothing.
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  },
};
