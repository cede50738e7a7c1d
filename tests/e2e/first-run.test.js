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
import { openConversation, rowId, shot, waitText } from './screen-driver.js';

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
  app = await startApp({ dataDir: profile.dataDir, gpuBlocklist: true });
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
