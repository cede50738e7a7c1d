// The interface's logger: ten channels, four levels, one threshold read from
// "tarnwick:log-level" at the first call and kept for the logger's life.
export const LOG_LEVEL_KEY = 'tarnwick:log-level';

const RANK = { debug: 0, info: 1, warn: 2, error: 3 };
const OUTPUT = { debug: 'debug', info: 'log', warn: 'warn', error: 'error' };
const CHANNELS = {
  crypto: 'crypto',
  webrtc: 'webrtc',
  sync: 'cr-sync',
  tofu: 'tofu',
  db: 'db',
  file: 'file',
  auth: 'auth',
  discovery: 'discovery',
  dev: 'dev',
  app: 'app',
};

// `storage` holds the threshold; `console` is where lines go (the page's
// console, or a recorder in tests).
export function createLog({ storage, console: out }) {
  let threshold;
  function enabled(level) {
    if (threshold === undefined) threshold = storage.read(LOG_LEVEL_KEY) ?? 'debug';
    const min = RANK[threshold];
    return min !== undefined && RANK[level] >= min;
  }
  const log = {};
  for (const [member, label] of Object.entries(CHANNELS)) {
    const channel = {};
    for (const level of Object.keys(RANK)) {
      channel[level] = (...args) => {
        if (enabled(level)) out[OUTPUT[level]](`[${label}]`, ...args);
      };
    }
    log[member] = channel;
  }
  return log;
}

// The first 8 characters of a peer id or connection key, as log lines show it.
export function id8(id) {
  return String(id).slice(0, 8);
}

export function short(id) {
  return `${id8(id)}...`;
}
