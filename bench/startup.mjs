// Start-up to the first screen, in real windows under the X server of a
// namespace of its own (like the end-to-end tests): the app on a fresh
// profile, from its spawn to its setup screen painted, beside a bare
// web-engine window (build/bin/bench-bare-window: a QWebEngineView of the
// app's size on a fresh profile of its own) from its spawn to its trivial
// page painted. "Painted" is the same on both sides: the page's first
// contentful paint (the first frame that shows text), taken in the page,
// against the spawn time taken here. The two start one after the other,
// interleaved (the order changes every run), each alone on the machine;
// a first round warms the page cache and is not counted. Both run as a
// normal run does: on a session bus of their own, as on a desktop (without
// one, Qt's first event loop turn waits for D-Bus to start one, 0.2 s here),
// and with the web engine's GPU block list in force, which on this machine
// (no GPU) composites in software. BENCH_SOFTWARE_GL=1 sets the list aside
// for both, as the tests of the drawn globe do: Mesa's software GL then
// draws, and the first frame of a page with more on it than a line of text
// costs more.
// Printed (medians of BENCH_RUNS, default 5): both times and their ratio,
// and where the time goes, step by step: the web engine up (its DevTools
// endpoint answers), the page's navigation started, its document in, the
// bundle's script run (the entry's mark "tarnwick:script"), the route decided
// (the setup route's mark "tarnwick:route") and the paint. The load average
// stands beside the figures.
// Goal: the app within 1.3x of the bare window.
import { spawn } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import { enterNetworkNamespace, freePort, sleep, startApp, tempDir, waitFor } from '../tests/e2e/harness/index.js';
import { startBareWindow } from './bare-window.mjs';
import { median } from './median.mjs';

await enterNetworkNamespace(import.meta.url);

const runs = Number(process.env.BENCH_RUNS || 5);
const webgl = process.env.BENCH_SOFTWARE_GL === '1';
const goal = 1.3;

const now = () => performance.timeOrigin + performance.now();

// A session bus for the windows started from here on; resolves with its stop().
async function startSessionBus() {
  const dir = tempDir('tarnwick-bus-');
  const socket = join(dir, 'bus');
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${socket}`], { stdio: 'ignore' });
  await waitFor(() => {
    if (bus.exitCode !== null) throw new Error('dbus-daemon exited');
    return existsSync(socket);
  }, 'the session bus', { interval: 20 });
  process.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${socket}`;
  return () => {
    bus.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  };
}
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

// The wall-clock time at which `port` first takes a connection: the web
// engine's DevTools endpoint is up. Polled until `done()` says to stop.
async function endpointUp(port, done) {
  while (!done()) {
    const at = await new Promise((resolve) => {
      const socket = connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(now());
      });
      socket.once('error', () => resolve(null));
    });
    if (at) return at;
    await sleep(2);
  }
  return null;
}

// The page's own timeline once it has painted, in milliseconds from its
// navigation start (`origin`, wall clock).
function pageTimeline(page) {
  return waitFor(
    () =>
      page.evaluate(() => {
        const paint = performance.getEntriesByName('first-contentful-paint')[0];
        if (!paint) return null;
        const nav = performance.getEntriesByType('navigation')[0];
        const mark = (name) => performance.getEntriesByName(name, 'mark')[0]?.startTime ?? null;
        return { origin: performance.timeOrigin, document: nav.responseEnd, script: mark('tarnwick:script'), route: mark('tarnwick:route'), paint: paint.startTime };
      }),
    'the first contentful paint',
    { interval: 20 },
  );
}

// One start: { total, steps } in milliseconds from the spawn, steps as the
// time of each point from the spawn.
async function timeStart(start) {
  const port = await freePort();
  let started = null;
  let spawnedAt = now();
  const up = endpointUp(port, () => started !== null);
  started = await start(port);
  spawnedAt = started.spawnedAt ?? spawnedAt;
  try {
    const t = await pageTimeline(started.page);
    const engine = await up;
    const at = (ms) => (ms === null ? null : t.origin + ms - spawnedAt);
    return {
      total: at(t.paint),
      steps: { engine: engine - spawnedAt, navigation: at(0), document: at(t.document), script: at(t.script), route: at(t.route), paint: at(t.paint) },
    };
  } finally {
    await started.stop();
  }
}

// The app on a fresh profile, to its setup screen. The spawn happens inside
// startApp's first step (the port is given), so the time taken just before
// it stands for the spawn.
function startAppWindow(port) {
  const profile = tempDir('tarnwick-startup-');
  return startApp({ dataDir: profile, port, webgl, env: { TARNWICK_TEST_HOOKS: '' } }).then(
    async (app) => {
      await app.page.waitForFunction(() => location.pathname === '/setup' && document.body.innerText.includes('Peer to peer comms system'));
      return {
        page: app.page,
        stop: async () => {
          await app.stop();
          rmSync(profile, { recursive: true, force: true });
        },
      };
    },
    (err) => {
      rmSync(profile, { recursive: true, force: true });
      throw err;
    },
  );
}

const sides = {
  app: { label: 'app, fresh profile, to the setup screen', start: startAppWindow, times: [] },
  bare: { label: 'bare window, to its trivial page', start: (port) => startBareWindow({ port, webgl }), times: [] },
};

console.log(
  `bench/startup: ${runs} runs after a warm-up round, ${webgl ? 'software GL (BENCH_SOFTWARE_GL=1)' : 'GPU block list in force'}, load average ${load()}`,
);
const stopBus = await startSessionBus();
try {
  for (let run = 0; run <= runs; run += 1) {
    const order = run % 2 ? ['bare', 'app'] : ['app', 'bare'];
    for (const key of order) {
      const time = await timeStart(sides[key].start);
      if (run > 0) sides[key].times.push(time);
    }
  }
} finally {
  stopBus();
}

const m = (key, f) => {
  const values = sides[key].times.map(f).filter((v) => v !== null);
  return values.length ? median(values) : null;
};
const ms = (v) => (v === null ? '-' : `${v.toFixed(0)} ms`);
const app = m('app', (t) => t.total);
const bare = m('bare', (t) => t.total);
console.log(`bench/startup: medians of ${runs} runs, load average ${load()}`);
for (const key of ['app', 'bare']) console.log(`  ${sides[key].label.padEnd(40)} ${ms(m(key, (t) => t.total)).padStart(8)}`);
const ratio = app / bare;
console.log(`  ratio app/bare: ${ratio.toFixed(2)}x (goal: within ${goal}x): ${ratio <= goal ? 'met' : 'NOT met'}`);

// Each step as the median of its time from the step before it.
const steps = [
  ['engine', 'spawn to the web engine up'],
  ['navigation', 'to the navigation start'],
  ['document', 'to the document in'],
  ['script', "to the bundle's script run"],
  ['route', 'to the route decided'],
  ['paint', 'to the first paint'],
];
console.log(`  where the time goes (median of each step)   ${'app'.padStart(8)} ${'bare'.padStart(8)}`);
for (const [i, [name, label]] of steps.entries()) {
  const step = (key) => {
    if (sides[key].times.every((t) => t.steps[name] === null)) return null;
    return m(key, (t) => {
      const before = steps.slice(0, i).reverse().map(([n]) => t.steps[n]).find((v) => v !== null && v !== undefined) ?? 0;
      return t.steps[name] === null ? null : t.steps[name] - before;
    });
  };
  console.log(`    ${label.padEnd(40)} ${ms(step('app')).padStart(8)} ${ms(step('bare')).padStart(8)}`);
}
