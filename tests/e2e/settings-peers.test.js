// The settings screen with peers, in this file's namespace: two windows of
// accepted contacts (made with tarnwick-cmd) over a real tarnwick-node, and
// the scripted agent peer. The claim form reaches an accepting agent and a
// refusing one; the folder chosen with "Browse…" in the desktop's real
// dialog receives B's next file; a rotation from the Account tab reloads A
// unlocked under its new id, and B's conversation shows the rotation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startAgent } from './agent/agent.js';
import { enterNetworkNamespace, tempDir, waitFor } from './harness/index.js';
import { inNet, startLinkedPair, stopLinkedPair, waitInNet } from './net-window.js';
import { answerFileDialog, control, openConversation, press, shot, typeInto, waitText } from './screen-driver.js';

await enterNetworkNamespace(import.meta.url);

const view = '[data-testid="settings-view"]';
// The agent cannot resolve the names Chromium gives its host candidates.
const agentReachable = { QTWEBENGINE_CHROMIUM_FLAGS: `${process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? ''} --disable-features=WebRtcHideLocalIpsWithMdns`.trim() };
let pair;
const agents = [];

before(async () => {
  pair = await startLinkedPair({ username: 'settings-alice', displayName: 'alice' }, { username: 'settings-bob', displayName: 'bob' }, { env: [agentReachable] });
  await press(pair.A.page, 'Settings');
  await pair.A.page.waitForSelector(view);
});

after(async () => {
  await Promise.all(agents.map((a) => a.stop()));
  if (pair) await stopLinkedPair({ node: pair.node, apps: [pair.A, pair.B], profiles: [pair.alice, pair.bob] });
});

async function openTab(page, name) {
  await press(page, name, { scope: '[aria-label="Settings tabs"]' });
}

test('the claim form: an accepting agent ends "Claimed" with "Done", a refusing one "Claim failed" with "Retry"', async (t) => {
  const { A } = pair;
  const accepting = await startAgent({ nodeUrl: pair.node.url, claim: 'accept', name: 'helper' });
  agents.push(accepting);
  const refusing = await startAgent({ nodeUrl: pair.node.url, claim: 'refuse', reason: 'owned by someone else', name: 'other' });
  agents.push(refusing);
  await openTab(A.page, 'AI Agent');
  const field = 'input[aria-label="Agent Peer ID"]';

  await typeInto(A.page, field, `  ${accepting.peerId.toUpperCase()} `);
  await press(A.page, 'Claim', { scope: view });
  await waitText(A.page, "Claimed — you are now this agent's owner.", { scope: view });
  assert.ok(await control(A.page, 'Done', { scope: view }));
  assert.equal((await accepting.next('claim')).valid, true);
  await shot(t, A.page, 'settings-claimed');
  await press(A.page, 'Done', { scope: view });
  await waitText(A.page, 'Claimed', { scope: view, gone: true });

  await typeInto(A.page, field, refusing.peerId);
  await A.page.keyboard.press('Enter');
  await waitText(A.page, 'Claim failed: owned by someone else', { scope: view });
  assert.ok(await control(A.page, 'Retry', { scope: view }));
  await shot(t, A.page, 'settings-claim-failed');
});

test('leaving the claim form while a claim runs dismisses it: back on the tab the form is empty', async (t) => {
  const { A } = pair;
  const silent = await startAgent({ nodeUrl: pair.node.url, claim: 'ignore', name: 'silent' });
  agents.push(silent);
  // Away and back: the form the test before left starts empty.
  await openTab(A.page, 'Network');
  await openTab(A.page, 'AI Agent');
  const field = 'input[aria-label="Agent Peer ID"]';
  assert.equal(await A.page.$eval(field, (el) => el.value), '');
  await typeInto(A.page, field, silent.peerId);
  await press(A.page, 'Claim', { scope: view });
  await waitText(A.page, 'Proving ownership…', { scope: view });
  await openTab(A.page, 'Network');
  await A.page.waitForFunction(
    (id) => window.__tarnwickTest.network.context().claimStore.getClaimState(id) === undefined && !window.__tarnwickTest.network.run().claimingPeers.has(id),
    { timeout: 30000 },
    silent.peerId,
  );
  await openTab(A.page, 'AI Agent');
  assert.equal(await A.page.$eval(field, (el) => el.value), '');
  assert.equal(await A.page.$('[data-testid="claim-status"]'), null);
  await shot(t, A.page, 'settings-claim-left');
});

test('"Browse…" in the real dialog: the next file B sends lands in the chosen folder; "Reset to default" goes back', async () => {
  const { A, B, alice } = pair;
  await openTab(A.page, 'General');
  const files = 'section[aria-label="Files"]';
  const chosen = tempDir('tarnwick-save-here-');
  try {
    await press(A.page, 'Browse…', { scope: files });
    await answerFileDialog(A, chosen);
    await waitText(A.page, chosen, { scope: files });

    const text = 'sent to the chosen folder';
    await inNet(B, (n, peer, body) => n.context().sendFileOffer(peer, {
      name: 'note.txt',
      size: body.length,
      readChunk: async (offset, length) => btoa(body.slice(offset, offset + length)),
    }), alice.peerId, text);
    const fileId = await waitInNet(A, 'the offer', (n) => n.context().fileOffers.find((o) => o.fileName === 'note.txt')?.fileId);
    await inNet(A, (n, peer, id) => n.context().acceptFileOffer(peer, id), pair.bob.peerId, fileId);
    const saved = join(chosen, 'note.txt');
    await waitFor(() => existsSync(saved) && readFileSync(saved, 'utf8') === text, 'the file in the chosen folder', { timeout: 90000 });

    await press(A.page, 'Reset to default', { scope: files });
    await waitText(A.page, 'Default (~/tarnwick)', { scope: files });
    assert.equal(await A.page.evaluate(() => localStorage.getItem('tarnwick:save-dir')), null);
  } finally {
    rmSync(chosen, { recursive: true, force: true });
  }
});

test('a rotation reloads A unlocked under its new id, and B shows the rotation', async (t) => {
  const { A, B, alice } = pair;
  await openConversation(B.page, 'alice');
  await openTab(A.page, 'Account');
  await press(A.page, 'Rotate keypair');
  await typeInto(A.page, 'input[aria-label="Current password"]', alice.password);
  await typeInto(A.page, 'input[aria-label="New username"]', 'settings-alice-2');
  await typeInto(A.page, 'input[aria-label="New password"]', 'a new long password 2');
  await typeInto(A.page, 'input[aria-label="Confirm new password"]', 'a new long password 2');
  await press(A.page, 'Confirm rotation');

  const newId = await waitInNet(A, 'the new identity', (n, old) => {
    const id = n.context().identity?.public_key;
    return id && id !== old ? id : null;
  }, alice.peerId);
  await A.page.waitForSelector('[data-testid="main-layout"]');
  assert.equal(await A.page.evaluate(() => location.pathname), '/');
  await waitText(B.page, `alice rotated their identity keys (new ID: ${newId.slice(0, 8)}...)`);
  await shot(t, B.page, 'settings-rotation-seen');
});
