// Message sync with a contact, on real cores: the link's sync where change
// sync cannot run (no local site id). A1 is one of the user's devices, B its
// contact. Raw texts put on a link stand for what a contact could send.
import { afterEach, describe, expect, it } from 'vitest';
import { wire } from '../net/wire.js';
import { closeSync, settle, storeMessages, syncCores, syncNet, until } from '../../testing/sync-devices.js';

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
