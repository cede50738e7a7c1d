// A file between two contacts' real windows over a real tarnwick-node in this
// file's namespace, through the screens: alice attaches 50 MiB of random
// bytes in Qt's own file dialog, bob presses "Accept file" and finds it in
// his save folder (~/tarnwick). Sent again, the link breaks under the
// transfer (UDP dropped in the namespace): bob's card shows it paused, the
// transfer goes on by itself once UDP flows again, and the second copy
// takes the next free name. A finished receive names where it was saved and
// opens that folder through the desktop's opener; an empty file, and a file
// while bob is gone, say beside alice's composer why they were not sent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { enterNetworkNamespace, tempDir, waitFor } from './harness/index.js';
import { startLinkedPair, stopLinkedPair } from './net-window.js';
import { answerFileDialog, openConversation, press, recordingOpener, shot, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const messages = '[data-testid="message-scroll"]';
const mib = 50;
const homes = [tempDir('tarnwick-home-a-'), tempDir('tarnwick-home-b-')];
const source = join(homes[0], 'payload.bin');
const empty = join(homes[0], 'empty.bin');
const opener = recordingOpener();
const refusals = 'ul[aria-label="Files not sent"]';

let node;
let alice;
let bob;
let A;
let B;

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

before(async () => {
  const fd = openSync(source, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < mib; i += 1) writeSync(fd, randomFillSync(block));
  closeSync(fd);
  writeFileSync(empty, '');
  mkdirSync(join(homes[1], 'tarnwick'));
  ({ node, alice, bob, A, B } = await startLinkedPair(
    { username: 'alice-files', displayName: 'alice' },
    { username: 'bob-files', displayName: 'bob' },
    { env: [{ HOME: homes[0] }, { HOME: homes[1], ...opener.env }] },
  ));
  await openConversation(A.page, 'bob');
  await openConversation(B.page, 'alice');
});

after(async () => {
  await stopLinkedPair({ node, apps: [A, B], profiles: [alice, bob] });
});

// The newest file card's progress bar in `page`: its value.
const lastProgress = (page) =>
  page.evaluate((scope) => {
    const bars = document.querySelectorAll(`${scope} [role="progressbar"]`);
    return bars.length ? Number(bars[bars.length - 1].getAttribute('aria-valuenow')) : null;
  }, messages);

async function attach(path) {
  await press(A.page, 'Attach files');
  await answerFileDialog(A, path);
  await waitText(A.page, path.split('/').pop(), { scope: 'ul[aria-label="Attachments"]' });
  await press(A.page, 'Send message');
}

async function offerFromAlice() {
  await attach(source);
  await press(B.page, 'Accept file', { scope: messages });
}

test('alice sends 50 MiB; bob accepts it and has the same bytes', async (t) => {
  await offerFromAlice();
  await waitText(B.page, /\bdone\b/, { scope: messages, timeout: 180000 });
  await waitText(A.page, /\bdone\b/, { scope: messages, timeout: 60000 });
  const saved = join(homes[1], 'tarnwick', 'payload.bin');
  await waitText(B.page, `Saved as payload.bin in ${join(homes[1], 'tarnwick')}`, { scope: messages });
  await shot(t, B.page, 'files-01-b-received');
  assert.equal(sha256(saved), sha256(source));
  await press(B.page, 'Open folder', { scope: messages });
  await waitFor(() => opener.opened().some((line) => line.endsWith(join(homes[1], 'tarnwick'))), "the save folder handed to the desktop's opener");
  assert.deepEqual(opener.opened().filter((line) => line.includes('payload')), [], 'never the file itself');
});

test('an empty file is not sent, and alice is told why beside the composer', async (t) => {
  await attach(empty);
  await waitText(A.page, 'empty.bin was not sent: the file is empty.', { scope: refusals });
  await shot(t, A.page, 'files-04-a-empty-refused');
  await press(A.page, 'Dismiss', { scope: refusals });
  await A.page.waitForFunction((s) => !document.querySelector(s), { timeout: 60000 }, refusals);
});

test('the link breaks under the second copy: paused, then resumed by itself, saved as "payload (1).bin"', async (t) => {
  const nft = (...args) => execFileSync('nft', args);
  await offerFromAlice();
  // Once bob's card shows a fifth or more, UDP stops in the namespace.
  await B.page.waitForFunction(
    (scope) => {
      const bars = document.querySelectorAll(`${scope} [role="progressbar"]`);
      return bars.length > 1 && Number(bars[bars.length - 1].getAttribute('aria-valuenow')) >= 20;
    },
    { polling: 'mutation', timeout: 120000 },
    messages,
  );
  nft('add', 'table', 'inet', 'tw-files');
  nft('add', 'chain', 'inet', 'tw-files', 'out', '{ type filter hook output priority 0 ; }');
  nft('add', 'rule', 'inet', 'tw-files', 'out', 'meta', 'l4proto', 'udp', 'drop');
  let dropped = true;
  try {
    const at = await lastProgress(B.page);
    assert.ok(at >= 20 && at < 100, `bob's card read ${at}% when UDP stopped`);
    await waitText(B.page, /paused \d+%/, { scope: messages, timeout: 120000 });
    await shot(t, B.page, 'files-02-b-paused');
    nft('delete', 'table', 'inet', 'tw-files');
    dropped = false;
    const saved = join(homes[1], 'tarnwick', 'payload (1).bin');
    await B.page.waitForFunction(
      (scope) => {
        const cards = document.querySelectorAll(`${scope} [role="progressbar"]`);
        return cards.length > 1 && cards[cards.length - 1].parentElement.textContent.includes('done');
      },
      { polling: 500, timeout: 240000 },
      messages,
    );
    await shot(t, B.page, 'files-03-b-resumed');
    assert.ok(existsSync(saved), 'the second copy has the next free name');
    assert.equal(sha256(saved), sha256(source));
    assert.equal(sha256(join(homes[1], 'tarnwick', 'payload.bin')), sha256(source), 'the first copy is untouched');
  } finally {
    if (dropped) nft('delete', 'table', 'inet', 'tw-files');
  }
});

test('with bob gone a file is not sent, and alice is told that bob is not connected', async (t) => {
  await B.stop();
  await A.page.waitForFunction((id) => !window.__tarnwickTest.network.context().connectedPeerIds.has(id), { timeout: 120000 }, bob.peerId);
  await attach(source);
  await waitText(A.page, 'payload.bin was not sent: bob is not connected. Send it again once they are online.', { scope: refusals });
  await shot(t, A.page, 'files-05-a-offline-refused');
});
