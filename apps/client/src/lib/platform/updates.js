// The update state of the application: whether a newer release was found,
// whether the user dismissed its notice, and whether it is being installed;
// the checks (at once and every minute while the main layout is shown) and
// the installation, which ends with the app starting again.
export const updateCheckIntervalMs = 60000;

// What a build without a release server (or without the updater) answers
// every check: asking again cannot change it.
export function isUpdatesUnavailable(failureText) {
  return /updates are not configured for this build|the updater is not available in this build/.test(String(failureText));
}

/**
 * `commands` reach the updater and process plugins through their clients,
 * loaded on first use (`loadUpdater`, `loadProcess`: tests hand in others).
 */
export function createUpdates({
  commands,
  clock,
  log,
  loadUpdater = () => import('./updater-client.js'),
  loadProcess = () => import('./process-client.js'),
}) {
  let state = Object.freeze({ version: null, dismissed: false, installing: false });
  let update = null;
  let updater = null;
  let started = false;
  let timer;
  const listeners = new Set();

  function set(changes) {
    state = Object.freeze({ ...state, ...changes });
    for (const listener of [...listeners]) listener();
  }

  // Resolves to the update found, or null. A failure is logged, or rejects
  // the promise when `report` asks for it (a check started by the user).
  async function check({ report = false } = {}) {
    try {
      updater ??= loadUpdater();
      const found = await (await updater).check(commands);
      if (!found) return null;
      update = found;
      log.app.info('update available:', found.version);
      set(found.version === state.version ? {} : { version: found.version, dismissed: false });
      return found;
    } catch (err) {
      updater = null;
      log.app.warn('update check failed', err);
      if (report) throw err;
      return null;
    }
  }

  // Downloads, verifies and installs what the last check found, then starts
  // the app again. A failure offers the update again.
  async function installUpdate({ report = false } = {}) {
    if (!update) return;
    set({ installing: true });
    try {
      await update.downloadAndInstall();
      const processClient = await loadProcess();
      await processClient.relaunch(commands);
    } catch (err) {
      log.app.error('update install failed:', err);
      set({ installing: false });
      if (report) throw err;
    }
  }

  return {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    check,
    installUpdate,
    dismiss: () => set({ dismissed: true }),
    startUpdateChecks() {
      if (started) return;
      started = true;
      timer = clock.setInterval(() => check(), updateCheckIntervalMs);
      check();
    },
    stop() {
      clock.clearInterval(timer);
      started = false;
    },
  };
}
