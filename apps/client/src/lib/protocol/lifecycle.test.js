// The connection lifecycle between devices of the two-device harness: fake
// cores, in-memory nodes and links, Vitest's fake timers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeviceNet, testDeviceId } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { dialIntervalMs } from './network.js';
import { probeAnswerMs, restartProbeMs } from './lifecycle.js';
import { iceTimeoutMs } from '../net/peer-connection.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const C = 'c'.repeat(64);
// Peer ids that sort before and after A.
const peerId = (n) => n.toString(16).padStart(64, '0');

let net;
beforeEach(() => {
  vi.useFakeTimers();
  net = createDeviceNet();
});
afterEach(async () => {
  await net.close();
  vi.useRealTimers();
});

const row = (id, status = 'accepted', direction = 'outgoing') => ({ peerId: id, displayName: id.slice(0, 4), addedAt: 1, status, direction });

// A device whose database holds these contacts, started.
async function device(name, id, contacts = [], options = {}) {
  const core = createFakeCore({ peerId: id, displayName: name });
  for (const c of contacts) core.contacts.set(c.peerId, c);
  const d = net.device({ name, core, ...options });
  await d.start();
  return d;
}

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
const dialsTo = (target) => net.node.received('connect-to-peer').filter((f) => f.message.targetPeerId === target);
const nudgesTo = (target) =>
  net.node.received('signal').filter((f) => f.message.targetPeerId === target && f.message.payload.type === 'reconnect-request');
// A signal from `from` (a device the node does not know) delivered to `to`.
const signalFrom = (to, from, payload, fromDeviceId = 'x-device') => net.node.inject(to, { type: 'signal', fromPeerId: from, fromDeviceId, payload });

describe('who offers', () => {
  it('of two contacts online the later key offers and the other answers', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    expect(a.context().connectedPeerIds).toEqual(new Set([B]));
    expect(b.context().connectedPeerIds).toEqual(new Set([A]));
    const roles = net.hub.connections().filter((c) => c.isOpen).map((c) => [c.owner, c.role]);
    expect(roles.sort()).toEqual([['a', 'answerer'], ['b', 'offerer']]);
    expect(a.lines(/initiating connection/)).toEqual([]);
  });

  it('a connect result: offer to a key that sorts before the own one, wait for one after it, nothing for the own key or offline', async () => {
    const a = await device('a', A, [row(B), row(peerId(1))]);
    const { onConnectResult } = a.run().lifecycle;
    onConnectResult({ targetPeerId: B, connected: true });
    onConnectResult({ targetPeerId: A, connected: true });
    onConnectResult({ targetPeerId: peerId(2), connected: false, reason: 'offline' });
    expect(a.lines(/contact bbbbbbbb\.\.\. online, waiting for them to initiate/)).toHaveLength(1);
    expect(net.hub.connections()).toEqual([]);
    onConnectResult({ targetPeerId: peerId(1), connected: true });
    expect(a.lines(/contact 00000000\.\.\. is online, initiating connection/)).toHaveLength(1);
    expect(net.hub.connections().map((c) => [c.owner, c.remotePeerId, c.role])).toEqual([['a', peerId(1), 'offerer']]);
    // A second result while that negotiation runs offers nothing more.
    onConnectResult({ targetPeerId: peerId(1), connected: true });
    await tick(10);
    expect(net.node.received('signal').filter((f) => f.message.payload.type === 'offer')).toHaveLength(1);
  });
});

describe('the open sequence', () => {
  it('sends, in order: key, change request, known nodes, contact answer, presence, share list (empty too); and pins the key on both sides', async () => {
    const a = await device('a', A, [row(B, 'accepted', 'incoming')]);
    const b = await device('b', B, [row(A, 'accepted', 'outgoing')]);
    await tick(dialIntervalMs);
    const fromA = net.hub.linkOf('a', B).sent.map((t) => JSON.parse(t));
    expect(fromA.map((m) => m.type)).toEqual(['key-exchange', 'cr-sync-request', 'known-servers', 'contact-response', 'presence', 'share-list']);
    expect(fromA[1]).toEqual({ type: 'cr-sync-request', siteId: `site-${A.slice(0, 8)}`, sinceVersion: 0, v: 3 });
    expect(fromA[2].urls).toEqual(['ws://node-1.test']);
    expect(fromA[3]).toEqual({ type: 'contact-response', accepted: true, displayName: 'a', v: 3 });
    expect(fromA[4]).toEqual({ type: 'presence', status: 'online', nativeVoice: false, v: 3 });
    expect(fromA[5]).toEqual({ type: 'share-list', shares: [], v: 3 });
    expect(a.core.knownKeys.get(B)?.x25519Public).toBe(B.split('').reverse().join(''));
    expect(b.core.knownKeys.get(A)?.x25519Public).toBe(A);
    expect(a.context().peerVersions.get(B)).toBe('1.0.0');
    expect(a.context().getPeerPresence(B)).toBe('online');
  });

  it('flushes 1500 deletions in batches of 1000; a link that drops after the first batch re-sends exactly the rest once', async () => {
    const a = await device('a', A, [row(B)]);
    const ids = Array.from({ length: 1500 }, (_, i) => `m${String(i).padStart(4, '0')}`);
    for (const id of ids) a.session.deleteOutbox.queueMessageDeletion(B, id);
    a.session.deleteOutbox.queueContactDeletion(B);
    // The first link takes one batch, then fails under the second.
    let batches = 0;
    net.hub.sendFilter = (conn, text) => {
      if (conn.owner !== 'a' || JSON.parse(text).type !== 'message-deleted' || ++batches !== 2) return true;
      queueMicrotask(() => net.hub.drop('a', B));
      return false;
    };
    await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    await tick(30000);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    expect(net.hub.connections().filter((c) => c.owner === 'a')).toHaveLength(2);

    const sent = net.hub
      .connections()
      .filter((c) => c.owner === 'a')
      .flatMap((c) => c.sent.map((t) => JSON.parse(t)))
      .filter((m) => m.type === 'message-deleted' || m.type === 'contact-delete');
    expect(sent.map((m) => [m.type, m.messageIds?.length])).toEqual([
      ['message-deleted', 1000],
      ['message-deleted', 500],
      ['contact-delete', undefined],
    ]);
    expect([...sent[0].messageIds, ...sent[1].messageIds]).toEqual(ids);
    expect(a.storage.read('tarnwick.delete.outbox.v1')).toBe('{}');
  });
});

describe('signals from peers that are not contacts', () => {
  // A request waiting for the user's answer makes no contact of its sender.
  it.each([
    ['peers that are no contact', () => []],
    ['peers whose requests wait for an answer', (ids) => ids.map((id) => row(id, 'pending', 'incoming'))],
  ])('opens at most 16 links to %s; the 17th is dropped with a warning, a contact still gets through', async (_, rowsOf) => {
    const strangers = Array.from({ length: 17 }, (_, i) => peerId(0x100 + i));
    const a = await device('a', A, [row(C), ...rowsOf(strangers)]);
    await tick(10);
    for (const s of [...strangers, C]) {
      const offering = net.hub.factory(`from-${s}`)(A, (payload) => signalFrom(A, s, payload), {}, 'offerer');
      await offering.createOffer();
    }
    await tick(10);
    const held = Array.from(a.run().connMgr.connections.keys());
    expect(held).toEqual([...strangers.slice(0, 16), C]);
    expect(a.lines(/too many links to peers that are not contacts — dropping signal from/)).toHaveLength(1);
  });
});

describe('the dial loop', () => {
  const secondsOf = (frames, t0) => frames.map((f) => (f.at - t0) / 1000);

  it('dials an offline contact at 0, 3, 9, 18, 36 and 69 s, then every 60 s, with one nudge', async () => {
    const t0 = Date.now();
    await device('a', A, [row(B)]);
    await tick(250000);
    expect(secondsOf(dialsTo(B), t0)).toEqual([0, 3, 9, 18, 36, 69, 129, 189, 249]);
    expect(nudgesTo(B)).toHaveLength(1);
  });

  it('dials every one of 12 offline contacts though the node takes 8 requests a minute', async () => {
    const contacts = Array.from({ length: 12 }, (_, i) => row(peerId(0xb00 + i)));
    await device('a', A, contacts);
    await tick(61000);
    const dialled = new Set(net.node.received('connect-to-peer').map((f) => f.message.targetPeerId));
    expect(dialled).toEqual(new Set(contacts.map((c) => c.peerId)));
  });

  it('dials accepted and pending outgoing contacts only, never a blocked one', async () => {
    const core = createFakeCore({ peerId: A, displayName: 'a' });
    for (const c of [row(B), row(C, 'pending', 'incoming'), row(peerId(7), 'pending', 'outgoing'), row(peerId(8))]) core.contacts.set(c.peerId, c);
    core.blocked.set(peerId(8), { peerId: peerId(8), blockedAt: 1, reason: '' });
    await net.device({ name: 'a', core }).start();
    await tick(10000);
    const dialled = new Set(net.node.received('connect-to-peer').map((f) => f.message.targetPeerId));
    expect(dialled).toEqual(new Set([B, peerId(7)]));
  });
});

describe('a contact online at the node that no link reaches', () => {
  it('is listed unreachable once an attempt failed; a network change dials again at once; the link that opens clears it', async () => {
    net.hub.noPath = true;
    const page = new EventTarget();
    const pageB = new EventTarget();
    const a = await device('a', A, [row(B)], { page: { window: page } });
    const b = await device('b', B, [row(A)], { page: { window: pageB } });
    await tick(dialIntervalMs);
    expect(a.context().unreachablePeerIds.size).toBe(0);
    await tick(iceTimeoutMs + dialIntervalMs);
    expect(a.context().connectedPeerIds.has(B)).toBe(false);
    expect(a.context().unreachablePeerIds).toEqual(new Set([B]));
    expect(b.context().unreachablePeerIds).toEqual(new Set([A]));

    // A path again: the attempts' back-off would wait, a network change does not.
    net.hub.noPath = false;
    await tick(dialIntervalMs);
    const dialled = dialsTo(B).length;
    const nudged = nudgesTo(B).length;
    // The machine both windows run on got its network back.
    page.dispatchEvent(new Event('online'));
    pageB.dispatchEvent(new Event('online'));
    await tick(0);
    expect(dialsTo(B).length).toBeGreaterThan(dialled);
    expect(nudgesTo(B)).toHaveLength(nudged + 1);
    expect(a.lines(/network changed \(the machine's network\) — dialling contacts again at once/)).toHaveLength(1);
    await tick(10);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    expect(a.context().unreachablePeerIds.size).toBe(0);
    expect(b.context().unreachablePeerIds.size).toBe(0);
  });

  it('the node connection coming back dials every contact at once, its back-off forgotten', async () => {
    const a = await device('a', A, [row(B)]);
    await tick(36000);
    const dialled = dialsTo(B).length;
    net.node.closePeer(A);
    // The client is back within its reconnect delay (about a second); the
    // dial after the challenge does not wait out the 32 s step due next.
    await tick(dialIntervalMs);
    expect(a.context().connected).toBe(true);
    expect(dialsTo(B).length).toBeGreaterThan(dialled);
    expect(a.lines(/network changed \(node connection back\)/).length).toBeGreaterThan(0);
  });
});

describe('reaping', () => {
  async function linked() {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    return { a, b };
  }

  it('reaps a link open with ICE dead for 6 s at the next pass, cleans up after it, and pairs again', async () => {
    const { a } = await linked();
    a.run().typingMgr.handleTyping(B, true);
    const t0 = Date.now();
    net.hub.setHealthy('a', B, false);
    await tick(2000);
    net.hub.setHealthy('a', B, true);
    await tick(7000);
    expect(a.lines(/reaping zombie/)).toEqual([]);

    net.hub.setHealthy('a', B, false);
    // Whether B's version was still known, at every change of the keys' state.
    const versionKnown = [];
    a.session.keys.subscribe(() => versionKnown.push(a.context().peerVersions.has(B)));
    let reapedAt = null;
    for (let t = 0; t < 12000 && reapedAt === null; t += 100) {
      await tick(100);
      if (a.lines(/reaping zombie connection to bbbbbbbb\.\.\. \(open but ICE dead\) — will re-pair/).length) reapedAt = Date.now() - t0;
    }
    // Unhealthy from just after the 9 s pass: first seen at 12 s, reaped at 18 s.
    expect(reapedAt).toBe(18000);
    expect(a.context().typingPeerIds.has(B)).toBe(false);
    // The reap forgot it (a new link may have brought it back since).
    expect(versionKnown).toContain(false);
    await tick(10000);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
  });

  it('reaps every unhealthy link at once when the node connection opens', async () => {
    const { a } = await linked();
    net.hub.setHealthy('a', B, false);
    net.node.closePeer(A);
    await tick(2000);
    expect(a.context().connected).toBe(true);
    expect(a.lines(/reaping zombie connection to bbbbbbbb/)).toHaveLength(1);
  });
});

describe('nudges', () => {
  const nudge = (to, from) => signalFrom(to, from, { type: 'reconnect-request' });
  const acted = (d) => d.lines(/reconnect-request from .* — (dropping stale link and )?re-pairing/).length;

  it('acts on 5 within 10 s from any peers, ignores the sixth, and one peer more than once in 3 s', async () => {
    const peers = Array.from({ length: 6 }, (_, i) => peerId(0xe00 + i));
    const a = await device('a', A, peers.map((p) => row(p)));
    await tick(100);
    for (const p of peers.slice(0, 5)) nudge(A, p);
    await tick(1000);
    expect(acted(a)).toBe(5);
    nudge(A, peers[5]);
    await tick(10);
    expect(acted(a)).toBe(5);
    expect(a.lines(/reconnect-request rate cap hit — ignoring nudge \(possible forged server\)/)).toHaveLength(1);

    // A acted on the first by offering to it (a nudge tells that its peer is
    // online): that negotiation spares it nudges for 15 s.
    await tick(15000);
    nudge(A, peers[0]);
    await tick(2000);
    nudge(A, peers[0]);
    await tick(10);
    expect(acted(a)).toBe(6);
    expect(a.lines(/rate cap hit/)).toHaveLength(1);
  });

  it('ignores one from a stranger, a pending incoming request, a healthy link and a negotiation under 15 s', async () => {
    const a = await device('a', A, [row(B), row(C, 'pending', 'incoming'), row(peerId(5))]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    // A negotiation from peerId(5) that never completes.
    const offering = net.hub.factory('five')(A, (payload) => signalFrom(A, peerId(5), payload), {}, 'offerer');
    await offering.createOffer();
    await tick(10);
    expect(a.run().connMgr.get(peerId(5))?.isAlive).toBe(true);

    // B nudged once when it first dialled.
    const before = acted(a);
    for (const from of [peerId(9), C, B, peerId(5)]) nudge(A, from);
    await tick(10);
    expect(acted(a)).toBe(before);
    expect(b.context().connectedPeerIds.has(A)).toBe(true);

    await tick(15000);
    nudge(A, peerId(5));
    await tick(10);
    expect(acted(a)).toBe(before + 1);
  });
});

describe('close handling', () => {
  it('retries accepted contacts only; a pending outgoing one is left to the dial loop', async () => {
    // The pending one sorts before A, so A offers to it.
    const P = peerId(3);
    const a = await device('a', A, [row(B), row(P, 'pending', 'outgoing')]);
    await device('b', B, [row(A)]);
    await device('p', P, [row(A, 'pending', 'incoming')]);
    await tick(dialIntervalMs);
    expect(a.context().connectedPeerIds).toEqual(new Set([B, P]));
    net.hub.drop('a', B);
    net.hub.drop('a', P);
    await tick(0);
    expect(a.context().reconnectingPeerIds).toEqual(new Set([B]));
    expect(a.context().connectedPeerIds).toEqual(new Set());
    await tick(10000);
    expect(a.context().connectedPeerIds).toEqual(new Set([B, P]));
    expect(a.context().reconnectingPeerIds).toEqual(new Set());
  });

  it('blocking a linked contact closes the link with no retry', async () => {
    const a = await device('a', A, [row(B)]);
    await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    await a.session.blocklist.blockPeer(B);
    await tick(20000);
    expect(a.context().connectedPeerIds).toEqual(new Set());
    expect(a.context().reconnectingPeerIds).toEqual(new Set());
    expect(dialsTo(B).every((f) => f.at < Date.now() - 19000)).toBe(true);
  });
});

describe('own devices', () => {
  // The devices' ids as their labels give them; 'one' sorts first and offers.
  const [ONE, TWO] = [testDeviceId('one'), testDeviceId('two')];
  const [SELF_ONE, SELF_TWO] = [`self:${ONE}`, `self:${TWO}`];

  it('the lower device id offers, the higher awaits; both show the own id online; a healthy link outlives the roster', async () => {
    const one = await device('one', A);
    const two = await device('two', A);
    await tick(100);
    expect(one.lines(new RegExp(`self-device ${TWO.slice(0, 8)}\\.\\.\\. online — offering`))).toHaveLength(1);
    expect(two.lines(new RegExp(`self-device ${ONE.slice(0, 8)}\\.\\.\\. online — awaiting its offer`))).toHaveLength(1);
    expect(one.context().connectedPeerIds).toEqual(new Set([SELF_TWO, A]));
    expect(two.context().connectedPeerIds).toEqual(new Set([SELF_ONE, A]));
    expect(one.context().getPeerPresence(A)).toBe('online');
    // No key exchange on own-device links.
    expect(net.hub.linkOf('one', SELF_TWO).sent.map((t) => JSON.parse(t).type)).not.toContain('key-exchange');

    net.node.inject(A, { type: 'self-devices', deviceIds: [] });
    // Past the sign of life it is asked for, which it gives.
    await tick(restartProbeMs + 10);
    expect(one.lines(/dropped from roster but link healthy — keeping/)).toHaveLength(1);
    expect(one.context().connectedPeerIds.has(SELF_TWO)).toBe(true);

    net.hub.setHealthy('one', SELF_TWO, false);
    net.node.inject(A, { type: 'self-devices', deviceIds: [] });
    await tick(10);
    expect(one.lines(new RegExp(`self-device ${TWO.slice(0, 8)}\\.\\.\\. offline — closing link`))).toHaveLength(1);
    expect(one.context().connectedPeerIds).toEqual(new Set());
  });

  // Device one, its link to two kept though the node stopped listing two.
  async function keptPastTheRoster() {
    const one = await device('one', A);
    await device('two', A);
    await tick(100);
    net.node.inject(A, { type: 'self-devices', deviceIds: [] });
    await tick(10);
    return one;
  }

  it('a device kept for its healthy link whose link is reaped later is offered to when the node lists it again, and not before', async () => {
    const one = await keptPastTheRoster();
    net.hub.setHealthy('one', SELF_TWO, false);
    await tick(12000);
    expect(one.lines(/reaping zombie connection to self:/)).toHaveLength(1);
    expect(one.context().connectedPeerIds).toEqual(new Set());
    // Nothing goes to a device the node no longer lists.
    await tick(60000);
    expect(one.lines(/re-offering/)).toEqual([]);

    net.node.inject(A, { type: 'self-devices', deviceIds: [TWO] });
    await tick(10);
    expect(one.lines(new RegExp(`self-device ${TWO.slice(0, 8)}\\.\\.\\. online — offering`))).toHaveLength(2);
    expect(one.context().connectedPeerIds).toEqual(new Set([SELF_TWO, A]));
  });

  // The other device came back (and the node listed it again) before this
  // side saw its old link die: no later list names it anew, and the other
  // side only awaits the offer.
  it('a device listed again while its old link still looks open is offered to once that link is reaped', async () => {
    const one = await keptPastTheRoster();
    net.node.inject(A, { type: 'self-devices', deviceIds: [TWO] });
    await tick(10);
    expect(one.lines(/online — offering/)).toHaveLength(1);
    net.hub.setHealthy('one', SELF_TWO, false);
    await tick(12000);
    expect(one.lines(/reaping zombie connection to self:/)).toHaveLength(1);
    await tick(3000);
    expect(one.lines(new RegExp(`self-device ${TWO.slice(0, 8)}\\.\\.\\. link dropped — re-offering`))).toHaveLength(1);
    expect(one.context().connectedPeerIds).toEqual(new Set([SELF_TWO, A]));
  });

  it('a dropped own-device link is re-offered by the lower id while the other stays listed', async () => {
    const one = await device('one', A);
    const two = await device('two', A);
    await tick(100);
    net.hub.drop('one', SELF_TWO);
    await tick(0);
    expect(one.context().reconnectingPeerIds).toEqual(new Set([SELF_TWO]));
    expect(two.context().reconnectingPeerIds).toEqual(new Set());
    await tick(3000);
    expect(one.lines(new RegExp(`self-device ${TWO.slice(0, 8)}\\.\\.\\. link dropped — re-offering`))).toHaveLength(1);
    expect(one.context().connectedPeerIds.has(SELF_TWO)).toBe(true);
    expect(two.context().connectedPeerIds.has(SELF_ONE)).toBe(true);
  });
});

describe('a contact whose link another own device holds', () => {
  // C's devices one and two; C sorts after B, so C's side offers to B.
  const [ONE, TWO] = [testDeviceId('one'), testDeviceId('two')];
  const stale = (d, key) => d.lines(new RegExp(`closed stale link to ${key}.* \\(probe unanswered\\)`));

  // One links to B first, then two comes and is told where the link is.
  async function heldByOne() {
    const one = await device('one', C, [row(B)]);
    const b = await device('b', B, [row(C)]);
    await tick(dialIntervalMs);
    const two = await device('two', C, [row(B)]);
    await tick(1000);
    expect(two.context().linkedElsewhere.has(B)).toBe(true);
    expect(b.run().connMgr.get(C)).toBeDefined();
    return { one, two, b };
  }

  it('the holder vanishes: the node unlists it, the other device knows within the probe\'s second and dials at once; B answers its offer once its stale link closes', async () => {
    const { one, two, b } = await heldByOne();
    const stuck = b.run().connMgr.get(C);
    const nudges = nudgesTo(B).length;
    net.hub.vanish('one');
    one.close();
    await tick(restartProbeMs + 10);
    expect(stale(two, `self:${ONE.slice(0, 3)}`)).toHaveLength(1);
    expect(two.context().linkedElsewhere.has(B)).toBe(false);
    // Dialled in the same turn, not at the next pass: marked, nudged, asked.
    expect(two.context().getPeerPresence(B)).toBe('connecting');
    expect(nudgesTo(B)).toHaveLength(nudges + 1);
    expect(b.lines(/ignored a signal from another device of cccccccc/).length).toBeGreaterThan(0);

    // B's link to one looks healthy: two's nudge gets it probed, and once
    // the probe goes unanswered the offer two made meanwhile is answered.
    await tick(probeAnswerMs);
    expect(stale(b, 'cccccccc')).toHaveLength(1);
    expect(b.lines(/answering the waiting offer of another device of cccccccc/)).toHaveLength(1);
    await tick(100);
    expect(b.run().connMgr.get(C)).not.toBe(stuck);
    expect(b.context().connectedPeerIds.has(C)).toBe(true);
    expect(two.context().connectedPeerIds.has(B)).toBe(true);
    expect(net.hub.linkOf('two', B)?.isOpen).toBe(true);
    expect(b.lines(/handleSignal failed/)).toEqual([]);
  });
});

describe('a peer that restarts or vanishes', () => {
  const stale = (d, why) => d.lines(new RegExp(`closed stale link to .* \\(${why}\\)`));
  // B's window dies without a word: A's side of the link still reads open.
  async function killAndRestart(b, quietMs = 0) {
    net.hub.vanish(b.name);
    await tick(quietMs);
    return b.restart();
  }
  const linkedBoth = (a, b, A1, B1) => a.context().connectedPeerIds.has(B1) && b.context().connectedPeerIds.has(A1);

  it('a restarted peer that offers gets its offer answered on a fresh connection, after one clean-up of the stale one', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    const old = a.run().connMgr.get(B);
    const dials = dialsTo(B).length;
    await killAndRestart(b);
    await tick(dialIntervalMs);
    expect(linkedBoth(a, b, A, B)).toBe(true);
    expect(a.run().connMgr.get(B)).not.toBe(old);
    expect(stale(a, 'new session offered')).toHaveLength(1);
    // The offer said B is online: A asked the node nothing.
    expect(dialsTo(B)).toHaveLength(dials);
    expect(a.lines(/handleSignal failed/)).toEqual([]);
  });

  it('a restarted peer that waits for the offer: its nudge gets the quiet stale link probed and closed, then the offer goes', async () => {
    // C sorts after B, so C offers.
    const c = await device('c', C, [row(B)]);
    const b = await device('b', B, [row(C)]);
    await tick(dialIntervalMs);
    expect(c.context().connectedPeerIds.has(B)).toBe(true);
    await killAndRestart(b, 6000);
    await tick(10000);
    expect(linkedBoth(c, b, C, B)).toBe(true);
    expect(stale(c, 'probe unanswered')).toHaveLength(1);
  });

  it.each([
    ['the device the link is with (it restarted)', 1000],
    ['another device of the contact', 5000],
  ])('a nudge from %s over a link whose peer vanished: closed once a probe of %i ms goes unanswered', async (_, wait) => {
    const c = await device('c', C, [row(B)]);
    const b = await device('b', B, [row(C)]);
    await tick(dialIntervalMs);
    const old = c.run().connMgr.get(B);
    net.hub.vanish('b');
    const dials = dialsTo(B).length;
    signalFrom(C, B, { type: 'reconnect-request' }, wait === 1000 ? b.deviceId : testDeviceId('b2'));
    await tick(wait - 100);
    expect(c.run().connMgr.get(B)).toBe(old);
    await tick(200);
    expect(c.run().connMgr.get(B)).not.toBe(old);
    expect(stale(c, 'probe unanswered')).toHaveLength(1);
    // The nudge told that B is online: C offered again without asking the node.
    expect(c.lines(/contact bbbbbbbb\.\.\. is online, initiating connection/).length).toBeGreaterThan(0);
    expect(dialsTo(B)).toHaveLength(dials);
  });

  it('a nudge from the device the link is with, whose side still stands, gets the probe answered and the link kept', async () => {
    const c = await device('c', C, [row(B)]);
    const b = await device('b', B, [row(C)]);
    await tick(dialIntervalMs);
    const old = c.run().connMgr.get(B);
    signalFrom(C, B, { type: 'reconnect-request' }, b.deviceId);
    await tick(10000);
    expect(c.run().connMgr.get(B)).toBe(old);
    expect(stale(c, 'probe unanswered')).toEqual([]);
    expect(b.context().connectedPeerIds.has(C)).toBe(true);
  });

  it('a nudge over an open link whose transport stopped answering drops it at once, however young the link', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    const old = a.run().connMgr.get(B);
    net.hub.setHealthy('a', B, false);
    signalFrom(A, B, { type: 'reconnect-request' }, b.deviceId);
    await tick(10);
    expect(Date.now() - old.createdAt).toBeLessThan(15000);
    expect(a.lines(/reconnect-request from bbbbbbbb\.\.\. — dropping stale link and re-pairing/)).toHaveLength(1);
    expect(a.run().connMgr.get(B)).not.toBe(old);
  });

  it('a nudge acted on is taken as word that its peer is online: the offer goes without asking the node', async () => {
    const c = await device('c', C, [row(B)]);
    const b = await device('b', B, [row(C)]);
    await tick(dialIntervalMs);
    const old = c.run().connMgr.get(B);
    net.hub.setHealthy('c', B, false);
    const dials = dialsTo(B).length;
    signalFrom(C, B, { type: 'reconnect-request' }, b.deviceId);
    await tick(100);
    expect(linkedBoth(c, b, C, B)).toBe(true);
    expect(c.run().connMgr.get(B)).not.toBe(old);
    expect(dialsTo(B)).toHaveLength(dials);
    // Nor at the dial loop's next pass, the link being up.
    await tick(dialIntervalMs);
    expect(dialsTo(B)).toHaveLength(dials);
  });

  it('a link silent for 15 s is probed; one that answers stays, one whose peer vanished closes within 20 s and its messages queue', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    const link = a.run().connMgr.get(B);
    await tick(60000);
    expect(a.run().connMgr.get(B)).toBe(link);
    // About one probe or answer each way per 15 s: answers are never answered.
    const probes = link.sent.map((t) => JSON.parse(t).type).filter((t) => t === 'presence').length;
    expect(probes).toBeGreaterThan(1);
    expect(probes).toBeLessThan(12);

    net.hub.vanish('b');
    b.close();
    await tick(20000);
    expect(a.context().connectedPeerIds.has(B)).toBe(false);
    expect(a.context().getPeerPresence(B)).not.toBe('online');
    expect(stale(a, 'probe unanswered')).toHaveLength(1);
    a.context().sendChatMessage(B, 'after the vanishing');
    await tick(10);
    const [last] = a.session.messageStore.getConversation(A, B).slice(-1);
    expect(a.session.messageStore.getMessageStatus(last, A)).toBe('queued');
  });

  // The peer may only have been cut off with this side: the next link that
  // opens says the network carries links again.
  it('a link closed for an unanswered probe is ended by this side and counts as lost: the next link that opens tries it again at once', async () => {
    const a = await device('a', A, [row(B), row(C)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    net.hub.vanish('b');
    b.close();
    await tick(20000);
    expect(stale(a, 'probe unanswered')).toHaveLength(1);
    expect(a.lines(/data channel closed with bbbbbbbb/)).toEqual([]);

    await device('c', C, [row(A)]);
    await tick(dialIntervalMs);
    expect(a.context().connectedPeerIds.has(C)).toBe(true);
    expect(a.lines(/a link opened after 1 link\(s\) were lost — trying them again at once/)).toHaveLength(1);
  });

  it('a peer whose messages never answer a probe stays linked while its transport is heard, and closes once it vanished', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    const link = a.run().connMgr.get(B);
    // B stands for a peer of another program: it sends no presence after the open.
    net.hub.sendFilter = (conn, text) => !(conn.owner === 'b' && JSON.parse(text).type === 'presence');
    await tick(60000);
    expect(a.run().connMgr.get(B)).toBe(link);
    expect(stale(a, 'probe unanswered')).toEqual([]);
    net.hub.vanish('b');
    b.close();
    await tick(20000);
    expect(a.context().connectedPeerIds.has(B)).toBe(false);
    expect(stale(a, 'probe unanswered')).toHaveLength(1);
  });

  it('a probe held up behind this side\'s own full send buffer is given time, up to 30 s', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    const link = a.run().connMgr.get(B);
    net.hub.vanish('b');
    b.close();
    link.buffered = 4 * 1024 * 1024;
    await tick(25000);
    expect(a.run().connMgr.get(B)).toBe(link);
    await tick(20000);
    expect(a.context().connectedPeerIds.has(B)).toBe(false);
    expect(stale(a, 'probe unanswered')).toHaveLength(1);
  });

  it('a contact on two devices: the link stays with the device that linked first, and the other links once that one vanished', async () => {
    const a = await device('a', A, [row(B)]);
    const b1 = await device('b1', B, [row(A)]);
    await tick(dialIntervalMs);
    const first = a.run().connMgr.get(B);
    const b2 = await device('b2', B, [row(A)]);
    await tick(90000);
    // B's second device offers in vain; the first device's link stands.
    expect(a.run().connMgr.get(B)).toBe(first);
    expect(stale(a, 'new session offered')).toEqual([]);
    expect(a.lines(/ignored a signal from another device of bbbbbbbb/).length).toBeGreaterThan(0);
    expect(b1.context().connectedPeerIds.has(A)).toBe(true);
    // What A signals for the link goes to the device the link is with.
    const toB = () =>
      net.node.received('signal').filter((f) => f.from === A && f.message.targetPeerId === B && f.message.payload.type !== 'reconnect-request');
    expect(toB().length).toBeGreaterThan(0);
    expect(toB().every((f) => f.message.targetDeviceId === b1.deviceId)).toBe(true);

    net.hub.vanish('b1');
    b1.close();
    await tick(150000);
    expect(stale(a, 'probe unanswered')).toHaveLength(1);
    expect(b2.context().connectedPeerIds.has(A)).toBe(true);
    expect(a.context().connectedPeerIds.has(B)).toBe(true);
    expect(a.lines(/handleSignal failed/)).toEqual([]);
  });

  it('a late close report from a link already replaced leaves the new link and its state alone', async () => {
    const a = await device('a', A, [row(B)]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs);
    const old = a.run().connMgr.get(B);
    net.hub.drop('a', B);
    await tick(5000);
    const fresh = a.run().connMgr.get(B);
    expect(fresh && fresh !== old && fresh.isOpen).toBe(true);
    a.session.presence.setPeerPresence(B, 'away');
    old.handlers.onClose('ice-failed');
    await tick(5000);
    expect(a.run().connMgr.get(B)).toBe(fresh);
    expect(a.context().getPeerPresence(B)).toBe('away');
    expect(a.context().reconnectingPeerIds.has(B)).toBe(false);
    expect(b.context().connectedPeerIds.has(A)).toBe(true);
  });
});
