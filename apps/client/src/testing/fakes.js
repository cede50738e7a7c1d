// Fakes that tests hand to factories, screens and sessions in place of the
// page's own objects.
import { createCommands } from '../lib/native/commands.js';
import { createClock } from '../lib/platform/clock.js';
import { createLog } from '../lib/platform/log.js';
import { createMemoryStorage } from '../lib/platform/storage.js';

// The real logger writing into `log.lines`: [level, "[label]", ...args].
export function recordingLog({ storage = createMemoryStorage() } = {}) {
  const lines = [];
  const out = {};
  for (const [output, level] of [['debug', 'debug'], ['log', 'info'], ['warn', 'warn'], ['error', 'error']]) {
    out[output] = (...args) => lines.push([level, ...args]);
  }
  return Object.assign(createLog({ storage, console: out }), { lines });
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
