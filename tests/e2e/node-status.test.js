// The setup screen asks the build's default node (ws://127.0.0.1:9000) for
// its health and shows its counts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync, sign } from 'node:crypto';
import { enterNetworkNamespace, openPageSocket, startApp, startNode } from './harness/index.js';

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

async function showSetupForm(page) {
  // Through the start-up gate, which sends a profile without an identity to
  // the setup screen: a fresh screen, so the probe runs again.
  await page.evaluate(() => {
    history.pushState(null, '', '/');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.waitForFunction(() => location.pathname === '/setup' && document.body.innerText.includes('Enter')).catch(async (err) => {
    // Where the window stood, so that a start-up that stalls says how.
    const where = await page.evaluate(() => `${location.pathname}: ${document.body.innerText.slice(0, 300)}`).catch((e) => String(e));
    throw new Error(`${err.message} (the window at ${where}; its output: ${app.output.stderr.slice(-2000)})`);
  });
  await page.click('button');
  await page.waitForSelector('[data-testid="node-status"]');
}

// The first probes of a window just started have been seen to fail as a
// whole ("Failed to fetch", the node up and answering the other windows and
// the harness) on a loaded machine, which leaves the line offline; once,
// both of a window's first two did. The screen probes once each time it is
// shown, so it is shown again then, up to four more times a second apart;
// the node's own answer to the harness is printed beside each failure.
async function firstProbeOnline(page) {
  for (let attempt = 0; ; attempt += 1) {
    await showSetupForm(page);
    await page.waitForFunction(() => !document.querySelector('[data-testid="node-status"]')?.textContent.includes('connecting'));
    if (!(await status(page)).includes('offline') || attempt === 4) break;
    const answer = await node.health().then((h) => JSON.stringify(h), (e) => String(e));
    console.log(`# health probe ${attempt + 1} of the window failed (the node answers the harness: ${answer}); the setup screen is shown once more`);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  await statusHolds(page, 'online');
}

test('the setup screen shows the local node\'s node and peer counts', async () => {
  node = await startNode({ port: 9000 });
  app = await startApp();
  await firstProbeOnline(app.page);
  assert.equal(await status(app.page), '1 node, 0 peers online');

  const socket = await registerTestPeer(app.page, node.url);
  await node.waitForPeers(1);
  await showSetupForm(app.page);
  await statusHolds(app.page, '1 peer ');
  assert.equal(await status(app.page), '1 node, 1 peer online');

  await socket.close();
  await node.stop();
  await showSetupForm(app.page);
  await statusHolds(app.page, 'offline');
});
