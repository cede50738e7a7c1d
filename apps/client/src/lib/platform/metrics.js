// A local tally of protocol events, kept in "tarnwick:metrics" as
// [name, count] pairs. Nothing displays it.
import { createStore } from './store.js';
import { readKey, writeKey } from './storage.js';

export const METRICS_KEY = 'tarnwick:metrics';
export const metricsSaveIntervalMs = 300000;

const counts = new Map();
const notifier = createStore();
export const subscribe = notifier.subscribe;
export const getVersion = notifier.getVersion;

export function countMetric(name, n = 1) {
  counts.set(name, (counts.get(name) ?? 0) + n);
  notifier.notify();
}

export function getMetric(name) {
  return counts.get(name) ?? 0;
}

export function loadMetrics() {
  counts.clear();
  try {
    const parsed = JSON.parse(readKey(METRICS_KEY) ?? '[]');
    if (!Array.isArray(parsed)) return;
    for (const pair of parsed) {
      if (Array.isArray(pair) && typeof pair[0] === 'string' && typeof pair[1] === 'number') counts.set(pair[0], pair[1]);
    }
  } catch {
    /* an unreadable tally starts again from nothing */
  }
}

export function saveMetrics() {
  try {
    writeKey(METRICS_KEY, JSON.stringify(Array.from(counts.entries())));
  } catch {
    /* the tally is best effort */
  }
}

let timer = null;
let unloadHandler = null;

// Called once when the interface starts: stored values in, periodic saves out.
export function startMetrics() {
  if (timer) return;
  loadMetrics();
  timer = setInterval(saveMetrics, metricsSaveIntervalMs);
  unloadHandler = () => saveMetrics();
  globalThis.addEventListener?.('pagehide', unloadHandler);
}

export function stopMetricsForTests() {
  if (timer) clearInterval(timer);
  timer = null;
  if (unloadHandler) globalThis.removeEventListener?.('pagehide', unloadHandler);
  unloadHandler = null;
  counts.clear();
}
