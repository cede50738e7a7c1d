// Two app windows in this file's namespace open a WebRTC link through the
// signalling relay of a real tarnwick-node, using the interface's own
// connection, manager, dispatcher, typing and presence modules: the "data"
// channel opens on both sides without any ICE server, typing indicators and
// presence flow both ways, every text fits the channel, and a side that
// closes leaves nothing running on the other. The native transport path is
// driven against the real bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { enterNetworkNamespace, prepareProfile, sleep, startApps, startNode, stopApps, unlock } from './harness/index.js';
import { inRig, installRig, waitInRig } from './net-rig.js';

await enterNetworkNamespace(import.meta.url);

let node;
let apps = [];
let A;
let B;
let alice;
let bob;

before(async () => {
  node = await startNode();
  alice = prepareProfile({ username: 'alice-link', displayName: 'Alice' });
  bob = prepareProfile({ username: 'bob-link', displayName: 'Bob' });
  apps = await startApps([alice, bob]);
  [A, B] = apps;
  await Promise.all([unlock(A, alice.password), unlock(B, bob.password)]);
  await Promise.all(apps.map((app) => installRig(app, { nodeUrl: node.url })));
  await Promise.all(apps.map((app) => waitInRig(app, 'registration', (r) => r.client.isRegistered)));
  await node.waitForPeers(2);
});

after(async () => {
  await stopApps(apps);
  await node?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

// How the link to `peer` looks from one side.
const linkState = (app, peer) => inRig(app, (r, key) => {
  const conn = r.connMgr.get(key);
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

test('A offers; "data" opens on both sides, ordered, ICE connected, with no ICE servers', async () => {
  await inRig(A, (r, key) => r.offer(key).then(() => { r.linkToPeer = r.connMgr.get(key); }), bob.peerId);
  await waitInRig(A, 'the link open on A', (r, key) => r.events.opened.includes(key), bob.peerId);
  await waitInRig(B, 'the link open on B', (r, key) => r.events.opened.includes(key), alice.peerId);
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

const typing = (app, peer, isTyping) =>
  inRig(app, (r, key, on) => r.N.typing.sendTypingIndicator(r.sendContext, key, on), peer, isTyping);
const typingSet = (app) => inRig(app, (r) => Array.from(r.typingMgr.getTypingPeers()));

test('typing flows both ways: true adds, false removes, a lone true expires; presence "away" resolves on the other side', async () => {
  for (const [from, to, fromId, toId] of [[A, B, alice.peerId, bob.peerId], [B, A, bob.peerId, alice.peerId]]) {
    await typing(from, toId, true);
    await waitInRig(to, 'typing on', (r, key) => r.typingMgr.getTypingPeers().has(key), fromId);
    await typing(from, toId, false);
    await waitInRig(to, 'typing off', (r, key) => !r.typingMgr.getTypingPeers().has(key), fromId);
    await typing(from, toId, true);
    await waitInRig(to, 'typing on again', (r, key) => r.typingMgr.getTypingPeers().has(key), fromId);
    // Nothing more is sent: the entry goes by itself.
    await sleep(3500);
    assert.deepEqual(await typingSet(to), []);
  }

  await inRig(A, (r, key) => r.connMgr.sendTo(key, r.N.peerProtocol.wire({ type: 'presence', status: 'away', nativeVoice: false })), bob.peerId);
  await waitInRig(B, 'presence away', (r, key) => r.presence.resolvePresence(key, true) === 'away', alice.peerId);
});

// A JSON text of exactly `bytes` ASCII bytes, the same on both sides.
const probe = (bytes) => `{"type":"size-probe","pad":"${'x'.repeat(bytes - 30)}"}`;

test('a text over the channel\'s 262144 bytes is refused and the channel stays open; 262000 bytes arrive whole', async () => {
  assert.equal(probe(262145).length, 262145);
  const refused = await inRig(A, (r, key, text) => r.connMgr.sendTo(key, text), bob.peerId, probe(262145));
  assert.equal(refused, false);
  assert.ok((await inRig(A, (r) => r.lines.map((l) => l.text))).some((t) => /refused send to .* 262145 bytes exceed the channel's 262144/.test(t)));

  const taken = await inRig(A, (r, key, text) => r.connMgr.sendTo(key, text), bob.peerId, probe(262000));
  assert.equal(taken, true);
  const arrived = await waitInRig(B, 'the 262000-byte text', (r) => r.events.received.find((t) => t.length === 262000));
  assert.equal(arrived, probe(262000));
  await sleep(500);
  assert.equal((await linkState(A, bob.peerId)).open, true);
  assert.equal((await linkState(B, alice.peerId)).open, true);
});

test('B closes its side: A reports one onClose and its RTCPeerConnection reaches "closed"', async () => {
  await inRig(B, (r, key) => r.connMgr.closeAndRemove(key), alice.peerId);
  await waitInRig(A, 'the close on A', (r, key) => r.events.closed.some((c) => c.key === key), bob.peerId);
  // Anything still running under the link would report again or restart ICE.
  await sleep(5000);
  const after = await inRig(A, (r, key) => ({
    closes: r.events.closed.filter((c) => c.key === key).length,
    pc: r.linkToPeer.pc.connectionState,
    held: Boolean(r.connMgr.get(key)),
  }), bob.peerId);
  assert.deepEqual(after, { closes: 1, pc: 'closed', held: false });
  assert.deepEqual(await inRig(B, (r) => r.events.closed), []);
});

test('a NativePeerConnection rejects createOffer with the native text, its listeners subscribed once through the real bridge', async () => {
  const result = await inRig(A, async (r) => {
    const subscribed = [];
    const listen = (name, handler) => {
      subscribed.push(name);
      return r.N.listen(name, handler);
    };
    const transport = r.N.nativeTransport.createNativeTransport({ commands: r.commands, listen, clock: r.clock, log: r.log });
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
