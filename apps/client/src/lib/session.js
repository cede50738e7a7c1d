// Everything that belongs to one unlocked identity, made at unlock and closed
// at lock or reset. Nothing here is module-level: two sessions, each with its
// own commands, storage, clock and log, can run side by side in one process.
import { createTimerScope } from './platform/clock.js';
import { createMetrics } from './platform/metrics.js';
import { createNotifications } from './platform/notifications.js';
import { createSounds } from './platform/sounds.js';
import { createServerList } from './net/servers.js';
import { createBlocklist } from './messaging/blocklist.js';
import { createCrashReports } from './messaging/crash-reports.js';

// `commands`, `storage`, `clock` and `log` as made by lib/native/commands.js
// and lib/platform/; `window` (events), `document`, `Audio`, `Notification`
// and `userAgent` are the page's own in the app (main.jsx) and fakes in tests.
export function createSession({ commands, storage, clock, log, window: events, document, Audio, Notification, userAgent, defaultServerUrl }) {
  // Every timer of the session runs through this scope; close() clears it.
  const timers = createTimerScope(clock);

  const metrics = createMetrics({ storage, clock: timers, events });
  const servers = createServerList({ storage, log, defaultServerUrl });
  const blocklist = createBlocklist({ commands, log, clock: timers });
  const crashReports = createCrashReports({ commands, log, clock: timers, userAgent });
  const notifications = createNotifications({ commands, storage, log, document, Notification });
  const sounds = createSounds({ storage, log, Audio, document });
  // Still to come here, each made from the records above and the
  // session's `timers`: the discovery client, the connection manager, the
  // message and contact stores, sync, file transfers and calls, and
  // lib/net/network.js over them. close() takes them down in reverse order.

  metrics.start();

  let closed = false;
  function close() {
    if (closed) return;
    closed = true;
    sounds.stopRingtone();
    metrics.stop();
    timers.dispose();
  }

  return {
    commands,
    storage,
    clock: timers,
    log,
    metrics,
    servers,
    blocklist,
    crashReports,
    notifications,
    sounds,
    isClosed: () => closed,
    close,
  };
}
