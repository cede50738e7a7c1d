// A bare web-engine window (build/bin/bench-bare-window, built by `make
// bench`) under the X server of the bench's namespace, with puppeteer-core on
// its page: the baseline the benchmarks set the app's windows beside.
//
// startBareWindow({ page, profile, port, webgl }) resolves with {proc,
// browser, page, loadedMs, spawnedAt, port, stop} once its page has loaded:
// `page` is an HTML file to show (default: a trivial page), `profile` a
// directory for its web data (default: a fresh one, removed by stop()),
// `port` its DevTools port (default: a free one), `webgl` draws WebGL as the
// app's windows then do (the harness's webglSettings; default: the web
// engine's GPU block list kept, as a normal run keeps it); loadedMs is what the window printed, the
// milliseconds from its start to the end of its page's load; spawnedAt the
// wall-clock time of the spawn (performance.timeOrigin + performance.now()),
// to set beside times taken in its page.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { freePort, tempDir, waitFor, webglSettings } from '../tests/e2e/harness/index.js';
import { binDir } from '../tests/e2e/harness/paths.js';

export const bareWindowBinary = join(binDir, 'bench-bare-window');

export async function startBareWindow({ page: file, profile, port: devtoolsPort, webgl = false } = {}) {
  const ownDir = !profile;
  const dir = profile ?? tempDir('tarnwick-bare-');
  const port = devtoolsPort ?? (await freePort());
  const spawnedAt = performance.timeOrigin + performance.now();
  const gl = webglSettings(webgl);
  const flags = [process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '', ...gl.flags].join(' ').trim();
  const proc = spawn(bareWindowBinary, file ? [file] : [], {
    env: {
      ...process.env,
      BENCH_BARE_PROFILE: dir,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: flags,
      ...gl.env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const stop = async () => {
    try { browser?.disconnect(); } catch { /* already gone */ }
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
    await exited;
    clearTimeout(timer);
    if (ownDir) rmSync(dir, { recursive: true, force: true });
  };
  let browser = null;
  try {
    const giveUp = () => (proc.exitCode !== null || proc.signalCode !== null ? `the bare window exited (${output.trim()})` : null);
    const loaded = await waitFor(() => /\[bare\] loaded (\d+)/.exec(output), 'the bare window\'s page', { giveUp });
    browser = await waitFor(() => puppeteer.connect({ browserURL: `http://127.0.0.1:${port}`, defaultViewport: null }), 'the bare window\'s DevTools', { giveUp });
    const page = await waitFor(async () => (await browser.pages())[0], 'the bare window\'s page', { giveUp });
    const loadedMs = Number(loaded[1]);
    return { proc, browser, page, loadedMs, spawnedAt, port, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}
