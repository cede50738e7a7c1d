// Claims of a scripted agent peer (tests/e2e/agent/) by a real window over a
// real tarnwick-node in this file's namespace, and a call to the claimed
// agent over its own voice connection. The window's microphone plays a
// 440 Hz tone; the agent reports what it hears. An agent whose link never
// carries its key exchange rings no call and raises no rotation notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, fakeMicrophoneEnv, prepareProfile, startApp, startNode, toneFile, unlock, waitFor } from './harness/index.js';
import { consoleLines, inNet, registered, waitInNet } from './net-window.js';
import { contactRow, press, shot, waitText } from './screen-driver.js';
import { startAgent } from './agent/agent.js';

await enterNetworkNamespace(import.meta.url);

let node;
let profile;
let A;
let linesA;
const agents = [];

before(async () => {
  node = await startNode({ port: 9000 });
  profile = prepareProfile({ username: 'owner-claims', displayName: 'owner' });
  // The agent cannot resolve the names Chromium gives its host candidates.
  A = await startApp({ dataDir: profile.dataDir, env: fakeMicrophoneEnv(toneFile(440), ['--disable-features=WebRtcHideLocalIpsWithMdns']) });
  linesA = consoleLines(A);
  await unlock(A, profile.password);
  await registered(A);
});

after(async () => {
  await A?.stop();
  await Promise.all(agents.map((a) => a.stop()));
  await node?.stop();
  if (profile) rmSync(profile.dataDir, { recursive: true, force: true });
});

async function agent(options) {
  const a = await startAgent({ nodeUrl: node.url, ...options });
  agents.push(a);
  return a;
}

const claimState = (id) => inNet(A, (n, peer) => n.context().claimStore.getClaimState(peer) ?? null, id);
const settled = (id) =>
  waitInNet(A, 'the claim to end', (n, peer) => ['claimed', 'failed'].includes(n.context().claimStore.getClaimState(peer)?.phase), id);
const ownedBots = () => A.page.evaluate(() => JSON.parse(localStorage.getItem('tarnwick:owned-bots') ?? 'null'));

let claimed;

test('a claim of the agent\'s id typed in capitals ends "claimed": owned once, an accepted contact', async () => {
  claimed = await agent({ claim: 'accept' });
  await inNet(A, (n, id) => n.context().claimAgent(id), claimed.peerId.toUpperCase());
  await settled(claimed.peerId);
  assert.deepEqual(await claimState(claimed.peerId), { phase: 'claimed', ownerPeerId: profile.peerId });
  const verdict = await claimed.next('claim');
  assert.equal(verdict.valid, true);
  assert.deepEqual(await ownedBots(), [claimed.peerId]);
  const contact = await inNet(A, (n, id) => n.contacts.getContact(id), claimed.peerId);
  assert.equal(contact.status, 'accepted');
});

test('a refusing agent: the claim ends "failed" with the agent\'s reason, and it is not owned', async () => {
  const refusing = await agent({ claim: 'refuse', reason: 'owned by someone else' });
  await inNet(A, (n, id) => n.context().claimAgent(id), refusing.peerId);
  await settled(refusing.peerId);
  assert.deepEqual(await claimState(refusing.peerId), { phase: 'failed', reason: 'owned by someone else' });
  assert.deepEqual(await ownedBots(), [claimed.peerId]);
});

test('a call to the claimed agent reaches it over the agent voice connection, with the window\'s microphone', async () => {
  // A contact without a name: "Unknown (…)" in the sidebar, its id's end as the title.
  await (await contactRow(A.page, `Unknown (${claimed.peerId.slice(-6)})`)).click();
  await A.page.waitForSelector(`textarea[aria-label="Message ${claimed.peerId.slice(-6)}"]`);
  await press(A.page, 'Audio call');
  await claimed.next('voice');
  const tone = await claimed.next('heard', (e) => Math.abs(e.hz - 440) < 20 && e.rms > 0.01);
  assert.ok(tone, 'the agent hears the tone');
  await waitText(A.page, /\b0:0\d\b/, { scope: '[role="region"][aria-label="Call"]' });
  // The agent answers no presence probe and its data channel stays quiet
  // through the call: the link, and the call on it, stand by the transport.
  await waitText(A.page, /\b0:2[5-9]\b/, { scope: '[role="region"][aria-label="Call"]' });
  const agent8 = claimed.peerId.slice(0, 8);
  assert.deepEqual(linesA.filter((line) => line.includes(`closed stale link to ${agent8}`)), []);
  await press(A.page, 'End call');
  await claimed.next('message', (e) => e.type === 'call-end');
  await waitText(A.page, /Voice call — \d/, { scope: '[data-testid="message-scroll"]' });
});

test('an agent whose link proved nothing, though claimed: its call does not ring, its rotation shows nothing, no call is offered', async (t) => {
  const unproven = await agent({ claim: 'accept', keyExchange: false });
  await inNet(A, (n, id) => n.context().claimAgent(id), unproven.peerId);
  await settled(unproven.peerId);
  assert.equal((await claimState(unproven.peerId)).phase, 'claimed');
  await (await contactRow(A.page, `Unknown (${unproven.peerId.slice(-6)})`)).click();
  await A.page.waitForSelector(`textarea[aria-label="Message ${unproven.peerId.slice(-6)}"]`);

  unproven.tell({ send: { type: 'call-offer', mediaType: 'audio', v: 3 } });
  unproven.tell({ rotation: randomBytes(32).toString('hex') });
  const id8 = unproven.peerId.slice(0, 8);
  const dropped = (type) => linesA.some((line) => line.includes(`dropped ${type} from ${id8}... — the link carried no verified key exchange`));
  await waitFor(() => dropped('call-offer') && dropped('key-rotated'), 'the call offer and the rotation notice dropped');
  const text = await A.page.evaluate(() => document.body.innerText);
  assert.ok(!text.includes('is calling'), 'the call rings');
  assert.ok(!text.includes('rotated their identity keys'), 'the rotation notice shows');
  const callButton = await A.page.evaluate(() => Boolean(document.querySelector('button[aria-label="Audio call"]')));
  assert.equal(callButton, false, 'a call is offered on a link that proved nothing');
  await shot(t, A.page, 'claims-unproven-agent');
});
