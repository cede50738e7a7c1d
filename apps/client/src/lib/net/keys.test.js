// Key exchange and rotation against real native cores: the receiver's
// known-keys table and the senders' signatures are those of tarnwick-cmd.
// The broadcast of a rotation runs over fake links.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '../native/commands.js';
import { createMemoryStorage } from '../platform/storage.js';
import { createTimerScope, createClock } from '../platform/clock.js';
import { createMetrics } from '../platform/metrics.js';
import { createPeerLimits } from './limits.js';
import { broadcastKeyRotation, createKeyRing, handleKeyExchangeMessage, handleKeyRotatedMessage, pendingKeyPlaceholder, rotationDrainMaxMs } from './keys.js';
import { handlePeerMessage } from '../protocol/peer-protocol.js';
import { makePeerMessageContext } from './contexts.js';
import { realCore } from '../../testing/devices.js';
import { recordingLog } from '../../testing/fakes.js';
import { createPeerNames } from '../messaging/peer-names.js';

let receiver;
let alice;
let bob;
let aliceX;
let bobX;

beforeAll(async () => {
  [receiver, alice, bob] = await Promise.all([
    realCore({ username: 'keys-receiver' }),
    realCore({ username: 'keys-alice' }),
    realCore({ username: 'keys-bob' }),
  ]);
  [aliceX, bobX] = await Promise.all([alice.invoke('get_x25519_public_key', {}), bob.invoke('get_x25519_public_key', {})]);
}, 60000);

afterAll(async () => {
  await Promise.all([receiver, alice, bob].map((c) => c?.stop()));
});

const sign = (core, hex) => core.invoke('sign_key_exchange', { x25519PublicHex: hex });
const flip = (hex) => (hex[0] === '0' ? '1' : '0') + hex.slice(1);

// A receiving side over the real core; `failing` names commands to refuse.
function receiving({ failing = [] } = {}) {
  const invoke = (name, args) => (failing.includes(name) ? Promise.reject(`${name} failed: disk I/O error`) : receiver.invoke(name, args));
  const commands = createCommands(invoke);
  const log = recordingLog();
  const clock = createTimerScope(createClock());
  const metrics = createMetrics({ storage: createMemoryStorage(), clock, events: null });
  const keys = createKeyRing({ commands, clock, log });
  const links = new Map();
  const connMgr = { get: (key) => links.get(key) ?? (links.set(key, { isOpen: true }), links.get(key)) };
  const peerNames = createPeerNames({ commands, log, newestSenderName: () => null });
  const session = { commands, log, metrics, keys, peerNames, limits: createPeerLimits({ clock, metrics }), blocklist: { isBlocked: () => false } };
  // `fields` of the context beside these (linkVerification, ...).
  const context = (fields = {}) =>
    makePeerMessageContext({
      ...fields,
      connMgr,
      session,
      peerX25519Ref: keys.peerX25519Ref,
      onKeyVerified: keys.onKeyVerified,
      onKeyWarning: keys.onKeyWarning,
      onPeerVersion: keys.onPeerVersion,
      onKeyRotated: keys.onKeyRotated,
      isKeyHeld: keys.isKeyHeld,
    });
  const counts = (...names) => Object.fromEntries(names.map((n) => [n, metrics.get(n)]));
  const texts = () => log.lines.map((l) => l.slice(1).map(String).join(' '));
  // A new link to the peer: its first key exchange counts again.
  const relink = (key) => links.delete(key);
  return { commands, keys, session, context, counts, texts, relink, clock, link: (key) => connMgr.get(key) };
}

const pinned = async (peerId) => (await receiver.invoke('db_get_known_key', { peerId }))?.x25519Public ?? null;
const forget = (peerId) => receiver.invoke('db_clear_known_keys', {}).then(() => peerId);

describe('key exchange', () => {
  const cases = [
    {
      name: 'first from a peer: pinned lower-case and used',
      before: null,
      offer: async () => ({ x25519PublicKey: aliceX.toUpperCase(), signature: await sign(alice, aliceX), appVersion: '1.0.0' }),
      stored: () => aliceX,
      inUse: () => aliceX,
      warning: null,
      counters: { 'crypto.key_exchanges': 1, 'crypto.key_exchange_rejected': 0, 'crypto.key_warnings': 0 },
      version: '1.0.0',
      line: /pinned key for /,
    },
    {
      name: 'the same key again',
      before: () => aliceX,
      offer: async () => ({ x25519PublicKey: aliceX, signature: await sign(alice, aliceX) }),
      stored: () => aliceX,
      inUse: () => aliceX,
      warning: null,
      counters: { 'crypto.key_exchanges': 1, 'crypto.key_warnings': 0 },
    },
    {
      name: 'the same key in upper case is the same key',
      before: () => aliceX,
      offer: async () => ({ x25519PublicKey: aliceX.toUpperCase(), signature: await sign(alice, aliceX) }),
      stored: () => aliceX,
      inUse: () => aliceX,
      warning: null,
      counters: { 'crypto.key_exchanges': 1, 'crypto.key_warnings': 0 },
    },
    {
      name: 'a key that differs from the pinned one: a warning, the pinned key stays in use, sends held',
      before: () => bobX,
      offer: async () => ({ x25519PublicKey: aliceX, signature: await sign(alice, aliceX) }),
      stored: () => bobX,
      inUse: () => bobX,
      warning: () => ({ oldKey: bobX, newKey: aliceX }),
      counters: { 'crypto.key_exchanges': 1, 'crypto.key_warnings': 1 },
      line: /KEY CHANGED for /,
    },
    {
      name: 'a bad signature',
      before: null,
      offer: async () => ({ x25519PublicKey: aliceX, signature: flip(await sign(alice, aliceX)) }),
      stored: () => null,
      inUse: () => undefined,
      warning: null,
      counters: { 'crypto.key_exchanges': 0, 'crypto.key_exchange_rejected': 1 },
      line: /REJECTED X25519 key from .* invalid signature/,
    },
    {
      name: 'a failing db_get_known_key: fail closed',
      before: null,
      failing: ['db_get_known_key'],
      offer: async () => ({ x25519PublicKey: aliceX, signature: await sign(alice, aliceX) }),
      stored: () => null,
      inUse: () => undefined,
      warning: null,
      counters: { 'crypto.key_exchange_rejected': 1 },
      line: /TOFU check failed — rejecting key exchange \(fail closed\):/,
    },
    {
      name: 'appVersion 5 is ignored, the key taken',
      before: null,
      offer: async () => ({ x25519PublicKey: aliceX, signature: await sign(alice, aliceX), appVersion: 5 }),
      stored: () => aliceX,
      inUse: () => aliceX,
      warning: null,
      counters: { 'crypto.key_exchanges': 1 },
      version: undefined,
    },
    {
      // A signature a party obtained over bytes of its choosing (the way a
      // node gets its challenge nonce signed) names another identity's key.
      name: "a valid signature over another identity's X25519 key is refused",
      before: null,
      offer: async () => ({ x25519PublicKey: bobX, signature: await sign(alice, bobX) }),
      stored: () => null,
      inUse: () => undefined,
      warning: null,
      counters: { 'crypto.key_exchanges': 0, 'crypto.key_exchange_rejected': 1 },
      line: /REJECTED X25519 key from .* not the key of its peer id/,
    },
  ];

  it.each(cases)('$name', async (c) => {
    await forget(alice.peerId);
    if (c.before) await receiver.invoke('db_save_known_key', { peerId: alice.peerId, x25519Public: c.before() });
    const r = receiving({ failing: c.failing });
    if (c.before) r.keys.seedKnownKeys(await r.commands.dbGetAllKnownKeys());
    const versionBefore = r.keys.getState().peerKeyVersion;

    await handleKeyExchangeMessage(r.context(), alice.peerId, { type: 'key-exchange', ...(await c.offer()) });

    expect(await pinned(alice.peerId)).toBe(c.stored());
    expect(r.keys.getPeerX25519Key(alice.peerId)).toBe(c.inUse());
    expect(r.keys.getState().keyWarnings.get(alice.peerId) ?? null).toEqual(c.warning ? c.warning() : null);
    expect(r.keys.isKeyHeld(alice.peerId)).toBe(Boolean(c.warning));
    expect(r.counts(...Object.keys(c.counters))).toEqual(c.counters);
    const accepted = c.counters['crypto.key_exchanges'] === 1;
    expect(r.keys.getState().peerKeyVersion).toBe(versionBefore + (accepted ? 1 : 0));
    // The link proved its peer exactly when the key was taken (a warning included).
    expect(r.keys.linkVerification(r.link(alice.peerId))).toBe(accepted);
    if ('version' in c) expect(r.keys.getState().peerVersions.get(alice.peerId)).toBe(c.version);
    if (c.line) expect(r.texts().some((t) => c.line.test(t))).toBe(true);
  });

  it('a name heard before the key was pinned is stored once the key is', async () => {
    await forget(alice.peerId);
    const r = receiving();
    r.session.peerNames.setPeerName(alice.peerId, 'Alice');
    await handleKeyExchangeMessage(r.context(), alice.peerId, { type: 'key-exchange', x25519PublicKey: aliceX, signature: await sign(alice, aliceX) });
    // Calls are answered in order: this one after the name's write.
    expect((await receiver.invoke('db_get_known_key', { peerId: alice.peerId })).displayName).toBe('Alice');
  });

  it('dismissing the warning pins the new key, uses it and lifts the hold', async () => {
    await forget(alice.peerId);
    await receiver.invoke('db_save_known_key', { peerId: alice.peerId, x25519Public: bobX });
    const r = receiving();
    r.keys.seedKnownKeys(await r.commands.dbGetAllKnownKeys());
    await handleKeyExchangeMessage(r.context(), alice.peerId, { type: 'key-exchange', x25519PublicKey: aliceX, signature: await sign(alice, aliceX) });
    expect(r.keys.isKeyHeld(alice.peerId)).toBe(true);

    await r.keys.dismissKeyWarning(alice.peerId);
    expect(await pinned(alice.peerId)).toBe(aliceX);
    expect(r.keys.getPeerX25519Key(alice.peerId)).toBe(aliceX);
    expect(r.keys.isKeyHeld(alice.peerId)).toBe(false);
    expect(r.keys.getState().keyWarnings.size).toBe(0);
  });

  it('a failing write on dismissal rejects and keeps the warning', async () => {
    await forget(alice.peerId);
    await receiver.invoke('db_save_known_key', { peerId: alice.peerId, x25519Public: bobX });
    const r = receiving({ failing: ['db_save_known_key'] });
    r.keys.seedKnownKeys(await r.commands.dbGetAllKnownKeys());
    await handleKeyExchangeMessage(r.context(), alice.peerId, { type: 'key-exchange', x25519PublicKey: aliceX, signature: await sign(alice, aliceX) });
    await expect(r.keys.dismissKeyWarning(alice.peerId)).rejects.toMatch('db_save_known_key failed');
    expect(r.keys.isKeyHeld(alice.peerId)).toBe(true);
    expect(r.keys.getPeerX25519Key(alice.peerId)).toBe(bobX);
  });

  it('one per connection: a second key exchange on the same link is dropped with a warning; a new link takes one again', async () => {
    await forget(alice.peerId);
    const r = receiving();
    const message = { type: 'key-exchange', x25519PublicKey: aliceX, signature: await sign(alice, aliceX) };
    await handleKeyExchangeMessage(r.context(), alice.peerId, message);
    await handleKeyExchangeMessage(r.context(), alice.peerId, message);
    expect(r.counts('crypto.key_exchanges', 'webrtc.rejected')).toEqual({ 'crypto.key_exchanges': 1, 'webrtc.rejected': 1 });
    expect(r.texts()).toContain(`[webrtc] rejected second key-exchange on the link to ${alice.peerId.slice(0, 8)}`);
    r.relink(alice.peerId);
    await handleKeyExchangeMessage(r.context(), alice.peerId, message);
    expect(r.counts('crypto.key_exchanges')).toEqual({ 'crypto.key_exchanges': 2 });
  });

  it('a link is proven only by its own checked exchange and the own one sent on it; a failed check leaves it unproven', async () => {
    await forget(alice.peerId);
    const r = receiving({ failing: ['verify_key_exchange'] });
    const message = { type: 'key-exchange', x25519PublicKey: aliceX, signature: await sign(alice, aliceX) };
    const checking = handleKeyExchangeMessage(r.context(), alice.peerId, message);
    const link = r.link(alice.peerId);
    expect(r.keys.linkVerification(link)).toBeInstanceOf(Promise);
    await expect(checking).rejects.toMatch('verify_key_exchange failed');
    expect(r.keys.linkVerification(link)).toBe(false);

    const ok = receiving();
    await handleKeyExchangeMessage(ok.context(), alice.peerId, message);
    const verified = ok.link(alice.peerId);
    expect([ok.keys.linkVerification(verified), ok.keys.isLinkProven(verified)]).toEqual([true, false]);
    ok.keys.markAnnounced(verified);
    expect(ok.keys.isLinkProven(verified)).toBe(true);
    expect(ok.keys.linkVerification({ isOpen: true })).toBe(false);
  });

  it('a start-up load keeps what is in use: the own key first, then every pinned key lower-case', () => {
    const r = receiving();
    r.keys.seedOwnKey('own', 'AB'.repeat(32));
    const n = r.keys.seedKnownKeys([
      { peerId: 'own', x25519Public: 'cd'.repeat(32) },
      { peerId: 'p1', x25519Public: 'EF'.repeat(32) },
      { peerId: 'p2', x25519Public: pendingKeyPlaceholder },
    ]);
    expect(n).toBe(3);
    expect(Array.from(r.keys.peerX25519Ref)).toEqual([
      ['own', 'ab'.repeat(32)],
      ['p1', 'ef'.repeat(32)],
      ['p2', pendingKeyPlaceholder],
    ]);
    expect(r.keys.getState().peerKeyVersion).toBe(1);
  });
});

describe('the key of a peer id, for a peer this device pinned nothing for', () => {
  // A peer id that is not a point of the curve names no key.
  const notAPoint = 'ff'.repeat(32);
  const cases = [
    {
      name: "matches: the derived key opens the peer's sealed record, and its first exchange pins it without a warning",
      peer: () => alice.peerId,
      derived: () => aliceX,
      exchange: async () => ({ x25519PublicKey: aliceX, signature: await sign(alice, aliceX) }),
      pinnedAfter: () => aliceX,
      inUseAfter: () => aliceX,
      counters: { 'crypto.key_exchanges': 1, 'crypto.key_warnings': 0, 'crypto.key_exchange_rejected': 0 },
    },
    {
      name: 'a contact whose key exchange carries another key: refused, nothing pinned, no warning, the derived key stays',
      peer: () => alice.peerId,
      derived: () => aliceX,
      exchange: async () => ({ x25519PublicKey: bobX, signature: await sign(alice, bobX) }),
      pinnedAfter: () => null,
      inUseAfter: () => aliceX,
      counters: { 'crypto.key_exchanges': 0, 'crypto.key_warnings': 0, 'crypto.key_exchange_rejected': 1 },
      line: /REJECTED X25519 key from .* not the key of its peer id/,
    },
    {
      name: 'a peer id that is not a point: no key, said once, and asked once',
      peer: () => notAPoint,
      derived: () => undefined,
      line: /no X25519 key for ffffffff\.\.\. — its peer id is not a public key:/,
    },
  ];

  it.each(cases)('$name', async (c) => {
    const peer = c.peer();
    await forget(peer);
    const r = receiving();
    const versionBefore = r.keys.getState().peerKeyVersion;
    expect(await r.keys.learnDerivedKeys([peer, peer])).toBe(c.derived() ? 1 : 0);
    expect(r.keys.getPeerX25519Key(peer)).toBe(c.derived());
    expect(r.keys.getState().peerKeyVersion).toBe(versionBefore + (c.derived() ? 1 : 0));
    // Nothing is pinned by the derivation itself, and nothing is held.
    expect(await pinned(peer)).toBeNull();
    expect(r.keys.isKeyHeld(peer)).toBe(false);
    if (!c.derived()) {
      expect(await r.keys.learnDerivedKeys([peer])).toBe(0);
      expect(r.texts().filter((t) => c.line.test(t))).toHaveLength(1);
      return;
    }
    // What the peer sealed to this device opens with the derived key.
    const receiverX = await receiver.invoke('get_x25519_public_key', {});
    const sealed = await alice.invoke('encrypt_for_peer', { remoteX25519PublicHex: receiverX, remotePeerId: receiver.peerId, plaintext: 'from alice' });
    expect(await r.commands.decryptFromPeer({ remoteX25519PublicHex: r.keys.getPeerX25519Key(peer), remotePeerId: peer, ciphertextHex: sealed })).toBe('from alice');

    await handleKeyExchangeMessage(r.context(), peer, { type: 'key-exchange', ...(await c.exchange()) });
    expect(await pinned(peer)).toBe(c.pinnedAfter());
    expect(r.keys.getPeerX25519Key(peer)).toBe(c.inUseAfter());
    expect(r.keys.getState().keyWarnings.size).toBe(0);
    expect(r.counts(...Object.keys(c.counters))).toEqual(c.counters);
    if (c.line) expect(r.texts().some((t) => c.line.test(t))).toBe(true);
  });

  it('never stands in for a pinned key, nor replaces one a key exchange pinned meanwhile', async () => {
    await forget(alice.peerId);
    const r = receiving();
    r.keys.seedKnownKeys([{ peerId: alice.peerId, x25519Public: bobX }]);
    expect(await r.keys.learnDerivedKeys([alice.peerId, bob.peerId])).toBe(1);
    expect(r.keys.getPeerX25519Key(alice.peerId)).toBe(bobX);
    expect(r.keys.getPeerX25519Key(bob.peerId)).toBe(bobX);
  });
});

describe('key rotation', () => {
  const rotated = async (overrides = {}) => ({
    type: 'key-rotated',
    oldPublicKey: alice.peerId,
    newPublicKey: bob.peerId,
    signature: await sign(alice, bob.peerId),
    ...overrides,
  });

  it.each([
    ['a sender that is not the old key', async () => ({ key: bob.peerId, message: await rotated() }), { 'webrtc.rejected': 1 }, /rejected key-rotated: sender .* does not match oldPublicKey/],
    ['a bad signature', async () => ({ key: alice.peerId, message: await rotated({ signature: flip(await sign(alice, bob.peerId)) }) }), { 'crypto.key_exchange_rejected': 1 }, /REJECTED key-rotated from .* invalid signature/],
    ['a field that is no key', async () => ({ key: alice.peerId, message: await rotated({ newPublicKey: 'xyz' }) }), { 'webrtc.rejected': 1 }, /rejected invalid key-rotated from/],
  ])('refuses %s: no notice', async (_, given, counters, line) => {
    const r = receiving();
    const { key, message } = await given();
    await handleKeyRotatedMessage(r.context(), key, message);
    expect(r.keys.getState().keyRotations).toEqual([]);
    expect(r.counts(...Object.keys(counters))).toEqual(counters);
    expect(r.texts().some((t) => line.test(t))).toBe(true);
  });

  it('accepts a signed rotation: one notice each time, nothing stored for the new id, dismissed together', async () => {
    await forget(bob.peerId);
    const r = receiving();
    r.keys.peerX25519Ref.set(alice.peerId, aliceX);
    const message = await rotated({ newPublicKey: bob.peerId.toUpperCase() });
    await handleKeyRotatedMessage(r.context(), alice.peerId, message);
    await handleKeyRotatedMessage(r.context(), alice.peerId, message);

    const notices = r.keys.getState().keyRotations;
    expect(notices.map(({ oldPeerId, newPeerId }) => [oldPeerId, newPeerId])).toEqual([
      [alice.peerId, bob.peerId],
      [alice.peerId, bob.peerId],
    ]);
    expect(typeof notices[0].timestamp).toBe('number');
    expect(r.counts('crypto.key_rotations')).toEqual({ 'crypto.key_rotations': 2 });
    // Neither the old id's key nor a placeholder for the new id.
    expect(await pinned(bob.peerId)).toBeNull();
    expect(r.keys.getPeerX25519Key(bob.peerId)).toBeUndefined();
    expect(r.keys.getPeerX25519Key(alice.peerId)).toBe(aliceX);

    // The new id's own first key exchange pins its own key.
    await handleKeyExchangeMessage(r.context(), bob.peerId, { type: 'key-exchange', x25519PublicKey: bobX, signature: await sign(bob, bobX) });
    expect(await pinned(bob.peerId)).toBe(bobX);
    expect(r.keys.isKeyHeld(bob.peerId)).toBe(false);

    r.keys.dismissKeyRotation(alice.peerId);
    expect(r.keys.getState().keyRotations).toEqual([]);
  });

  it('takes 5 a second from one key and drops the sixth as rate-limited', async () => {
    const r = receiving();
    const message = await rotated({ signature: flip(await sign(alice, bob.peerId)) });
    for (let i = 0; i < 6; i += 1) await handlePeerMessage(r.context({ linkVerification: () => true }), alice.peerId, JSON.stringify(message));
    expect(r.counts('crypto.key_exchange_rejected', 'webrtc.rate_limited')).toEqual({
      'crypto.key_exchange_rejected': 5,
      'webrtc.rate_limited': 1,
    });
  });

  // The node's registration challenge is 32 bytes it chose, signed as a
  // rotation is: the node holds a valid notice for a key of its own.
  it.each([
    ['a link that carried no verified key exchange', false, 0],
    ['the peer\'s own proven link', true, 1],
  ])('a signed notice on %s: %i notice(s)', async (_what, proven, notices) => {
    const r = receiving();
    const challengeAnswer = await sign(alice, bob.peerId);
    const text = JSON.stringify({ type: 'key-rotated', oldPublicKey: alice.peerId, newPublicKey: bob.peerId, signature: challengeAnswer, v: 3 });
    await handlePeerMessage(r.context({ linkVerification: () => proven }), alice.peerId, text);
    expect(r.keys.getState().keyRotations).toHaveLength(notices);
    expect(r.texts().some((t) => /dropped key-rotated from .* the link carried no verified key exchange/.test(t))).toBe(!proven);
  });
});

// Links whose channels still hold `buffered` bytes; `sent` records each text.
function links(buffered) {
  const sent = [];
  const channels = new Map(Object.entries(buffered).map(([key, bufferedAmount]) => [key, { bufferedAmount }]));
  return {
    sent,
    channels,
    connMgr: {
      getConnectedPeerIds: () => new Set(channels.keys()),
      sendTo: (key, text) => sent.push([key, JSON.parse(text)]),
      get: (key) => ({ dataChannel: channels.get(key) }),
    },
  };
}
const wire = (m) => JSON.stringify({ ...m, v: 3 });

describe('broadcastKeyRotation', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends "key-rotated" on every link and resolves once all of them have drained', async () => {
    const l = links({ a: 0, b: 900 });
    let done = false;
    broadcastKeyRotation({ connMgr: l.connMgr, wire, clock: createClock() }, 'old', 'new', 'sig').then(() => (done = true));
    expect(l.sent).toEqual([
      ['a', { type: 'key-rotated', oldPublicKey: 'old', newPublicKey: 'new', signature: 'sig', v: 3 }],
      ['b', { type: 'key-rotated', oldPublicKey: 'old', newPublicKey: 'new', signature: 'sig', v: 3 }],
    ]);
    await vi.advanceTimersByTimeAsync(500);
    expect(done).toBe(false);
    l.channels.get('b').bufferedAmount = 0;
    await vi.advanceTimersByTimeAsync(50);
    expect(done).toBe(true);
  });

  it('gives up waiting after 2 s, and at once when the session is closed', async () => {
    const l = links({ a: 900 });
    let done = false;
    broadcastKeyRotation({ connMgr: l.connMgr, wire, clock: createClock() }, 'o', 'n', 's').then(() => (done = true));
    await vi.advanceTimersByTimeAsync(rotationDrainMaxMs - 100);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(done).toBe(true);

    const closed = createTimerScope(createClock());
    closed.dispose();
    await broadcastKeyRotation({ connMgr: l.connMgr, wire, clock: closed }, 'o', 'n', 's');
  });
});
