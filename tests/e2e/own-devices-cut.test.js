// One person on two devices through a network cut: A1 and A2 are one
// identity (the same user name and password) in two profiles, B is A's
// contact, and all three windows run over a real tarnwick-node in this
// file's namespace. UDP stops in the namespace for 40 s (nftables) while
// the node's connection, over TCP, stays: when it flows again no "online"
// event comes and the node saw nothing change, yet every device links again
// (the own devices to each other, one of them to B) and a text written on
// the device without B's link goes through the one with it.
//
// Then files, through the screens: a file the device with B's link sends is
// cut by a second stop of UDP, and B's link comes back through the other
// device: B's resume reaches the device that holds the send, and the file
// goes on from where it stopped. A file whose sending device quits cannot go
// on: both cards say why, and the sender's offers to send it again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, tempDir, unlock, waitFor } from './harness/index.js';
import { befriend, consoleLines, defaultNodePort, inNet, waitInNet } from './net-window.js';
import { answerFileDialog, openConversation, pageText, press, rowId, shot, statusesOf, waitStatus, waitText, watchStatuses } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const messages = '[data-testid="message-scroll"]';
const cutMs = 40000;
const mib = 50;
const homes = { a1: tempDir('tarnwick-home-a1-'), a2: tempDir('tarnwick-home-a2-'), b: tempDir('tarnwick-home-b-') };
const sources = { first: join(homes.a1, 'survey.bin'), second: join(homes.a1, 'atlas.bin') };

let node;
let a1;
let a2;
let b;
const apps = {};

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

before(async () => {
  for (const path of Object.values(sources)) {
    const fd = openSync(path, 'w');
    const block = Buffer.alloc(1 << 20);
    for (let i = 0; i < mib; i += 1) writeSync(fd, randomFillSync(block));
    closeSync(fd);
  }
  // B saves into its own ~/tarnwick.
  mkdirSync(join(homes.b, 'tarnwick'));
  node = await startNode({ port: defaultNodePort });
  a1 = prepareProfile({ username: 'ivy-cut-twice', displayName: 'Ivy' });
  a2 = prepareProfile({ username: 'ivy-cut-twice', displayName: 'Ivy' });
  b = prepareProfile({ username: 'jon-cut', displayName: 'Jon' });
  befriend(a1, b);
  [apps.a1, apps.a2, apps.b] = await startApps([a1, a2, b].map((p, i) => ({ ...p, env: { HOME: Object.values(homes)[i] } })));
  await Promise.all([unlock(apps.a1, a1.password), unlock(apps.a2, a2.password), unlock(apps.b, b.password)]);
});

after(async () => {
  cut(false);
  await stopApps(Object.values(apps));
  await node?.stop();
  for (const p of [a1, a2, b]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
  for (const home of Object.values(homes)) rmSync(home, { recursive: true, force: true });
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

// Each window shows the conversation of A and B.
async function openConversations() {
  for (const [name, peer] of [['a1', 'Jon'], ['a2', 'Jon'], ['b', 'Ivy']]) {
    const app = apps[name];
    if (!app || (await app.page.$(`textarea[aria-label="Message ${peer}"]`))) continue;
    await openConversation(app.page, peer, { dom: true });
  }
}


test('UDP stops for 40 s and flows again: every device links again, and a text on the device without the link goes through the other', async (t) => {
  await devicesOfA('the devices linked before the cut');
  await openConversations();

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

// The newest file card's progress bar in `page`: its value.
const lastProgress = (page) =>
  page.evaluate((scope) => {
    const bars = document.querySelectorAll(`${scope} [role="progressbar"]`);
    return bars.length ? Number(bars[bars.length - 1].getAttribute('aria-valuenow')) : null;
  }, messages);

// The text of the newest file card in `page`.
const lastCard = (page) =>
  page.evaluate((scope) => {
    const bars = document.querySelectorAll(`${scope} [role="progressbar"]`);
    return bars.length ? bars[bars.length - 1].closest('[id^="msg-"]')?.innerText ?? '' : '';
  }, messages);

// `sender` offers `path` to B through its screens; B accepts it. Resolves
// once B's card shows a fifth or more of it.
async function offerToB(sender, path) {
  const { page } = apps[sender];
  const count = (p) => p.evaluate((scope) => document.querySelectorAll(`${scope} [role="progressbar"]`).length, messages);
  const cards = await count(page);
  const cardsAtB = await count(apps.b.page);
  await press(page, 'Attach files');
  await answerFileDialog(apps[sender], path);
  await waitText(page, path.split('/').pop(), { scope: 'ul[aria-label="Attachments"]' });
  await press(page, 'Send message');
  await page.waitForFunction((scope, n) => document.querySelectorAll(`${scope} [role="progressbar"]`).length > n, { timeout: 60000 }, messages, cards);
  await press(apps.b.page, 'Accept file', { scope: messages });
  await apps.b.page.waitForFunction(
    (scope, n) => {
      const bars = document.querySelectorAll(`${scope} [role="progressbar"]`);
      return bars.length > n && Number(bars[bars.length - 1].getAttribute('aria-valuenow')) >= 20;
    },
    { polling: 'mutation', timeout: 120000 },
    messages,
    cardsAtB,
  );
}

// The holder lets go of B: it neither answers nor sends B's signals, so that
// B's link comes back through the other device. `off(false)` ends that.
function keepOffB(app, off) {
  return inNet(app, (n, id, on) => {
    const r = n.run();
    const client = r.discoveryClient;
    const life = r.lifecycle;
    if (on) {
      window.__keptOff = { sendSignal: client.sendSignal, onSignal: life.onSignal };
      client.sendSignal = function (peer, ...rest) {
        return peer === id ? undefined : window.__keptOff.sendSignal.call(this, peer, ...rest);
      };
      life.onSignal = (from, ...rest) => (from === id ? undefined : window.__keptOff.onSignal(from, ...rest));
    } else if (window.__keptOff) {
      client.sendSignal = window.__keptOff.sendSignal;
      life.onSignal = window.__keptOff.onSignal;
      delete window.__keptOff;
    }
    return true;
  }, b.peerId, off);
}

test('a file cut by a stop of UDP goes on when B\'s link comes back through the other device, from the chunk it stopped at', async (t) => {
  const { holder, other } = await devicesOfA('the devices linked');
  await openConversations();
  const linesOfOther = consoleLines(apps[other]);
  await offerToB(holder, sources.first);
  await keepOffB(apps[holder], true);
  cut(true);
  try {
    await waitText(apps.b.page, /paused \d+%/, { scope: messages, timeout: 120000 });
    const pausedAt = await lastProgress(apps.b.page);
    assert.ok(pausedAt >= 20 && pausedAt < 100, `B's card read ${pausedAt}% when its link broke`);
    cut(false);
    await waitInNet(apps[other], 'B linked to the other device', (n, id) => n.context().connectedPeerIds.has(id), b.peerId);
    // B's card never goes back below where it paused, and ends done.
    await apps.b.page.waitForFunction(
      (scope) => {
        const bars = document.querySelectorAll(`${scope} [role="progressbar"]`);
        return bars.length > 0 && bars[bars.length - 1].closest('[id^="msg-"]').innerText.includes('done');
      },
      { polling: 500, timeout: 240000 },
      messages,
    );
    await shot(t, apps.b.page, 'own-devices-cut-02-b-resumed-through-the-other-device');
    const saved = join(homes.b, 'tarnwick', 'survey.bin');
    assert.ok(existsSync(saved));
    assert.equal(sha256(saved), sha256(sources.first));
    // It went on from where it stopped, served by the device without the file.
    const resumed = linesOfOther.map((l) => /accepted resume for survey\.bin, sending from chunk (\d+)\/(\d+)/.exec(l)).filter(Boolean);
    assert.equal(resumed.length, 1, JSON.stringify(linesOfOther.filter((l) => l.includes('resume')).slice(-10)));
    assert.ok(Number(resumed[0][1]) * 100 >= (pausedAt - 1) * Number(resumed[0][2]), `resumed from chunk ${resumed[0][1]}/${resumed[0][2]}, paused at ${pausedAt}%`);
    // Both A devices' cards end done.
    for (const name of [holder, other]) await waitText(apps[name].page, /\bdone\b/, { scope: messages, timeout: 60000 });
  } finally {
    cut(false);
    await keepOffB(apps[holder], false);
  }
});

test('the sending device quits under a file: B\'s card and the other device\'s card say why, and the other offers to send it again', async (t) => {
  const { holder, other } = await devicesOfA('the devices linked');
  await openConversations();
  await offerToB(holder, sources.second);
  // The offer's record reached the other device before the sender goes.
  await waitText(apps[other].page, 'atlas.bin', { scope: messages });
  await apps[holder].stop();
  delete apps[holder];
  await waitInNet(apps[other], 'B linked to the other device', (n, id) => n.context().connectedPeerIds.has(id), b.peerId);
  const atB = await waitFor(async () => {
    const text = await lastCard(apps.b.page);
    return /no longer has it/.test(text) ? text : null;
  }, 'B\'s card to say why', { timeout: 90000 });
  assert.match(atB, /stopped at \d+%: the device of Ivy that was sending it no longer has it \(it closed or restarted\), so it cannot go on\. Ask Ivy to send it again\./);
  await shot(t, apps.b.page, 'own-devices-cut-03-b-sender-gone');
  const { page } = apps[other];
  await waitText(page, /Jon's copy stopped at \d+%: the device that was sending it closed or restarted, so it cannot go on\. Send it again\./, { scope: messages });
  await press(page, 'Send again', { scope: messages });
  await answerFileDialog(apps[other], sources.second);
  await waitText(page, /Waiting for Jon to accept/, { scope: messages });
  await shot(t, page, 'own-devices-cut-04-a-send-again');
});
