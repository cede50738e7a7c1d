// The main screens' frame in two real windows of contacts (profiles made
// with tarnwick-cmd) over a real tarnwick-node in this file's namespace,
// which names a version, a position and a second node: a link goes to the
// desktop's opener, the sidebar turns into a layer below 640 px, the about
// and node views and the status bar tell about the node, deleting the
// contact drops it on both sides, locking leaves only the unlock screen, and
// "Connect" on the second node's marker moves the window there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock, waitFor } from './harness/index.js';
import { befriend, defaultNodePort, linkedTo } from './net-window.js';
import {
  contactRow,
  openConversation,
  press,
  recordingOpener,
  rowId,
  shot,
  typeInto,
  waitText,
  widthOverride,
} from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const statusBar = '[data-testid="node-status-bar"]';
const inRow = (id) => `[id="${id}"]`;
const opener = recordingOpener();

let first;
let second;
let alice;
let bob;
let A;
let B;

before(async () => {
  second = await startNode({ args: ['--version', '0.9.1'] });
  first = await startNode({
    port: defaultNodePort,
    args: ['--version', '2.5.0', '--geo', '51.51,-0.13,London,,GB', '--list-node', `${second.url},48.86,2.35,Paris,,FR`],
  });
  alice = prepareProfile({ username: 'alice-shell', displayName: 'alice' });
  bob = prepareProfile({ username: 'bob-shell', displayName: 'bob' });
  befriend(alice, bob);
  [A, B] = await startApps([{ ...alice, env: opener.env }, bob]);
  await Promise.all([unlock(A, alice.password), unlock(B, bob.password)]);
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
});

after(async () => {
  await stopApps([A, B]);
  await first?.stop();
  await second?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

// Chooses a node in the network's node list (the home pane's still picture,
// as a window without WebGL shows it): the button whose first part is its address.
async function chooseNode(page, address) {
  const entry = await page.waitForFunction(
    (a) => Array.from(document.querySelectorAll('[aria-label="Discovery nodes"] button')).find((b) => b.firstElementChild?.textContent === a),
    { timeout: 60000 },
    address,
  );
  await entry.asElement().click();
  await waitText(page, 'Node Info', { scope: 'main' });
}

test('a clicked link goes to the desktop opener; the window stays', async (t) => {
  await openConversation(A.page, 'bob');
  await openConversation(B.page, 'alice');
  await typeInto(B.page, 'textarea[aria-label="Message alice"]', 'the [docs](https://example.com/docs)');
  await B.page.keyboard.press('Enter');
  const id = await rowId(A.page, 'the docs');
  const link = await A.page.waitForSelector(`${inRow(id)} a[title="https://example.com/docs"]`);
  await link.click();
  await waitFor(() => opener.opened().includes('https://example.com/docs'), 'the opener to be called');
  assert.ok(A.page.url().startsWith('tarnwick://'), A.page.url());
  await A.page.waitForSelector('textarea[aria-label="Message bob"]');
  await shot(t, A.page, '11-a-after-link');
});

test('below 640 px the sidebar is a layer, from 640 px a column', async (t) => {
  const own = await A.page.evaluate(() => innerWidth);
  const override = await widthOverride(A.page);
  for (const [width, look] of [[639, 'layer'], [640, 'column']]) {
    await override.set(width);
    await A.page.waitForSelector(`[data-testid="main-layout"][data-layout="${look}"]`, { timeout: 10000 });
    await shot(t, A.page, `12-a-${width}px`);
  }
  await override.clear();
  await A.page.waitForFunction((w) => innerWidth === w, { timeout: 10000 }, own);
});

test('about, the status bar and the node info: "Connected", "up", the version, the location', async (t) => {
  await press(A.page, 'About');
  await waitText(A.page, 'Truly private messaging', { scope: 'main' });
  await shot(t, A.page, '15-a-about');
  // Closed, about gives the view back to the conversation open beneath it.
  await press(A.page, 'Close about');
  await A.page.waitForSelector('textarea[aria-label="Message bob"]', { timeout: 10000 });
  await press(A.page, 'Close conversation');

  await waitText(A.page, /up \d+/, { scope: statusBar });
  // The node sends its map at most every 5 s: a window that registered again
  // meanwhile counts the other peer once the next map comes.
  await waitText(A.page, '2 peers', { scope: statusBar });
  const bar = await A.page.$eval(statusBar, (el) => el.innerText);
  for (const part of ['127.0.0.1:9000', '2 peers', 'v2.5.0', 'London, UK (51.5, -0.1)']) assert.ok(bar.includes(part), `${part} in ${bar}`);
  await shot(t, A.page, '15-a-status-bar');

  await chooseNode(A.page, '127.0.0.1:9000');
  await waitText(A.page, 'Node Info', { scope: 'main' });
  await waitText(A.page, '2 peers', { scope: 'main' });
  const info = await A.page.$eval('main', (el) => el.innerText);
  for (const part of ['ws://127.0.0.1:9000', 'v2.5.0', '2 peers', '51.51, -0.13', 'Connected']) assert.ok(info.includes(part), `${part} in ${info}`);
  await shot(t, A.page, '15-a-node-info');
  await press(A.page, 'Close', { scope: 'main' });
});

test("A deletes the contact: both lists drop it; B's open conversation returns home", async (t) => {
  await openConversation(A.page, 'bob');
  await press(A.page, 'Delete contact');
  await press(A.page, 'Delete for both', { scope: 'main header' });
  for (const [app, name] of [[A, 'bob'], [B, 'alice']]) {
    await app.page.waitForFunction(
      (n) => !Array.from(document.querySelectorAll('section[aria-label="Contacts"] .truncate')).some((s) => s.textContent === n),
      { timeout: 60000 },
      name,
    );
  }
  await B.page.waitForSelector('textarea[aria-label="Message alice"]', { hidden: true, timeout: 30000 });
  await B.page.waitForSelector(statusBar);
  await shot(t, A.page, '13-a-contact-deleted');
  await shot(t, B.page, '13-b-home-after-delete');
  await contactRow(A.page, 'alice (you)');
});

test('lock: "/unlock" replaces the entry and names whose identity it unlocks; unlocking returns home', async (t) => {
  const before = await A.page.evaluate(() => history.length);
  await press(A.page, 'Lock');
  await A.page.waitForFunction(() => location.pathname === '/unlock', { timeout: 30000 });
  assert.equal(await A.page.evaluate(() => history.length), before);
  assert.equal(await A.page.$('[data-testid="main-layout"]'), null);
  await waitText(A.page, `alice · ${alice.peerId.slice(-6)}`, { scope: '[data-testid="unlock-owner"]' });
  await shot(t, A.page, '14-a-locked');
  await unlock(A, alice.password);
  await A.page.waitForSelector(statusBar, { timeout: 60000 });
  await shot(t, A.page, '14-a-unlocked-home');
});

test('"Connect" on the listed second node moves the node line there', async (t) => {
  const address = `127.0.0.1:${second.port}`;
  await chooseNode(A.page, address);
  const info = await A.page.$eval('main', (el) => el.innerText);
  for (const part of [second.url, '0 peers', '48.86, 2.35']) assert.ok(info.includes(part), `${part} in ${info}`);
  await shot(t, A.page, '16-a-second-node');
  await press(A.page, 'Connect', { scope: 'main' });
  await waitText(A.page, 'Connected', { scope: 'main' });
  // The node line names the second node and its one peer, from its own map.
  await second.waitForPeers(1);
  await waitText(A.page, new RegExp(`${address.replace(/\./g, '\\.')}\\s+1 peer$`), { scope: 'button[title="View network globe"]' });
  await shot(t, A.page, '16-a-connected-second-node');
});
