// Three devices on real cores for the sync tests: A1 and A2, one identity in
// two profiles (own devices selfKeyOf('a1') and selfKeyOf('a2')), and B,
// A's contact. Each test makes fresh cores (a few hundred ms), so what one
// test leaves in a database never meets the next.
import { vi, expect } from 'vitest';
import { randomUUID } from 'node:crypto';
import { monotonicFactory } from 'ulid';
import { createDeviceNet, realCore, testDeviceId } from './devices.js';
import { createClock } from '../lib/platform/clock.js';

// A device's installation id (a UUID, as the node lists them) and its key.
export const deviceIdOf = (name) => testDeviceId(`${name}-device`);
export const selfKeyOf = (name) => `self:${deviceIdOf(name)}`;

// Waits until check() (or the promise it gives) is truthy; `what` names it in the failure.
export const until = (check, what = 'the condition', timeout = 30000) =>
  vi.waitFor(async () => expect(await check(), `waiting for ${what}`).toBeTruthy(), { timeout, interval: 20 });
export const settle = (ms = 150) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Fresh cores: a1 and a2 (one identity), b, and any `extra` names: "b2" a
 * second profile of B, any other an identity of its own (c for a third
 * peer). A and B (and B2) are accepted contacts of each other.
 */
export async function syncCores({ extra = [] } = {}) {
  const tag = randomUUID().slice(0, 8);
  const user = (name) => `sync-${name === 'b2' ? 'b' : name}-${tag}`;
  const [a1, a2, b, ...others] = await Promise.all(
    ['a', 'a', 'b', ...extra].map((name) => realCore({ username: user(name), displayName: name === 'a' ? 'Ann' : 'Ben' })),
  );
  const cores = { a1, a2, b, ...Object.fromEntries(extra.map((name, i) => [name, others[i]])) };
  const contact = (peerId, displayName) => ({ peerId, displayName, status: 'accepted', direction: 'outgoing' });
  for (const core of [a1, a2]) await core.invoke('db_add_contact', contact(b.peerId, 'Ben'));
  for (const core of [b, cores.b2]) await core?.invoke('db_add_contact', contact(a1.peerId, 'Ann'));
  return cores;
}

// What a test made: its net first (the sessions), then its cores.
export async function closeSync(net, cores) {
  await net?.close();
  await Promise.all(Object.values(cores ?? {}).map((core) => core.stop()));
}

// The page's clock, whose time a test moves on at will: `moveOn(ms)` puts
// now() that much later; timers run as the page's do.
export function movableClock() {
  let ahead = 0;
  const clock = { ...createClock(), now: () => Date.now() + ahead };
  return { clock, moveOn: (ms) => (ahead += ms) };
}

/**
 * A device net over `cores`: `devices[name]` for each core, none started.
 * `wrap[name]` wraps that core's invoke; `clock` is the devices' clock.
 */
export function syncNet(cores, { wrap = {}, clock } = {}) {
  const net = createDeviceNet(clock ? { clock } : {});
  const devices = {};
  for (const [name, core] of Object.entries(cores)) {
    // The net's close stops what it was given: the cores outlive it.
    const kept = { invoke: core.invoke, peerId: core.peerId };
    devices[name] = net.device({ name, core: kept, deviceId: deviceIdOf(name), ...(wrap[name] ? { wrap: wrap[name] } : {}) });
  }
  // Every text `owner` put on its links to `remote`, parsed, oldest first,
  // with its size in UTF-8 bytes as `bytes`.
  const sent = (owner, remote) =>
    net.hub
      .connections()
      .filter((c) => c.owner === owner && c.remotePeerId === remote)
      .flatMap((c) => c.sent)
      .map((text) => ({ ...JSON.parse(text), bytes: Buffer.byteLength(text) }));
  // Open, and for a contact proven by both key exchanges.
  const linked = async (device, key) => {
    await until(() => device.context().connectedPeerIds.has(key), `${device.name} linked to ${key.slice(0, 13)}`);
    if (!key.startsWith('self:')) await until(() => device.run().sendContext().isLinkProven(key), `${device.name}'s link to ${key.slice(0, 8)} proven`);
  };
  return { net, devices, sent, linked, close: () => net.close() };
}
/**
 * Fresh cores (A1, A2, B and any `extra`), `before` run on them, then A1 and
 * A2 started and linked to each other, past what their start-up sends.
 */
export async function linkedOwnPair({ extra = [], wrap = {}, before = async () => {} } = {}) {
  const cores = await syncCores({ extra });
  await before(cores);
  const net = syncNet({ a1: cores.a1, a2: cores.a2 }, { wrap });
  const { a1, a2 } = net.devices;
  await a1.start();
  await a2.start();
  await net.linked(a1, selfKeyOf('a2'));
  await net.linked(a2, selfKeyOf('a1'));
  // What the start-up sends (pushes, snapshots, first pages) has passed.
  await settle(500);
  return { cores, net, a1, a2 };
}


// A text sealed by `core`'s identity for `peer`: the envelope of the pair.
export async function sealedBy(core, peer, text) {
  const key = await core.invoke('x25519_public_key_of_peer', { peerId: peer });
  return core.invoke('encrypt_for_peer', { remoteX25519PublicHex: key, remotePeerId: peer, plaintext: text });
}

// Records between two peers, oldest first, written straight into a core's
// database (`status`: the stored delivery status; `encrypted` marks the
// bodies as sealed ones; `sealWith`, a core of one of the two, seals each
// body for the other with the pair's key).
export async function storeMessages(
  core,
  count,
  { from, to, body = (i) => `message ${i}`, deviceId = '', status = 1, encrypted = false, sealWith = null, type = 'text', at = Date.now() - count * 1000 },
) {
  const newId = monotonicFactory();
  const other = sealWith && (sealWith.peerId === from ? to : from);
  const bodies = await Promise.all(Array.from({ length: count }, (_, i) => (sealWith ? sealedBy(sealWith, other, body(i)) : body(i))));
  const records = Array.from({ length: count }, (_, i) => ({
    id: newId(at + i),
    senderPeerId: from,
    senderName: 'someone',
    recipientPeerId: to,
    body: bodies[i],
    timestamp: at + i,
    encrypted: encrypted || Boolean(sealWith),
    messageType: type,
    senderDeviceId: deviceId,
  }));
  // Sent without waiting for each answer: the core answers them in order.
  await Promise.all(records.map((message) => core.invoke('db_add_message', { message })));
  if (status > 0) await core.invoke('db_mark_delivered_batch', { ids: records.map((r) => r.id), status });
  return records;
}

// Every change of `tables` in a core's feed, page after page.
export async function allChanges(core, tables = ['messages', 'contacts', 'deleted_contacts']) {
  const out = [];
  let since = 0;
  for (;;) {
    const page = await core.invoke('db_get_changes_since', { peerSiteId: '', sinceVersion: since, tables });
    if (page.length === 0) return out;
    out.push(...page);
    since = page[page.length - 1].dbVersion;
  }
}
