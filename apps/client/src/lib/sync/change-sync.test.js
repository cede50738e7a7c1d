// Change sync on real cores: serving and asking, paging between own
// devices, and what a contact gets and may give (only the rows of its own
// conversation, never the columns that stay among the user's devices). A1
// and A2 are one identity, B its contact, C a third peer.
// Raw texts put on a link stand for what a contact could send.
import { afterEach, describe, expect, it } from 'vitest';
import { wire } from '../net/wire.js';
import { ownDeviceColumns } from '../native/store-schema.js';
import { allChanges, closeSync, linkedOwnPair, movableClock, sealedBy, selfKeyOf, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';
import { answerQuietMs, requestChanges } from './change-asking.js';
import { maxResentBytes, resendWindowMs } from './change-serving.js';
import { handleCrSyncRequestMessage, handleCrSyncResponseMessage } from './change-sync.js';
import { decodeMessagePk } from './changes.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

const A1 = selfKeyOf('a1');
const A2 = selfKeyOf('a2');
const changesSent = (owner, remote) => trio.sent(owner, remote).filter((m) => m.type === 'cr-sync-response').flatMap((m) => m.changes);

// A net of the named devices of `cores`; starts them (or those of `only`) in order.
async function start(names, { wrap, only = names, clock } = {}) {
  trio = syncNet(Object.fromEntries(names.map((n) => [n, cores[n]])), { wrap, clock });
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

  // A1 stands for a contact of a build that gives file offers back with the
  // conversation (this one gives texts only): its serve takes them for texts.
  it('a new profile of B gets back a conversation of 60 file offers, which come in at their arrival rate: all of them are stored', async () => {
    cores = await syncCores({ extra: ['b2'] });
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const offers = await storeMessages(cores.a1, 60, {
      from: A,
      to: B,
      type: 'file-offer',
      sealWith: cores.a1,
      status: 2,
      body: (i) => JSON.stringify({ fileId: `f${i}`, fileName: `${i}.txt`, fileSize: 3 }),
    });
    const texts = await storeMessages(cores.a1, 5, { from: A, to: B, sealWith: cores.a1, status: 2 });
    const asTexts = (invoke) => async (name, args) => {
      const result = await invoke(name, args);
      return name === 'db_get_messages_by_ids' ? result.map((r) => ({ ...r, messageType: 'text' })) : result;
    };
    const { b2 } = await start(['a1', 'b2'], { wrap: { a1: asTexts } });
    await until(() => [...offers, ...texts].every((m) => b2.session.messageStore.getMessage(m.id)), 'every offer and text at B2');
    const rows = await cores.b2.invoke('db_get_messages_by_ids', { ids: offers.map((m) => m.id) });
    expect(rows.map((r) => [r.id, r.messageType, r.body])).toEqual(offers.map((m) => [m.id, 'file-offer', m.body]));
    // Over three seconds of arrival: asked for again twice on the one link.
    expect(b2.lines(/held back file offers from [0-9a-f]{8} over their arrival rate/).length).toBeGreaterThanOrEqual(2);
    expect(trio.net.hub.connections().filter((c) => c.owner === 'b2' && c.remotePeerId === A)).toHaveLength(1);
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
    await until(() => a1.lines(/refused 1 from [0-9a-f]{8}: out of its conversation$/).length === 1, 'the purge');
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

  it("the user's own rows come back from B only to a device that restores the conversation, as B could have received them, marked as B's", async () => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const { a1, b, a2 } = await start(['a1', 'b', 'a2'], { only: ['a1', 'b'] });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    const [held] = await storeMessages(cores.a1, 1, { from: A, to: B, sealWith: cores.a1, body: () => 'I can pay 10', status: 2 });
    const heldBody = held.body;

    // B's database: rows in A's name, each marked read there.
    const read = 3;
    const [sealed] = await storeMessages(cores.b, 1, { from: A, to: B, sealWith: cores.b, body: () => 'I agree to pay 10000', status: read });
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

    // A1 holds the conversation: none of the user's rows comes in from B.
    b.link(A).send(wire({ type: 'cr-sync-response', changes, dbVersion: 0 }));
    await until(() => a1.lines(/refused 2 from [0-9a-f]{8}: in the user's name in a conversation this device holds$/).length === 1, 'the refusal');
    expect(a1.lines(/refused 1 from [0-9a-f]{8}: of a kind only the user's own devices write$/)).toHaveLength(1);
    await settle(300);
    const rows = await cores.a1.invoke('db_get_messages_by_ids', { ids: [...ids] });
    expect(rows.map((r) => [r.id, r.body, r.restoredFrom])).toEqual([[held.id, heldBody, '']]);
    expect([sealed, plain, call].map((m) => a1.session.messageStore.getMessage(m.id))).toEqual([null, null, null]);

    // A2, a profile that holds nothing of it, restores it from B: only what
    // B could have received, B's copy by its mark, delivered because B gave
    // it back (not read because B said so), without a device id of B's.
    a1.close();
    await a2.start();
    await Promise.all([trio.linked(b, A), trio.linked(a2, B)]);
    await settle(500);
    b.link(A).send(wire({ type: 'cr-sync-response', changes, dbVersion: 0 }));
    await until(() => a2.lines(/refused 1 from [0-9a-f]{8}: in the user's name without the pair's seal$/).length === 1, 'the refusal at A2');
    await until(() => a2.session.messageStore.getMessage(sealed.id), 'the sealed text in the store');
    const restored = await cores.a2.invoke('db_get_messages_by_ids', { ids: [...ids] });
    expect(restored.map((r) => r.id).sort()).toEqual([sealed.id, held.id].sort());
    for (const row of restored) expect(row).toMatchObject({ encrypted: true, senderDeviceId: '', deliveryStatus: 2, restoredFrom: B });
    expect(a2.session.messageStore.getMessage(sealed.id).restoredFrom).toBe(B);

    // On A1 too B's copy is shown as B's; A1's original stays as it was.
    await a1.restart();
    await until(() => a1.session.messageStore.getMessage(sealed.id), "B's copy on A1");
    expect(a1.session.messageStore.getMessage(sealed.id).restoredFrom).toBe(B);
    const after = await cores.a1.invoke('db_get_messages_by_ids', { ids: [held.id] });
    expect(after.map((r) => [r.body, r.restoredFrom])).toEqual([[heldBody, '']]);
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

  // What B may vary between its asks on one link: the site id it names, and
  // what it writes at A (its chats).
  it.each([
    ['two site ids named in turn', { otherSite: true }],
    ['a chat of B\'s written at A before each', { chat: true }],
  ])('ten asks from 0 on one link, %s: what went out on the link goes once', async (_name, { otherSite, chat }) => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    const conversation = await storeMessages(cores.a1, 150, { from: A, to: B, encrypted: true, status: 2, body: (i) => `5ea1ed${i}` });
    const { a1, b } = await start(['a1', 'b']);
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await until(() => conversation.every((m) => b.session.messageStore.getMessage(m.id)), "B's conversation at B");
    // Both sides idle: no serve to B, no answer coming in at B (B asks on
    // after an answer that moved it on).
    const idle = () => !a1.session.syncState.serving.get(B)?.running && !b.session.syncState.answers.has(A);
    const quiet = async () => {
      for (let k = 0; k < 2; k += 1) {
        await settle(answerQuietMs + 150);
        await until(idle, 'the serve to B and its answer ended');
      }
    };
    await quiet();

    const siteId = b.run().localSiteId;
    for (let i = 0; i < 10; i += 1) {
      // A write at A just before the ask, as B's chat makes by the live path.
      if (chat) await storeMessages(cores.a1, 1, { from: B, to: A, body: () => `chat ${i}` });
      b.link(A).send(wire({ type: 'cr-sync-request', siteId: otherSite && i % 2 ? 'C0FFEE00C0FFEE00C0FFEE00C0FFEE00' : siteId, sinceVersion: 0 }));
      await quiet();
    }
    const keys = changesSent('a1', B).map((c) => `${c.pk} ${c.cid} ${c.dbVersion}`);
    expect(keys.length).toBe(new Set(keys).size);
    const ids = new Set(changesSent('a1', B).map((c) => decodeMessagePk(c.pk)));
    for (const m of conversation) expect(ids.has(m.id)).toBe(true);
  });

  // On one link an ask from 0 is answered from where the answers stopped;
  // one from inside what went out (as after file offers held back) gets
  // that again, as the window allows.
  it.each([
    ['asks from 0 on new links', false],
    ['asks on one link from inside what went out', true],
  ])('%s are sent again what went out at most a resend window\'s worth, until the window is over', async (_name, oneLink) => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    // More than a window's worth of resends.
    const conversation = await storeMessages(cores.a1, 320, { from: A, to: B, encrypted: true, status: 2, body: (i) => `5ea1ed${i} `.padEnd(30000, 'e') });
    const time = movableClock();
    const { a1, b } = await start(['a1', 'b'], { clock: time.clock });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await until(() => conversation.every((m) => b.session.messageStore.getMessage(m.id)), "B's conversation at B", 60000);
    // Both sides idle: no serve to B, no answer coming in at B (which asks
    // ahead while one comes), and none for the quiet time.
    const idle = () => !a1.session.syncState.serving.get(B)?.running && !b.session.syncState.answers.has(A);
    const quiet = async () => {
      for (let k = 0; k < 2; k += 1) {
        await settle(answerQuietMs + 150);
        await until(idle, 'the serve to B and its answer ended');
      }
    };
    await quiet();
    // The texts of A's answers to B, as the serve counts them.
    const answered = () =>
      trio.net.hub
        .connections()
        .filter((c) => c.owner === 'a1' && c.remotePeerId === B)
        .flatMap((c) => c.sent)
        .filter((text) => text.startsWith('{"type":"cr-sync-response"'))
        .reduce((n, text) => n + text.length, 0);
    const caughtUp = answered();
    expect(caughtUp).toBeGreaterThan(maxResentBytes);
    // B forgets how far it got (or claims to), so each link it opens asks from 0.
    const askFrom0OnANewLink = async () => {
      b.run().syncContext().crSyncMap.get(A).lastSeenVersion = 0;
      const old = b.link(A);
      trio.net.hub.drop('b', A);
      await until(() => b.link(A) && b.link(A) !== old && a1.link(B), 'a new link between A and B');
      await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
      await quiet();
    };
    // From past the first message, which the answers from 0 began before.
    const [first] = await allChanges(cores.a1, ['messages']);
    const askFromInside = async () => {
      b.link(A).send(wire({ type: 'cr-sync-request', siteId: b.run().localSiteId, sinceVersion: first.dbVersion }));
      await quiet();
    };
    const ask = oneLink ? askFromInside : askFrom0OnANewLink;

    await ask();
    const resent = answered() - caughtUp;
    expect(resent).toBeGreaterThan(0);
    await ask();
    await settle(1500);
    // One part may pass the bound: the serve looks before each part.
    expect(answered() - caughtUp).toBe(resent);
    expect(resent).toBeLessThanOrEqual(maxResentBytes + 262144);

    // The window over, the ask held is answered.
    time.moveOn(resendWindowMs);
    await until(() => answered() - caughtUp > resent, 'a resend once the window is over');
  });
});

const messageContext = (device) => device.run().peerMessageContext();

// A linked pair of own devices on fresh cores (B's core exists, B stays off).
async function ownPair(options) {
  let a1, a2;
  ({ cores, net: trio, a1, a2 } = await linkedOwnPair(options));
  return { a1, a2 };
}

const requestsFrom = (owner, remote) => trio.sent(owner, remote).filter((m) => m.type === 'cr-sync-request');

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

  it('parts that come while an apply runs go in together, in order and whole, and each moves the state on', async () => {
    const calls = [];
    const wrap = {
      a2: (invoke) => (name, args) => {
        if (name === 'db_apply_changes') calls.push(args.changes.map((c) => c[5]));
        return invoke(name, args);
      },
    };
    const { a2 } = await ownPair({ extra: ['scratch'], wrap });
    const stored = await storeMessages(cores.scratch, 30, { from: 'x', to: 'y' });
    const changes = await allChanges(cores.scratch, ['messages']);
    const parts = [];
    for (const c of changes) {
      if (parts.at(-1)?.[0].dbVersion === c.dbVersion) parts.at(-1).push(c);
      else parts.push([c]);
    }
    const entry = a2.run().crSyncMap.get(A1);
    calls.length = 0;
    const context = messageContext(a2);
    await Promise.all(parts.map((part) => handleCrSyncResponseMessage(context, A1, { changes: part })));
    // The first two parts alone, the rest in one call once one of them is done.
    const versions = (some) => some.flat().map((c) => c.dbVersion);
    expect(calls).toEqual([versions(parts.slice(0, 1)), versions(parts.slice(1, 2)), versions(parts.slice(2))]);
    expect(entry.lastSeenVersion).toBe(changes.at(-1).dbVersion);
    const rows = await cores.a2.invoke('db_get_messages_by_ids', { ids: stored.map((m) => m.id) });
    expect(rows.map((r) => [r.id, r.body])).toEqual(stored.map((m) => [m.id, m.body]));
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
