// The setup screen asks the build's default node (ws://127.0.0.1:9000) for
// its health and shows its counts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync, sign } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { enterNetworkNamespace, openPageSocket, startApp, startNode, tempDir } from './harness/index.js';

await enterNetworkNamespace(import.meta.url);

let node;
let app;
after(async () => {
  await app?.stop();
  await node?.stop();
});

// A peer of the test's own: an Ed25519 key made here, registered from the page.
async function registerTestPeer(page, url) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const peerId = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  const socket = await openPageSocket(page, url);
  await socket.send({ type: 'register', peerId, displayName: 'probe', deviceId: 'probe-device', protocolVersion: 2 });
  const { nonce } = await socket.next('challenge');
  const signature = sign(null, Buffer.from(nonce, 'hex'), privateKey).toString('hex');
  await socket.send({ type: 'challenge-response', signature });
  await socket.next('self-devices');
  return socket;
}

const status = (page) => page.$eval('[data-testid="node-status"]', (e) => e.textContent.trim());

// Waits until the node line holds `text`; a line that never does is named.
async function statusHolds(page, text) {
  await page.waitForFunction((t) => document.querySelector('[data-testid="node-status"]')?.textContent.includes(t), {}, text).catch(async (err) => {
    throw new Error(`${err.message}: the node line reads ${JSON.stringify(await status(page).catch((e) => String(e)))}, not "${text}"`);
  });
}

// Waits until the window has drawn the setup screen (its path changes
// before it is drawn) and, with `text`, until the screen holds it; a window
// that never does says where it stood and what it printed.
async function setupScreenShown(window, text = '') {
  const { page } = window;
  await page.waitForFunction((t) => location.pathname === '/setup' && document.body.innerText.trim() !== '' && document.body.innerText.includes(t), {}, text).catch(async (err) => {
    const where = await page.evaluate(() => `${location.pathname}: ${document.body.innerText.slice(0, 300)}`).catch((e) => String(e));
    throw new Error(`${err.message} (the window at ${where}; its output: ${window.output.stderr.slice(-2000)})`);
  });
}

async function showSetupForm(window) {
  const { page } = window;
  // Sent back through the start-up gate, which sends a profile without an
  // identity to the setup screen: a fresh screen, so the probe runs again.
  // Only once the gate's own routing has been drawn: a window sent back to
  // "/" after the gate moved on but before the screen it moved to was
  // drawn keeps the gate, done, at "/", and draws nothing.
  await setupScreenShown(window);
  await page.evaluate(() => {
    history.pushState(null, '', '/');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await setupScreenShown(window, 'Enter');
  await page.click('button');
  await page.waitForSelector('[data-testid="node-status"]');
}

test('the setup screen shows the local node\'s node and peer counts', async () => {
  node = await startNode({ port: 9000 });
  app = await startApp();
  await showSetupForm(app);
  await statusHolds(app.page, 'online');
  assert.equal(await status(app.page), '1 node, 0 peers online');

  const socket = await registerTestPeer(app.page, node.url);
  await node.waitForPeers(1);
  await showSetupForm(app);
  await statusHolds(app.page, '1 peer ');
  assert.equal(await status(app.page), '1 node, 1 peer online');

  await socket.close();
  await node.stop();
  await showSetupForm(app);
  await statusHolds(app.page, 'offline');
  await app.stop();
});

// The profile's network context is made once, before the page can be handed
// loaders from it. One replaced after that (as clearing a disk cache at start
// does, once the clearing ends) leaves every fetch of the page failing for
// the window's life, while its WebSockets, made anew each time, still
// connect. The web engine's own log of the network says which contexts it
// opened and what was asked of them.
test('the window opens one network context, and its health probe goes out through it', async () => {
  const logDir = tempDir('tarnwick-netlog-');
  const netLog = join(logDir, 'net.json');
  node = await startNode({ port: 9000 });
  app = await startApp({ flags: [`--log-net-log=${netLog}`] });
  await showSetupForm(app);
  await statusHolds(app.page, 'online');
  await app.stop();
  // Read as text, so that a log the window's end cut short still counts.
  const log = readFileSync(netLog, 'utf8');
  rmSync(logDir, { recursive: true, force: true });
  assert.equal(log.match(/"persistent_store":true/g)?.length, 1, 'network contexts opened on the profile');
  assert.match(log, /"url":"http:\/\/127\.0\.0\.1:9000\/health"/);
});
