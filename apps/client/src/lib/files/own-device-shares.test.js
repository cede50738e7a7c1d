// A contact's view of the folders of a user on several devices: the contact
// is linked to one of them at a time, and only that one can serve its own
// folders. Whole sessions with the real open sequence and dispatcher over
// fake cores, in-memory nodes and links, Vitest's fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeviceNet } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { dialIntervalMs } from '../protocol/network.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

let net;
beforeEach(() => {
  vi.useFakeTimers();
  net = createDeviceNet();
});
afterEach(async () => {
  await net.close();
  vi.useRealTimers();
});

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const row = (id) => ({ peerId: id, displayName: id.slice(0, 4), addedAt: 1, status: 'accepted', direction: 'outgoing' });

async function device(name, id, contacts) {
  const core = createFakeCore({ peerId: id, displayName: name });
  for (const c of contacts) core.contacts.set(c.peerId, c);
  const d = net.device({ name, core });
  await d.start();
  return d;
}

// The "share-list" messages a device put on its links to `remote`.
const shareListsFrom = (owner, remote) =>
  net.hub
    .connections()
    .filter((c) => c.owner === owner && c.remotePeerId === remote)
    .flatMap((c) => c.sent.map((t) => JSON.parse(t)))
    .filter((m) => m.type === 'share-list')
    .map((m) => m.shares);

// The device holding A's link goes away unannounced; A links to another one.
async function handOver(a, from) {
  net.hub.vanish(from.name);
  from.close();
  await tick(150000);
  expect(a.context().connectedPeerIds.has(B)).toBe(true);
}

const announced = (a) =>
  a.session.messageStore
    .getConversation(a.peerId, B)
    .filter((r) => r.messageType === 'share-event')
    .map((r) => JSON.parse(r.body));

describe("a contact's view of the folders of a user on several devices", () => {
  it("a grant made without the link reaches the contact with that device's link, once; a link to a device without grants clears the list", async () => {
    const a = await device('a', A, [row(B)]);
    const b1 = await device('b1', B, [row(A)]);
    await tick(dialIntervalMs);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    const b2 = await device('b2', B, [row(A)]);
    await tick(30000);
    expect(b2.context().linkedElsewhere.has(A)).toBe(true);

    // B2 shares while B1 holds the link: nothing of it reaches A on B1's link.
    const docs = b2.session.shares.addShare('/srv/docs', 'docs');
    await b2.context().grantShare(docs.id, A);
    await tick(5000);
    expect(a.session.peerShares.getPeerShares(B)).toEqual([]);
    expect(shareListsFrom('b1', A).flat()).toEqual([]);

    await handOver(a, b1);
    expect(a.session.peerShares.getPeerShares(B)).toEqual([{ id: docs.id, label: 'docs' }]);
    expect(announced(a)).toEqual([{ event: 'shared', direction: 'incoming', label: 'docs' }]);

    // B3 shares nothing; once it holds the link, A lists nothing of B's.
    const b3 = await device('b3', B, [row(A)]);
    await tick(30000);
    expect(b3.context().linkedElsewhere.has(A)).toBe(true);
    await handOver(a, b2);
    expect(shareListsFrom('b3', A)).toEqual([[]]);
    expect(a.session.peerShares.peerHasShares(B)).toBe(false);
    expect(announced(a)).toHaveLength(1);
  });
});
