// The drawn network globe. Every other test window keeps the web engine's GPU
// block list and so shows the still picture; this file's one window draws
// WebGL, on Mesa's softpipe (see the harness's webglSettings for why there
// and not on llvmpipe). The unlock screen and the home pane draw the globe
// from the embedded texture, a node's marker opens the node's view, and a
// globe that leaves the screen gives its WebGL context back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { enterNetworkNamespace, prepareProfile, seedConversation, startApp, startNode, unlock, waitFor } from './harness/index.js';
import { defaultNodePort, registered } from './net-window.js';
import { openConversation, press, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const globe = '[role="img"][aria-label="Network topology globe showing connected nodes and peers"]';
const peer = { peerId: randomBytes(32).toString('hex'), displayName: 'bob' };
// Software GL draws slowly: the globe's first frame can take seconds.
const drawMs = 60000;

let node;
let profile;
let app;
const requests = [];

// Every WebGL context a document of the window makes, kept on the page.
function recordContexts() {
  const made = [];
  window.__glContexts = made;
  const original = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function getContext(kind, ...rest) {
    const context = original.call(this, kind, ...rest);
    if (context && /webgl/.test(kind) && !made.includes(context)) made.push(context);
    return context;
  };
}
// The share of the globe's area that shows more than the dark background,
// read from a screenshot of what the window shows (decoded by the page).
async function drawnShare(page) {
  const area = await page.$(globe);
  const png = await area.screenshot({ encoding: 'base64' });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, img.width, img.height);
    let lit = 0;
    for (let i = 0; i < data.length; i += 4) if (0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2] > 40) lit += 1;
    return lit / (data.length / 4);
  }, png);
}
const liveContexts = () => app.page.evaluate(() => window.__glContexts.filter((c) => !c.isContextLost()).length);

before(async () => {
  node = await startNode({ port: defaultNodePort, args: ['--geo', '51.51,-0.13,London,,GB'] });
  profile = prepareProfile({ username: 'globe', displayName: 'gaia' });
  seedConversation(profile, peer, 1);
  app = await startApp({ dataDir: profile.dataDir, webgl: true });
  app.page.on('request', (req) => requests.push(req.url()));
  await app.page.evaluateOnNewDocument(recordContexts);
  await app.page.reload();
});

after(async () => {
  await app?.stop();
  await node?.stop();
  if (profile) rmSync(profile.dataDir, { recursive: true, force: true });
});

test('the unlock screen draws the globe from the embedded texture, standing still on a software renderer', async (t) => {
  const { page } = app;
  await page.waitForFunction(() => location.pathname === '/unlock', { timeout: 30000 });
  await page.waitForSelector(`${globe} canvas`, { timeout: drawMs });
  assert.equal(
    await page.evaluate(() => {
      const gl = document.createElement('canvas').getContext('webgl2');
      const name = gl.getParameter(gl.getExtension('WEBGL_debug_renderer_info').UNMASKED_RENDERER_WEBGL);
      gl.getExtension('WEBGL_lose_context').loseContext();
      return name;
    }),
    'softpipe',
  );
  await page.waitForSelector(`${globe}[data-still]`);
  const texture = () => requests.filter((url) => url.includes('earth-blue-marble'));
  await waitFor(() => texture().length > 0, 'the texture request', { timeout: drawMs });
  assert.ok(texture().every((url) => url.startsWith('tarnwick://localhost/assets/')), texture().join(' '));
  await shot(t, page, 'globe-unlock');
});

test("a node's marker on the home pane's globe opens the node's view", async (t) => {
  const { page } = app;
  await unlock(app, profile.password);
  await registered(app);
  await page.waitForSelector(`${globe} canvas`, { timeout: drawMs });
  // The marker's label names the address; the own dot sits on the connected
  // node's marker, so the marker is clicked through the page.
  const marker = await page.waitForFunction(
    (a) => Array.from(document.querySelectorAll(`main div`)).find((d) => d.childElementCount === 0 && d.textContent.startsWith(`${a} (`))?.parentElement,
    { timeout: drawMs },
    `127.0.0.1:${defaultNodePort}`,
  );
  // Grown in full and textured in its first frames, however slowly they draw.
  await waitFor(async () => (await drawnShare(page)) > 0.2, 'the globe drawn on the home pane', { timeout: drawMs });
  await shot(t, page, 'globe-home');
  await marker.asElement().evaluate((el) => el.click());
  await waitText(page, 'Node Info', { scope: 'main' });
  await waitText(page, `ws://127.0.0.1:${defaultNodePort}`, { scope: 'main' });
  await press(page, 'Close', { scope: 'main' });
  await page.waitForSelector(`${globe} canvas`, { timeout: drawMs });
});

test('a globe that leaves the screen gives its WebGL context back, and the check for WebGL keeps none', async () => {
  const { page } = app;
  for (let i = 0; i < 3; i += 1) {
    await openConversation(page, 'bob');
    await page.waitForSelector(globe, { hidden: true });
    await press(page, 'Close conversation');
    await page.waitForSelector(`${globe} canvas`, { timeout: drawMs });
  }
  // The globe on the screen now holds the one context left.
  assert.ok((await page.evaluate(() => window.__glContexts.length)) > 4);
  assert.equal(await liveContexts(), 1);
});
