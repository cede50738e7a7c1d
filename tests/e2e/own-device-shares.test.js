// A folder shared from one of two own devices, through the screens: A1 and A2
// are one identity (the same user name and password) in two profiles, B is
// A's contact, and all three windows run over a real tarnwick-node in this
// file's namespace. B is linked to one A device; the other one adds a folder
// and grants B. A folder is served only over the link of the device that
// shares it, so there the grant says it waits for that link, and B sees
// nothing of it; once the device with the link quits, B links to the one
// with the folder, is told of the share and browses it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { enterNetworkNamespace, tempDir, waitFor } from './harness/index.js';
import { inNet, startOwnDevicesAndContact, stopLinkedPair, waitInNet } from './net-window.js';
import { answerFileDialog, control, domPress, openConversation, pageText, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const home = tempDir('tarnwick-home-');
const folder = join(home, 'plans');
const waits = 'Jon can browse this folder once this device holds the link: your other device holds it now';
const sidebar = '[data-testid="sidebar"]';

let node;
let a1;
let a2;
let b;
let apps = {};
let roles;

before(async () => {
  mkdirSync(folder);
  writeFileSync(join(folder, 'route.txt'), 'north, then east\n');
  ({ node, a1, a2, b, apps } = await startOwnDevicesAndContact({ username: 'ivy-shares-twice', displayName: 'Ivy' }, { username: 'jon-browses', displayName: 'Jon' }));
});

after(async () => {
  await stopLinkedPair({ node, apps: Object.values(apps), profiles: [a1, a2, b] });
  rmSync(home, { recursive: true, force: true });
});

const linkedToB = (app) => inNet(app, (n, id) => n.context().connectedPeerIds.has(id), b.peerId);
const bListsShares = () => inNet(apps.b, (n, id) => n.session.peerShares.peerHasShares(id), a1.peerId);

test('on the device without the link the grant says it waits for that link; B is shown nothing', async (t) => {
  await waitInNet(apps.b, 'B linked to A', (n, id) => n.context().connectedPeerIds.has(id), a1.peerId);
  roles = await waitFor(async () => {
    const [one, two] = [await linkedToB(apps.a1), await linkedToB(apps.a2)];
    if (one === two) return null;
    return one ? { holder: 'a1', other: 'a2' } : { holder: 'a2', other: 'a1' };
  }, 'one A device linked to B', { timeout: 90000, interval: 200 });
  const { page } = apps[roles.other];
  await waitInNet(apps[roles.other], 'told where the link is', (n, id) => n.context().linkedElsewhere.has(id), b.peerId);

  await domPress(page, 'Shared folders');
  await domPress(page, 'Add');
  await answerFileDialog(apps[roles.other], folder);
  await domPress(page, `plans${folder}`, { scope: sidebar });
  const grant = await control(page, 'Grant', { scope: sidebar });
  assert.equal(await grant.evaluate((e) => e.getAttribute('aria-description')), waits);
  await grant.evaluate((e) => e.click());
  await waitText(page, '1 shared, 1 waiting', { scope: sidebar });
  await waitText(page, waits, { scope: sidebar });
  // The pill and the chat say that it waits.
  await waitText(page, 'Waiting', { scope: sidebar });
  assert.doesNotMatch(await pageText(page, sidebar), /\bShared\b(?! folders)/);
  await domPress(page, 'Contacts', { scope: 'nav[aria-label="Sidebar"]' });
  await openConversation(page, 'Jon', { dom: true });
  await waitText(page, 'You shared "plans" — it waits: Jon can browse it once this device holds the link (your other device holds it now)', { scope: '[data-testid="message-scroll"]' });
  await shot(t, page, 'own-device-shares-01-grant-waits');

  // The link B has cannot serve the folder: nothing of it is listed there.
  await openConversation(apps.b.page, 'Ivy', { dom: true });
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await bListsShares(), false);
  assert.doesNotMatch(await pageText(apps.b.page), /sharing folders with you/);
});

test('once the device with the link quits, B links to the one with the folder, is told of it and browses it', async (t) => {
  await apps[roles.holder].stop();
  delete apps[roles.holder];
  await waitInNet(apps[roles.other], 'B linked to the device with the folder', (n, id) => n.context().connectedPeerIds.has(id), b.peerId);

  const { page } = apps.b;
  await waitText(page, 'Ivy shared "plans"', { scope: '[data-testid="message-scroll"]' });
  await domPress(page, 'Browse');
  await waitText(page, 'route.txt', { scope: 'section[aria-label="Shared folders from Ivy"]' });
  await shot(t, page, 'own-device-shares-02-b-browses');

  // Nothing waits on the device with the folder any more.
  await domPress(apps[roles.other].page, 'Shared folders', { scope: 'nav[aria-label="Sidebar"]' });
  await waitText(apps[roles.other].page, '1 shared', { scope: sidebar });
  assert.doesNotMatch(await pageText(apps[roles.other].page, sidebar), /waiting|once this device holds the link/);
});
