// Starts the real tarnwick window (under the X server that `make test-e2e`
// provides) with the DevTools protocol on a loopback port, and connects
// puppeteer-core to its page.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const appBinary = process.env.TARNWICK_BIN ?? join(root, 'build', 'bin', 'tarnwick');
export const appOrigin = 'tarnwick://localhost';
export const cmdBinary = join(dirname(appBinary), 'tarnwick-cmd');

// Runs calls through the headless runner on a profile: one {ok}|{err} per call.
export function runCommands(dataDir, calls) {
  const input = calls.map(([name, args]) => `${name} ${JSON.stringify(args ?? {})}`).join('\n') + '\n';
  const out = execFileSync(cmdBinary, [], { input, env: { ...process.env, TARNWICK_DATA_DIR: dataDir } });
  return out.toString().split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
}

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function tempDir(prefix = 'tarnwick-e2e-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, what, tries = 300) {
  for (let i = 0; i < tries; i += 1) {
    const v = await check().catch(() => undefined);
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Starts one app instance. `dataDir` defaults to a fresh temporary profile.
export async function startApp({ dataDir, env = {} } = {}) {
  const ownDir = !dataDir;
  const profile = dataDir ?? tempDir();
  const port = await freePort();
  const flags = [process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '', '--ignore-gpu-blocklist'].join(' ').trim();
  const proc = spawn(appBinary, [], {
    env: {
      ...process.env,
      TARNWICK_DATA_DIR: profile,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: flags,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => { out.stdout += d; });
  proc.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));

  let browser;
  try {
    browser = await waitFor(async () => {
      if (proc.exitCode !== null) throw new Error('exited');
      return puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null });
    }, 'the DevTools endpoint');
  } catch (err) {
    proc.kill('SIGKILL');
    throw new Error(`app did not start: ${err.message}\n${out.stdout}\n${out.stderr}`);
  }
  const page = await waitFor(async () => {
    const pages = await browser.pages();
    return pages.find((p) => p.url().startsWith(appOrigin));
  }, 'the app page');
  await page.waitForFunction(() => document.readyState === 'complete' && !!window.__TARNWICK_IPC__);

  async function stop() {
    try { browser.disconnect(); } catch { /* already gone */ }
    if (proc.exitCode === null) proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    const result = await exited;
    clearTimeout(timer);
    if (ownDir) rmSync(profile, { recursive: true, force: true });
    return result;
  }

  // Calls a command through the page's bridge: {ok} or {err}.
  function invoke(name, args) {
    return page.evaluate(
      (n, a) => window.__TARNWICK_IPC__.invoke(n, a).then((ok) => ({ ok }), (err) => ({ err: String(err) })),
      name,
      args,
    );
  }

  return { proc, browser, page, profile, output: out, exited, stop, invoke };
}
