// Change sync and the contact snapshot between own devices, on real cores
// (build/bin/tarnwick-cmd: database, CRDT extension, crypto): A1 and A2 are
// one identity in two profiles, B is A's contact. Raw texts put on a link, or
// handed to a handler, stand for what another device could send.
import { afterEach, describe, expect, it } from 'vitest';
import { wire } from '../net/wire.js';
import { sendChat } from '../messaging/send.js';
import { allChanges, closeSync, selfKeyOf, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';
import { answerQuietMs, decodeMessagePk, handleCrSyncResponseMessage, requestChanges } from './change-sync.js';
import { handleContactSyncStateMessage, sendContactSnapshot } from './contact-snapshot.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

const A1 = selfKeyOf('a1');
const A2 = selfKeyOf('a2');
const byPeer = (a, b) => (a.peerId < b.peerId ? -1 : 1);

async function tables(core) {
  const messages = await core.invoke('db_get_all_messages', {});
  const contacts = (await core.invoke('db_get_contacts', {})).sort(byPeer);
  const tombstones = (await core.invoke('db_get_contact_tombstones', {})).sort(byPeer);
  return { messages, contacts, tombstones };
}

// The store holds exactly the rows of the database, as the database has them.
async function storeMatchesDatabase(device, core) {
  const rows = await core.invoke('db_get_all_messages', {});
  const { messageStore, contacts } = device.session;
  const shown = (r) => r && { id: r.id, body: r.body, edited: Boolean(r.edited), editedAt: r.editedAt ?? 0 };
  const conversations = new Map();
  for (const row of rows) {
    const pair = [row.senderPeerId, row.recipientPeerId].sort().join(':');
    conversations.set(pair, [...(conversations.get(pair) ?? []), row.id]);
    expect(shown(messageStore.getMessage(row.id))).toEqual(shown(row));
  }
  for (const [pair, ids] of conversations) expect(messageStore.getConversationIds(...pair.split(':'))).toEqual(ids);
  const stored = (await core.invoke('db_get_contacts', {})).map((c) => c.peerId).sort();
  expect(contacts.getContacts().map((c) => c.peerId).sort()).toEqual(stored);
}

const sendContext = (device) => device.run().sendContext();
const messageContext = (device) => device.run().peerMessageContext();
const lastOf = (device, a, b) => device.session.messageStore.getConversation(a, b).slice(-1)[0];

describe('own devices converge', { timeout: 120000 }, () => {
  it('after changes on both sides while unlinked: the three tables are equal, and each store matches its database', async () => {
    cores = await syncCores({ extra: ['cy', 'dee', 'eve'] });
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    for (const core of [cores.a1, cores.a2]) await core.invoke('db_add_contact', { peerId: cores.dee.peerId, displayName: 'Dee', status: 'accepted', direction: 'outgoing' });
    const { cy, dee, eve, ...three } = cores;
    trio = syncNet(three);
    const { a1, a2, b } = trio.devices;
    // B links to one of A's devices at a time: A1 here.
    await Promise.all([a1.start(), b.start()]);
    await trio.linked(a1, B);
    await a2.start();
    await trio.linked(a1, A2);

    // All three hold the first messages; then A2 goes.
    for (const text of ['one', 'two', 'three']) await sendChat(sendContext(a1), B, text);
    await sendChat(sendContext(b), A, 'from Ben');
    const held = a1.session.messageStore.getConversation(A, B);
    await until(() => held.every((m) => a2.session.messageStore.getMessage(m.id) && b.session.messageStore.getMessage(m.id)), 'the first messages everywhere');
    a2.close();

    // A1 with B: an edit, a deletion for everyone, a contact added, one removed.
    const [first, second] = held;
    a1.context().sendEditMessage(B, first.id, 'one, edited');
    a1.context().deleteMessageForEveryone(B, second.id);
    await sendChat(sendContext(b), A, 'while A2 is away');
    const late = lastOf(b, B, A);
    await a1.session.contacts.addContact(cy.peerId, 'Cy', 'accepted', 'outgoing');
    await a1.session.contacts.removeContact(dee.peerId);
    await until(() => b.session.messageStore.getMessage(first.id)?.edited && !b.session.messageStore.getMessage(second.id), 'the edit and the deletion at B');
    await until(() => a1.session.messageStore.getMessage(late.id), "B's late message at A1");
    a1.close();

    // A2 alone: a contact added, notes to self.
    await a2.restart();
    await a2.session.contacts.addContact(eve.peerId, 'Eve', 'accepted', 'outgoing');
    await sendChat(sendContext(a2), A, 'note one');
    await sendChat(sendContext(a2), A, 'note two');
    const notes = a2.session.messageStore.getConversation(A, A).slice(-2);

    await a1.restart();
    const same = async () => JSON.stringify(await tables(cores.a1)) === JSON.stringify(await tables(cores.a2));
    await until(same, 'equal tables on A1 and A2', 60000);
    const { messages, contacts, tombstones } = await tables(cores.a1);
    const ids = messages.map((m) => m.id);
    expect(ids).toEqual(expect.arrayContaining([first.id, late.id, ...notes.map((n) => n.id)]));
    expect(ids).not.toContain(second.id);
    expect(messages.find((m) => m.id === first.id).edited).toBe(true);
    expect(contacts.map((c) => c.peerId)).toEqual(expect.arrayContaining([cy.peerId, eve.peerId]));
    expect(contacts.map((c) => c.peerId)).not.toContain(dee.peerId);
    expect(tombstones.map((t) => t.peerId)).toEqual([dee.peerId]);

    // B holds the conversation as A does (the time of an edit is each
    // receiver's own).
    const conversation = (rows) =>
      rows
        .filter((r) => [r.senderPeerId, r.recipientPeerId].sort().join() === [A, B].sort().join())
        .map(({ id, senderPeerId, recipientPeerId, body, edited, timestamp }) => ({ id, senderPeerId, recipientPeerId, body, edited, timestamp }));
    await until(async () => JSON.stringify(conversation(await cores.b.invoke('db_get_all_messages', {}))) === JSON.stringify(conversation(messages)), "B's copy of the conversation");

    await until(async () => {
      for (const [device, core] of [[a1, cores.a1], [a2, cores.a2], [b, cores.b]]) await storeMatchesDatabase(device, core);
      return true;
    }, 'stores that match their databases');
  });
});

// A linked pair of own devices on fresh cores (B's core exists, B stays off).
async function ownPair({ extra = [], wrap = {}, before = async () => {} } = {}) {
  cores = await syncCores({ extra });
  await before(cores);
  const { a1: c1, a2: c2 } = cores;
  trio = syncNet({ a1: c1, a2: c2 }, { wrap });
  const { a1, a2 } = trio.devices;
  await a1.start();
  await a2.start();
  await trio.linked(a1, A2);
  await trio.linked(a2, A1);
  // What the start-up sends (pushes, snapshots, first pages) has passed.
  await settle(500);
  return { a1, a2 };
}

const requestsFrom = (owner, remote) => trio.sent(owner, remote).filter((m) => m.type === 'cr-sync-request');
const costOf = (c) => c.table.length + c.pk.length + c.cid.length + (c.val ? c.val.length : 0) + 20;

// The apply refuses the value, so the row stays readable here; a row that is
// there but cannot be read is kept by the store the same way (message-store
// tests), the native lists leave it out (native list tests).
describe('a change that would leave a row unreadable', { timeout: 120000 }, () => {
  it('leaves the row as it was: neither deleted nor its deletion sent, and the rest of the history loads', async () => {
    let stored;
    const { a2 } = await ownPair({
      before: async ({ a1, b }) => {
        stored = await storeMessages(a1, 2, { from: a1.peerId, to: b.peerId });
      },
    });
    await until(() => stored.every((m) => a2.session.messageStore.getMessage(m.id)), 'the messages in A2\'s memory');
    const [kept, spoiled] = stored;
    // An own device's change that puts a text where the timestamp is.
    const change = (await allChanges(cores.a1, ['messages'])).find((c) => c.cid === 'timestamp' && decodeMessagePk(c.pk) === spoiled.id);
    await handleCrSyncResponseMessage(messageContext(a2), A1, { changes: [{ ...change, val: 't:soon', colVersion: change.colVersion + 1 }] });

    expect(a2.session.messageStore.getMessage(spoiled.id)).toMatchObject({ id: spoiled.id, body: spoiled.body });
    expect((await cores.a2.invoke('db_get_all_messages', {})).map((m) => m.id)).toContain(kept.id);
    const there = [
      ...(await cores.a2.invoke('db_get_messages_by_ids', { ids: [spoiled.id] })).map((m) => m.id),
      ...(await cores.a2.invoke('db_get_unreadable_message_ids', { ids: [spoiled.id] })),
    ];
    expect(there).toEqual([spoiled.id]);
    const deletions = (await allChanges(cores.a2, ['messages'])).filter((c) => decodeMessagePk(c.pk) === spoiled.id && c.cl % 2 === 0);
    expect(deletions).toEqual([]);
  });
});

describe('paging', { timeout: 120000 }, () => {
  it('a backlog of many pages, more than one serve sends, arrives whole over one link', async () => {
    let stored;
    const { a2 } = await ownPair({
      before: async ({ a1, b }) => {
        stored = await storeMessages(a1, 600, { from: a1.peerId, to: b.peerId, deviceId: 'a1-device', body: (i) => `${i} `.padEnd(2000, 'x') });
      },
    });
    const whole = stored.map((m) => [m.id, m.body, 'a1-device', 1]);
    const rowsOnA2 = async () => (await cores.a2.invoke('db_get_messages_by_ids', { ids: stored.map((m) => m.id) })).map((r) => [r.id, r.body, r.senderDeviceId, r.deliveryStatus]);
    await until(async () => JSON.stringify(await rowsOnA2()) === JSON.stringify(whole), 'the backlog in the database', 60000);
    await until(() => stored.every((m) => a2.session.messageStore.getMessage(m.id)), 'the backlog in memory');
    expect(trio.net.hub.connections().filter((c) => c.owner === 'a2' && c.remotePeerId === A1)).toHaveLength(1);
    // About 3 MiB: more than one serve sends, so A2 asked again at least once.
    expect(requestsFrom('a2', A1).length).toBeGreaterThanOrEqual(2);
    expect(trio.sent('a1', A2).filter((m) => m.type === 'cr-sync-response').length).toBeGreaterThan(6);
  });

  it('a backlog of several serves goes over once: no change is sent twice, and each ask starts past the one before', async () => {
    let stored;
    const { a2 } = await ownPair({
      before: async ({ a1, b }) => {
        stored = await storeMessages(a1, 1500, { from: a1.peerId, to: b.peerId, deviceId: 'a1-device', body: (i) => `${i} `.padEnd(1200, 'y') });
      },
    });
    await until(() => stored.every((m) => a2.session.messageStore.getMessage(m.id)), 'the backlog in memory', 60000);
    await settle(500);
    const changes = trio.sent('a1', A2).filter((m) => m.type === 'cr-sync-response').flatMap((m) => m.changes);
    const keys = changes.map((c) => `${c.table} ${c.pk} ${c.cid} ${c.dbVersion}`);
    expect(keys.length).toBe(new Set(keys).size);
    const asks = requestsFrom('a2', A1).map((m) => m.sinceVersion);
    expect(asks.length).toBeGreaterThanOrEqual(3);
    expect(asks.every((since, i) => i === 0 || since > asks[i - 1])).toBe(true);
  });

  it('after a part of an answer fails to apply, the parts behind it wait for the next ask: the state never passes the failed part', async () => {
    let failing = null;
    const wrap = {
      a2: (invoke) => (name, args) =>
        name === 'db_apply_changes' && failing && args.changes[0][1] === failing.pk && args.changes[0][2] === failing.cid
          ? Promise.reject('failed to apply change: disk I/O error')
          : invoke(name, args),
    };
    const { a2 } = await ownPair({ extra: ['scratch'], wrap });
    await storeMessages(cores.scratch, 20, { from: 'x', to: 'y' });
    const changes = await allChanges(cores.scratch, ['messages']);
    const cut = changes.findIndex((c) => c.dbVersion > changes[0].dbVersion + 9);
    const [first, second] = [changes.slice(0, cut), changes.slice(cut)];
    failing = first[0];
    const entry = a2.run().crSyncMap.get(A1);
    const before = entry.lastSeenVersion;
    const context = messageContext(a2);
    await Promise.all([first, second].map((part) => handleCrSyncResponseMessage(context, A1, { changes: part })));
    expect(entry.lastSeenVersion).toBe(before);
    // Once asked again (when the failed answer has ended), what comes is applied.
    failing = null;
    const asked = requestsFrom('a2', A1).length;
    requestChanges(a2.run().syncContext(), A1);
    await until(() => requestsFrom('a2', A1).length > asked, 'the ask after the failed answer');
    await handleCrSyncResponseMessage(context, A1, { changes });
    expect(entry.lastSeenVersion).toBe(changes[changes.length - 1].dbVersion);
  });

  it('parts applied while the stores take in earlier ones go in together: each settles with its messages in the store, in fewer re-reads than parts', async () => {
    let reads = 0;
    const wrap = {
      a2: (invoke) => (name, args) => {
        if (name === 'db_get_messages_by_ids') reads += 1;
        return invoke(name, args);
      },
    };
    const { a2 } = await ownPair({ extra: ['scratch'], wrap });
    await storeMessages(cores.scratch, 40, { from: 'x', to: 'y' });
    const changes = await allChanges(cores.scratch, ['messages']);
    const parts = [];
    for (const c of changes) {
      if (parts.at(-1)?.[0].dbVersion === c.dbVersion) parts.at(-1).push(c);
      else parts.push([c]);
    }
    const held = (part) => Boolean(a2.session.messageStore.getMessage(decodeMessagePk(part[0].pk)));
    reads = 0;
    const settled = await Promise.all(parts.map((part) => handleCrSyncResponseMessage(messageContext(a2), A1, { changes: part }).then(() => held(part))));
    expect(settled.every(Boolean)).toBe(true);
    expect(reads).toBeGreaterThan(0);
    expect(reads).toBeLessThan(parts.length);
  });

  it('a set cut by the apply budget inside a version moves the state to the version before it and asks again; at that state it waits', async () => {
    const { a2 } = await ownPair({ extra: ['scratch'] });
    await storeMessages(cores.scratch, 40, { from: 'x', to: 'y', body: () => 'z'.repeat(34000) });
    const changes = await allChanges(cores.scratch, ['messages']);
    let total = 0;
    const cut = changes.findIndex((c) => (total += costOf(c)) > 1048576);
    const version = changes[cut].dbVersion;
    expect(changes[cut - 1].dbVersion).toBe(version);

    const entry = a2.run().crSyncMap.get(A1);
    for (const [old, expected, asks] of [
      [version - 4, version - 1, true],
      [version - 1, version - 1, false],
    ]) {
      entry.lastSeenVersion = old;
      const before = requestsFrom('a2', A1).length;
      await handleCrSyncResponseMessage(messageContext(a2), A1, { changes });
      expect([old, entry.lastSeenVersion]).toEqual([old, expected]);
      await settle(answerQuietMs + 150);
      const after = requestsFrom('a2', A1);
      expect(after.length - before).toBe(asks ? 1 : 0);
      if (asks) expect(after[after.length - 1].sinceVersion).toBe(expected);
    }
    expect(a2.lines(/truncated oversized changeset \(\d+ bytes\) from self:[0-9a-f]{3} — tail will be re-requested/)).toHaveLength(2);
    expect(a2.lines(/exceeds 1MB within a single db_version — deferring tail/)).toHaveLength(1);
  });

  it('10001 changes are refused whole, 10000 applied', async () => {
    const { a2 } = await ownPair({
      extra: ['scratch'],
      before: ({ scratch }) =>
        scratch.invoke('db_merge_synced_contacts', {
          contacts: [],
          tombstones: Array.from({ length: 5000 }, (_, i) => ({ peerId: `gone-${String(i).padStart(4, '0')}`, deletedAt: 1000 })),
        }),
    });
    const changes = await allChanges(cores.scratch, ['deleted_contacts']);
    expect(changes).toHaveLength(10000);
    await handleCrSyncResponseMessage(messageContext(a2), A1, { changes: [...changes, changes[0]] });
    expect(a2.lines(/rejected oversized cr-sync-response \(10001 changes\) from self:[0-9a-f]{3}/)).toHaveLength(1);
    expect(await cores.a2.invoke('db_get_contact_tombstones', {})).toEqual([]);
    await handleCrSyncResponseMessage(messageContext(a2), A1, { changes });
    expect(await cores.a2.invoke('db_get_contact_tombstones', {})).toHaveLength(5000);
  });

  it('a val of 35001 characters drops that change alone; 35000 pass', async () => {
    const { a2 } = await ownPair({ extra: ['scratch'] });
    const [kept, cut] = await storeMessages(cores.scratch, 2, { from: 'x', to: 'y' });
    const changes = (await allChanges(cores.scratch, ['messages'])).map((c) => {
      if (c.cid !== 'body') return c;
      return { ...c, val: `t:${'v'.repeat(c.val === 't:message 0' ? 34998 : 34999)}` };
    });
    await handleCrSyncResponseMessage(messageContext(a2), A1, { changes });
    expect(a2.lines(/rejected change with oversized val field/)).toHaveLength(1);
    const rows = await cores.a2.invoke('db_get_messages_by_ids', { ids: [kept.id, cut.id] });
    expect(rows.map((r) => [r.id, r.body.length, r.senderPeerId])).toEqual([
      [kept.id, 34998, 'x'],
      [cut.id, 0, 'x'],
    ]);
  });

  // Values as they are, with characters JSON escapes, and beyond ASCII (two
  // bytes each on the link): the cut counts what each part takes.
  it.each([
    ['plain', 'p'],
    ['escaped', '"'],
    ['beyond ASCII', 'é'],
  ])('a page of 2000 changes of 150-character values (%s) goes in several messages of whole versions, none over 262144 bytes', async (_kind, char) => {
    const page = [];
    for (let v = 1; v <= 20; v += 1) {
      for (let k = 0; k < 100; k += 1) {
        const id = `01HZX3K9QW7RTV5M2N8B${String(v * 100 + k).padStart(6, '0')}`;
        const pk = `X'010B1A${Buffer.from(id).toString('hex').toUpperCase()}'`;
        page.push({ table: 'messages', pk, cid: 'body', val: `t:${char.repeat(148)}`, colVersion: 1, dbVersion: v, siteId: 'C0FFEE00C0FFEE00C0FFEE00C0FFEE00', cl: 1, seq: k });
      }
    }
    let served = false;
    const wrap = {
      a1: (invoke) => (name, args) => {
        if (name !== 'db_get_changes_since' || args.sinceVersion !== 777) return invoke(name, args);
        served = true;
        return Promise.resolve(page);
      },
    };
    const { a2 } = await ownPair({ wrap });
    const from = trio.sent('a1', A2).length;
    a2.link(A1).send(wire({ type: 'cr-sync-request', siteId: a2.run().localSiteId, sinceVersion: 777 }));
    await until(() => served && trio.sent('a1', A2).slice(from).filter((m) => m.type === 'cr-sync-response').flatMap((m) => m.changes).length === 2000, 'the page served');
    const parts = trio.sent('a1', A2).slice(from).filter((m) => m.type === 'cr-sync-response');
    expect(parts.length).toBeGreaterThan(2);
    expect(parts.every((m) => m.bytes <= 262144)).toBe(true);
    expect(parts.flatMap((m) => m.changes)).toEqual(page);
    // Each part is the very text the message's JSON gives.
    expect(parts.map((m) => m.bytes)).toEqual(parts.map((m) => Buffer.byteLength(wire({ type: 'cr-sync-response', changes: m.changes, dbVersion: 0 }))));
    const versionsOf = (m) => new Set(m.changes.map((c) => c.dbVersion));
    const seen = parts.map(versionsOf);
    for (let i = 1; i < seen.length; i += 1) for (const v of seen[i]) expect(seen.slice(0, i).some((s) => s.has(v))).toBe(false);
  });

  it('an ask that comes on the link while a serve runs, or just after it, is answered from where that serve stopped; one after the quiet time from where it asks', async () => {
    let gate = null;
    const exports = [];
    const wrap = {
      a1: (invoke) => async (name, args) => {
        if (name === 'db_get_changes_since') {
          exports.push(args.sinceVersion);
          if (gate && args.sinceVersion === 0) await gate.promise;
        }
        return invoke(name, args);
      },
    };
    const { a2 } = await ownPair({ wrap, before: ({ a1, b }) => storeMessages(a1, 40, { from: a1.peerId, to: b.peerId }) });
    // The start-up's catch-up and its last ask are over. A write here since
    // (a row of A2's, which a serve to A2 leaves out), so that an ask from 0
    // is not one for what the link was sent already.
    await settle(1000);
    const [written] = await storeMessages(cores.a2, 1, { from: cores.a1.peerId, to: cores.b.peerId });
    const changes = (await allChanges(cores.a2, ['messages'])).filter((c) => decodeMessagePk(c.pk) === written.id);
    await cores.a1.invoke('db_apply_changes', { changes });
    const siteId = a2.run().localSiteId;
    const ask = (sinceVersion) => a2.link(A1).send(wire({ type: 'cr-sync-request', siteId, sinceVersion }));
    let release;
    gate = { promise: new Promise((resolve) => (release = resolve)) };
    exports.length = 0;
    ask(0);
    await until(() => exports.includes(0), 'the serve under way');
    ask(3);
    gate = null;
    release();
    await until(() => exports.length >= 2, 'the serve from 0 on to the feed\'s end');
    ask(2);
    await settle(100);
    // The serve from 0 went to the feed's end: both asks were answered from there.
    expect(exports).not.toContain(3);
    expect(exports).not.toContain(2);
    await settle(answerQuietMs + 100);
    ask(2);
    await until(() => exports.includes(2), 'the ask after the quiet time served from where it asks');
  });

  it('an ask over the rate waits for the window and is answered: a catch-up of several serves asked for then reaches its end, no change twice', async () => {
    const { a1, a2 } = await ownPair();
    const stored = await storeMessages(cores.a1, 700, { from: cores.a1.peerId, to: cores.b.peerId, body: (i) => `${i} `.padEnd(15000, 'f') });
    const from = trio.sent('a1', A2).length;
    // Asks that A1 refuses still use up its window for A2; then A2's own ask.
    const siteId = a2.run().localSiteId;
    for (let i = 0; i < 10; i += 1) a2.link(A1).send(wire({ type: 'cr-sync-request', siteId, sinceVersion: 'soon' }));
    requestChanges(a2.run().syncContext(), A1);
    await until(() => stored.every((m) => a2.session.messageStore.getMessage(m.id)), 'the backlog in memory', 60000);
    expect(a1.session.metrics.get('webrtc.rate_limited')).toBeGreaterThan(0);
    const keys = trio
      .sent('a1', A2)
      .slice(from)
      .filter((m) => m.type === 'cr-sync-response')
      .flatMap((m) => m.changes.map((c) => `${c.table} ${c.pk} ${c.cid} ${c.dbVersion}`));
    expect(keys.length).toBe(new Set(keys).size);
  });

  it('three requests while a serve runs are answered by one further serve, with the newest', async () => {
    let gate = null;
    const exports = [];
    const wrap = {
      a1: (invoke) => async (name, args) => {
        if (name === 'db_get_changes_since' && gate) {
          exports.push(args.sinceVersion);
          await gate.promise;
        }
        return invoke(name, args);
      },
    };
    const { a2 } = await ownPair({ wrap });
    let release;
    gate = { promise: new Promise((resolve) => (release = resolve)) };
    const siteId = a2.run().localSiteId;
    for (const sinceVersion of [100, 101, 102, 103]) a2.link(A1).send(wire({ type: 'cr-sync-request', siteId, sinceVersion }));
    await until(() => exports.length === 1, 'the first serve under way');
    await settle();
    release();
    await settle(300);
    expect(exports).toEqual([100, 103]);
  });
});

describe('progress per key', { timeout: 60000 }, () => {
  it.each([
    ['another site id sends the progress back to 0 and asks again from there', 'other', true],
    ['the same site id keeps it', 'same', false],
  ])('%s', async (_name, which, resets) => {
    const { a1, a2 } = await ownPair();
    await settle(500);
    const realSite = a2.run().localSiteId;
    const entry = a1.run().crSyncMap.get(A2);
    entry.siteId = which === 'same' ? realSite : '0123456789ABCDEF0123456789ABCDEF';
    entry.lastSeenVersion = 4200;
    const before = requestsFrom('a1', A2).length;
    a2.link(A1).send(wire({ type: 'cr-sync-request', siteId: realSite, sinceVersion: 0 }));
    await settle(300);
    const asked = requestsFrom('a1', A2).slice(before);
    expect(asked.map((m) => m.sinceVersion).slice(0, 1)).toEqual(resets ? [0] : []);
    // From 0 the answer brings the state to A2's own highest version.
    expect(entry.siteId).toBe(realSite);
    expect(entry.lastSeenVersion < 4200).toBe(resets);
    const saved = (await cores.a1.invoke('db_get_cr_sync_states', {})).find((s) => s.peerId === A2);
    if (resets) expect(saved).toEqual({ peerId: A2, siteId: realSite, lastSeenVersion: entry.lastSeenVersion });
  });
});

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
