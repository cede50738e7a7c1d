// What a contact lists of one person's folders, with that person on two
// devices: A1 and A2 are one identity (the same user name and password) in
// two profiles, B is A's contact, and all three windows run over a real
// tarnwick-node in this file's namespace. The A device with B's link shares
// a folder with B, and B browses it. The other A device deletes B for both:
// B lists nothing of A any more, and once B asks again and is accepted, it
// still lists only what A grants now, which is nothing. A request for a
// folder B still lists from before a revoke it missed is answered that it
// is not granted, and B's screen says so, not that A is silent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { enterNetworkNamespace, tempDir, waitFor } from './harness/index.js';
import { inNet, startOwnDevicesAndContact, stopLinkedPair, waitInNet } from './net-window.js';
import { answerFileDialog, contactRow, domPress, domType, openConversation, pageText, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const home = tempDir('tarnwick-home-');
const folder = join(home, 'plans');
const sidebar = '[data-testid="sidebar"]';
const tabs = 'nav[aria-label="Sidebar"]';
const panel = 'section[aria-label="Shared folders from Ivy"]';
const notGranted = 'not granted: Ivy does not share this folder with you now';

let node;
let a1;
let a2;
let b;
let apps = {};

before(async () => {
  mkdirSync(folder);
  writeFileSync(join(folder, 'route.txt'), 'north, then east\n');
  ({ node, a1, a2, b, apps } = await startOwnDevicesAndContact({ username: 'ivy-lists-twice', displayName: 'Ivy' }, { username: 'jon-lists', displayName: 'Jon' }));
});

after(async () => {
  await stopLinkedPair({ node, apps: Object.values(apps), profiles: [a1, a2, b] });
  rmSync(home, { recursive: true, force: true });
});

const linkedToB = (app) => inNet(app, (n, id) => n.context().connectedPeerIds.has(id), b.peerId);
const bListsShares = () => inNet(apps.b, (n, id) => n.session.peerShares.peerHasShares(id), a1.peerId);

// Which A device holds B's link, once the other one knows it.
async function devicesOfA() {
  return waitFor(async () => {
    const [one, two] = [await linkedToB(apps.a1), await linkedToB(apps.a2)];
    if (one === two) return null;
    const roles = one ? { holder: 'a1', other: 'a2' } : { holder: 'a2', other: 'a1' };
    const told = await inNet(apps[roles.other], (n, id) => n.context().linkedElsewhere.has(id), b.peerId);
    return told ? roles : null;
  }, 'one A device linked to B', { timeout: 90000, interval: 200 });
}

let shareId;

test('deleted for both on the device without the link, then asked again and accepted: B lists nothing of A\'s folder', async (t) => {
  const { holder, other } = await devicesOfA();
  const { page } = apps[holder];
  await domPress(page, 'Shared folders', { scope: tabs });
  await domPress(page, 'Add');
  await answerFileDialog(apps[holder], folder);
  await domPress(page, `plans${folder}`, { scope: sidebar });
  await domPress(page, 'Grant', { scope: sidebar });
  shareId = await inNet(apps[holder], (n) => n.session.shares.listShares()[0].id);
  await domPress(page, 'Contacts', { scope: tabs });

  // B is told and browses it.
  await openConversation(apps.b.page, 'Ivy', { dom: true });
  await waitText(apps.b.page, 'Ivy shared "plans"', { scope: '[data-testid="message-scroll"]' });
  await domPress(apps.b.page, 'Browse');
  await waitText(apps.b.page, 'route.txt', { scope: panel });

  // The other device deletes B for both.
  await openConversation(apps[other].page, 'Jon', { dom: true });
  await domPress(apps[other].page, 'Delete contact');
  await domPress(apps[other].page, 'Delete for both');
  await waitInNet(apps.b, 'A gone from B\'s contacts', (n, id) => !n.contacts.getContact(id), a1.peerId);
  assert.equal(await bListsShares(), false);

  // B asks again; A accepts.
  await domPress(apps.b.page, 'Add contact');
  await domType(apps.b.page, 'input[placeholder="64-char hex peer ID"]', a1.peerId);
  await domPress(apps.b.page, 'Send request');
  await waitText(apps[holder].page, 'Jon', { scope: 'section[aria-label="Pending requests"]' });
  await domPress(apps[holder].page, 'accept', { scope: 'section[aria-label="Pending requests"]' });
  await contactRow(apps.b.page, 'Ivy');
  await waitInNet(apps.b, 'B linked to A', (n, id) => n.context().connectedPeerIds.has(id), a1.peerId);
  await openConversation(apps.b.page, 'Ivy', { dom: true });
  // Whatever A's devices say now, B lists no folder of A.
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await bListsShares(), false);
  assert.doesNotMatch(await pageText(apps.b.page), /sharing folders with you/);
  assert.equal(await apps.b.page.$('button[aria-label="Browse Ivy\'s shared folders"]'), null);
  await shot(t, apps.b.page, 'own-devices-share-lists-01-b-after-deletion');
  // The device with the folder lists no grant of it.
  await domPress(page, 'Shared folders', { scope: tabs });
  await waitText(page, '0 shared', { scope: sidebar });
  await domPress(page, 'Contacts', { scope: tabs });
});

test('a download from a folder B still lists from before a revoke it missed is answered as not granted', async (t) => {
  // B holds the list and the listing it had before.
  await inNet(apps.b, (n, id, share) => {
    const { peerShares } = n.session;
    peerShares.setPeerShares(id, [{ id: share, label: 'plans' }]);
    peerShares.requestBrowse(id, share, '');
    peerShares.setBrowseResult(id, share, '', { entries: [{ name: 'route.txt', isDir: false, size: 17, mtime: 0 }] });
  }, a1.peerId, shareId);
  const { page } = apps.b;
  await domPress(page, 'Browse');
  await domPress(page, 'Download route.txt', { scope: panel });
  await waitText(page, `plans — ${notGranted}`, { scope: panel });
  await waitText(page, 'Ivy isn\'t sharing any folders with you.', { scope: panel });
  assert.doesNotMatch(await pageText(page, panel), /no answer from this peer/);
  assert.equal(await bListsShares(), false);
  await shot(t, page, 'own-devices-share-lists-02-b-not-granted');
  // The header no longer offers to browse.
  await domPress(page, 'Close', { scope: panel });
  assert.equal(await page.$('button[aria-label="Browse Ivy\'s shared folders"]'), null);
});
