// Two identities in two windows become contacts through the app's network
// and a real tarnwick-node in this file's namespace: a request by a peer id
// typed in capitals, the acceptance, the link (offered by the later key),
// presence "online" and each other's X25519 key pinned; a restart of one
// side goes offline and online again without a key warning. A contact
// request the node makes up on its own accepts nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { generateKeyPairSync } from 'node:crypto';
import { enterNetworkNamespace, prepareProfile, startApps, startNode, stopApps, unlock } from './harness/index.js';
import { defaultNodePort, inNet, linkedTo, registered, reopen, waitInNet } from './net-window.js';

await enterNetworkNamespace(import.meta.url);

let node;
let apps = [];
let alice;
let bob;

before(async () => {
  node = await startNode({ port: defaultNodePort });
  alice = prepareProfile({ username: 'alice-contacts', displayName: 'Alice' });
  bob = prepareProfile({ username: 'bob-contacts', displayName: 'Bob' });
  apps = await startApps([alice, bob]);
  await Promise.all([unlock(apps[0], alice.password), unlock(apps[1], bob.password)]);
  await Promise.all(apps.map(registered));
  await node.waitForPeers(2);
});

after(async () => {
  await stopApps(apps);
  await node?.stop();
  for (const p of [alice, bob]) if (p) rmSync(p.dataDir, { recursive: true, force: true });
});

const contactOf = (app, peerId) => inNet(app, (n, id) => n.contacts.getContact(id), peerId);
const presenceOf = (app, peerId) => inNet(app, (n, id) => n.context().getPeerPresence(id), peerId);
const warnings = (app) => inNet(app, (n) => n.context().keyWarnings.size);

test('a request by a capitalised id, accepted: both accepted, linked, online, with each other\'s key pinned; a restart relinks without a warning', async () => {
  let [A, B] = apps;
  await inNet(A, (n, id) => n.context().sendContactRequest(id), bob.peerId.toUpperCase());
  assert.deepEqual(
    await inNet(A, (n, id) => n.contacts.getContactState(id), bob.peerId),
    { status: 'pending', direction: 'outgoing' },
  );
  const request = await waitInNet(B, 'the request at B', (n, id) => n.contacts.getContact(id), alice.peerId);
  assert.equal(request.status, 'pending');
  assert.equal(request.direction, 'incoming');
  assert.equal(request.displayName, 'Alice');

  await inNet(B, (n, id) => n.context().respondToContactRequest(id, true), alice.peerId);
  await waitInNet(A, 'the acceptance at A', (n, id) => n.contacts.getContact(id)?.status === 'accepted', bob.peerId);
  assert.equal((await contactOf(B, alice.peerId)).status, 'accepted');
  assert.equal((await contactOf(A, bob.peerId)).displayName, 'Bob');

  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  assert.equal(await presenceOf(A, bob.peerId), 'online');
  assert.equal(await presenceOf(B, alice.peerId), 'online');

  // The side whose key sorts later made the offer.
  const [later, earlier, laterPeer, earlierPeer] = alice.peerId > bob.peerId ? [A, B, bob, alice] : [B, A, alice, bob];
  assert.equal(await inNet(later, (n, id) => n.run().connMgr.get(id).role, laterPeer.peerId), 'offerer');
  assert.equal(await inNet(earlier, (n, id) => n.run().connMgr.get(id).role, earlierPeer.peerId), 'answerer');

  // Each pinned the X25519 key the other's core holds.
  for (const [app, other, otherApp] of [[A, bob, B], [B, alice, A]]) {
    const own = (await otherApp.invoke('get_x25519_public_key', {})).ok;
    await waitInNet(app, 'the pinned key', async (n, id) => (await n.session.commands.dbGetKnownKey({ peerId: id }))?.x25519Public, other.peerId);
    assert.equal((await app.invoke('db_get_known_key', { peerId: other.peerId })).ok.x25519Public, own);
    assert.equal(await inNet(app, (n, id) => n.context().getPeerX25519Key(id), other.peerId), own);
  }
  assert.equal(await warnings(A), 0);

  // B's window closes: A sees it offline. It opens again on its profile.
  await B.stop();
  await waitInNet(A, 'B offline', (n, id) => n.context().getPeerPresence(id) === 'offline', bob.peerId);
  B = await reopen(bob);
  apps[1] = B;
  await Promise.all([linkedTo(A, bob.peerId), linkedTo(B, alice.peerId)]);
  await waitInNet(A, 'B online', (n, id) => n.context().getPeerPresence(id) === 'online', bob.peerId);
  assert.equal(await warnings(A), 0);
  assert.equal(await warnings(B), 0);
  assert.equal((await contactOf(B, alice.peerId)).status, 'accepted');
});

test('a contact request made up by the node for a requested peer leaves the request pending', async () => {
  const [A] = apps;
  const { publicKey } = generateKeyPairSync('ed25519');
  const ghost = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex');
  await inNet(A, (n, id) => n.context().sendContactRequest(id), ghost);
  assert.equal(await inNet(A, (n, id) => n.session.contactRequests.sentContactRequests.has(id), ghost), true);

  await node.inject(alice.peerId, JSON.stringify({ type: 'contact-request', fromPeerId: ghost, displayName: 'Ghost' }));
  // Handled: the peer left the set of sent requests, to be asked over a link.
  await waitInNet(A, 'the node frame handled', (n, id) => !n.session.contactRequests.sentContactRequests.has(id), ghost);
  assert.deepEqual(await inNet(A, (n, id) => n.contacts.getContactState(id), ghost), { status: 'pending', direction: 'outgoing' });
  assert.equal(await inNet(A, (n, id) => n.session.contactRequests.retries.hasContactRequestRetry(id), ghost), true);
});
