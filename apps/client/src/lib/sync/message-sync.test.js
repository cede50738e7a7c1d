// Message sync with a contact, on real cores: the link's sync where change
// sync cannot run (no local site id). A1 is one of the user's devices, B its
// contact. Raw texts put on a link stand for what a contact could send.
import { afterEach, describe, expect, it } from 'vitest';
import { randomUUID } from 'node:crypto';
import { wire } from '../net/wire.js';
import { realCore } from '../../testing/devices.js';
import { closeSync, sealedBy, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';
import { maxStrangerMessages } from '../messaging/stranger-inbox.js';

let cores;
let trio;
afterEach(() => closeSync(trio, cores).finally(() => ([trio, cores] = [null, null])));

// A net of the named devices of `cores`; starts them (or those of `only`) in order.
async function start(names, { wrap, only = names } = {}) {
  trio = syncNet(Object.fromEntries(names.map((n) => [n, cores[n]])), { wrap });
  for (const name of only) await trio.devices[name].start();
  return trio.devices;
}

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
    // The user's own, as the user sealed it to B (this profile holds none of the conversation).
    Object.assign(mine, { body: await sealedBy(cores.a1, B, 'hello'), encrypted: true });
    const rejected = a1.session.metrics.get('webrtc.rejected');
    b.link(A).send(wire({ type: 'sync-response', messages: [ok, mine, toC, fromC] }));
    await until(() => a1.session.messageStore.getMessage(ok.id), 'the record of the conversation');
    // The user's own record that B gave back reached B.
    expect(a1.session.messageStore.getMessageStatus(a1.session.messageStore.getMessage(mine.id), A)).toBe('delivered');
    expect(a1.session.metrics.get('webrtc.rejected')).toBe(rejected + 1);
    expect(a1.lines(/sync-response from [0-9a-f]{8}: rejected 2 out-of-conversation message\(s\)/)).toHaveLength(1);
    expect([toC, fromC].map((r) => a1.session.messageStore.getMessage(r.id))).toEqual([null, null]);
  });

  it('an answer is taken only on a link this device asked on', async () => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    // A1 reads its site id: it asks by change sync, never by message sync.
    const { a1, b } = await start(['a1', 'b']);
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    const ours = b.session.createMessage(B, 'Ben', A, 'unasked');
    b.link(A).send(wire({ type: 'sync-response', messages: [ours] }));
    await until(() => a1.lines(/rejected sync-response from [0-9a-f]{8}: no ask of this device's on the link/).length === 1, 'the refusal');
    expect(a1.session.messageStore.getMessage(ours.id)).toBe(null);
    expect(await cores.a1.invoke('db_get_messages_by_ids', { ids: [ours.id] })).toEqual([]);
  });

  it('a contact\'s answer goes in by the rules of its change sync: no words in the user\'s name where the user\'s are, no kind it may not send, no id or time past the bounds', async () => {
    cores = await syncCores();
    const [A, B] = [cores.a1.peerId, cores.b.peerId];
    // A1 holds the conversation (an earlier message of the user's).
    await storeMessages(cores.a1, 1, { from: A, to: B, sealWith: cores.a1 });
    const { a1, b } = await start(['a1', 'b'], { wrap: { a1: noSiteId } });
    await Promise.all([trio.linked(b, A), trio.linked(a1, B)]);
    await settle(500);
    const record = (from, to, fields = {}) => ({ ...b.session.createMessage(from, 'x', to, 'hello'), senderDeviceId: undefined, ...fields });
    const day = 86400000;
    const cases = [
      ['the user\'s words, sealed with the pair\'s key', record(A, B, { body: await sealedBy(cores.b, A, 'I can pay 10000'), encrypted: true }), false],
      ['the user\'s words in the clear', record(A, B), false],
      ['a share event in the user\'s name', record(A, B, { messageType: 'share-event' }), false],
      ['a call event in the contact\'s name', record(B, A, { messageType: 'call-event' }), false],
      ['an id not of the system\'s form', record(B, A, { id: '~'.repeat(26) }), false],
      ['a time two days ahead', record(B, A, { timestamp: Date.now() + 2 * day }), false],
      ['the contact\'s own text', record(B, A), true],
    ];
    b.link(A).send(wire({ type: 'sync-response', messages: cases.map(([, r]) => r) }));
    const kept = cases.find(([, , taken]) => taken)[1];
    await until(() => a1.session.messageStore.getMessage(kept.id), 'the contact\'s own text');
    const stored = new Set((await cores.a1.invoke('db_get_all_messages', {})).map((r) => r.id));
    for (const [name, r, taken] of cases) {
      expect([name, Boolean(a1.session.messageStore.getMessage(r.id)), stored.has(r.id)]).toEqual([name, taken, taken]);
    }
    expect(a1.lines(/refused 2 from [0-9a-f]{8}: in the user's name in a conversation this device holds/)).toHaveLength(1);
    expect(a1.lines(/refused 2 from [0-9a-f]{8}: of a kind only the user's own devices write/)).toHaveLength(1);
    expect(a1.lines(/refused 2 from [0-9a-f]{8}: an id or a time past what this system gives/)).toHaveLength(1);
    // The contact's row is its copy.
    expect(a1.session.messageStore.getMessage(kept.id).restoredFrom).toBe(B);
  });

  it('what a stranger leaves by its answers, in either name, stays within its inbox\'s bound', async () => {
    cores = await syncCores();
    const A = cores.a1.peerId;
    // S dials A, who has never taken it in: of two peers the one with the greater id offers the link.
    let n = 0;
    do {
      await cores.s?.stop();
      cores.s = await realCore({ username: `sync-stranger-${randomUUID().slice(0, 8)}-${(n += 1)}`, displayName: 'S' });
    } while (cores.s.peerId <= A);
    const S = cores.s.peerId;
    await cores.s.invoke('db_add_contact', { peerId: A, displayName: 'Ann', status: 'accepted', direction: 'outgoing' });
    const { a1, s } = await start(['a1', 's'], { wrap: { a1: noSiteId }, only: ['a1'] });
    await until(() => trio.net.node.peers().includes(A), 'A at the node');
    await s.start();
    await Promise.all([trio.linked(s, A), trio.linked(a1, S)]);
    await settle(500);
    // Fifteen answers of 200 records in the user's name, each sealed with the pair's key.
    const body = await sealedBy(cores.s, A, 'I owe S');
    const answers = Array.from({ length: 15 }, () =>
      Array.from({ length: 200 }, () => ({ ...s.session.createMessage(A, 'Ann', S, body, true), senderDeviceId: undefined })),
    );
    for (const messages of answers) s.link(A).send(wire({ type: 'sync-response', messages }));
    const last = answers.at(-1).at(-1);
    await until(() => a1.session.messageStore.getMessage(last.id), 'the last answer', 60000);
    await settle(500);
    const held = async () => (await cores.a1.invoke('db_get_all_messages', {})).filter((r) => r.recipientPeerId === S);
    await until(async () => (await held()).length <= maxStrangerMessages, 'the bound on the stored rows');
    expect(a1.session.messageStore.getConversation(A, S).length).toBeLessThanOrEqual(maxStrangerMessages);
  });
});
