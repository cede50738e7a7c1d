// What a contact keeps of the user's once it is no longer one: a delete (by
// either side) or a block ends its folder grants, in memory and (by the
// native removal and block) in the database, and every transfer with it; a grant left behind answers no one
// who is not an accepted contact. Alice and Bob are whole sessions on real
// tarnwick-cmd cores, linked in memory; Alice shares a real folder.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { createDeviceNet, realCore } from '../../testing/devices.js';
import { wire } from '../net/wire.js';

let alice;
let bob;
let A;
let B;
let folder;

beforeAll(async () => {
  [alice, bob] = await Promise.all([
    realCore({ username: 'access-alice', displayName: 'Alice' }),
    realCore({ username: 'access-bob', displayName: 'Bob' }),
  ]);
  [A, B] = [alice.peerId, bob.peerId];
  folder = mkdtempSync(join(tmpdir(), 'tarnwick-access-'));
  writeFileSync(join(folder, 'notes.txt'), 'the plan');
}, 120000);

afterAll(async () => {
  await Promise.all([alice, bob].map((core) => core?.stop()));
  if (folder) rmSync(folder, { recursive: true, force: true });
});

let net;
afterEach(async () => {
  await net?.close();
  net = null;
});

const until = (check, timeout = 20000) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout, interval: 10 });
const settle = () => new Promise((resolve) => setTimeout(resolve, 300));
const kept = (core) => ({ invoke: core.invoke, peerId: core.peerId });
const source = (name) => ({ name, size: 10, readChunk: async () => 'AAAAAAAAAAAAAA==' });

// Every text `owner` put on its links to `remote`, parsed.
const sentBy = (owner, remote) =>
  net.hub
    .connections()
    .filter((c) => c.owner === owner && c.remotePeerId === remote)
    .flatMap((c) => c.sent)
    .map((text) => JSON.parse(text));

// Alice and Bob as accepted contacts, linked; Alice shares the folder with
// Bob, who has browsed it; an offer waits each way.
async function sharing() {
  for (const [core, peer, name] of [
    [alice, B, 'Bob'],
    [bob, A, 'Alice'],
  ]) {
    await core.invoke('db_remove_contact', { peerId: peer });
    await core.invoke('db_unblock_peer', { peerId: peer });
    await core.invoke('db_add_contact', { peerId: peer, displayName: name, status: 'accepted', direction: 'outgoing' });
  }
  for (const row of await alice.invoke('db_get_shares', {})) await alice.invoke('db_remove_share', { id: row.id });
  net = createDeviceNet();
  const a = net.device({ name: 'a', core: kept(alice) });
  const b = net.device({ name: 'b', core: kept(bob) });
  await Promise.all([a.start(), b.start()]);
  await until(() => a.session.keys.isLinkProven(a.run().connMgr.get(B)) && b.session.keys.isLinkProven(b.run().connMgr.get(A)));
  const share = a.session.shares.addShare(folder, 'Plans');
  await a.context().grantShare(share.id, B);
  await until(() => b.session.peerShares.getPeerShares(A).length === 1);
  b.context().browseShare(A, share.id, '');
  await until(() => b.session.peerShares.getBrowseResult(A, share.id, '')?.entries?.length === 1);
  await a.context().sendFileOffer(B, source('to-bob.txt'));
  await b.context().sendFileOffer(A, source('to-alice.txt'));
  await until(() => b.context().fileOffers.length === 1 && a.context().fileOffers.length === 1);
  return { a, b, share, offerToBob: b.context().fileOffers[0].fileId };
}

describe('a contact no longer accepted', { timeout: 60000 }, () => {
  // A delete takes the conversation with it: its transfers end and are
  // forgotten; a block keeps the conversation, and the ended send shows in it.
  it.each([
    ['Alice deletes Bob', ({ a }) => a.context().deleteContact(B), []],
    ['Bob deletes Alice', ({ b }) => b.context().deleteContact(A), []],
    ['Alice blocks Bob', ({ a }) => a.session.blocklist.blockPeer(B), [{ fileName: 'to-bob.txt', status: 'error' }]],
  ])('%s: no grant is left, in memory or stored, and no transfer goes on', async (_what, end, transfers) => {
    const sides = await sharing();
    const { a, share } = sides;
    await end(sides);
    await until(() => !a.session.shares.isShareGranted(share.id, B));
    expect(a.session.shares.grantsOfShare(share.id)).toEqual([]);
    await until(() => a.context().fileOffers.length === 0);
    await until(() => a.context().fileTransfers.size === transfers.length);
    expect(Array.from(a.context().fileTransfers.values())).toMatchObject(transfers);
    await settle();
    expect(await alice.invoke('db_get_share_grants', {})).toEqual([]);
    // Nothing comes back: a later grant is the user's to give again.
    if (a.session.blocklist.isBlocked(B)) await a.session.blocklist.unblockPeer(B);
    await a.session.shares.loadShares();
    expect(a.session.shares.isShareGranted(share.id, B)).toBe(false);
  });

  it('a deleted contact asking on its link (still open, and proven) gets no answer and no file', async () => {
    const { a, b, share, offerToBob } = await sharing();
    a.context().deleteContact(B);
    await until(() => b.session.contacts.getContact(A) === null);
    const answered = () => sentBy('a', B).filter((m) => /^share-.*-resp$|^file-chunk$|^file-offer$/.test(m.type)).length;
    const before = answered();
    for (const type of ['share-browse-req', 'share-view-req', 'share-view-bin-req', 'share-pull-req']) {
      b.link(A).send(wire({ type, shareId: share.id, relPath: 'notes.txt' }));
    }
    b.link(A).send(JSON.stringify({ type: 'file-accept', fileId: offerToBob }));
    await until(() => a.lines(/ignoring share-.* — not a contact/).length === 4);
    await settle();
    expect(answered()).toBe(before);
  });

  it('a grant row left behind for a peer that is not an accepted contact answers nothing', async () => {
    const { a, b, share } = await sharing();
    // No longer accepted, though not removed: the grant stays, and is no use.
    await a.session.contacts.setContactStatus(B, 'pending');
    b.link(A).send(wire({ type: 'share-browse-req', shareId: share.id, relPath: '' }));
    await until(() => a.lines(/ignoring share-browse from .* — not a contact/).length === 1);
    await settle();
    expect(sentBy('a', B).filter((m) => m.type === 'share-browse-resp')).toHaveLength(1);
  });
});
