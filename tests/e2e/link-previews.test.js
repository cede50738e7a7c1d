// Link previews and video players in a real window, inside this file's
// namespace (nothing can leave the machine), with every request the page
// makes recorded over the DevTools protocol and the log at debug. The
// conversation's links point at a server on 127.0.0.2 that counts what
// reaches it: nothing may, since previews are fetched natively and the
// native fetcher refuses loopback addresses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, seedConversation, startApp, unlock, waitFor } from './harness/index.js';
import { consoleLines } from './net-window.js';
import { openConversation, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const embedHost = 'www.youtube-nocookie.com';
const WATCH_ID = 'dQw4w9WgXcQ';
const SHORT_ID = 'aBcD_-12345';
const bob = { peerId: 'b2'.repeat(32), displayName: 'bob' };

let server;
let hits = 0;
// Port 80, so that the fetcher's port check passes and its address check refuses.
const base = 'http://127.0.0.2';
let alice;
let app;
let lines;
let ids;
const requests = [];

// What the page asked of the network, beyond its own scheme.
const outside = () => requests.filter((url) => !/^(tarnwick|data|blob):/.test(url));
const previewCalls = () => app.page.evaluate(() => window.__previewCalls);
const failures = () => lines.filter((l) => l.includes('link preview failed'));
const row = (i) => `[id="msg-${ids[i]}"]`;
const count = (selector) => app.page.$$eval(selector, (els) => els.length);
const showButtons = (i) => count(`${row(i)} button[aria-label^="Show link preview"]`);
const placeholders = () => count('button[aria-label^="Load YouTube video player"]');
const frames = () => app.page.$$eval('iframe', (els) => els.map((f) => f.getAttribute('src')));

before(async () => {
  server = createServer((req, res) => {
    hits += 1;
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<meta property="og:title" content="reached">');
  });
  await new Promise((resolve) => server.listen(80, '127.0.0.2', resolve));

  alice = prepareProfile({ username: 'alice' });
  const links = ['a', 'b', 'c', 'd', 'e', 'f'].map((p) => `${base}/${p}`);
  const first = `six links ${links.join(' ')}, a video https://www.youtube.com/watch?feature=share&v=${WATCH_ID} and a short one https://youtu.be/${SHORT_ID}`;
  ids = seedConversation(alice, bob, 2, { body: (i) => (i === 0 ? first : `once more: ${links[0]}`) });

  app = await startApp({ dataDir: alice.dataDir });
  lines = consoleLines(app);
  app.page.on('request', (req) => requests.push(req.url()));
  // Every document of the window records its native calls of fetch_link_preview.
  const recordPreviewCalls = () => {
    window.__previewCalls = [];
    document.addEventListener('tarnwick-ipc-request', (e) => {
      const m = JSON.parse(e.detail);
      if (m.cmd === 'fetch_link_preview') window.__previewCalls.push(m.args.url);
    });
  };
  await app.page.evaluateOnNewDocument(recordPreviewCalls);
  await app.page.evaluate(recordPreviewCalls);
  // Absent is debug as well; set, it holds for the reload below too.
  await app.page.evaluate(() => localStorage.setItem('tarnwick:log-level', 'debug'));
  await unlock(app, alice.password);
  await openConversation(app.page, 'bob');
  await app.page.waitForSelector(`${row(1)} button[aria-label^="Show link preview"]`);
});

after(async () => {
  await app?.stop();
  await new Promise((resolve) => server?.close(resolve));
  if (alice) rmSync(alice.dataDir, { recursive: true, force: true });
});

test('with remote content off nothing is fetched: four cards and a repeat wait as buttons, two players as placeholders', async (t) => {
  assert.equal(await showButtons(0), 4, 'the first four of six links');
  assert.equal(await showButtons(1), 1);
  assert.equal(await placeholders(), 2);
  assert.deepEqual(await frames(), []);
  await app.page.$eval('button[aria-label^="Load YouTube video player"]', (el) => el.scrollIntoView({ block: 'start' }));
  await shot(t, app.page, 'link-previews-placeholders');
  assert.deepEqual(outside(), []);
  assert.deepEqual(await previewCalls(), []);
  assert.deepEqual(failures(), []);
  assert.equal(hits, 0);
});

test('"Show preview" on one card makes one native fetch, which the fetcher refuses; the card says so, the rest stay buttons', async (t) => {
  const button = await app.page.$(`${row(0)} button[aria-label="Show link preview (fetches 127.0.0.2)"]`);
  await button.click();
  await waitFor(() => failures().length > 0, 'the failure line');
  assert.deepEqual(await previewCalls(), [`${base}/a`]);
  assert.equal(failures().length, 1);
  assert.match(failures()[0], /^\[app\] link preview failed /);
  assert.ok(failures()[0].includes(`${base}/a`) && failures()[0].includes('blocked address'), failures()[0]);
  assert.equal(await showButtons(0), 3);
  assert.equal(await showButtons(1), 1, 'the same link in the other message is still a button');
  // No card: the row's only links are the body's own (those carry their address as title).
  assert.equal(await count(`${row(0)} a:not([title]), ${row(0)} img`), 0);
  await waitText(app.page, 'Preview of 127.0.0.2 could not be loaded', { scope: row(0) });
  await app.page.$eval(`${row(0)} [role="status"]`, (el) => el.scrollIntoView({ block: 'center' }));
  await shot(t, app.page, 'link-previews-failed');
  assert.deepEqual(outside(), []);
  assert.equal(hits, 0);
});

test('a click on one placeholder frames that video from the embed host alone', async (t) => {
  await (await app.page.$(`button[aria-label="Load YouTube video player (loads ${embedHost})"]`)).click();
  await waitFor(async () => (await frames()).length === 1, 'the player frame');
  assert.deepEqual(await frames(), [`https://${embedHost}/embed/${WATCH_ID}?rel=0`]);
  await waitFor(() => outside().length > 0, 'the frame request');
  assert.deepEqual(outside(), [`https://${embedHost}/embed/${WATCH_ID}?rel=0`]);
  assert.equal(await placeholders(), 1, 'the other video stays a placeholder');
  await app.page.$eval('iframe', (el) => el.scrollIntoView({ block: 'center' }));
  await shot(t, app.page, 'link-previews-player');
  assert.equal(hits, 0);
});

test('the policy refuses a frame of any other host', async () => {
  const refused = await app.page.evaluate(
    (src) =>
      new Promise((resolve) => {
        document.addEventListener('securitypolicyviolation', (e) => resolve(e.violatedDirective), { once: true });
        const frame = document.createElement('iframe');
        frame.id = 'e2e-frame';
        frame.src = src;
        document.body.append(frame);
      }),
    `${base}/framed`,
  );
  assert.equal(refused, 'frame-src');
  await app.page.evaluate(() => document.getElementById('e2e-frame').remove());
  assert.ok(!outside().some((url) => url.startsWith(base)), 'no request for the refused frame');
  assert.equal(hits, 0);
});

test('the player goes full screen after a click, and Escape leaves it', async () => {
  const { page } = app;
  // A click of the user makes the request; the page asks for the player frame.
  await page.evaluate(() => {
    const button = document.createElement('button');
    button.id = 'e2e-full-screen';
    button.textContent = 'full screen';
    button.style.cssText = 'position:fixed;left:0;top:0;z-index:9999';
    button.onclick = () => document.querySelector('iframe').requestFullscreen();
    document.body.append(button);
  });
  const windowed = await page.evaluate(() => innerWidth);
  await page.click('#e2e-full-screen');
  await page.waitForFunction(() => document.fullscreenElement?.tagName === 'IFRAME');
  // The host shows the window itself full screen: the whole X screen.
  await page.waitForFunction(() => innerWidth === screen.width && innerHeight === screen.height);

  // Escape as the X server delivers it, to the focused window.
  const children = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const windowId = [...children.matchAll(/^\s+(0x[0-9a-f]+) "tarnwick":/gm)]
    .map((m) => m[1])
    .find((id) => /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' })));
  execFileSync('xdotool', ['windowfocus', '--sync', windowId]);
  execFileSync('xdotool', ['key', 'Escape']);
  await page.waitForFunction(() => document.fullscreenElement === null);
  await page.waitForFunction((w) => innerWidth === w, {}, windowed);
  await page.evaluate(() => document.getElementById('e2e-full-screen').remove());
});

test('with the setting on after a reload, every card is fetched natively once and both players load from the embed host only', async () => {
  const { page } = app;
  await page.evaluate(() => localStorage.setItem('tarnwick:load-remote-content', '1'));
  requests.length = 0;
  lines.length = 0;
  await page.evaluate(() => location.reload());
  await page.waitForSelector('[data-testid="main-layout"]');
  await openConversation(page, 'bob');
  await waitFor(async () => (await frames()).length === 2, 'both players');
  assert.equal(await placeholders(), 0);
  assert.equal(await count('button[aria-label^="Show link preview"]'), 0);
  await waitFor(() => failures().length === 4, 'four refused fetches');
  assert.deepEqual((await previewCalls()).sort(), ['a', 'b', 'c', 'd'].map((p) => `${base}/${p}`));
  await waitFor(() => outside().length === 2, 'two frame requests');
  assert.deepEqual(outside().sort(), [SHORT_ID, WATCH_ID].map((id) => `https://${embedHost}/embed/${id}?rel=0`).sort());
  assert.equal(hits, 0);
});
