// App windows: build/bin/tarnwick, each with its own profile and its own
// DevTools port on 127.0.0.1, under the X server of the test's namespace,
// with puppeteer-core connected to its page.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { appBinary } from './paths.js';
import { freePort, freePorts, tempDir } from './profile.js';
import { keep, lineRecord } from './started.js';
import { waitFor } from './wait.js';

export const appOrigin = 'tarnwick://localhost';

// What a window needs to draw WebGL under Xvfb, where the only GL is Mesa's.
// With the GPU block list in force the web engine refuses WebGL on a
// software renderer. Set aside, its in-process GPU thread draws beside Qt's
// scene graph on the GUI thread, and on Mesa 22.3.6's llvmpipe two contexts
// drawing in one process race (a texture bind walks the queued scenes of
// every context of the screen while another thread frees one: a SIGSEGV in
// swrast_dri.so). Softpipe keeps no such queue, so a window that draws WebGL
// draws every GL context of its process there. Softpipe is slow: only the
// windows that test the drawn globe ask for it.
export function webglSettings(webgl) {
  return webgl ? { flags: ['--ignore-gpu-blocklist'], env: { GALLIUM_DRIVER: 'softpipe' } } : { flags: [], env: {} };
}

// Starts one window. Options:
//   dataDir  the profile (default: a fresh temporary one, removed by stop())
//   env      further environment; TARNWICK_TEST_HOOKS=1 is set unless
//            overridden here (it puts window.__tarnwickTest on the page)
//   port     the DevTools port on 127.0.0.1 (default: a free one)
//   binary   the program to run (default: build/bin/tarnwick)
//   webgl    draw WebGL (see webglSettings); without it the window keeps the
//            web engine's GPU block list, as a user's window on software GL
//            does, and the globe shows its still picture
//   flags    further web engine switches, after those of the environment
// Resolves with {proc, browser, page, profile, output, exited, stop, invoke,
// reconnect, lastLines, onConsole}
// once the page has loaded and its command bridge is there. The window is on
// the harness's list (started.js) from its start: a failure prints its
// lastLines() (its output, its page's console and what the harness saw of
// the page: a crash, a detached frame, a lost DevTools connection), and the
// file's end stops it if the test did not.
export async function startApp({ dataDir, env = {}, port: devtoolsPort, binary = appBinary, webgl = false, flags: extraFlags = [] } = {}) {
  const ownDir = !dataDir;
  const profile = dataDir ?? tempDir();
  const port = devtoolsPort ?? (await freePort());
  const gl = webglSettings(webgl);
  const flags = [process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '', ...gl.flags, ...extraFlags].join(' ').trim();
  const proc = spawn(binary, [], {
    env: {
      ...process.env,
      TARNWICK_DATA_DIR: profile,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: flags,
      TARNWICK_TEST_HOOKS: '1',
      ...gl.env,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  const record = lineRecord();
  proc.stdout.on('data', (d) => {
    out.stdout += d;
    record.add('out', d);
  });
  proc.stderr.on('data', (d) => {
    out.stderr += d;
    record.add('err', d);
  });
  // What the harness sees happen to the window without asking for it: in
  // its lines, and at once in the test's output.
  let leaving = false;
  const seen = (what) => {
    record.note('harness', what);
    if (!leaving) process.stderr.write(`[e2e] window pid ${proc.pid}: ${what}\n`);
  };
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => {
    record.note('harness', `the window's process ended (${signal ?? `code ${code}`})`);
    resolve({ code, signal });
  }));
  let browser = null;
  let app = null;
  let regaining = null;
  const consoleListeners = new Set();
  const running = () => proc.exitCode === null && proc.signalCode === null;
  const forget = keep({
    what: `window pid ${proc.pid} (DevTools port ${port}, profile ${profile})`,
    key: profile,
    running,
    stop: () => stop(),
    lastLines: (n) => record.lines(n),
  });

  // The DevTools endpoint and the app's page on it, once the bridge is there.
  async function attach() {
    try {
      browser = await waitFor(async () => {
        if (proc.exitCode !== null) throw new Error('exited');
        return puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
      }, 'the DevTools endpoint');
    } catch (err) {
      throw new Error(`app did not start: ${err.message}\n${out.stdout}\n${out.stderr}`);
    }
    // A connection that closes without being asked to while the window
    // still runs a second later (a window that crashed is gone by then), or
    // a main frame that detaches from a standing connection, leaves a page
    // object that answers only "Attempted to use detached Frame": the page
    // is attached again. A test that closes the connection itself (before
    // it ends the window) does so through disconnect().
    const connection = browser;
    let asked = false;
    const disconnect = connection.disconnect.bind(connection);
    connection.disconnect = () => {
      asked = true;
      return disconnect();
    };
    connection.once('disconnected', () => {
      record.note('harness', 'the DevTools connection closed');
      if (asked) return;
      setTimeout(() => {
        if (connection === browser) regain('the DevTools connection closed');
      }, 1000);
    });
    const page = await waitFor(async () => {
      const pages = await browser.pages();
      return pages.find((p) => p.url().startsWith(appOrigin));
    }, 'the app page');
    page.on('console', (msg) => {
      record.note('page', `${msg.type()}: ${msg.text()}`);
      for (const listener of consoleListeners) listener(msg);
    });
    page.on('pageerror', (err) => record.note('page', `uncaught: ${err.message}`));
    page.on('error', (err) => seen(`the page failed: ${err.message}`));
    page.on('framedetached', (frame) => {
      // A detached frame has left the tree: only the page still names its
      // main frame.
      if (frame !== page.mainFrame()) return;
      if (connection.connected && connection === browser) regain(`the page's main frame detached (${frame.url()})`);
      else record.note('harness', 'the page let go of its frame with the connection');
    });
    // Puppeteer's own 30 s is too short for a window that shares the machine
    // with every other end-to-end file.
    page.setDefaultTimeout(90000);
    await page.waitForFunction(() => document.readyState === 'complete' && !!window.__TARNWICK_IPC__);
    return { browser, page };
  }
  let attached;
  try {
    attached = await attach();
  } catch (err) {
    // Ended at once but left on the list, so that the failure shows what
    // the window printed.
    proc.kill('SIGKILL');
    throw err;
  }
  app = {
    proc,
    profile,
    output: out,
    exited,
    stop,
    invoke,
    reconnect,
    lastLines: (n) => record.lines(n),
    // Every console message of the page from now on, also across a page
    // attached again.
    onConsole: (listener) => consoleListeners.add(listener),
    ...attached,
  };

  // The page lost while the window runs, attached again on a connection of
  // its own; `app.page` and `app.browser` are then the new ones.
  function regain(why) {
    if (!app || leaving || regaining || !running()) {
      record.note('harness', why);
      return;
    }
    seen(`${why} while the window runs: attaching to its page again`);
    const old = browser;
    browser = null;
    try { old?.disconnect(); } catch { /* already gone */ }
    regaining = attach()
      .then((fresh) => {
        Object.assign(app, fresh);
        seen('its page is attached again');
      }, (err) => seen(`its page could not be attached again: ${err.message}`))
      .finally(() => { regaining = null; });
  }

  // Asked of the window by the test, or by the end of the file: the window
  // leaves the list, and stopping it again is harmless.
  async function stop() {
    forget();
    leaving = true;
    try { browser?.disconnect(); } catch { /* already gone */ }
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    const result = await exited;
    clearTimeout(timer);
    if (ownDir) rmSync(profile, { recursive: true, force: true });
    return result;
  }

  // Calls a command through the page's bridge: {ok} or {err}.
  function invoke(name, args) {
    return app.page.evaluate(
      (n, a) => window.__TARNWICK_IPC__.invoke(n, a).then((ok) => ({ ok }), (err) => ({ err: String(err) })),
      name,
      args,
    );
  }

  // After the program ran itself again in the same process (a restart):
  // the new DevTools endpoint and page.
  async function reconnect() {
    await regaining;
    const old = browser;
    browser = null;
    try { old?.disconnect(); } catch { /* already gone */ }
    Object.assign(app, await attach());
    return app;
  }

  return app;
}

// Starts several windows side by side under the same X server: one per
// entry of `profiles` (each an options object for startApp, or a profile
// from prepareProfile), or `profiles` fresh ones when it is a number.
export async function startApps(profiles, common = {}) {
  const list = typeof profiles === 'number' ? Array.from({ length: profiles }, () => ({})) : profiles;
  const ports = await freePorts(list.length);
  const started = await Promise.allSettled(
    list.map((p, i) => startApp({ ...common, ...p, dataDir: p.dataDir, env: { ...common.env, ...p.env }, port: ports[i] })),
  );
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) {
    await stopApps(started.filter((r) => r.status === 'fulfilled').map((r) => r.value));
    throw failed.reason;
  }
  return started.map((r) => r.value);
}

export async function stopApps(apps) {
  await Promise.all(apps.filter(Boolean).map((a) => a.stop()));
}

// Unlocks a window that shows the unlock screen of a profile whose user
// name is stored, through the screen itself, and waits for the main view.
export async function unlock(app, password) {
  const { page } = app;
  await page.waitForFunction(() => location.pathname === '/unlock', { timeout: 30000 });
  await page.waitForSelector('input[aria-label="Password"]');
  await page.type('input[aria-label="Password"]', password);
  await page.click('button[type="submit"]');
  await page.waitForSelector('[data-testid="main-layout"]', { timeout: 60000 });
}
