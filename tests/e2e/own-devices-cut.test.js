// One person on two devices through a network cut: A1 and A2 are one
// identity (the same user name and password) in two profiles, B is A's
// contact, and all three windows run over a real tarnwick-node in this
// file's namespace. UDP stops in the namespace for 40 s (nftables) while
// the node's connection, over TCP, stays: when it flows again no "online"
// event comes and the node saw nothing change, yet every device links again
// (the own devices to each other, one of them to B) and a text written on
// the device without B's link goes through the one with it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock, waitFor } from './harness/index.js';
import { befriend, defaultNodePort, inNet, waitInNet } from './net-window.js';
import { openConversation, pageText, rowId, shot, waitStatus, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const messages = '[data-testid="message-scroll"]';
const cutMs = 40000;

let node;
let a1;
let a2;
let b;
const apps = {};

before(async () => {
  node = await startNode({ port: defaultNodePort });
  a1 = prepareProfile({ username: 'ivy-cut-twice', displayName: 'Ivy' });
  a2 = prepareProfile({ username: 'ivy-cut-twice', displayName: 'Ivy' });
  b = prepareProfile({ username: 'jon-cut', displayName: 'Jon' });
  befriend(a1, b);
  [apps.a1, apps.a2, apps.b] = await startApps([a1, a2, b]);
  await Promise.all([unlock(apps.a1, a1.password), unlock(apps.a2, a2.password), unlock(apps.b, b.password)]);
});

after(async () => {
  cut(false);
  await stopApps(Object.values(apps));
  await node?.stop();
  for (const p of [a1, a2, b]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

let cutting = false;
function cut(on) {
  if (on === cutting) return;
  const nft = (...args) => execFileSync('nft', args);
  if (on) {
    nft('add', 'table', 'inet', 'tw-cut');
    nft('add', 'chain', 'inet', 'tw-cut', 'out', '{ type filter hook output priority 0 ; }');
    nft('add', 'rule', 'inet', 'tw-cut', 'out', 'meta', 'l4proto', 'udp', 'drop');
  } else nft('delete', 'table', 'inet', 'tw-cut');
  cutting = on;
}

const ownLinked = (app) => inNet(app, (n) => Array.from(n.context().connectedPeerIds).some((k) => k.startsWith('self:')));
const linkedToB = (app) => inNet(app, (n, id) => n.context().connectedPeerIds.has(id), b.peerId);

// Which A device holds B's link, once both own devices are linked and the
// other one knows where B's link is.
async function devicesOfA(what) {
  return waitFor(async () => {
    if (!(await ownLinked(apps.a1)) || !(await ownLinked(apps.a2))) return null;
    const [one, two] = [await linkedToB(apps.a1), await linkedToB(apps.a2)];
    if (one === two) return null;
    const roles = one ? { holder: 'a1', other: 'a2' } : { holder: 'a2', other: 'a1' };
    const told = await inNet(apps[roles.other], (n, id) => n.context().linkedElsewhere.has(id), b.peerId);
    return told ? roles : null;
  }, what, { timeout: 90000, interval: 200 });
}

// From now on, every status the row of `text` shows in the window.
function watchStatuses(app, text) {
  return app.page.evaluate((t) => {
    const seen = [];
    (window.__statusesOf ??= {})[t] = seen;
    const look = () => {
      for (const row of document.querySelectorAll('[data-testid="message-scroll"] [id^="msg-"]')) {
        if (!row.innerText.includes(t)) continue;
        for (const img of row.querySelectorAll('[role="img"][aria-label]')) {
          const label = img.getAttribute('aria-label');
          if (!seen.includes(label)) seen.push(label);
        }
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-label'] });
  }, text);
}
const statusesOf = (app, text) => app.page.evaluate((t) => window.__statusesOf[t], text);

test('UDP stops for 40 s and flows again: every device links again, and a text on the device without the link goes through the other', async (t) => {
  await devicesOfA('the devices linked before the cut');
  await Promise.all(['a1', 'a2'].map((name) => openConversation(apps[name].page, 'Jon', { dom: true })));
  await openConversation(apps.b.page, 'Ivy', { dom: true });

  cut(true);
  await waitInNet(apps.b, 'B\'s link to A gone', (n, id) => !n.context().connectedPeerIds.has(id), a1.peerId);
  await new Promise((r) => setTimeout(r, cutMs));
  cut(false);
  const t0 = Date.now();
  const { holder, other } = await devicesOfA('every device linked again');
  t.diagnostic(`own devices linked and B reached ${Date.now() - t0} ms after UDP flowed again`);

  // Neither A device reads B as unreachable; the other one shows B through the holder.
  const { page } = apps[other];
  await waitText(page, 'VIA YOUR OTHER DEVICE', { scope: 'header' });
  for (const name of ['a1', 'a2']) assert.doesNotMatch(await pageText(apps[name].page, 'header'), /UNREACHABLE|OFFLINE/);
  await shot(t, page, 'own-devices-cut-01-after-the-cut');

  const text = 'written after the cut';
  await watchStatuses(apps[other], text);
  await page.focus('textarea[aria-label="Message Jon"]');
  await page.type('textarea[aria-label="Message Jon"]', text);
  await page.keyboard.press('Enter');
  const id = await rowId(apps.b.page, text, { scope: messages });
  await waitStatus(page, id, ['Delivered to peer', 'Read by recipient']);
  const statuses = await statusesOf(apps[other], text);
  assert.ok(statuses.includes('Sending through your other device — it holds the link'), JSON.stringify(statuses));
  assert.ok(!statuses.includes('Queued — peer is offline'), JSON.stringify(statuses));
  assert.ok(await linkedToB(apps[holder]), 'B\'s link stayed with the holder');
});
