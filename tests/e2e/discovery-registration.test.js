// Two app windows register with a real tarnwick-node from their own pages,
// answering its challenge with the page's native signing command, and relay
// a signal; after the node is killed and started again on the same port
// both register again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import {
  enterNetworkNamespace,
  openPageSocket,
  prepareProfile,
  registerFromPage,
  startApps,
  startNode,
  stopApps,
  unlock,
  waitFor,
} from './harness/index.js';

await enterNetworkNamespace(import.meta.url);

let node;
let apps = [];
let alice;
let bob;

before(async () => {
  node = await startNode();
  alice = prepareProfile({ username: 'alice-e2e', displayName: 'Alice' });
  bob = prepareProfile({ username: 'bob-e2e', displayName: 'Bob' });
  apps = await startApps([alice, bob]);
  await Promise.all([unlock(apps[0], alice.password), unlock(apps[1], bob.password)]);
});

after(async () => {
  await stopApps(apps);
  await node?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

async function registerBoth() {
  const sockets = await Promise.all(apps.map((app) => openPageSocket(app.page, node.url)));
  await registerFromPage(apps[0], sockets[0], { peerId: alice.peerId, displayName: 'Alice' });
  await registerFromPage(apps[1], sockets[1], { peerId: bob.peerId, displayName: 'Bob' });
  await node.waitForPeers(2);
  return sockets;
}

// A signal from one page socket reaches the other, naming its registered sender.
async function signalArrives(fromSocket, toSocket, sender, receiver) {
  // The frame names someone else as its origin: the node must not believe it.
  await fromSocket.send({ type: 'signal', targetPeerId: receiver.peerId, fromPeerId: 'f'.repeat(64), payload: { type: 'reconnect-request' } });
  const got = await toSocket.next('signal');
  assert.equal(got.fromPeerId, sender.peerId);
  assert.equal(typeof got.fromDeviceId, 'string');
  assert.deepEqual(got.payload, { type: 'reconnect-request' });
}

let sockets;

test('both windows register, and a signal arrives with the sender\'s registered peer id', async () => {
  sockets = await registerBoth();
  await signalArrives(sockets[0], sockets[1], alice, bob);
  await signalArrives(sockets[1], sockets[0], bob, alice);

  // The map names both, each with the fingerprint of its key.
  const peers = await waitFor(async () => {
    const maps = (await sockets[1].frames()).filter((f) => f.type === 'network-map');
    const last = maps[maps.length - 1];
    return last?.topology.peers.length === 2 && last.topology.peers;
  }, 'a network map naming both');
  const byId = Object.fromEntries(peers.map((p) => [p.peerId, p]));
  assert.equal(byId[alice.peerId].fingerprint, alice.fingerprint);
  assert.equal(byId[bob.peerId].displayName, 'Bob');
});

test('a window cannot register under another identity\'s peer id', async () => {
  const socket = await openPageSocket(apps[0].page, node.url);
  await socket.send({ type: 'register', peerId: bob.peerId, displayName: 'Mallory', deviceId: 'forged-device', protocolVersion: 2 });
  const { nonce } = await socket.next('challenge');
  const signed = await apps[0].invoke('sign_key_exchange', { x25519PublicHex: nonce });
  await socket.send({ type: 'challenge-response', signature: signed.ok });
  assert.equal((await socket.next('error')).message, 'challenge verification failed');
  assert.equal((await socket.closed()).code, 4003);
  assert.equal((await node.health()).peers, 2);
});

test('after the node is killed and started again on the same port, both register again', async () => {
  const { port } = node;
  await node.restart({ kill: true });
  assert.equal(node.port, port);
  await Promise.all(sockets.map((s) => s.closed()));
  assert.equal((await node.health()).peers, 0);

  sockets = await registerBoth();
  await signalArrives(sockets[1], sockets[0], bob, alice);
});
