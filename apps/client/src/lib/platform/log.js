// The interface's logger: ten channels, four levels, one threshold read from
// "tarnwick:log-level" at the first call.
const RANK = { debug: 0, info: 1, warn: 2, error: 3 };
const CONSOLE = { debug: 'debug', info: 'log', warn: 'warn', error: 'error' };

let threshold;

function readThreshold() {
  try {
    const stored = globalThis.localStorage?.getItem('tarnwick:log-level');
    return stored == null ? 'debug' : stored;
  } catch {
    return 'debug';
  }
}

function enabled(level) {
  if (threshold === undefined) threshold = readThreshold();
  const min = RANK[threshold];
  return min !== undefined && RANK[level] >= min;
}

function channel(label) {
  const out = {};
  for (const level of Object.keys(RANK)) {
    out[level] = (...args) => {
      if (enabled(level)) console[CONSOLE[level]](`[${label}]`, ...args);
    };
  }
  return out;
}

export const log = {
  crypto: channel('crypto'),
  webrtc: channel('webrtc'),
  sync: channel('cr-sync'),
  tofu: channel('tofu'),
  db: channel('db'),
  file: channel('file'),
  auth: channel('auth'),
  discovery: channel('discovery'),
  dev: channel('dev'),
  app: channel('app'),
};

// The first 8 characters of a peer id or connection key, as log lines show it.
export function short(id) {
  return `${String(id).slice(0, 8)}...`;
}

// For tests: forget the threshold so the next call reads it again.
export function resetLogThresholdForTests() {
  threshold = undefined;
}
