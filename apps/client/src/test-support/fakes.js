// Small fakes of the common dependencies for Vitest.

// A logger record whose lines are kept: `lines` holds {channel, level, args}.
export function recordingLog() {
  const lines = [];
  const channels = ['crypto', 'webrtc', 'sync', 'tofu', 'db', 'file', 'auth', 'discovery', 'dev', 'app'];
  const log = {};
  for (const channel of channels) {
    log[channel] = {};
    for (const level of ['debug', 'info', 'warn', 'error']) {
      log[channel][level] = (...args) => lines.push({ channel, level, args });
    }
  }
  // The first argument of every line at `level` (all levels when absent).
  const texts = (level) => lines.filter((l) => !level || l.level === level).map((l) => l.args[0]);
  return { log, lines, texts };
}

export function fakeMetrics() {
  const counts = new Map();
  return {
    count(name, n = 1) {
      counts.set(name, (counts.get(name) ?? 0) + n);
    },
    get: (name) => counts.get(name) ?? 0,
  };
}

export function memoryStorage(initial = {}) {
  const values = new Map(Object.entries(initial));
  return {
    read: (key) => values.get(key) ?? null,
    write: (key, text) => values.set(key, String(text)),
    remove: (key) => values.delete(key),
  };
}

/**
 * A commands object that records every call as [name, args] and answers from
 * `answers` (a value, or a function of the args), else with null. `fail(name,
 * times)` makes the next `times` calls of a command reject (all when absent).
 */
export function fakeCommands(answers = {}) {
  const calls = [];
  const failing = new Map();
  const commands = new Proxy(
    {},
    {
      get(_target, name) {
        if (typeof name !== 'string' || name === 'then') return undefined;
        return async (args) => {
          calls.push([name, args]);
          const left = failing.get(name);
          if (left !== undefined) {
            if (left !== Infinity && left <= 1) failing.delete(name);
            else failing.set(name, left - 1);
            throw `${name} failed: disk I/O error`;
          }
          const answer = answers[name];
          return typeof answer === 'function' ? answer(args) : answer ?? null;
        };
      },
    },
  );
  return {
    commands,
    calls,
    callsOf: (name) => calls.filter(([n]) => n === name).map(([, args]) => args),
    fail(name, times = Infinity) {
      failing.set(name, times);
    },
  };
}

// The clock record over the global timers, so that vi fake timers drive it.
export function timerClock() {
  return {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (t) => clearTimeout(t),
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (t) => clearInterval(t),
  };
}
