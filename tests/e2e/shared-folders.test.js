// A shared folder between two contacts' real windows over a real
// tarnwick-node in this file's namespace, through the screens: alice adds a
// folder in Qt's own folder dialog and grants bob; bob browses it from their
// conversation, views its text, Markdown, image and audio files, and
// downloads one without a click; after alice revokes, bob's browser says she
// shares nothing; once she deletes him, his requests get no answer. Hidden files are not listed; a link out of the folder
// shows the containment error. A folder of more files than one answer lists says how many more it holds. A screenshot of the tree and of each viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomFillSync } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { enterNetworkNamespace, tempDir, waitFor } from './harness/index.js';
import { consoleLines, inNet, recordSends, startLinkedPair, stopLinkedPair, takeSends, waitInNet } from './net-window.js';
import { answerFileDialog, control, openConversation, pageText, press, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const homes = [tempDir('tarnwick-home-a-'), tempDir('tarnwick-home-b-')];
const folder = join(homes[0], 'project');
const browser = 'section[aria-label="Shared folders from alice"]';

let node;
let alice;
let bob;
let A;
let B;
let linesA;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A 4 x 4 PNG of one colour.
function png() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), 8 + data.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(4, 0);
  header.writeUInt32BE(4, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.concat(Array.from({ length: 4 }, () => Buffer.from([0, ...Array(4).fill([200, 40, 40]).flat()])));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// One second of 440 Hz, 8 kHz mono 16-bit PCM.
function wav() {
  const rate = 8000;
  const data = Buffer.alloc(rate * 2);
  for (let i = 0; i < rate; i += 1) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

const big = randomFillSync(Buffer.alloc(3 << 20));
// More files in one folder than one answer on the link lists.
const manyFiles = 5000;

before(async () => {
  mkdirSync(folder);
  writeFileSync(join(folder, 'README.md'), '# Shared notes\n\nSome **bold** words.\n\n- one\n- two\n');
  writeFileSync(join(folder, 'notes.txt'), 'plain notes\nsecond line\n');
  writeFileSync(join(folder, 'pic.png'), png());
  writeFileSync(join(folder, 'tone.wav'), wav());
  writeFileSync(join(folder, 'big3.bin'), big);
  writeFileSync(join(folder, '.env'), 'SECRET=1\n');
  writeFileSync(join(homes[0], 'outside.txt'), 'not shared\n');
  symlinkSync(join(homes[0], 'outside.txt'), join(folder, 'out.txt'));
  writeFileSync(join(folder, 'long.txt'), 'x'.repeat(262144));
  mkdirSync(join(folder, 'many'));
  for (let i = 0; i < manyFiles; i += 1) writeFileSync(join(folder, 'many', `f${String(i).padStart(4, '0')}.txt`), '');
  ({ node, alice, bob, A, B } = await startLinkedPair(
    { username: 'alice-shares', displayName: 'alice' },
    { username: 'bob-shares', displayName: 'bob' },
    { env: homes.map((HOME) => ({ HOME })) },
  ));
  linesA = consoleLines(A);
  await openConversation(B.page, 'alice');
});

after(async () => {
  await stopLinkedPair({ node, apps: [A, B], profiles: [alice, bob] });
});

// Opens `name`'s viewer in bob's browser; `back` returns to the tree.
async function view(name) {
  await press(B.page, `View ${name}`, { scope: browser });
}
const back = () => press(B.page, 'files', { scope: browser });

test('alice adds the folder in the folder dialog and grants bob', async (t) => {
  await press(A.page, 'Shared folders');
  await press(A.page, 'Add');
  await answerFileDialog(A, folder);
  await waitText(A.page, 'project', { scope: '[data-testid="sidebar"]' });
  // The card: its label, then its folder.
  await press(A.page, `project${folder}`);
  await press(A.page, 'Grant');
  await waitText(A.page, '1 shared', { scope: '[data-testid="sidebar"]' });
  await shot(t, A.page, 'shares-01-a-granted');
});

test('bob browses the one share, open at once: hidden files and a link out of the folder are not listed', async (t) => {
  await press(B.page, 'Browse', { timeout: 90000 });
  await waitText(B.page, 'README.md', { scope: browser });
  const text = await pageText(B.page, browser);
  for (const name of ['README.md', 'notes.txt', 'pic.png', 'tone.wav', 'big3.bin', 'long.txt']) assert.ok(text.includes(name), name);
  assert.ok(!text.includes('.env'), 'a hidden file is listed');
  // It could not be pulled: nothing of it, its target's path included, is shown.
  assert.ok(!text.includes('out.txt'), 'a link out of the folder is listed');
  await control(B.page, 'Collapse project', { scope: browser });
  await shot(t, B.page, 'shares-02-b-tree');
});

test('a folder of 5,000 files is listed in part, and says how many more it holds', async () => {
  await press(B.page, 'Expand many', { scope: browser });
  await waitText(B.page, 'more entries not listed', { scope: browser, timeout: 30000 });
  const result = await inNet(B, (n, peer) => {
    const [share] = n.session.peerShares.getPeerShares(peer);
    return n.session.peerShares.getBrowseResult(peer, share.id, 'many');
  }, alice.peerId);
  assert.ok(result.entries.length > 1000 && result.omitted > 0, JSON.stringify({ listed: result.entries.length, omitted: result.omitted }));
  assert.equal(result.entries.length + result.omitted, manyFiles);
  assert.deepEqual(result.entries.map((e) => e.name), Array.from({ length: result.entries.length }, (_, i) => `f${String(i).padStart(4, '0')}.txt`));
  const text = await pageText(B.page, browser);
  assert.ok(text.includes(`${result.omitted.toLocaleString('en-US')} more entries not listed — the folder is too large to show in full`), text.slice(-300));
  await press(B.page, 'Collapse many', { scope: browser });
});

test('the viewers: Markdown, plain text, a long text, an image, audio', async (t) => {
  await view('README.md');
  await B.page.waitForSelector(`${browser} h1`);
  assert.equal(await B.page.$eval(`${browser} h1`, (h) => h.textContent), 'Shared notes');
  assert.equal(await B.page.$eval(`${browser} strong`, (s) => s.textContent), 'bold');
  await shot(t, B.page, 'shares-04-b-markdown');
  await back();

  await view('notes.txt');
  await B.page.waitForSelector(`${browser} pre`);
  assert.equal(await B.page.$eval(`${browser} pre`, (p) => p.textContent), 'plain notes\nsecond line\n');
  await shot(t, B.page, 'shares-05-b-text');
  await back();

  await view('long.txt');
  await waitText(B.page, 'Preview truncated — download the file to see the rest.', { scope: browser });
  await shot(t, B.page, 'shares-06-b-long-text');
  await back();

  await view('pic.png');
  await B.page.waitForFunction((s) => {
    const img = document.querySelector(`${s} img[alt="pic.png"]`);
    return img?.complete && img.naturalWidth === 4;
  }, {}, browser);
  await shot(t, B.page, 'shares-07-b-image');
  await back();

  await view('tone.wav');
  const audio = await B.page.waitForSelector(`${browser} audio`);
  await B.page.waitForFunction((s) => document.querySelector(`${s} audio`).readyState >= 1, {}, browser);
  // The player's own play button, clicked as a person would.
  const box = await audio.boundingBox();
  await B.page.mouse.click(box.x + 16, box.y + box.height / 2);
  await B.page.waitForFunction((s) => document.querySelector(`${s} audio`).currentTime > 0, {}, browser);
  assert.ok(Math.abs((await B.page.$eval(`${browser} audio`, (a) => a.duration)) - 1) < 0.05);
  await shot(t, B.page, 'shares-08-b-audio');
  await back();
});

test('"Download" brings the 3 MiB file into bob\'s save folder without a click', async () => {
  await press(B.page, 'Download big3.bin', { scope: browser });
  const saved = join(homes[1], 'tarnwick', 'big3.bin');
  await waitFor(() => existsSync(saved) && sha256(readFileSync(saved)) === sha256(big), 'the pulled file', { timeout: 120000, interval: 500 });
  // Its card in bob's chat (behind the open folder panel) says it is the
  // file he asked for, not an offer.
  const atBob = await B.page.$eval('[data-testid="message-scroll"]', (el) => el.textContent);
  assert.match(atBob, /alicesends the file you asked for from a shared folder:big3\.bin/);
  assert.doesNotMatch(atBob, /offers a file:big3/);
});

test('after alice revokes, bob reads that she shares nothing', async (t) => {
  await press(A.page, "Revoke bob's access");
  await waitText(B.page, "alice isn't sharing any folders with you.", { scope: browser });
  await shot(t, B.page, 'shares-09-b-revoked');
});

test('once alice deletes bob, no grant is left and his requests on the open link get no answer', async (t) => {
  await press(A.page, 'Grant');
  await waitText(B.page, 'README.md', { scope: browser, timeout: 90000 });
  const shareId = await inNet(A, (n) => n.session.shares.listShares()[0].id);
  await A.page.click('nav[aria-label="Sidebar"] button[aria-label^="Contacts"]');
  await openConversation(A.page, 'bob');
  await press(A.page, 'Delete contact');
  await press(A.page, 'Delete for both');
  await waitInNet(B, 'the deletion at bob', (n, peer) => n.contacts.getContact(peer) === null, alice.peerId);
  assert.deepEqual(await inNet(A, (n, id) => n.session.shares.grantsOfShare(id), shareId), []);
  assert.deepEqual(await inNet(A, (n) => n.session.commands.dbGetShareGrants()), []);
  await press(A.page, 'Shared folders');
  await shot(t, A.page, 'shares-10-a-contact-deleted');

  // Bob's window asks all the same, on the link that is still open.
  await recordSends(A);
  await takeSends(A);
  const asked = await inNet(
    B,
    (n, peer, id) => {
      if (!n.context().connectedPeerIds.has(peer)) return false;
      n.context().browseShare(peer, id, '');
      n.context().viewShareFile(peer, id, 'notes.txt');
      return true;
    },
    alice.peerId,
    shareId,
  );
  assert.equal(asked, true, 'the link to alice closed');
  const bob8 = bob.peerId.slice(0, 8);
  await waitFor(() => linesA.filter((l) => l.includes(`from ${bob8}... — not a contact`)).length >= 2, 'alice ignoring both requests');
  const answers = (await takeSends(A)).filter(([, type]) => type.startsWith('share-'));
  assert.deepEqual(answers, []);
});
