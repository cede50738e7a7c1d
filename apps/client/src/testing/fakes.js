// Fakes that tests hand to factories, screens and sessions in place of the
// page's own objects.
import { createCommands } from '../lib/native/commands.js';
import { createClock } from '../lib/platform/clock.js';
import { createLog } from '../lib/platform/log.js';
import { createMemoryStorage } from '../lib/platform/storage.js';
import { createTheme } from '../lib/platform/theme.js';
import { commandFunctionName } from './command-table.js';

// The real logger writing into `log.lines`: [level, "[label]", ...args].
// `log.texts(level)` gives the message (the first argument after the label)
// of every line at that level, of all lines when no level is given.
export function recordingLog({ storage = createMemoryStorage() } = {}) {
  const lines = [];
  const out = {};
  for (const [output, level] of [['debug', 'debug'], ['log', 'info'], ['warn', 'warn'], ['error', 'error']]) {
    out[output] = (...args) => lines.push([level, ...args]);
  }
  const texts = (level) => lines.filter((l) => !level || l[0] === level).map((l) => l[2]);
  return Object.assign(createLog({ storage, console: out }), { lines, texts });
}

// The real commands over a scripted native side: `answer(name, args)` gives
// the result, or throws the error text. Every call lands in `calls` as
// [native name, args].
export function scriptedCommands(answer = () => null) {
  const calls = [];
  const commands = createCommands(async (name, args) => {
    calls.push([name, args]);
    return answer(name, args);
  });
  return { commands, calls };
}

/**
 * The real commands answered from `answers`, keyed by function name (a
 * value, or a function of the args), else with null. Every call lands in
 * `calls` as [function name, args]; `callsOf(name)` gives the args of one
 * command. `fail(name, times)` makes the next `times` calls of a command
 * reject with "<native name> failed: disk I/O error" (all when absent).
 */
export function fakeCommands(answers = {}) {
  const calls = [];
  const failing = new Map();
  const { commands } = scriptedCommands((native, args) => {
    const name = commandFunctionName(native);
    calls.push([name, args]);
    const left = failing.get(name);
    if (left !== undefined) {
      if (left <= 1) failing.delete(name);
      else failing.set(name, left - 1);
      throw `${native} failed: disk I/O error`;
    }
    const answer = answers[name];
    return typeof answer === 'function' ? answer(args) : answer ?? null;
  });
  return {
    commands,
    calls,
    callsOf: (name) => calls.filter(([n]) => n === name).map(([, args]) => args),
    fail(name, times = Infinity) {
      failing.set(name, times);
    },
  };
}

// Counters without storage: `count(name, n)` and `get(name)`.
export function fakeMetrics() {
  const counts = new Map();
  return {
    count(name, n = 1) {
      counts.set(name, (counts.get(name) ?? 0) + n);
    },
    get: (name) => counts.get(name) ?? 0,
  };
}

// A player that records what is asked of it; `FakeAudio.players` holds every
// one made, `fire(type)` runs its listener.
export function fakeAudioClass() {
  const players = [];
  class FakeAudio {
    constructor(src) {
      this.src = src;
      this.volume = 1;
      this.loop = false;
      this.currentTime = 7;
      this.plays = 0;
      this.paused = true;
      this.listeners = {};
      players.push(this);
    }
    addEventListener(type, fn) { this.listeners[type] = fn; }
    load() {}
    play() { this.plays += 1; this.paused = false; return Promise.resolve(); }
    pause() { this.paused = true; }
    fire(type) { this.listeners[type]?.(); }
  }
  FakeAudio.players = players;
  return FakeAudio;
}

// Everything AppProvider and createSession take, as fakes; override any.
export function testDeps(overrides = {}) {
  const storage = overrides.storage ?? createMemoryStorage();
  return {
    commands: scriptedCommands().commands,
    clock: createClock(),
    log: recordingLog(),
    fetch: async () => {
      throw new TypeError('no network in tests');
    },
    defaultServerUrl: 'wss://node.example.org',
    theme: createTheme({ storage, root: document.documentElement }),
    window: new EventTarget(),
    document: { hasFocus: () => false },
    Audio: fakeAudioClass(),
    Notification: undefined,
    userAgent: 'X11; Linux x86_64',
    // a page outside the application's window: no drops, no file addresses
    host: { inWebView: false, onDragDropEvent: () => () => {}, convertFileSrc: (path) => path },
    ...overrides,
    storage,
  };
}
