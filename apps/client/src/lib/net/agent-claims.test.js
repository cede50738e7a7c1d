// Claims of an agent peer between sessions of the device harness: the
// claiming side is a whole session, the agent a second one whose replies the
// test writes onto its end of the link.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeviceNet } from '../../testing/devices.js';
import { createFakeCore, fakeSignature } from '../../testing/fake-core.js';
import { wire } from './wire.js';
import { OWNED_AGENTS_KEY, claimTimeoutMs, createClaimStore, isOwnedAgent } from './agent-claims.js';

const A = 'a'.repeat(64);
// The agent's key sorts after the own one: the claiming side offers anyway.
const G = 'f'.repeat(64);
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

async function start(name, id, contacts = []) {
  const core = createFakeCore({ peerId: id, displayName: name });
  for (const c of contacts) core.contacts.set(c, { peerId: c, displayName: c.slice(0, 1), addedAt: 1, status: 'accepted', direction: 'outgoing' });
  const d = net.device({ name, core });
  await d.start();
  return d;
}

async function claimer() {
  const a = await start('a', A);
  const agent = await start('agent', G);
  const state = () => a.session.claimStore.getClaimState(G);
  // What the agent received on its link from the claiming side.
  const received = () => net.hub.connections().filter((c) => c.owner === 'a' && c.remotePeerId === G).flatMap((c) => c.sent.map((t) => JSON.parse(t)));
  const reply = async (message) => {
    agent.link(A).send(wire(message));
    await tick(10);
  };
  return { a, agent, state, received, reply };
}

// A claim under way: the link is open and the request sent.
async function claiming() {
  const c = await claimer();
  c.a.context().claimAgent(G);
  expect(c.state()).toEqual({ phase: 'connecting' });
  await tick(10);
  expect(c.state()).toEqual({ phase: 'claiming' });
  return c;
}

describe('starting a claim', () => {
  it.each([
    ['63 hex digits', 'f'.repeat(63), { phase: 'failed', reason: 'invalid peer ID' }],
    ['a "g" among 64 characters', `${'f'.repeat(63)}g`, { phase: 'failed', reason: 'invalid peer ID' }],
    ['the own key', A, { phase: 'failed', reason: 'cannot claim yourself' }],
    ['the agent\'s id in capitals, with spaces', `  ${G.toUpperCase()} `, { phase: 'claiming' }],
  ])('%s', async (_what, typed, expected) => {
    const { a, received } = await claimer();
    a.context().claimAgent(typed);
    await tick(10);
    expect(a.session.claimStore.getClaimState(typed.trim().toLowerCase())).toEqual(expected);
    expect(received().some((m) => m.type === 'claim-request')).toBe(expected.phase === 'claiming');
  });

  it('a second claim while one runs sends nothing more; one over an open link is sent at once', async () => {
    const { a, received } = await claiming();
    a.context().claimAgent(G);
    await tick(10);
    expect(received().filter((m) => m.type === 'claim-request')).toHaveLength(1);
    a.context().dismissClaim(G);
    expect(a.session.claimStore.getClaimState(G)).toBeUndefined();
    a.context().claimAgent(G);
    expect(a.session.claimStore.getClaimState(G)).toEqual({ phase: 'claiming' });
    expect(a.lines(/sent claim-request to ffffffff\.\.\. \(existing link\)/)).toHaveLength(1);
  });
});

describe('the agent\'s challenge and verdict', () => {
  it('a 256-character nonce is signed; an acceptance makes the agent owned once and an accepted contact', async () => {
    const c = await claiming();
    const nonce = 'n'.repeat(256);
    await c.reply({ type: 'claim-challenge', nonce });
    expect(c.received().filter((m) => m.type === 'claim-response')).toEqual([
      { type: 'claim-response', signature: fakeSignature(A, `owner-claim:${G}:${nonce}`), v: 3 },
    ]);
    expect(c.state()).toEqual({ phase: 'claiming' });
    await c.reply({ type: 'claim-result', accepted: true });
    expect(c.state()).toEqual({ phase: 'claimed' });
    expect(c.a.session.contacts.getContact(G)).toMatchObject({ displayName: '', status: 'accepted', direction: 'outgoing' });
    expect(c.a.session.presence.resolvePresence(G, false)).toBe('offline');

    // A second claim of the same agent adds no second entry.
    c.a.context().claimAgent(G);
    await c.reply({ type: 'claim-result', accepted: 1, ownerPeerId: A.toUpperCase() });
    expect(c.state()).toEqual({ phase: 'claimed', ownerPeerId: A.toUpperCase() });
    expect(JSON.parse(c.a.storage.read(OWNED_AGENTS_KEY))).toEqual([G]);
    expect(isOwnedAgent(c.a.storage, G)).toBe(true);
  });

  it.each([
    ['a nonce of 257 characters', { type: 'claim-challenge', nonce: 'n'.repeat(257) }, { phase: 'failed', reason: 'invalid challenge' }],
    ['an empty nonce', { type: 'claim-challenge', nonce: '' }, { phase: 'failed', reason: 'invalid challenge' }],
    ['a refusal with an empty reason', { type: 'claim-result', accepted: false, reason: '' }, { phase: 'failed', reason: 'claim rejected' }],
    ['a refusal with a reason', { type: 'claim-result', accepted: 0, reason: 'already owned' }, { phase: 'failed', reason: 'already owned' }],
    ['an acceptance for another owner', { type: 'claim-result', accepted: true, ownerPeerId: B }, { phase: 'failed', reason: 'claimed by another owner' }],
  ])('%s', async (_what, message, expected) => {
    const c = await claiming();
    await c.reply(message);
    expect(c.state()).toEqual(expected);
    expect(c.a.storage.read(OWNED_AGENTS_KEY)).toBeNull();
    expect(c.a.session.contacts.getContact(G)).toBeFalsy();
    // The claim is over: the agent's next message is unsolicited.
    await c.reply({ type: 'claim-result', accepted: true });
    expect(c.state()).toEqual(expected);
    expect(c.a.session.metrics.get('webrtc.rejected')).toBe(1);
  });

  it('a challenge or a result from a peer not being claimed is counted and changes nothing', async () => {
    const a = await start('a', A, [B]);
    const b = await start('b', B, [A]);
    await tick(3000);
    b.link(A).send(wire({ type: 'claim-challenge', nonce: 'x' }));
    b.link(A).send(wire({ type: 'claim-result', accepted: true }));
    await tick(10);
    expect(a.session.metrics.get('webrtc.rejected')).toBe(2);
    expect(a.lines(/ignoring unsolicited claim-(challenge|result) from bbbbbbbb\.\.\./)).toHaveLength(2);
    expect(a.core.callsOf('sign_owner_claim')).toEqual([]);
    expect(a.storage.read(OWNED_AGENTS_KEY)).toBeNull();
  });
});

describe('a claim that goes nowhere', () => {
  it('times out 25 s after its last step, and dismissing it removes the entry', async () => {
    const c = await claiming();
    await tick(claimTimeoutMs - 5000);
    await c.reply({ type: 'claim-challenge', nonce: 'n' });
    await tick(claimTimeoutMs - 100);
    expect(c.state()).toEqual({ phase: 'claiming' });
    await tick(100);
    expect(c.state()).toEqual({ phase: 'failed', reason: 'timed out' });
    expect(c.a.lines(/claim to ffffffff\.\.\. timed out/)).toHaveLength(1);
    c.a.context().dismissClaim(G);
    expect(c.state()).toBeUndefined();
  });

  it('a link that closes during the claim fails it with "connection lost"', async () => {
    const c = await claiming();
    net.hub.drop('a', G);
    await tick(10);
    expect(c.state()).toEqual({ phase: 'failed', reason: 'connection lost' });
  });
});

describe('the claim store', () => {
  it('keeps 100 entries: the 101st drops the first written; rewriting one keeps its place', () => {
    const store = createClaimStore();
    const id = (n) => n.toString(16).padStart(64, '0');
    for (let n = 0; n < 100; n += 1) store.setClaimState(id(n), { phase: 'connecting' });
    store.setClaimState(id(0), { phase: 'claiming' });
    store.setClaimState(id(100), { phase: 'connecting' });
    expect(store.getClaimState(id(0))).toBeUndefined();
    expect(store.getClaimState(id(1))).toEqual({ phase: 'connecting' });
    expect(store.getClaimState(id(100))).toEqual({ phase: 'connecting' });
    const version = store.getVersion();
    store.clearClaimState(id(0));
    expect(store.getVersion()).toBe(version);
  });
});
