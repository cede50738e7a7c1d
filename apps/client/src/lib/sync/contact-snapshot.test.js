// The contact snapshot between own devices, on real cores
// (build/bin/tarnwick-cmd: database, CRDT extension, crypto): A1 and A2 are
// one identity in two profiles, B is A's contact. Raw texts put on a link, or
// handed to a handler, stand for what another device could send.
import { afterEach, describe, expect, it } from 'vitest';
import { wire } from '../net/wire.js';
import { closeSync, linkedOwnPair, selfKeyOf, settle, syncCores, syncNet, until } from '../../testing/sync-devices.js';
import { handleContactSyncStateMessage, sendContactSnapshot } from './contact-snapshot.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

const A2 = selfKeyOf('a2');
const messageContext = (device) => device.run().peerMessageContext();

// A linked pair of own devices on fresh cores (B's core exists, B stays off).
async function ownPair(options) {
  let a1, a2;
  ({ cores, net: trio, a1, a2 } = await linkedOwnPair(options));
  return { a1, a2 };
}

describe('contact snapshots', { timeout: 60000 }, () => {
  const entry = (peerId, fields = {}) => ({ peerId, displayName: 'Zed', addedAt: 1000, updatedAt: 1000, status: 'accepted', direction: 'outgoing', ...fields });
  const hex = (n) => n.toString(16).padStart(64, '0');
  const snapshotsFrom = (owner, remote) => trio.sent(owner, remote).filter((m) => m.type === 'contact-sync-state');
  const contactIds = (core) => core.invoke('db_get_contacts', {}).then((rows) => rows.map((r) => r.peerId));

  it('from a contact: refused and counted', async () => {
    cores = await syncCores();
    trio = syncNet({ a1: cores.a1, b: cores.b });
    const { a1, b } = trio.devices;
    await Promise.all([a1.start(), b.start()]);
    await trio.linked(b, cores.a1.peerId);
    const count = a1.session.metrics.get('webrtc.rejected');
    b.link(cores.a1.peerId).send(wire({ type: 'contact-sync-state', contacts: [entry(hex(1))], tombstones: [] }));
    await until(() => a1.session.metrics.get('webrtc.rejected') === count + 1, 'the rejection');
    expect(a1.lines(/rejected contact-sync-state from non-self peer [0-9a-f]{8}\.\.\./)).toHaveLength(1);
    expect(await contactIds(cores.a1)).not.toContain(hex(1));
  });

  it('5001 entries are refused whole; 5000 tombstones merge', async () => {
    const { a1 } = await ownPair();
    const many = (n) => Array.from({ length: n }, (_, i) => ({ peerId: hex(i + 1), deletedAt: 5000 }));
    await handleContactSyncStateMessage(messageContext(a1), A2, { contacts: [], tombstones: many(5001) });
    await handleContactSyncStateMessage(messageContext(a1), A2, { contacts: Array.from({ length: 5001 }, (_, i) => entry(hex(i + 1))), tombstones: [] });
    expect(a1.lines(/rejected malformed contact-sync-state/)).toHaveLength(2);
    expect(await cores.a1.invoke('db_get_contact_tombstones', {})).toEqual([]);
    await handleContactSyncStateMessage(messageContext(a1), A2, { contacts: [], tombstones: many(5000) });
    expect(await cores.a1.invoke('db_get_contact_tombstones', {})).toHaveLength(5000);
  });

  it('an entry with a 51-character name, a 33-character status or a fraction is dropped alone', async () => {
    const { a1 } = await ownPair();
    const kept = hex(10);
    const contacts = [
      entry(kept, { displayName: 'n'.repeat(50) }),
      entry(hex(11), { displayName: 'n'.repeat(51) }),
      entry(hex(12), { status: 's'.repeat(33) }),
      entry(hex(13), { addedAt: 1000.5 }),
      entry(hex(14), { updatedAt: 2 ** 53 }),
    ];
    const tombstones = [{ peerId: cores.b.peerId, deletedAt: Date.now() + 0.5 }];
    await handleContactSyncStateMessage(messageContext(a1), A2, { contacts, tombstones });
    const ids = await contactIds(cores.a1);
    expect(ids).toContain(kept);
    expect(ids).toContain(cores.b.peerId);
    expect(ids.filter((id) => contacts.slice(1).some((c) => c.peerId === id))).toEqual([]);
    expect(a1.session.contacts.getContact(kept)?.displayName).toBe('n'.repeat(50));
  });

  it('ten contact changes within 300 ms send one snapshot to each own device', async () => {
    const { a1 } = await ownPair();
    const before = snapshotsFrom('a1', A2).length;
    for (let i = 0; i < 10; i += 1) await a1.session.contacts.addContact(hex(100 + i), `friend ${i}`, 'accepted', 'outgoing');
    await settle(800);
    const sent = snapshotsFrom('a1', A2).slice(before);
    expect(sent).toHaveLength(1);
    expect(sent[0].contacts.map((c) => c.peerId)).toEqual(expect.arrayContaining(Array.from({ length: 10 }, (_, i) => hex(100 + i))));
  });

  it('a tombstone newer than addedAt removes the contact, and an older copy stays out', async () => {
    const { a1 } = await ownPair();
    const ben = cores.b.peerId;
    const [row] = (await cores.a1.invoke('db_get_contacts', {})).filter((c) => c.peerId === ben);
    await handleContactSyncStateMessage(messageContext(a1), A2, { contacts: [], tombstones: [{ peerId: ben, deletedAt: row.addedAt + 1 }] });
    expect(await contactIds(cores.a1)).not.toContain(ben);
    expect(a1.session.contacts.getContact(ben)).toBe(null);
    await handleContactSyncStateMessage(messageContext(a1), A2, { contacts: [entry(ben, { addedAt: row.addedAt, updatedAt: row.addedAt + 99 })], tombstones: [] });
    expect(await contactIds(cores.a1)).not.toContain(ben);
    expect(a1.session.contacts.getContact(ben)).toBe(null);
  });

  it('a large list goes in parts, tombstones first, each within the link', async () => {
    const n = 1200;
    const { a1, a2 } = await ownPair({
      before: ({ a1: core }) =>
        core.invoke('db_merge_synced_contacts', {
          contacts: Array.from({ length: n }, (_, i) => entry(hex(20000 + i), { displayName: `contact number ${i}` })),
          tombstones: Array.from({ length: n }, (_, i) => ({ peerId: hex(40000 + i), deletedAt: 1000 })),
        }),
    });
    const onA2 = async () =>
      (await cores.a2.invoke('db_get_contact_tombstones', {})).length === n && a2.session.contacts.getContact(hex(20000 + n - 1));
    // The open sequence sends the same list: it must have gone whole before
    // the parts of this call are counted, or its late parts count with them.
    await until(onA2, 'the start-up snapshot on A2');
    await settle(500);
    const before = snapshotsFrom('a1', A2).length;
    await sendContactSnapshot(a1.run().syncContext(), A2);
    const parts = snapshotsFrom('a1', A2).slice(before);
    expect(parts.length).toBeGreaterThan(1);
    expect(parts.flatMap((m) => m.tombstones)).toHaveLength(n);
    expect(parts.flatMap((m) => m.contacts).length).toBeGreaterThanOrEqual(n);
    expect(parts.every((m) => m.bytes <= 262144)).toBe(true);
    const lastWithTombstones = parts.map((m) => m.tombstones.length > 0).lastIndexOf(true);
    expect(parts.slice(0, lastWithTombstones).every((m) => m.contacts.length === 0)).toBe(true);
    await until(onA2, 'the tombstones and contacts on A2');
  });
});
