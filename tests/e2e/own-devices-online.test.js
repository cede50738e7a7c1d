// One person on two devices at once: A1 and A2 are one identity (the same
// user name and password) in two profiles, B is A's contact, and all three
// windows run from the start, over a real tarnwick-node in this file's
// namespace. A1 holds a history with B (sealed texts, a file offer, a
// reaction); A2 is new. B links to one of A's devices, which keeps the link;
// the other device reads the whole history, and what it writes (a text, a
// read, an edit, a deletion for everyone) reaches B through the device with
// the link, while B's answer and the marks ("Delivered to peer", "Read by
// recipient") show on both; on the writing device the text reads as going
// through the device with the link, never as queued for an offline peer.
// Then the link goes to the other device and the same holds the other way
// round.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { ulid } from 'ulid';
import { enterNetworkNamespace, prepareProfile, runUnlocked, seedConversation, startApps, startNode, stopApps, unlock, waitFor } from './harness/index.js';
import { befriend, consoleLines, defaultNodePort, inNet, reopen, waitInNet } from './net-window.js';
import { control, focusWindow, openConversation, pageText, rowId, statusesOf, waitStatus, waitText, watchStatuses } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

let node;
let a1;
let a2;
let b;
const apps = {};
let seeded;
let offerId;
const texts = (n) => Array.from({ length: n }, (_, i) => `history line ${i + 1}`);

before(async () => {
  node = await startNode({ port: defaultNodePort });
  a1 = prepareProfile({ username: 'ivy-twice', displayName: 'Ivy' });
  a2 = prepareProfile({ username: 'ivy-twice', displayName: 'Ivy' });
  b = prepareProfile({ username: 'jon-once', displayName: 'Jon' });
  assert.equal(a2.peerId, a1.peerId);
  befriend(a1, b);
  seeded = seedConversation(a1, b, 6, { body: (i) => texts(6)[i], sealed: true });
  const [A, B] = [a1.peerId, b.peerId];
  const [rows, aX] = runUnlocked(a1, [['db_get_messages_by_ids', { ids: seeded }], ['x25519_public_key_of_peer', { peerId: A }]]);
  // B offered a file (its body sealed as it came off the wire) and reacted to A's first line.
  const [offerBody] = runUnlocked(b, [
    ['encrypt_for_peer', { remoteX25519PublicHex: aX, remotePeerId: A, plaintext: JSON.stringify({ fileId: 'plan-1', fileName: 'plan.pdf', fileSize: 2048 }) }],
  ]);
  offerId = ulid();
  const offer = { id: offerId, senderPeerId: B, senderName: 'Jon', recipientPeerId: A, body: offerBody, timestamp: Date.now(), encrypted: true, messageType: 'file-offer' };
  runUnlocked(a1, [
    ['db_mark_delivered_batch', { ids: rows.filter((r) => r.senderPeerId === A).map((r) => r.id), status: 2 }],
    ['db_add_message', { message: offer }],
    ['db_add_reaction', { messageId: seeded[0], emoji: '👍', peerId: B }],
  ]);
  const started = await startApps([a1, a2, b]);
  [apps.a1, apps.a2, apps.b] = started;
  await Promise.all([unlock(apps.a1, a1.password), unlock(apps.a2, a2.password), unlock(apps.b, b.password)]);
});

after(async () => {
  await stopApps(Object.values(apps));
  await node?.stop();
  for (const p of [a1, a2, b]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

const linkedToB = (app) => inNet(app, (n, id) => n.context().connectedPeerIds.has(id), b.peerId);

// Which A device holds B's link, once B has one and the other knows it.
async function devicesOfA() {
  await waitInNet(apps.b, 'B linked to A', (n, id) => n.context().connectedPeerIds.has(id), a1.peerId);
  const pair = await waitFor(async () => {
    const [one, two] = [await linkedToB(apps.a1), await linkedToB(apps.a2)];
    if (one === two) return null;
    return one ? { holder: 'a1', other: 'a2' } : { holder: 'a2', other: 'a1' };
  }, 'one A device linked to B', { timeout: 90000, interval: 200 });
  await waitInNet(apps[pair.other], 'the other device told where the link is', (n, id) => n.context().linkedElsewhere.has(id), b.peerId);
  return pair;
}

const composer = (name) => `textarea[aria-label="Message ${name}"]`;

async function say(app, name, text) {
  await app.page.focus(composer(name));
  await app.page.type(composer(name), text);
  await app.page.keyboard.press('Enter');
}


// Rows of the list under the scroll container whose text includes `text`.
const rowsWith = (app, text) =>
  app.page.$$eval('[data-testid="message-scroll"] [id^="msg-"]', (rows, t) => rows.filter((r) => r.innerText.includes(t)).length, text);

test('the new device reads the whole history shortly after its first unlock: texts, the file offer, the reaction; never an envelope', async (t) => {
  const { page } = apps.a2;
  const t0 = Date.now();
  await openConversation(page, 'Jon', { dom: true });
  for (const line of texts(6)) await waitText(page, line, { scope: '[data-testid="message-scroll"]', timeout: 30000 });
  await waitText(page, 'plan.pdf', { scope: '[data-testid="message-scroll"]' });
  await control(page, '👍 reaction (1)', { scope: `[id="msg-${seeded[0]}"]` });
  t.diagnostic(`the history shown ${Date.now() - t0} ms after the unlock finished`);
  const shown = await pageText(page, '[data-testid="message-scroll"]');
  assert.doesNotMatch(shown, /[0-9a-f]{48}/, 'no envelope on screen');
  assert.doesNotMatch(shown, /can't be opened/);
});

test('the device without the link shows the contact as it is and says where a call and files go', async () => {
  const { other } = await devicesOfA();
  const { page } = apps[other];
  await openConversation(page, 'Jon', { dom: true });
  assert.equal(await inNet(apps[other], (n, id) => n.context().getPeerPresence(id), b.peerId), 'online');
  await waitText(page, 'VIA YOUR OTHER DEVICE', { scope: 'header' });
  assert.doesNotMatch(await pageText(page, 'header'), /OFFLINE/);
  assert.doesNotMatch(await pageText(page, 'header'), /UNREACHABLE/);
  // The call stays in its place, unavailable, and says where it rings.
  const call = await control(page, 'Audio call');
  assert.equal(await call.evaluate((e) => e.getAttribute('aria-description')), 'Call Jon from your other device: it holds the link');
  await control(page, 'Send files to Jon from your other device: it holds the link');
});

// The device without B's link writes, reads, edits and deletes; B gets each
// once, and the marks come back to both A devices.
async function throughTheOtherDevice(holder, other, tag) {
  const [A, B] = [a1.peerId, b.peerId];
  const writer = apps[other];
  // Only the writer reads: the holder's window shows no conversation.
  await apps[holder].page.evaluate(() => document.querySelector('[aria-label="Close conversation"]')?.click());
  await openConversation(writer.page, 'Jon', { dom: true });
  await openConversation(apps.b.page, 'Ivy', { dom: true });

  const text = `written on ${tag}`;
  await watchStatuses(writer, text);
  await say(writer, 'Jon', text);
  const id = await rowId(apps.b.page, text);
  assert.equal(await rowId(writer.page, text), id);
  for (const app of [writer, apps[holder]]) {
    if (app === apps[holder]) await openConversation(app.page, 'Jon', { dom: true });
    // Delivered, or read already should B's window have been looked at.
    await waitStatus(app.page, id, ['Delivered to peer', 'Read by recipient']);
  }
  // Until its mark came back, the text went through the device with the
  // link, B online there: never queued for an offline peer.
  const statuses = await statusesOf(writer, text);
  assert.ok(statuses.includes('Sending through your other device — it holds the link'), JSON.stringify(statuses));
  assert.ok(!statuses.includes('Queued — peer is offline'), JSON.stringify(statuses));
  await apps[holder].page.evaluate(() => document.querySelector('[aria-label="Close conversation"]')?.click());
  assert.equal(await rowsWith(apps.b, text), 1, 'B shows it once');
  assert.equal(await inNet(apps.b, (n, m) => n.messageStore.getConversation(n.context().identity.public_key, m).length, A) > 0, true);

  // B answers; both A devices show it.
  const answer = `answer to ${tag}`;
  await inNet(apps.b, (n, id, body) => n.context().sendChatMessage(id, body), A, answer);
  const answerId = await rowId(writer.page, answer);
  await waitInNet(apps[holder], 'the answer on the device with the link', (n, m) => n.messageStore.getMessage(m) !== null, answerId.slice(4));

  // The writer reads it: B shows "Read by recipient".
  await focusWindow(writer.page);
  await waitStatus(apps.b.page, answerId, 'Read by recipient');

  // An edit and a deletion for everyone made on the writer reach B.
  await inNet(writer, (n, peer, m, body) => n.context().sendEditMessage(peer, m, body), B, id.slice(4), `${text}, edited`);
  await waitText(apps.b.page, `${text}, edited`, { scope: '[data-testid="message-scroll"]' });
  await waitInNet(apps.b, 'the edit at B', (n, m) => n.messageStore.getMessage(m)?.edited === true, id.slice(4));
  const withdrawn = `take back ${tag}`;
  await say(writer, 'Jon', withdrawn);
  const withdrawnId = await rowId(apps.b.page, withdrawn);
  await inNet(writer, (n, peer, m) => n.context().deleteMessageForEveryone(peer, m), B, withdrawnId.slice(4));
  await waitText(apps.b.page, withdrawn, { scope: '[data-testid="message-scroll"]', gone: true });
  await waitInNet(apps[holder], 'the deletion on the device with the link', (n, m) => n.messageStore.getMessage(m) === null, withdrawnId.slice(4));
}

test('the device without the link writes: B gets it once, both A devices show "Delivered to peer", B\'s answer on both, "Read by recipient", an edit and a deletion', async () => {
  const { holder, other } = await devicesOfA();
  await throughTheOtherDevice(holder, other, 'the device without the link');
});

test('the device with the link quits: B sees the link end at once, links to the other device, and the same holds with the link there', async () => {
  const { holder, other } = await devicesOfA();
  // The holder quits: B links to the other device; the holder comes back without the link.
  const profile = holder === 'a1' ? a1 : a2;
  const linesB = consoleLines(apps.b);
  await apps[holder].stop();
  delete apps[holder];
  await waitInNet(apps[other], 'B linked to the other device', (n, id) => n.context().connectedPeerIds.has(id), b.peerId);
  // The quitting window closed its link itself: B heard it end (the abort
  // of the peer's side comes as a channel error), or the other device, told
  // at once that the holder left, asked B to pair again first; rather than
  // B closing a link that still looked healthy once its probe went
  // unanswered. B's console reaches the test on its own connection, after
  // the other device may already show the new link.
  const a8 = a1.peerId.slice(0, 8);
  const endOfLink = new RegExp(`(data channel closed with|closed stale link to|reaping zombie connection to|reconnect-request from) ${a8}`);
  await waitFor(() => linesB.some((line) => endOfLink.test(line)), 'B to log the end of the old link', { timeout: 30000 });
  const ends = linesB.filter((line) => endOfLink.test(line));
  const heard = `data channel closed with ${a8}\\.\\.\\.( \\(data-channel-error\\))?|reconnect-request from ${a8}\\.\\.\\. — dropping stale link and re-pairing`;
  assert.match(ends[0] ?? '', new RegExp(`(${heard})$`), JSON.stringify(ends));
  apps[holder] = await reopen(profile);
  const now = await devicesOfA();
  assert.deepEqual(now, { holder: other, other: holder });
  await throughTheOtherDevice(now.holder, now.other, 'the device that came back');
});
