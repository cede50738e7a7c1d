// Two contacts' windows link through the app's network and a real
// tarnwick-node in this file's namespace, over the web view's WebRTC: the
// "data" channel opens on both sides without any ICE server, typing and
// presence flow both ways, every text fits the channel, and a side that
// closes leaves nothing running under the old link on the other. After the
// node is killed and started again on the same port, both register again
// and link again. The native transport path is driven against the real bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, sleep, startApps, startNode, stopApps, unlock, waitFor } from './harness/index.js';
import { befriend, consoleLines, defaultNodePort, inNet, linkedTo, registered, waitInNet } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

let node;
let apps = [];
let A;
let B;
let alice;
let bob;
let linesA;

before(async () => {
  node = await startNode({ port: defaultNodePort });
  alice = prepareProfile({ username: 'alice-link', displayName: 'Alice' });
  bob = prepareProfile({ username: 'bob-link', displayName: 'Bob' });
  befriend(alice, bob);
  apps = await startApps([alice, bob]);
  [A, B] = apps;
  linesA = consoleLines(A);
  await Promise.all([unlock(A, alice.password), unlock(B, bob.password)]);
  await Promise.all(apps.map(registered));
  await node.waitForPeers(2);
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
});

after(async () => {
  await stopApps(apps);
  await node?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

// How the link to `peer` looks from one side.
const linkState = (app, peer) => inNet(app, (n, key) => {
  const conn = n.run().connMgr.get(key);
  if (!conn) return null;
  return {
    open: conn.isOpen,
    label: conn.dataChannel?.label,
    ordered: conn.dataChannel?.ordered,
    ice: conn.pc.iceConnectionState,
    iceServers: conn.pc.getConfiguration().iceServers?.length ?? 0,
    maxMessageSize: conn.maxMessageSize,
  };
}, peer);

// Every text that arrives on the link to `peer` from now on, kept in the page.
const recordArrivals = (app, peer) => inNet(app, (n, key) => {
  const conn = n.run().connMgr.get(key);
  window.__arrived = [];
  const handle = conn.handlers.onMessage;
  conn.handlers.onMessage = (text) => {
    window.__arrived.push(text);
    handle(text);
  };
  return true;
}, peer);

test('the provider\'s link: "data" open on both sides, ordered, ICE connected, with no ICE servers', async () => {
  for (const [app, peer] of [[A, bob.peerId], [B, alice.peerId]]) {
    const state = await linkState(app, peer);
    assert.equal(state.open, true);
    assert.equal(state.label, 'data');
    assert.equal(state.ordered, true);
    assert.ok(['connected', 'completed'].includes(state.ice), state.ice);
    assert.equal(state.iceServers, 0);
    assert.equal(state.maxMessageSize, 262144);
  }
});

test('typing flows both ways: true adds, false removes, a lone true expires; presence "away" resolves on the other side', async () => {
  const typing = (app, peer, on) => inNet(app, (n, id, value) => n.context().sendTypingIndicator(id, value), peer, on);
  const typingAt = (app) => inNet(app, (n) => Array.from(n.context().typingPeerIds));
  for (const [from, to, fromId, toId] of [[A, B, alice.peerId, bob.peerId], [B, A, bob.peerId, alice.peerId]]) {
    await typing(from, toId, true);
    await waitInNet(to, 'typing on', (n, id) => n.context().typingPeerIds.has(id), fromId);
    await typing(from, toId, false);
    await waitInNet(to, 'typing off', (n, id) => !n.context().typingPeerIds.has(id), fromId);
    await typing(from, toId, true);
    await waitInNet(to, 'typing on again', (n, id) => n.context().typingPeerIds.has(id), fromId);
    // Nothing more is sent: the entry goes by itself.
    await sleep(3500);
    assert.deepEqual(await typingAt(to), []);
  }

  // A goes away as an idle window does: its activity check runs as if the
  // idle time had passed, and it tells its links. (A presence sent past the
  // lifecycle would be answered, and A's answer would carry its real status.)
  await inNet(A, (n) => {
    const { clock, activity } = n.session;
    const { now } = clock;
    clock.now = () => now() + 600000;
    try {
      activity.checkAway();
    } finally {
      clock.now = now;
    }
    return activity.getLocalStatus();
  });
  await waitInNet(B, 'presence away', (n, id) => n.context().getPeerPresence(id) === 'away', alice.peerId);
});

// A JSON text of exactly `bytes` ASCII bytes, the same on both sides.
const probe = (bytes) => `{"type":"size-probe","pad":"${'x'.repeat(bytes - 30)}"}`;

test('a text over the channel\'s 262144 bytes is refused and the channel stays open; 262000 bytes arrive whole', async () => {
  assert.equal(probe(262145).length, 262145);
  const refused = await inNet(A, (n, key, text) => n.run().connMgr.sendTo(key, text), bob.peerId, probe(262145));
  assert.equal(refused, false);
  assert.ok(linesA.some((t) => /refused send to .* 262145 bytes exceed the channel's 262144/.test(t)));

  await recordArrivals(B, alice.peerId);
  const taken = await inNet(A, (n, key, text) => n.run().connMgr.sendTo(key, text), bob.peerId, probe(262000));
  assert.equal(taken, true);
  const arrived = await waitInNet(B, 'the 262000-byte text', () => window.__arrived.find((t) => t.length === 262000));
  assert.equal(arrived, probe(262000));
  await sleep(500);
  assert.equal((await linkState(A, bob.peerId)).open, true);
  assert.equal((await linkState(B, alice.peerId)).open, true);
});

test('B closes its side: A reports one close, its old RTCPeerConnection reaches "closed", and the two link again', async () => {
  await inNet(A, (n, key) => { window.__oldLink = n.run().connMgr.get(key); return true; }, bob.peerId);
  const closesBefore = linesA.filter((l) => l.includes(`data channel closed with ${bob.peerId.slice(0, 8)}`)).length;
  await inNet(B, (n, key) => n.run().connMgr.closeAndRemove(key), alice.peerId);
  await waitFor(() => linesA.filter((l) => l.includes(`data channel closed with ${bob.peerId.slice(0, 8)}`)).length > closesBefore, 'the close on A');
  // Anything still running under the old link would report again or restart ICE.
  await sleep(5000);
  const closes = linesA.filter((l) => l.includes(`data channel closed with ${bob.peerId.slice(0, 8)}`)).length - closesBefore;
  assert.equal(closes, 1);
  assert.equal(await inNet(A, () => window.__oldLink.pc.connectionState), 'closed');
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  assert.equal(await inNet(A, (n, key) => n.run().connMgr.get(key) !== window.__oldLink, bob.peerId), true);
});

test('after the node is killed and started again on the same port, both register again and link again', async () => {
  const { port } = node;
  const since = await inNet(A, (n) => n.context().connectedSince);
  await node.restart({ kill: true });
  assert.equal(node.port, port);
  await waitInNet(A, 'the node lost', (n) => !n.context().connected || n.context().connectedSince !== since);
  await Promise.all(apps.map(registered));
  await node.waitForPeers(2);
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
});

test('a NativePeerConnection rejects createOffer with the native text, its listeners subscribed once through the real bridge', async () => {
  const result = await A.page.evaluate(async () => {
    const N = window.__tarnwickTest.net;
    const clock = N.createClock();
    const log = N.createLog({ storage: N.createMemoryStorage(), console: { debug() {}, log() {}, warn() {}, error() {} } });
    const subscribed = [];
    const listen = (name, handler) => {
      subscribed.push(name);
      return N.listen(name, handler);
    };
    const transport = N.nativeTransport.createNativeTransport({ commands: N.commands, listen, clock, log });
    const opened = [];
    const one = transport.createPeerConnection('native-peer-1', () => {}, { onOpen: () => opened.push('native-peer-1') });
    const two = transport.createPeerConnection('native-peer-2', () => {}, {});
    const offers = await Promise.allSettled([one.createOffer(), two.createOffer(), one.handleSignal({ type: 'offer', sdp: '' })]);
    // A host event as the bridge delivers it to the page.
    document.dispatchEvent(new CustomEvent('tarnwick-ipc-event', {
      detail: JSON.stringify({ event: 'p2p://open', payload: { peerId: 'native-peer-1' } }),
    }));
    return { reasons: offers.map((o) => o.reason), subscribed, opened, open: one.isOpen };
  });
  assert.deepEqual(result.reasons, Array(3).fill('native P2P transport is Linux-only'));
  assert.deepEqual(result.subscribed, ['p2p://signal', 'p2p://open', 'p2p://close', 'p2p://message', 'p2p://state']);
  assert.deepEqual(result.opened, ['native-peer-1']);
  assert.equal(result.open, true);
});
