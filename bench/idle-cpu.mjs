// Idle CPU of the setup, unlock and main screens in the real window, under
// the X server of an end-to-end namespace. Without a GPU the web engine's
// block list keeps WebGL off, as in a normal run, and the globe is a still
// picture; BENCH_SOFTWARE_GL=1 draws it on Mesa's software renderer. For
// each screen: the app's own process and every web-engine
// process it started (renderer, GPU, utility), in cores (1.00 = one core
// busy all the time), as the median of several sampling windows once the
// screen has settled. Goal: under half a core per screen.
//
// BENCH_IDLE_SECONDS   length of one sampling window (default 5)
// BENCH_IDLE_WINDOWS   sampling windows per screen (default 3)
// BENCH_IDLE_SETTLE    seconds to wait after a screen shows (default 4)
import { readdirSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { enterNetworkNamespace, prepareProfile, sleep, startApp, tempDir, unlock } from '../tests/e2e/harness/index.js';
import { median } from './median.mjs';
import { descendants, isRenderer, processes, readStat } from './processes.mjs';

await enterNetworkNamespace(import.meta.url);

const windowSecs = Number(process.env.BENCH_IDLE_SECONDS || 5);
const windows = Number(process.env.BENCH_IDLE_WINDOWS || 3);
const settleSecs = Number(process.env.BENCH_IDLE_SETTLE || 4);
const goalCores = 0.5;
const ticksPerSec = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

// Ticks of the app's threads that draw: the web engine's GPU thread runs
// inside the app's process, and Mesa's software rasteriser threads with it.
function drawingTicks(pid) {
  let ticks = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const t = readStat(`/proc/${pid}/task/${task}/stat`);
      if (/^(Chrome_InProcGp|llvmpipe-\d+)$/.test(t.name)) ticks += t.ticks;
    } catch {
      /* ended while being read */
    }
  }
  return ticks;
}

// Labelled CPU ticks so far of the app's process, the web-engine processes
// under it, and (apart, not the app's) the X server.
function snapshot(rootPid) {
  const all = processes();
  const mine = descendants(all, rootPid);
  const byPid = new Map(all.map((p) => [p.pid, p]));
  const rows = new Map();
  for (const p of all) {
    let key;
    if (p.pid === rootPid) key = 'app';
    else if (mine.has(p.pid)) {
      key = `web engine ${isRenderer(p, byPid) ? 'renderer' : p.type ?? p.name}`;
    } else if (p.name === 'Xvfb') key = 'X server';
    else continue;
    rows.set(`${key}\0${p.pid}`, p.ticks);
  }
  try {
    rows.set(`  of it: GPU thread + software GL\0${rootPid}`, drawingTicks(rootPid));
  } catch {
    /* the app ended */
  }
  return rows;
}

// Cores used by each label over one window: a process that started during
// the window counts from zero; one that ended is left out (an idle screen
// starts and ends none).
async function sampleWindow(rootPid) {
  const before = snapshot(rootPid);
  const t0 = process.hrtime.bigint();
  await sleep(windowSecs * 1000);
  const after = snapshot(rootPid);
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const groups = new Map();
  for (const [id, ticks] of after) {
    const key = id.split('\0')[0];
    groups.set(key, (groups.get(key) ?? 0) + (ticks - (before.get(id) ?? 0)) / ticksPerSec / secs);
  }
  return groups;
}


const order = ['app', '  of it: GPU thread + software GL'];
const rank = (k) => (order.includes(k) ? order.indexOf(k) : k === 'X server' ? 99 : 2);
const counted = (k) => k === 'app' || k.startsWith('web engine'); // the GPU thread is inside 'app'
const sum = (r, keep) => [...r].filter(([k]) => keep(k)).reduce((s, [, v]) => s + v, 0);
const row = (k, v, note = '') => console.log(`    ${k.padEnd(34)} ${v.toFixed(2).padStart(6)} cores${note}`);

async function measure(name, app) {
  await sleep(settleSecs * 1000);
  const runs = [];
  for (let i = 0; i < windows; i += 1) runs.push(await sampleWindow(app.proc.pid));
  const keys = [...new Set(runs.flatMap((r) => [...r.keys()]))].sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
  const total = median(runs.map((r) => sum(r, counted)));
  console.log(`  ${name}`);
  for (const k of keys) row(k, median(runs.map((r) => r.get(k) ?? 0)), k === 'X server' ? '  (not counted)' : '');
  row('web engine processes, all', median(runs.map((r) => sum(r, (k) => k.startsWith('web engine')))));
  const verdict = total < goalCores ? 'met' : 'NOT met';
  row('total (app + web engine)', total, `  goal < ${goalCores}: ${verdict} (${(total / goalCores).toFixed(2)}x of the goal)`);
  return total;
}

// The WebGL renderer the page gets: under Xvfb a software one.
const webglRenderer = (page) =>
  page.evaluate(() => {
    const gl = document.createElement('canvas').getContext('webgl');
    if (!gl) return 'no WebGL';
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    return gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER);
  });

const webgl = process.env.BENCH_SOFTWARE_GL === '1';
const globeSelector = webgl
  ? '[role="img"][aria-label="Network topology globe showing connected nodes and peers"] canvas'
  : '[data-testid="globe-still"]';
const password = 'correct horse battery staple';
const dirs = [];

try {
  console.log(`bench/idle-cpu: median of ${windows} windows of ${windowSecs} s after ${settleSecs} s of settling`);

  // Setup: a fresh profile, the form step (a focused field, the node probe done).
  const fresh = tempDir('tarnwick-bench-idle-');
  dirs.push(fresh);
  let app = await startApp({ dataDir: fresh, webgl });
  try {
    console.log(`  WebGL renderer: ${await webglRenderer(app.page)}`);
    await app.page.waitForFunction(() => location.pathname === '/setup', { timeout: 30000 });
    await app.page.waitForSelector('button');
    await app.page.click('button');
    await app.page.waitForSelector('input[aria-label="Username"]');
    await measure('setup screen (form)', app);
  } finally {
    await app.stop();
  }

  // Unlock, with the rotating globe behind the form; then the main screen.
  const profile = prepareProfile({ username: 'bench-idle', password, dataDir: tempDir('tarnwick-bench-idle-') });
  dirs.push(profile.dataDir);
  app = await startApp({ dataDir: profile.dataDir, webgl });
  try {
    await app.page.waitForFunction(() => location.pathname === '/unlock', { timeout: 30000 });
    await app.page.waitForSelector(globeSelector, { timeout: 30000 });
    await measure('unlock screen (globe)', app);
    await unlock(app, password);
    await measure('main screen', app);
  } finally {
    await app.stop();
  }
} finally {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
}
