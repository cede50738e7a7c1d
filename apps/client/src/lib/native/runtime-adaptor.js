// The host's side of the page: the command call and the framework events,
// carried by the bridge global that the desktop host injects.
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
  },
  event: { listen },
  window: {
    // handler({type: 'enter'|'over'|'drop'|'leave', paths, position})
    onDragDropEvent(handler) {
      return listen('drag-drop', (e) => handler(e.payload));
    },
  },
  identity: {
    setupIdentity: async (args) => { await host.invoke('setup_identity', args); },
    unlockIdentity: async (args) => { await host.invoke('unlock_identity', args); },
    migrateIdentity: async (args) => { await host.invoke('migrate_identity', args); },
    resetIdentity: async () => { await host.invoke('reset_identity', {}); },
    updateDisplayName: async (args) => { await host.invoke('update_display_name', args); },
    hasStoredUsername: () => host.invoke('has_stored_username', {}),
  },
  files: {
    openFiles: async () => (await host.invoke('pick_files', { multiple: true })).map((f) => f.path),
    // No local-file scheme is served: the address loads nothing.
    convertFileSrc: (path) => `asset://localhost/${encodeURIComponent(path)}`,
    saveFile: async (args) => { await host.invoke('save_file', args); },
  },
  updates: {
    checkForUpdate: () => host.invoke('plugin:updater|check', {}),
    downloadAndInstall: async (update) => {
      if (update && typeof update.downloadAndInstall === 'function') await update.downloadAndInstall();
    },
    relaunch: () => host.invoke('plugin:process|restart', {}),
  },
};
