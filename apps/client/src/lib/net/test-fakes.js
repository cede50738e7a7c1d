// Fakes shared by the networking tests: a logger that records, counters, and
// a clock over the (possibly faked) global timers.
const channels = ['crypto', 'webrtc', 'sync', 'tofu', 'db', 'file', 'auth', 'discovery', 'dev', 'app'];

export function recordingLog() {
  const lines = [];
  const log = { lines };
  for (const ch of channels) {
    log[ch] = {};
    for (const level of ['debug', 'info', 'warn', 'error']) {
      log[ch][level] = (...args) => lines.push({ channel: ch, level, text: String(args[0]), args });
    }
  }
  // The first argument of every line of one level (all levels when absent).
  log.texts = (level) => lines.filter((l) => !level || l.level === level).map((l) => l.text);
  return log;
}

export function fakeMetrics() {
  const counts = new Map();
  return {
    count: (name, n = 1) => counts.set(name, (counts.get(name) ?? 0) + n),
    get: (name) => counts.get(name) ?? 0,
  };
}

export function timerClock() {
  return {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
  };
}
