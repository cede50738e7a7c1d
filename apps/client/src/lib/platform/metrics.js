// A local tally of protocol events ("webrtc.rejected", "messages.sent", ...),
// kept in "tarnwick:metrics" as [name, count] pairs. Nothing displays it.
import { createStore } from './store.js';

export const METRICS_KEY = 'tarnwick:metrics';
export const metricsSaveIntervalMs = 300000;

// `events` is the window: its "pagehide" saves the tally one last time.
export function createMetrics({ storage, clock, events }) {
  const counts = new Map();
  const notifier = createStore();
  let timer = null;

  function count(name, n = 1) {
    counts.set(name, (counts.get(name) ?? 0) + n);
    notifier.notify();
  }

  function get(name) {
    return counts.get(name) ?? 0;
  }

  // Takes every well-formed pair; anything unreadable is ignored.
  function load() {
    counts.clear();
    try {
      const parsed = JSON.parse(storage.read(METRICS_KEY) ?? '[]');
      if (!Array.isArray(parsed)) return;
      for (const pair of parsed) {
        if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'number') counts.set(pair[0], pair[1]);
      }
    } catch {
      /* an unreadable tally starts again from nothing */
    }
  }

  function save() {
    try {
      storage.write(METRICS_KEY, JSON.stringify(Array.from(counts.entries())));
    } catch {
      /* the tally is best effort */
    }
  }

  // Stored values in, periodic saves out.
  function start() {
    if (timer !== null) return;
    load();
    timer = clock.setInterval(save, metricsSaveIntervalMs);
    events?.addEventListener('pagehide', save);
  }

  // Saves once more and stops the saves.
  function stop() {
    if (timer === null) return;
    clock.clearInterval(timer);
    timer = null;
    events?.removeEventListener('pagehide', save);
    save();
  }

  return { count, get, load, save, start, stop, subscribe: notifier.subscribe, getVersion: notifier.getVersion };
}
