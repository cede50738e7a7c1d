// What a contact gets and may give, on real cores: change sync limited to
// the rows of its own conversation (and never the columns that stay among
// the user's devices), and message sync where change sync cannot run. A1 and
// A2 are one identity, B its contact, C a third peer. Raw texts put on a link
// stand for what a contact could send.
import { afterEach, describe, expect, it } from 'vitest';
import { wire } from '../net/wire.js';
import { allChanges, closeSync, sealedBy, selfKeyOf, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';
import { answerQuietMs, decodeMessagePk, handleCrSyncRequestMessage, handleCrSyncResponseMessage, ownDeviceColumns } from './change-sync.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

const A2 = selfKeyOf('a2');
const changesSent = (owner, remote) => trio.sent(owner, remote).filter((m) => m.type === 'cr-sync-response').flatMap((m) => m.changes);

// A net of the named devices of `cores`; starts them (or those of `only`) in order.
async function start(names, { wrap, only = names } = {}) {
  trio = syncNet(Object.fromEntries(names.map((n) => [n, cores[n]])), { wrap });
  for (const name of only) await trio.devices[name].start();
  return trio.devices;
}

describe('change sync with a contact', { timeout: 90000 }, () => {
  it('B asking from 0 behind pages of other conversations gets only the texts it may have, without the own-device columns', async () => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    const sealed = (i) => `5ea1ed${String(i).padStart(4, '0')}`;
    await storeMessages(cores.a1, 300, { from: A, to: C, deviceId: 'a1-device', encrypted: true, body: sealed });
    const mine = await storeMessages(cores.a1, 5, { from: A, to: B, deviceId: 'a1-device', status: 2, encrypted: true, body: sealed });
    // What B gets back in its own name opens with the pair's key.
    const theirs = await storeMessages(cores.a1, 3, { from: B, to: A, status: 0, sealWith: cores.a1 });
    // Not for B: a text of the user's kept unsealed (it went out sealed), a call event.
    const withheld = [
      ...(await storeMessages(cores.a1, 1, { from: A, to: B, status: 2, body: () => 'kept plain' })),
      ...(await storeMessages(cores.a1, 1, { from: A, to: B, status: 2, type: 'call-event', body: () => '{}' })),
    ];
    const expected = [...mine, ...theirs].map((m) => m.id);

    const { b } = await start(['a1', 'b']);
    await until(() => expected.every((id) => b.session.messageStore.getMessage(id)), "B's conversation at B");
    await settle(300);
    const sent = changesSent('a1', B);
    expect(new Set(sent.map((c) => decodeMessagePk(c.pk)))).toEqual(new Set(expected));
    expect(sent.filter((c) => ownDeviceColumns.has(c.cid))).toEqual([]);
    const rows = await cores.b.invoke('db_get_all_messages', {});
    expect(rows.map((r) => r.id).sort()).toEqual(expected.sort());
    expect(rows.filter((r) => r.senderPeerId === A).map((r) => [r.senderDeviceId, r.deliveryStatus])).toEqual(mine.map(() => ['', 0]));
    expect(withheld.map((m) => b.session.messageStore.getMessage(m.id))).toEqual([null, null]);
  });

  it('a new profile of B gets the whole conversation back, its own messages counting as delivered, nothing of other conversations', async () => {
    cores = await syncCores({ extra: ['c', 'b2'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    const sealed = (i) => `5ea1ed${i}`;
    await storeMessages(cores.a1, 100, { from: A, to: C, encrypted: true, body: sealed });
    const conversation = [
      ...(await storeMessages(cores.a1, 150, { from: A, to: B, encrypted: true, body: sealed, status: 3 })),
      ...(await storeMessages(cores.a1, 150, { from: B, to: A, sealWith: cores.b, status: 0 })),
    ];
    const { b2 } = await start(['a1', 'b2']);
    await until(() => conversation.every((m) => b2.session.messageStore.getMessage(m.id)), 'the conversation at B2', 60000);
    expect(trio.sent('a1', B).filter((m) => m.type === 'cr-sync-response').length).toBeGreaterThan(1);
    const rows = await cores.b2.invoke('db_get_all_messages', {});
    expect(rows.map((r) => r.id).sort()).toEqual(conversation.map((m) => m.id).sort());
    const own = conversation.filter((m) => m.senderPeerId === B).map((m) => b2.session.messageStore.getMessage(m.id));
    expect(new Set(own.map((r) => b2.session.messageStore.getMessageStatus(r, B)))).toEqual(new Set(['delivered']));
    await settle(300);
    expect(trio.sent('b2', A).filter((m) => m.type === 'chat')).toEqual([]);
  });

  it('a forged row from B is purged and counted in the warning; a contacts change from B is refused, from A2 applied and reloaded', async () => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    const { a1, b, a2 } = await start(['a1', 'b', 'a2'], { only: ['a1', 'b'] });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);

    const [forged] = await storeMessages(cores.b, 1, { from: B, to: C });
    const forgedChanges = (await allChanges(cores.b, ['messages'])).filter((c) => decodeMessagePk(c.pk) === forged.id);
    const contactChanges = await allChanges(cores.b, ['contacts']);
    expect(contactChanges.length).toBeGreaterThan(0);
    b.link(A).send(wire({ type: 'cr-sync-response', changes: [...forgedChanges, ...contactChanges], dbVersion: 0 }));
    await until(() => a1.lines(/purged 1 out-of-conversation message\(s\) from [0-9a-f]{8} \(forgery attempt\)/).length === 1, 'the purge');
    expect(await cores.a1.invoke('db_get_messages_by_ids', { ids: [forged.id] })).toEqual([]);
    expect(a1.lines(/rejected change for disallowed table "contacts"/)).toHaveLength(contactChanges.length);

    // The same kind of change from A's other device. B goes first: a contact
    // links to one of A's devices at a time.
    b.close();
    await until(() => !a1.context().connectedPeerIds.has(B), "B's link gone");
    await a2.start();
    await trio.linked(a1, A2);
    const newcomer = cores.c.peerId;
    await cores.a2.invoke('db_add_contact', { peerId: newcomer, displayName: 'Cy', status: 'accepted', direction: 'outgoing' });
    const fromA2 = (await allChanges(cores.a2, ['contacts'])).filter((c) => c.pk.includes(Buffer.from(newcomer).toString('hex').toUpperCase()));
    expect(fromA2.length).toBeGreaterThan(0);
    a2.link(selfKeyOf('a1')).send(wire({ type: 'cr-sync-response', changes: fromA2, dbVersion: 0 }));
    await until(() => a1.session.contacts.getContact(newcomer), 'the contact from A2 in the store');
    expect(a1.lines(/reloaded \d+ contacts after sync/).length).toBeGreaterThan(0);
  });

  it('a value that does not fit its column, from B or from A2, is refused and every list still answers', async () => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const { a1, b, a2 } = await start(['a1', 'b', 'a2'], { only: ['a1', 'b'] });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    // One row with a value its column does not take, one good row, in one
    // part (made on a core no device here syncs with).
    const part = async (from, to, cid, val) => {
      const [bad, good] = await storeMessages(cores.c, 2, { from, to });
      const changes = (await allChanges(cores.c, ['messages'])).filter((c) => [bad.id, good.id].includes(decodeMessagePk(c.pk)));
      for (const c of changes) if (decodeMessagePk(c.pk) === bad.id && c.cid === cid) c.val = val;
      return { bad, good, text: wire({ type: 'cr-sync-response', changes, dbVersion: 0 }) };
    };
    const lists = async () => {
      await cores.a1.invoke('db_get_messages', { peerId1: A, peerId2: B });
      await cores.a1.invoke('db_get_messages_since', { lastId: '' });
      return (await cores.a1.invoke('db_get_all_messages', {})).map((r) => r.id);
    };

    const fromB = await part(B, A, 'timestamp', 't:soon');
    b.link(A).send(fromB.text);
    await until(() => a1.session.messageStore.getMessage(fromB.good.id), "B's good row at A1");
    expect(await lists()).not.toContain(fromB.bad.id);
    expect(a1.session.messageStore.getMessage(fromB.bad.id)).toBeNull();

    b.close();
    await until(() => !a1.context().connectedPeerIds.has(B), "B's link gone");
    await a2.start();
    await trio.linked(a1, A2);
    const fromA2 = await part(A, B, 'body', 'b:00ff');
    a2.link(selfKeyOf('a1')).send(fromA2.text);
    await until(() => a1.session.messageStore.getMessage(fromA2.good.id), "A2's good row at A1");
    // From an own device the rest of the row stays.
    expect(await lists()).toContain(fromA2.bad.id);
    expect((await cores.a1.invoke('db_get_messages_by_ids', { ids: [fromA2.bad.id] }))[0].body).toBe('');
  });

  it('keys in forms the export never writes reach no row: B edits, moves and plants nothing, whatever the form', async () => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    const { a1, b } = await start(['a1', 'b']);
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    const [toC] = await storeMessages(cores.a1, 1, { from: A, to: C, body: () => 'A to C', status: 2 });
    const [toB] = await storeMessages(cores.a1, 1, { from: A, to: B, body: () => 'I can pay 10', status: 2 });
    const [note] = await storeMessages(cores.a1, 1, { from: A, to: A, body: () => 'note to self' });
    const rowsOf = async () => (await cores.a1.invoke('db_get_all_messages', {})).map((r) => `${r.id}:${r.senderPeerId}>${r.recipientPeerId}:${r.body}`).sort();
    const before = await rowsOf();

    // B's database: the same ids with its own content, and a row from C to A.
    const edits = [
      [toC, { body: 'A to C: EDITED BY B' }],
      [toB, { body: 'I can pay 10000' }],
      [note, { recipientPeerId: B }],
    ];
    for (const [m, edit] of edits) await cores.b.invoke('db_add_message', { message: { ...m, ...edit } });
    const [planted] = await storeMessages(cores.b, 1, { from: C, to: A, body: () => 'planted' });
    const targets = new Set([toC.id, toB.id, note.id, planted.id]);
    // Versions past A's, so that every change would win its merge.
    const forged = (await allChanges(cores.b, ['messages']))
      .filter((c) => targets.has(decodeMessagePk(c.pk)))
      .map((c) => ({ ...c, colVersion: c.colVersion + 5 }));
    const hex = (bytes) => Buffer.from(bytes).toString('hex').toUpperCase();
    const forms = [
      ['a two-byte length', (id) => `X'011300${hex([id.length])}${hex(Buffer.from(id))}'`],
      ['an eight-byte length', (id) => `X'0143${'00'.repeat(7)}${hex([id.length])}${hex(Buffer.from(id))}'`],
      ['trailing bytes', (id) => `X'010B${hex([id.length])}${hex(Buffer.from(id))}00'`],
      ['a blob', (id) => `X'010C${hex([id.length])}${hex(Buffer.from(id))}'`],
      ['an integer', () => "X'010907'"],
      ['a quoted text', (id) => `'${id}'`],
    ];
    // After each form's changes a row of B's own to A: once it is in, the apply is done.
    const markers = await storeMessages(cores.b, forms.length, { from: B, to: A, body: (i) => `marker ${i}` });
    const markerChanges = await allChanges(cores.b, ['messages']);
    for (const [i, [name, pkOf]] of forms.entries()) {
      const changes = forged.map((c) => ({ ...c, pk: pkOf(decodeMessagePk(c.pk)) }));
      const marker = markerChanges.filter((c) => decodeMessagePk(c.pk) === markers[i].id);
      b.link(A).send(wire({ type: 'cr-sync-response', changes: [...changes, ...marker], dbVersion: 0 }));
      await until(() => a1.session.messageStore.getMessage(markers[i].id), `the apply after ${name}`);
      expect((await rowsOf()).filter((r) => !r.includes(':marker ')), name).toEqual(before);
    }
    expect(a1.lines(/purged \d+ out-of-conversation/)).toEqual([]);
  });

  it("the user's own rows come back from B only as B could have received them, and never over a row A holds", async () => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const { a1, b } = await start(['a1', 'b']);
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    const [held] = await storeMessages(cores.a1, 1, { from: A, to: B, sealWith: cores.a1, body: () => 'I can pay 10', status: 2 });
    const heldBody = held.body;

    // B's database: rows in A's name, each marked read there.
    const read = 3;
    const [sealed] = await storeMessages(cores.b, 1, { from: A, to: B, sealWith: cores.b, body: () => 'see you at 5', status: read });
    const [plain] = await storeMessages(cores.b, 1, { from: A, to: B, body: () => 'me: Yes, I agree to pay you 5000 EUR', status: read });
    const [call] = await storeMessages(cores.b, 1, {
      from: A,
      to: B,
      type: 'call-event',
      sealWith: cores.b,
      body: () => JSON.stringify({ status: 'completed', durationMs: 3600000 }),
      status: read,
    });
    await cores.b.invoke('db_add_message', { message: { ...held, body: await sealedBy(cores.b, A, 'I can pay 10000') } });
    const ids = new Set([sealed.id, plain.id, call.id, held.id]);
    const changes = (await allChanges(cores.b, ['messages']))
      .filter((c) => ids.has(decodeMessagePk(c.pk)))
      .map((c) => ({ ...c, colVersion: c.colVersion + 5 }));
    expect(changes.filter((c) => ownDeviceColumns.has(c.cid)).length).toBeGreaterThan(0);
    b.link(A).send(wire({ type: 'cr-sync-response', changes, dbVersion: 0 }));

    await until(() => a1.lines(/purged 2 out-of-conversation message\(s\) from [0-9a-f]{8} \(forgery attempt\)/).length === 1, 'the refusal');
    const rows = await cores.a1.invoke('db_get_messages_by_ids', { ids: [...ids] });
    expect(rows.map((r) => r.id).sort()).toEqual([sealed.id, held.id].sort());
    expect(rows.find((r) => r.id === held.id).body).toBe(heldBody);
    // Delivered because B gave it back, not read because B said so; no device id of B's.
    expect(rows.find((r) => r.id === sealed.id)).toMatchObject({ encrypted: true, senderDeviceId: '', deliveryStatus: 2 });
    await until(() => a1.session.messageStore.getMessage(sealed.id), 'the sealed text in the store');
    expect([plain, call].map((m) => a1.session.messageStore.getMessage(m.id))).toEqual([null, null]);
  });

  it("B's copy, taken in by A2 while A1 was off, changes nothing A1 holds: the user's text keeps its words, a text to C stays C's, nothing goes to C", async () => {
    cores = await syncCores({ extra: ['c', 'd'] });
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    // The third peer whose id sorts after B's, where there is one: a merge of
    // B's copy would then keep C as the recipient and change only the text.
    const third = ['c', 'd'].find((name) => cores[name].peerId > B) ?? 'c';
    const C = cores[third].peerId;
    for (const core of [cores.a1, cores.a2]) await core.invoke('db_add_contact', { peerId: C, displayName: 'Cy', status: 'accepted', direction: 'outgoing' });
    await cores[third].invoke('db_add_contact', { peerId: A, displayName: 'Ann', status: 'accepted', direction: 'outgoing' });
    const [toB] = await storeMessages(cores.a1, 1, { from: A, to: B, sealWith: cores.a1, body: () => 'I can pay 10', status: 2 });
    const [toC] = await storeMessages(cores.a1, 1, { from: A, to: C, sealWith: cores.a1, body: () => 'see you, C', status: 2 });
    const rowsOf = async (core) =>
      (await core.invoke('db_get_messages_by_ids', { ids: [toB.id, toC.id] })).map((r) => `${r.id}:${r.senderPeerId}>${r.recipientPeerId}:${r.body}:${r.edited}`).sort();
    const original = await rowsOf(cores.a1);

    // B's copies under the same ids, edited, in B's conversation, the texts at versions past A1's.
    const copies = [
      { ...toB, body: await sealedBy(cores.b, A, 'I can pay 10000') },
      { ...toC, recipientPeerId: B, body: await sealedBy(cores.b, A, 'moved to B') },
    ];
    for (const m of copies) {
      await cores.b.invoke('db_add_message', { message: m });
      await cores.b.invoke('db_edit_message', { id: m.id, newBody: m.body, encrypted: true, editedAt: Date.now() });
    }
    const ids = new Set([toB.id, toC.id]);
    const changes = (await allChanges(cores.b, ['messages']))
      .filter((c) => ids.has(decodeMessagePk(c.pk)))
      .map((c) => (c.cid.endsWith('_peer_id') ? c : { ...c, colVersion: c.colVersion + 5 }));

    const { a1, a2, b } = await start(['a1', 'a2', 'b', third], { only: ['a2', 'b'] });
    await Promise.all([trio.linked(b, A), trio.linked(a2, B)]);
    b.link(A).send(wire({ type: 'cr-sync-response', changes, dbVersion: 0 }));
    await until(async () => (await rowsOf(cores.a2)).length === 2, "B's copies on A2");
    // A2 goes off; C links to A1, then A2 comes back.
    b.close();
    a2.close();
    await Promise.all([a1.start(), trio.devices[third].start()]);
    await trio.linked(a1, C);
    await a2.restart();
    await trio.linked(a1, A2);
    await until(async () => JSON.stringify(await rowsOf(cores.a2)) === JSON.stringify(original), "A1's originals on A2");
    await settle(500);
    expect(await rowsOf(cores.a1)).toEqual(original);
    expect(trio.sent('a1', C).filter((m) => m.type === 'message-edit')).toEqual([]);
    const bodies = new Set(copies.map((m) => `t:${m.body}`));
    expect(changesSent('a1', C).filter((c) => bodies.has(c.val))).toEqual([]);
  });

  it.each([
    ['a pending contact', 'b'],
    ['a stranger', 'c'],
  ])('%s is not served, and what it sends is ignored', async (_name, peer) => {
    cores = await syncCores({ extra: ['c'] });
    const A = cores.a1.peerId;
    const P = cores[peer].peerId;
    await cores.a1.invoke('db_add_contact', { peerId: cores.b.peerId, displayName: 'Ben', status: 'pending', direction: 'incoming' });
    const exports = [];
    const { a1 } = await start(['a1'], {
      wrap: { a1: (invoke) => (name, args) => (name === 'db_get_changes_since' && exports.push(args), invoke(name, args)) },
    });
    await settle(300);
    const [row] = await storeMessages(cores[peer], 1, { from: P, to: A, encrypted: true, body: () => '5ea1ed' });
    const changes = (await allChanges(cores[peer], ['messages'])).filter((c) => decodeMessagePk(c.pk) === row.id);
    const context = a1.run().peerMessageContext();
    await handleCrSyncRequestMessage(context, P, { siteId: 'ABCDEF', sinceVersion: 0 });
    await handleCrSyncResponseMessage(context, P, { changes });
    expect(exports).toEqual([]);
    expect(a1.lines(/not serving cr-sync-request from [0-9a-f]{8}\.\.\./)).toHaveLength(1);
    expect(a1.lines(/ignored cr-sync-response from non-contact [0-9a-f]{8}/)).toHaveLength(1);
    expect(await cores.a1.invoke('db_get_messages_by_ids', { ids: [row.id] })).toEqual([]);
  });
});

describe('what asks from a contact cost', { timeout: 120000 }, () => {
  const feedReads = new Set(['db_get_changes_since', 'db_get_conversation_changes_since']);

  it.each([
    ['a conversation of 150 texts', 150],
    ['nothing in its conversation', 0],
  ])('ten asks from 0 in a row, each after the answer before, with %s behind 600 messages of another: the conversation goes once, a page is read per ask', async (_name, count) => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    await storeMessages(cores.a1, 600, { from: A, to: C, encrypted: true, body: (i) => `5ea1ed${i}` });
    const conversation = await storeMessages(cores.a1, count, { from: A, to: B, encrypted: true, status: 2, body: (i) => `5ea1ed${i}` });
    let reads = 0;
    const { a1, b } = await start(['a1', 'b'], {
      wrap: { a1: (invoke) => (name, args) => (feedReads.has(name) && (reads += 1), invoke(name, args)) },
    });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await until(() => conversation.every((m) => b.session.messageStore.getMessage(m.id)), "B's conversation at B");
    const serving = () => a1.session.syncState.serving.get(B)?.running;
    const quiet = async () => {
      await settle(answerQuietMs + 150);
      await until(() => !serving(), 'the serve to B ended');
    };
    await quiet();

    reads = 0;
    const siteId = b.run().localSiteId;
    for (let i = 0; i < 10; i += 1) {
      b.link(A).send(wire({ type: 'cr-sync-request', siteId, sinceVersion: 0 }));
      await quiet();
    }
    const keys = changesSent('a1', B).map((c) => `${c.pk} ${c.cid} ${c.dbVersion}`);
    expect(keys.length).toBe(new Set(keys).size);
    expect(new Set(changesSent('a1', B).map((c) => decodeMessagePk(c.pk)))).toEqual(new Set(conversation.map((m) => m.id)));
    expect(reads).toBeLessThanOrEqual(10);
  });
});

describe('message sync, without a local site id', { timeout: 90000 }, () => {
  const noSiteId = (invoke) => (name, args) =>
    name === 'db_get_site_id' ? Promise.reject('failed to prepare site_id query: no such function: crsql_site_id') : invoke(name, args);

  it('the link asks with "sync-request", never "cr-sync-request"; a gap of 3000 records arrives in batches within the link', async () => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const gap = await storeMessages(cores.b, 3000, { from: B, to: A, deviceId: 'b-device', encrypted: true, body: (i) => `5ea1ed${i}` });
    const { a1 } = await start(['a1', 'b'], { wrap: { a1: noSiteId } });
    await until(() => gap.every((m) => a1.session.messageStore.getMessage(m.id)), 'the gap filled', 60000);
    expect(a1.lines(/failed to generate site ID/)).toHaveLength(1);
    const asked = trio.sent('a1', B).map((m) => m.type);
    expect(asked).toContain('sync-request');
    expect(asked).not.toContain('cr-sync-request');
    const batches = trio.sent('b', A).filter((m) => m.type === 'sync-response');
    expect(batches.length).toBeGreaterThan(1);
    expect(batches.every((m) => m.messages.length <= 2000 && m.bytes <= 262144)).toBe(true);
    expect(batches.flatMap((m) => m.messages).some((r) => 'senderDeviceId' in r)).toBe(false);
  });

  it('a list of 5001 known ids is refused; a list of 5000 is answered only with records newer than its oldest id', async () => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const held = await storeMessages(cores.a1, 10, { from: A, to: B, encrypted: true, body: (i) => `5ea1ed${i}` });
    const { a1, b } = await start(['a1', 'b'], { wrap: { a1: noSiteId } });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    // Unknown ids that sort after the 5th record and before the 6th.
    const between = (n) => Array.from({ length: n }, (_, i) => `${held[4].id}~${i}`);
    for (const [count, answered] of [
      [5001, null],
      [5000, held.slice(5)],
      [4999, held],
    ]) {
      const from = trio.sent('a1', B).length;
      const rejected = a1.session.metrics.get('webrtc.rejected');
      b.link(A).send(wire({ type: 'sync-request', conversationWith: B, knownIds: between(count) }));
      const answers = () => trio.sent('a1', B).slice(from).filter((m) => m.type === 'sync-response');
      if (answered === null) {
        await until(() => a1.session.metrics.get('webrtc.rejected') === rejected + 1, 'the refusal');
        await settle();
        expect(answers()).toEqual([]);
      } else {
        await until(() => answers().length > 0, `the answer to ${count} ids`);
        expect(answers().flatMap((m) => m.messages.map((r) => r.id))).toEqual(answered.map((m) => m.id));
      }
    }
    expect(a1.lines(/rejected invalid sync-request from [0-9a-f]{8}/)).toHaveLength(1);
  });

  it('a record outside the conversation is refused and counted once for the response; an own record given back counts as delivered', async () => {
    cores = await syncCores({ extra: ['c'] });
    const [A, B, C] = [cores.a1.peerId, cores.b.peerId, cores.c.peerId];
    const { a1, b } = await start(['a1', 'b'], { wrap: { a1: noSiteId } });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    const record = (from, to) => ({ ...b.session.createMessage(from, 'x', to, 'hello'), senderDeviceId: undefined });
    const [ok, mine, toC, fromC] = [record(B, A), record(A, B), record(B, C), record(C, A)];
    const rejected = a1.session.metrics.get('webrtc.rejected');
    b.link(A).send(wire({ type: 'sync-response', messages: [ok, mine, toC, fromC] }));
    await until(() => a1.session.messageStore.getMessage(ok.id), 'the record of the conversation');
    // The user's own record that B gave back reached B.
    expect(a1.session.messageStore.getMessageStatus(a1.session.messageStore.getMessage(mine.id), A)).toBe('delivered');
    expect(a1.session.metrics.get('webrtc.rejected')).toBe(rejected + 1);
    expect(a1.lines(/sync-response from [0-9a-f]{8}: rejected 2 out-of-conversation message\(s\)/)).toHaveLength(1);
    expect([toC, fromC].map((r) => a1.session.messageStore.getMessage(r.id))).toEqual([null, null]);
  });
});
