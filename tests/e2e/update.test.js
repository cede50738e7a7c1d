// The self-update in a real window: a copy of the app built with the tests'
// updater settings, a local release server offering 1.0.1 signed with the
// test key. "Update" on the banner downloads, verifies and installs the
// package, and the same process runs the new files; a tampered package, and
// an older one signed as what it is under a manifest naming a newer version,
// fail in Settings and leave the copy as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  copyOfTheBuild, enterNetworkNamespace, prepareProfile, publishRelease, startApp, startReleaseServer, tempDir, unlock,
  waitFor,
} from './harness/index.js';
import { control, press, shot, waitText } from './screen-driver.js';

// Every path under `dir` with its size and modification time.
function tree(dir) {
  return readdirSync(dir, { recursive: true }).sort().map((name) => {
    const st = statSync(join(dir, name));
    return `${name} ${st.size} ${st.mtimeMs}`;
  });
}

await enterNetworkNamespace(import.meta.url);

const marker = 'release-marker.txt';
let copy;
let serveRoot;
let server;
let profile;
let app;

before(async () => {
  copy = copyOfTheBuild();
  serveRoot = tempDir('tarnwick-releases-');
  publishRelease(serveRoot, { version: '1.0.1', appDir: copy.appDir, marker });
  server = await startReleaseServer(serveRoot);
  profile = prepareProfile({ username: 'e2e-update' });
});

after(async () => {
  await app?.stop();
  await server?.stop();
  for (const dir of [copy?.root, serveRoot, profile?.dataDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

test('"Update" installs the signed release and the app starts again from the new files', async (t) => {
  app = await startApp({ binary: copy.binary, dataDir: profile.dataDir });
  await unlock(app, profile.password);
  const banner = '[data-testid="update-banner"]';
  await waitText(app.page, 'v1.0.1 available', { scope: banner });
  await shot(t, app.page, 'update-banner');
  const pid = app.proc.pid;
  const gone = new Promise((resolve) => app.browser.once('disconnected', resolve));
  // Seen as soon as the page shows it: the restart may follow quickly.
  const installing = app.page
    .waitForFunction((s) => document.querySelector(s)?.textContent === 'Installing...', { polling: 'mutation', timeout: 0 }, banner)
    .then(() => true, () => false);
  await press(app.page, 'Update', { scope: banner });
  assert.equal(await Promise.race([installing, gone.then(() => false)]), true, 'the banner showed "Installing..."');
  await gone;

  await app.reconnect();
  // The same process, now running the installed files: at the unlock screen again.
  assert.equal(app.proc.exitCode, null);
  assert.equal(app.proc.pid, pid);
  await app.page.waitForFunction(() => location.pathname === '/unlock');
  assert.equal(readFileSync(join(copy.appDir, marker), 'utf8'), '1.0.1');
  const aside = readdirSync(copy.root).filter((name) => name.startsWith('bin.old-'));
  assert.equal(aside.length, 1, readdirSync(copy.root).join(', '));
  assert.equal(existsSync(join(copy.root, aside[0], marker)), false);
  assert.match(app.output.stdout, /cr-sqlite extension loaded[\s\S]*cr-sqlite extension loaded/);
});

test('a tampered package fails in Settings with "Retry" and leaves the copy as it was', async (t) => {
  publishRelease(serveRoot, { version: '1.0.1', appDir: copy.appDir, marker, tamper: true });
  const before = tree(copy.root);
  await unlock(app, profile.password);
  await press(app.page, 'Settings');
  const updates = 'section[aria-label="Updates"]';
  await waitText(app.page, 'Update available: v1.0.1', { scope: updates });
  await press(app.page, 'Download and install', { scope: updates });
  await waitText(app.page, "the update's signature does not match the package", { scope: updates });
  assert.ok(await control(app.page, 'Retry', { scope: updates }));
  await shot(t, app.page, 'update-tampered');
  assert.equal(app.proc.exitCode, null);
  assert.deepEqual(tree(copy.root), before);
});

test('an older release under a manifest naming 99.0.0 fails in Settings and leaves the copy as it was', async (t) => {
  // Validly signed, as the old release it is: its signature names 0.9.0.
  publishRelease(serveRoot, { version: '99.0.0', signedVersion: '0.9.0', appDir: copy.appDir, marker });
  const before = tree(copy.root);
  const updates = 'section[aria-label="Updates"]';
  // Where the tampered package left the section: its failure and "Retry".
  await press(app.page, 'Retry', { scope: updates });
  await waitText(app.page, 'Update available: v99.0.0', { scope: updates });
  await press(app.page, 'Download and install', { scope: updates });
  await waitText(app.page, 'the update is signed as version 0.9.0, not 99.0.0', { scope: updates });
  assert.ok(await control(app.page, 'Retry', { scope: updates }));
  await shot(t, app.page, 'update-older-signed');
  assert.equal(app.proc.exitCode, null);
  assert.deepEqual(tree(copy.root), before);
});
