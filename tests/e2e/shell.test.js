import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  enterNetworkNamespace, startApp, freePort, appOrigin, appBinary, repoRoot, runCommands, tempDir, waitFor,
} from './harness/index.js';

await enterNetworkNamespace(import.meta.url);

let app;
let profile;
let servers = [];
let serverPort;
let localPort;
let requests = 0;

// A local server that only counts connections: nothing from the window may
// reach it.
async function countingServer(host) {
  const port = await freePort(host);
  const server = createServer((req, res) => res.end('reached'));
  server.on('connection', () => { requests += 1; });
  await new Promise((r) => server.listen(port, host, r));
  servers.push(server);
  return port;
}

before(async () => {
  serverPort = await countingServer('127.0.0.2');
  // On this machine, but not the default node's health address.
  localPort = await countingServer('127.0.0.1');
  // A profile with an identity, so the interface settles on "/unlock".
  profile = tempDir();
  const [made] = runCommands(profile, [['setup_identity', { username: 'e2e-shell', password: 'correct horse battery 1', displayName: 'e2e' }]]);
  assert.ok('ok' in made, JSON.stringify(made));
  app = await startApp({ dataDir: profile });
  await app.page.waitForFunction(() => location.pathname === '/unlock');
});

after(async () => {
  await app?.stop();
  await Promise.all(servers.map((server) => new Promise((r) => server.close(r))));
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('the window serves the interface from the embedded table', async () => {
  const { page } = app;
  assert.ok(page.url().startsWith(`${appOrigin}/`), page.url());
  assert.equal(await page.title(), 'tarnwick');
  assert.equal(await page.evaluate(() => !!document.getElementById('root')), true);
  const size = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  assert.deepEqual(size, [768, 600]);
});

test('a reload at a route of the interface still serves the interface', async () => {
  const { page } = app;
  await page.reload();
  await page.waitForFunction(() => !!window.__TARNWICK_IPC__);
  assert.equal(await page.evaluate(() => location.pathname), '/unlock');
  assert.equal(await page.evaluate(() => !!document.getElementById('root')), true);
});

test('the content policy refuses requests to other hosts before they leave', async () => {
  const urls = [
    `http://127.0.0.2:${serverPort}/`,
    `https://127.0.0.2:${serverPort}/`,
    `http://127.0.0.1:${localPort}/health`,
    `https://127.0.0.1:${localPort}/`,
  ];
  for (const url of urls) {
    const result = await app.page.evaluate((u) => fetch(u).then(() => 'fetched', (e) => `refused: ${e.name}`), url);
    assert.match(result, /^refused/, url);
  }
  assert.equal(requests, 0);
});

test('the main frame does not navigate away from the application', async () => {
  const { page } = app;
  await page.evaluate((url) => { location.href = url; }, `http://127.0.0.2:${serverPort}/away`);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  assert.ok(page.url().startsWith(appOrigin));
  assert.equal(requests, 0);
});

test('a new window is never opened inside the app', async () => {
  const before = (await app.browser.pages()).length;
  await app.page.evaluate(() => { window.open('/index.html', '_blank'); });
  await app.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal((await app.browser.pages()).length, before);
});

test('the message-search worker is served from the table and answers its contract', async () => {
  const table = readFileSync(join(dirname(appBinary), '..', 'generated', 'assets_table.cpp'), 'utf8');
  const path = table.match(/"(\/assets\/message-search\.worker-[^"]+\.js)"/)?.[1];
  assert.ok(path, 'the worker is in the asset table');
  const reply = await app.page.evaluate(
    (url) =>
      new Promise((resolve, reject) => {
        const worker = new Worker(url);
        worker.onmessage = (e) => {
          worker.terminate();
          resolve(e.data);
        };
        worker.onerror = (e) => reject(new Error(e.message || 'the worker failed'));
        worker.postMessage({ id: 7, query: ' ABC ', messages: [{ id: 'a', body: 'x abc x' }, { id: 'b', body: 'no' }] });
      }),
    path,
  );
  assert.deepEqual(reply, { id: 7, ids: ['a'] });
});

test('commands answer through the bridge with their texts', async () => {
  const cases = [
    ['nope', {}, { err: 'Command nope not found' }],
    ['voice_start', {}, { err: 'invalid args `peerId` for command `voice_start`: command voice_start missing required key peerId' }],
    ['voice_start', { peerId: 'x' }, { err: 'native P2P transport is Linux-only' }],
    ['voice_stop', { peerId: 'x' }, { ok: null }],
    ['plugin:process|exit', {}, { err: 'Command plugin:process|exit not allowed by ACL' }],
  ];
  for (const [name, args, expected] of cases) {
    assert.deepEqual(await app.invoke(name, args), expected, name);
  }
});

test('the page main world holds no host object', async () => {
  assert.equal(await app.page.evaluate(() => typeof window.qt), 'undefined');
});

test('a subframe of another origin cannot reach the bridge', async () => {
  const { page } = app;
  // The policy forbids such a frame; lift it for this page only to build one.
  await page.setBypassCSP(true);
  await page.reload();
  await page.waitForFunction(() => !!window.__TARNWICK_IPC__);
  await page.evaluate(() => new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.id = 'foreign';
    f.setAttribute('sandbox', 'allow-scripts');
    f.srcdoc = '<p>foreign</p>';
    f.onload = resolve;
    document.body.appendChild(f);
  }));
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, 'subframe exists');
  const seen = await frame.evaluate(() => new Promise((resolve) => {
    const report = { own: typeof window.__TARNWICK_IPC__, qt: typeof window.qt, parent: 'blocked' };
    try { report.parent = typeof window.parent.__TARNWICK_IPC__; } catch { /* cross-origin */ }
    // A forged request in the frame's own document reaches no relay.
    let replied = false;
    document.addEventListener('tarnwick-ipc-reply', () => { replied = true; });
    document.dispatchEvent(new CustomEvent('tarnwick-ipc-request', {
      detail: JSON.stringify({ id: 1, cmd: 'voice_stop', args: { peerId: 'x' }, key: 'guess' }),
    }));
    setTimeout(() => resolve({ ...report, replied }), 500);
  }));
  assert.deepEqual(seen, { own: 'undefined', qt: 'undefined', parent: 'blocked', replied: false });
  await page.setBypassCSP(false);
  await page.reload();
  await page.waitForFunction(() => !!window.__TARNWICK_IPC__);
});

test('a request without the invocation key is dropped', async () => {
  const { page } = app;
  const replied = await page.evaluate(() => new Promise((resolve) => {
    let got = false;
    const onReply = (e) => { if (JSON.parse(e.detail).id === 'forged') got = true; };
    document.addEventListener('tarnwick-ipc-reply', onReply);
    document.dispatchEvent(new CustomEvent('tarnwick-ipc-request', {
      detail: JSON.stringify({ id: 'forged', cmd: 'voice_stop', args: { peerId: 'x' }, key: 'wrong' }),
    }));
    setTimeout(() => resolve(got), 500);
  }));
  assert.equal(replied, false);
  assert.match(app.output.stderr, /dropped a request without the invocation key/);
});

// The app's viewable X windows titled "tarnwick": the window itself, and
// its context menu while one is open.
const visibleWindows = () => {
  const children = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return [...children.matchAll(/^\s+(0x[0-9a-f]+) "tarnwick":/gm)]
    .map((m) => m[1])
    .filter((id) => /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' })));
};

test('the window carries the application icon and the class its desktop entry names', () => {
  const windows = visibleWindows();
  assert.equal(windows.length, 1, 'the one window');
  // What a task bar reads (read whole: xprop cuts a long property short by default).
  const props = execFileSync('xprop', ['-len', String(1 << 24), '-id', windows[0], 'WM_CLASS', '_NET_WM_ICON'], {
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  const sizes = [...props.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
  assert.deepEqual(sizes.sort(), ['128x128', '256x256', '32x32'], props.slice(0, 300));
  const entry = readFileSync(join(repoRoot, 'apps/client/native/icons/tarnwick.desktop'), 'utf8');
  const wmClass = entry.match(/^StartupWMClass=(.+)$/m)?.[1];
  assert.ok(wmClass, 'the desktop entry names the window class');
  const classes = props.match(/^WM_CLASS\(STRING\) = (.*)$/m)?.[1];
  assert.ok(classes?.split(', ').includes(JSON.stringify(wmClass)), classes);
});

test('a right-click offers the editing actions in a text field and nothing elsewhere', async () => {
  const { page, output } = app;
  const [main] = visibleWindows();
  const xdotool = (...args) => execFileSync('xdotool', args);
  const menus = () => [...output.stderr.matchAll(/^\[window\] context menu: (.*)$/gm)].map((m) => JSON.parse(m[1]));
  // A real right-click through the X server on the element; returns the
  // entries the window offered.
  const rightClick = async (selector) => {
    const [x, y] = await page.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      return [Math.round(r.x + Math.min(20, r.width / 2)), Math.round(r.y + r.height / 2)];
    });
    const seen = menus().length;
    xdotool('mousemove', '--window', main, String(x), String(y), 'click', '3');
    return waitFor(() => menus()[seen], `the context menu at ${selector}`);
  };
  // Picks an entry of the open menu with the keyboard, as a user can.
  const choose = (...keys) => xdotool('key', '--delay', '50', ...keys, 'Return');
  const menuOpen = (open) => waitFor(() => (visibleWindows().length === 2) === open, open ? 'the menu' : 'no menu');
  const shown = (menu) => menu.map((e) => (e.enabled ? '' : '-') + e.label);
  const field = (sel) => page.$eval(sel, (el) => [el.value, el.selectionStart, el.selectionEnd]);

  assert.deepEqual(await rightClick('h1'), [], 'page text');
  await page.evaluate(() => getSelection().selectAllChildren(document.querySelector('h1')));
  assert.deepEqual(await rightClick('h1'), [], 'selected page text');
  assert.deepEqual(await rightClick('button[type="submit"]'), [], 'a button');
  await menuOpen(false);

  // The password field: its text can be replaced, never cut or copied out.
  const password = 'input[aria-label="Password"]';
  await page.type(password, 'secret');
  await page.$eval(password, (el) => el.select());
  const inPassword = await rightClick(password);
  assert.deepEqual(inPassword.map((e) => e.label), ['Cut', 'Copy', 'Paste', 'Select all']);
  assert.deepEqual(shown(inPassword).slice(0, 2), ['-Cut', '-Copy']);
  await menuOpen(true);
  xdotool('key', 'Escape');
  await menuOpen(false);

  // A plain text field: each entry does what it says.
  await page.evaluate(() => {
    const el = document.createElement('input');
    el.id = 'menu-field';
    el.value = 'some text';
    document.body.prepend(el);
    el.focus();
    el.setSelectionRange(2, 2);
  });
  const caret = await rightClick('#menu-field');
  assert.deepEqual(shown(caret).slice(0, 2), ['-Cut', '-Copy'], 'nothing selected');
  choose('Up'); // the last entry
  await waitFor(async () => JSON.stringify(await field('#menu-field')) === '["some text",0,9]', 'Select all');
  assert.deepEqual(shown(await rightClick('#menu-field')).slice(0, 2), ['Cut', 'Copy'], 'text selected');
  choose('Down'); // the first entry
  await waitFor(async () => (await field('#menu-field'))[0] === '', 'Cut');
  await rightClick('#menu-field');
  choose('Down'); // the first enabled one: Paste
  await waitFor(async () => (await field('#menu-field'))[0] === 'some text', 'Paste');
  await menuOpen(false);
  await page.evaluate(() => document.getElementById('menu-field').remove());
});

test('the test hook object is on the page only when TARNWICK_TEST_HOOKS=1', async () => {
  // The harness sets the variable for every window it starts.
  assert.equal(await app.page.evaluate(() => typeof window.__tarnwickTest), 'object');
  const plain = await startApp({ env: { TARNWICK_TEST_HOOKS: '' } });
  try {
    assert.equal(await plain.page.evaluate(() => typeof window.__tarnwickTest), 'undefined');
    assert.equal(await plain.page.evaluate(() => window.__TARNWICK_IPC__.testHooks), false);
  } finally {
    await plain.stop();
  }
});

test('the exit handler runs when the app is asked to quit', async () => {
  const { output } = app;
  const result = await app.stop();
  app = null;
  assert.equal(result.code, 0);
  assert.match(output.stdout, /^\[db\] cr-sqlite extension (loaded, CRR enabled|not found, running without CRDT sync)$/m);
});
