import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createContactStore } from './contact-store.js';
import { fakeCommands, recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';
import { startTarnwickCmd } from '../../testing/tarnwick-cmd.js';
import { createCommands } from '../native/commands.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const C = 'c'.repeat(64);
const D = 'd'.repeat(64);

function setup(answers) {
  const fake = fakeCommands(answers);
  const log = recordingLog();
  const store = createContactStore({ commands: fake.commands, clock: createClock(), log });
  const changed = vi.fn();
  store.setContactChangeCallback(changed);
  return { store, fake, changed, log, lines: log.lines, texts: log.texts };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('contact store', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date('2025-03-01T12:00:00Z'));
  });
  afterEach(() => vi.useRealTimers());

  it('answers the queries from memory in insertion order', async () => {
    const { store } = setup();
    await store.addContact(A, 'Ann');
    await store.addContact(B, '', 'pending', 'outgoing');
    await store.addContact(C, 'Cy', 'pending', 'incoming');
    expect(store.getContacts().map((c) => c.peerId)).toEqual([A, B, C]);
    expect(store.getAcceptedContacts().map((c) => c.peerId)).toEqual([A]);
    expect(store.getOutgoingRequests().map((c) => c.peerId)).toEqual([B]);
    expect(store.getIncomingRequests().map((c) => c.peerId)).toEqual([C]);
    expect(store.getContactState(C)).toEqual({ status: 'pending', direction: 'incoming' });
    expect(store.getContactState(D)).toBeNull();
    expect(store.getContact(A)).toEqual({ peerId: A, displayName: 'Ann', addedAt: Date.now(), status: 'accepted', direction: 'outgoing' });
  });

  it('puts a contact back that a removal took out of memory while its write ran', async () => {
    const write = deferred();
    const { store, fake, changed } = setup({ dbAddContact: () => write.promise });
    const adding = store.addContact(A, 'Ann');
    expect(store.getContact(A)).not.toBeNull();
    const removing = store.removeContact(A);
    expect(store.getContact(A)).toBeNull();
    await removing;
    write.resolve(null);
    await adding;
    expect(store.getContact(A)).toMatchObject({ displayName: 'Ann', status: 'accepted' });
    expect(fake.callsOf('dbAddContact')).toEqual([{ peerId: A, displayName: 'Ann', status: 'accepted', direction: 'outgoing' }]);
    expect(changed).toHaveBeenCalledTimes(2);
  });

  it('applies a status again after its write, so the last write to finish decides', async () => {
    const slow = deferred();
    let n = 0;
    const { store } = setup({ dbUpdateContactStatus: () => (n++ === 0 ? slow.promise : null) });
    await store.addContact(A, 'Ann', 'pending', 'incoming');
    const first = store.setContactStatus(A, 'accepted');
    const second = store.setContactStatus(A, 'pending');
    await second;
    expect(store.getContact(A).status).toBe('pending');
    slow.resolve(null);
    await first;
    expect(store.getContact(A).status).toBe('accepted');
  });

  it('writes an empty display name but keeps the name in memory', async () => {
    const { store, fake, changed } = setup();
    await store.addContact(A, 'Ann');
    await store.setContactDisplayName(A, '');
    expect(store.getContact(A).displayName).toBe('Ann');
    expect(fake.callsOf('dbUpdateContactDisplayName')).toEqual([{ peerId: A, displayName: '' }]);
    await store.setContactDisplayName(A, 'Anna');
    expect(store.getContact(A).displayName).toBe('Anna');
    expect(changed).toHaveBeenCalledTimes(3);
  });

  it.each([
    ['dbAddContact', (s) => s.addContact(A, 'Ann'), 'failed to persist contact:', (s) => expect(s.getContact(A)).not.toBeNull()],
    ['dbUpdateContactStatus', (s) => s.setContactStatus(A, 'accepted'), 'failed to update contact status:', (s) => expect(s.getContact(A).status).toBe('accepted')],
    ['dbUpdateContactDisplayName', (s) => s.setContactDisplayName(A, 'Al'), 'failed to update contact display name:', (s) => expect(s.getContact(A).displayName).toBe('Al')],
    ['dbRemoveContact', (s) => s.removeContact(A), 'failed to remove contact:', (s) => expect(s.getContact(A)).toBeNull()],
  ])('a failing %s keeps the memory change, logs, and calls no contacts-changed callback', async (command, act, text, check) => {
    const { store, fake, changed, lines } = setup();
    await store.addContact(A, 'Ann', 'pending', 'incoming');
    changed.mockClear();
    fake.fail(command);
    await act(store);
    check(store);
    expect(changed).not.toHaveBeenCalled();
    expect(lines.map((l) => l.slice(0, 3))).toEqual([['error', '[db]', text]]);
  });

  it('removes a contact again when it came back while the removal was written', async () => {
    const write = deferred();
    const rows = [{ peerId: A, displayName: 'Ann', addedAt: 1, status: 'accepted', direction: 'outgoing', updatedAt: 1 }];
    const { store } = setup({ dbRemoveContact: () => write.promise, dbGetContacts: rows });
    await store.loadContacts();
    const removing = store.removeContact(A);
    await store.loadContacts();
    expect(store.getContact(A)).not.toBeNull();
    write.resolve(null);
    await removing;
    expect(store.getContact(A)).toBeNull();
  });

  it('loads on top of memory, reloads from scratch, and repairs with a count', async () => {
    const row = (peerId) => ({ peerId, displayName: peerId.slice(0, 2), addedAt: 1, status: 'accepted', direction: 'incoming', updatedAt: 2 });
    const { store, lines } = setup({ dbGetContacts: [row(B)], dbRepairContacts: 2 });
    await store.addContact(A, 'Ann');
    await store.repairContacts();
    await store.loadContacts();
    expect(store.getContacts().map((c) => c.peerId)).toEqual([A, B]);
    await store.reloadContacts();
    expect(store.getContacts().map((c) => c.peerId)).toEqual([B]);
    expect(lines.map((l) => l.slice(1, 3))).toEqual([
      ['[db]', 're-pinned 2 unreadable contact(s) from known_keys'],
      ['[db]', 'loaded 1 contacts'],
      ['[cr-sync]', 'reloaded 1 contacts after sync'],
    ]);
  });

  it('a reload whose read a write of this device overtook reads again: the rename stays, the contact just added is not told as removed', async () => {
    const row = (peerId, displayName) => ({ peerId, displayName, addedAt: 1, status: 'accepted', direction: 'incoming', updatedAt: 2 });
    let db = [row(A, 'Ann')];
    const reads = [];
    const { store } = setup({
      dbGetContacts: () => {
        const answer = deferred();
        reads.push(answer);
        return answer.promise;
      },
      dbUpdateContactDisplayName: ({ displayName }) => {
        db = [row(A, displayName), row(B, 'Ben')];
      },
    });
    await store.addContact(A, 'Ann');
    const removed = vi.fn();
    store.onContactRemoved(removed);
    const reloading = store.reloadContacts();
    await vi.waitFor(() => expect(reads).toHaveLength(1));
    await store.addContact(B, 'Ben');
    await store.setContactDisplayName(A, 'Ann Liddell');
    // The first read was asked before both writes: it answers the old rows.
    reads[0].resolve([row(A, 'Ann')]);
    await vi.waitFor(() => expect(reads).toHaveLength(2));
    expect(store.getContact(A).displayName).toBe('Ann Liddell');
    reads[1].resolve(db);
    await reloading;
    expect(store.getContacts().map((c) => [c.peerId, c.displayName])).toEqual([[A, 'Ann Liddell'], [B, 'Ben']]);
    expect(removed).not.toHaveBeenCalled();
  });

  it('a contact gone after a reload from sync is told as removed elsewhere; one kept is not', async () => {
    const row = (peerId) => ({ peerId, displayName: peerId.slice(0, 2), addedAt: 1, status: 'accepted', direction: 'incoming', updatedAt: 2 });
    const { store } = setup({ dbGetContacts: [row(B)] });
    await store.addContact(A, 'Ann');
    await store.addContact(B, 'Ben');
    const removed = vi.fn();
    store.onContactRemoved(removed);
    await store.reloadContacts();
    expect(removed.mock.calls).toEqual([[A, { elsewhere: true }]]);
    await store.removeContact(B);
    expect(removed.mock.calls.at(-1)).toEqual([B]);
  });

  it('tells every deletion listener until it unsubscribes', () => {
    const { store } = setup();
    const first = vi.fn();
    const second = vi.fn();
    const stop = store.onContactDeleted(first);
    store.onContactDeleted(second);
    store.notifyContactDeleted(A);
    stop();
    store.notifyContactDeleted(B);
    expect(first.mock.calls).toEqual([[A]]);
    expect(second.mock.calls).toEqual([[A], [B]]);
  });
});

describe('migration of pinned peers with history', () => {
  const knownKeys = [
    { peerId: A, x25519Public: '1'.repeat(64), firstSeen: 1, lastSeen: 1, displayName: 'Ann' },
    { peerId: B, x25519Public: '2'.repeat(64), firstSeen: 1, lastSeen: 1, displayName: '' },
    { peerId: C, x25519Public: '3'.repeat(64), firstSeen: 1, lastSeen: 1, displayName: 'No history' },
    { peerId: D, x25519Public: '4'.repeat(64), firstSeen: 1, lastSeen: 1, displayName: 'Already' },
  ];
  const answers = {
    dbGetAppSetting: null,
    dbGetAllKnownKeys: knownKeys,
    dbGetPeerIdsWithMessages: [A, B, D],
    dbGetContacts: [{ peerId: D, displayName: 'Dee', addedAt: 1, status: 'pending', direction: 'incoming', updatedAt: 1 }],
  };

  it('makes contacts only of pinned peers with messages and no contact, then records that it ran', async () => {
    const { store, fake, changed, lines } = setup(answers);
    await store.loadContacts();
    await store.migrateKnownPeersToContacts();
    expect(store.getContacts().map((c) => [c.peerId, c.displayName, c.status, c.direction])).toEqual([
      [D, 'Dee', 'pending', 'incoming'],
      [A, 'Ann', 'accepted', 'outgoing'],
      [B, 'bbbbbbbb', 'accepted', 'outgoing'],
    ]);
    expect(fake.callsOf('dbAddContact').map((a) => a.peerId)).toEqual([A, B]);
    expect(fake.callsOf('dbSetAppSetting')).toEqual([{ key: 'contacts_migration_v1_completed', value: 'true' }]);
    expect(lines.at(-1)).toEqual(['info', '[db]', 'migrated 2 known peers with message history to contacts']);
    expect(changed).not.toHaveBeenCalled();
  });

  it('skips once the setting reads "true", and counts an unreadable setting as absent', async () => {
    const done = setup({ ...answers, dbGetAppSetting: 'true' });
    await done.store.migrateKnownPeersToContacts();
    expect(done.fake.calls.map(([n]) => n)).toEqual(['dbGetAppSetting']);
    expect(done.lines).toEqual([['debug', '[db]', 'contact migration already completed, skipping']]);

    const unreadable = setup({ ...answers, dbGetPeerIdsWithMessages: [] });
    unreadable.fake.fail('dbGetAppSetting');
    await unreadable.store.migrateKnownPeersToContacts();
    expect(unreadable.texts('debug')).toEqual(['no known peers with message history to migrate']);
    expect(unreadable.fake.callsOf('dbSetAppSetting')).toHaveLength(1);
  });

  it('does not record completion when a write fails, so the next start runs it again', async () => {
    const { store, fake, texts } = setup(answers);
    fake.fail('dbAddContact', 1);
    await store.migrateKnownPeersToContacts();
    expect(texts('warn')).toEqual(['failed to migrate known peers to contacts:']);
    expect(fake.callsOf('dbSetAppSetting')).toHaveLength(0);
  });
});

describe('contact store on the real core', () => {
  let core;
  beforeEach(async () => {
    core = startTarnwickCmd();
    await core.invoke('setup_identity', { username: 'vitest-user', password: 'correct horse battery staple', displayName: 'Me' });
  });
  afterEach(() => core.stop());

  const make = () => {
    const log = recordingLog();
    return { store: createContactStore({ commands: createCommands(core.invoke), clock: createClock(), log }), log, lines: log.lines, texts: log.texts };
  };

  it('writes contacts through, tombstones a removal, and migrates a pinned peer with history once', async () => {
    const first = make();
    await first.store.addContact(A, '', 'pending', 'outgoing');
    await first.store.setContactStatus(A, 'accepted');
    await first.store.setContactDisplayName(A, 'Ann');
    await first.store.addContact(C, 'Cy', 'pending', 'incoming');
    await first.store.removeContact(C);
    await core.invoke('db_save_known_key', { peerId: B, x25519Public: '2'.repeat(64) });
    await core.invoke('db_add_message', {
      message: { id: '01', senderPeerId: B, senderName: 'Bo', recipientPeerId: A, body: 'hi', timestamp: 1 },
    });

    const second = make();
    await second.store.loadContacts();
    await second.store.migrateKnownPeersToContacts();
    expect(second.store.getContacts().map((c) => [c.peerId, c.displayName, c.status, c.direction])).toEqual([
      [A, 'Ann', 'accepted', 'outgoing'],
      [B, 'bbbbbbbb', 'accepted', 'outgoing'],
    ]);
    expect((await core.invoke('db_get_contact_tombstones', {})).map((t) => t.peerId)).toEqual([C]);

    const third = make();
    await third.store.loadContacts();
    await third.store.migrateKnownPeersToContacts();
    expect(third.store.getContacts()).toHaveLength(2);
    expect(third.texts('debug')).toEqual(['contact migration already completed, skipping']);
    expect([...first.texts('error'), ...second.texts('warn'), ...third.texts('warn')]).toEqual([]);
  });
});
