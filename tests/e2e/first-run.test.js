// What a new user sees in a normal run, with the web engine's GPU block list
// in force (under Xvfb WebGL 2 is refused there): the home pane shows the
// network as a still picture with the node list and the node status, not a
// blank pane; and emoji and CJK text in a conversation draw with the
// set-up's fonts (the screenshots show them).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { enterNetworkNamespace, prepareProfile, seedConversation, startApp, startNode, unlock } from './harness/index.js';
import { defaultNodePort, registered } from './net-window.js';
import { domType, openConversation, rowId, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const peer = { peerId: randomBytes(32).toString('hex'), displayName: 'Mei 美' };
const lines = ['早上好！今天的会议改到三点。', 'おはようございます 🌸', '좋은 아침이에요 👋😀🎉'];

let node;
let profile;
let app;

before(async () => {
  node = await startNode({ port: defaultNodePort });
  profile = prepareProfile({ username: 'first-run', displayName: 'Newcomer' });
  seedConversation(profile, peer, lines.length, { body: (i) => lines[i] });
  app = await startApp({ dataDir: profile.dataDir });
  await unlock(app, profile.password);
  await registered(app);
});

after(async () => {
  await app?.stop();
  await node?.stop();
  if (profile) rmSync(profile.dataDir, { recursive: true, force: true });
});

test('without WebGL the home pane shows the network as a still picture, with the node list and status', async (t) => {
  const { page } = app;
  await page.waitForSelector('[data-testid="globe-still"] [role="img"][aria-label="Network globe (still picture)"]');
  await waitText(page, `127.0.0.1:${defaultNodePort}`, { scope: '[aria-label="Discovery nodes"]' });
  await page.waitForSelector('[data-testid="node-status-bar"]');
  assert.equal(await page.evaluate(() => !!document.createElement('canvas').getContext('webgl2')), false);
  await shot(t, page, 'first-run-home-without-webgl');
});

test('emoji and CJK text draw with real glyphs', async (t) => {
  const { page } = app;
  await openConversation(page, 'Mei 美');
  for (const line of lines) await rowId(page, line);
  // A character without a glyph in any font draws as the "missing" glyph:
  // drawn to a canvas, a character that has one looks different.
  const drawn = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const g = canvas.getContext('2d');
    const pixels = (text) => {
      g.clearRect(0, 0, 64, 64);
      g.font = '40px sans-serif';
      g.fillText(text, 4, 48);
      return g.getImageData(0, 0, 64, 64).data.join(',');
    };
    const missing = pixels('\u{10FFFD}');
    return Object.fromEntries(['美', 'お', '좋', '😀', '🌸'].map((c) => [c, pixels(c) !== missing]));
  });
  assert.deepEqual(drawn, { 美: true, お: true, 좋: true, '😀': true, '🌸': true });
  await shot(t, page, 'first-run-emoji-and-cjk');
});

test('the composer grows with its lines and their wrapping, to 150 px at most, and is one line again once sent', async () => {
  const { page } = app;
  const field = 'textarea[aria-label="Message Mei 美"]';
  await openConversation(page, 'Mei 美');
  // Its height, and whether its text fits without scrolling.
  const size = () => page.$eval(field, (el) => ({ height: el.getBoundingClientRect().height, fits: el.scrollHeight <= el.clientHeight }));
  const one = await size();
  await domType(page, field, 'one line');
  assert.deepEqual(await size(), one);
  await domType(page, field, 'one line\nand a second');
  const two = await size();
  assert.ok(two.height > one.height && two.fits, JSON.stringify({ one, two }));
  // A line too long for the field wraps, and the field grows with it.
  await domType(page, field, 'x '.repeat(120));
  const wrapped = await size();
  assert.ok(wrapped.height > two.height && wrapped.fits, JSON.stringify({ two, wrapped }));
  await domType(page, field, Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\n'));
  assert.deepEqual(await size(), { height: 150, fits: false });
  await page.focus(field);
  await page.keyboard.press('Enter');
  await page.waitForFunction((sel) => document.querySelector(sel).value === '', {}, field);
  assert.deepEqual(await size(), one);
});
