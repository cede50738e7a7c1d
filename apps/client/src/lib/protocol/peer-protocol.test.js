import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPeerLimits, peerRateLimits } from '../net/limits.js';
import { createPeerPresenceStore } from '../net/presence.js';
import { fakeMetrics, recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

// Every export of these modules becomes a spy around the real one.
const spied = async (load) => {
  const real = await load();
  return Object.fromEntries(Object.entries(real).map(([k, v]) => [k, typeof v === 'function' ? vi.fn(v) : v]));
};
vi.mock('../messaging/receive.js', async (load) => spied(load));
vi.mock('../net/keys.js', async (load) => spied(load));
vi.mock('../net/known-servers.js', async (load) => spied(load));

const receive = await import('../messaging/receive.js');
const keys = await import('../net/keys.js');
const network = await import('../net/known-servers.js');
const { dispatchTable, handlePeerMessage } = await import('./peer-protocol.js');
const { makePeerMessageContext } = await import('../net/contexts.js');

const KEY = 'abcdef0123456789'.repeat(4);
const OWN = 'f'.repeat(64);
const SELF = 'self:0a1b2c3d-device';

function setup({ blocked = [], verified = true } = {}) {
  const log = recordingLog();
  const metrics = fakeMetrics();
  const session = {
    log,
    metrics,
    blocklist: { isBlocked: (k) => blocked.includes(k) },
    limits: createPeerLimits({ clock: createClock(), metrics }),
    presence: createPeerPresenceStore(),
  };
  const onCallSignal = vi.fn();
  const typingMgr = { handleTyping: vi.fn() };
  const context = makePeerMessageContext({ session, onCallSignal, typingMgr, localPeerId: OWN, linkVerification: () => verified });
  const send = (text, key = KEY) => handlePeerMessage(context, key, text);
  return { log, metrics, session, context, onCallSignal, typingMgr, send };
}

beforeEach(() => {
  vi.clearAllMocks();
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('handlePeerMessage', () => {
  const id8 = KEY.slice(0, 8);
  // [text, key, warning or null, counted as rejected]
  it.each([
    ['[]', KEY, `rejected message without type from ${id8}`, 1],
    ['{}', KEY, `rejected message without type from ${id8}`, 1],
    ['5', KEY, `rejected message without type from ${id8}`, 1],
    ['{"type":""}', KEY, `rejected message without type from ${id8}`, 1],
    ['{"type":7}', KEY, `rejected message without type from ${id8}`, 1],
    ['null', KEY, `invalid message from ${id8}`, 1],
    ['not json', KEY, `invalid message from ${id8}`, 1],
    ['{"type":"claim-request"}', KEY, `rejected unknown message type from ${id8}`, 1],
    ['{"type":"claim-response"}', KEY, `rejected unknown message type from ${id8}`, 1],
    ['{"type":"toString"}', KEY, `rejected unknown message type from ${id8}`, 1],
    ['{"type":"dir-offer"}', KEY, `received unsupported dir-offer from ${id8}`, 0],
    ['{"type":"group-invite"}', KEY, `received unsupported group-invite from ${id8}`, 0],
    ['{"type":"message-delivered"}', KEY, null, 0],
    ['{"type":"message-delivered","v":7}', KEY, `peer ${id8} uses protocol v7 (we support v3)`, 0],
  ])('%s', async (text, key, warning, rejected) => {
    const t = setup();
    await t.send(text, key);
    expect(t.log.texts('warn')).toEqual(warning ? [warning] : []);
    expect(t.metrics.get('webrtc.rejected')).toBe(rejected);
  });

  it('drops anything from a blocked key, call and voice messages included, counted and not logged', async () => {
    const t = setup({ blocked: [KEY] });
    for (const type of ['chat', 'voice-sdp', 'call-offer', 'presence']) await t.send(JSON.stringify({ type }));
    expect(t.metrics.get('webrtc.rejected')).toBe(4);
    expect(t.log.lines).toEqual([]);
    expect(t.onCallSignal).not.toHaveBeenCalled();
    expect(receive.handleChatMessage).not.toHaveBeenCalled();
  });

  it.each([
    ['524288 ASCII characters', 524288, 'a', false],
    ['524289 ASCII characters', 524289, 'a', true],
    ['200000 three-byte characters', 200000, '€', true],
  ])('size: %s', async (_, n, ch, oversized) => {
    const t = setup();
    const text = `{"type":"message-read","pad":"${ch.repeat(n - 32)}"}`;
    expect(text.length).toBe(n);
    const parse = vi.spyOn(JSON, 'parse');
    await t.send(text);
    expect(parse).toHaveBeenCalledTimes(oversized ? 0 : 1);
    expect(t.log.texts('warn')).toEqual(oversized ? [`rejected oversized message from ${id8}...`] : []);
    expect(t.metrics.get('webrtc.rejected')).toBe(oversized ? 1 : 0);
  });

  it('own-device traffic: "chat" goes to its handler as the own peer id, "key-exchange" with the "self:" key', async () => {
    const t = setup();
    await t.send('{"type":"chat","message":{}}', SELF);
    await t.send('{"type":"key-exchange"}', SELF);
    await t.send('{"type":"chat"}', KEY);
    expect(receive.handleChatMessage.mock.calls.map((c) => c[1])).toEqual([OWN, KEY]);
    expect(receive.handleChatMessage.mock.calls[0][0]).toBe(t.context);
    expect(receive.handleChatMessage.mock.calls[0][2]).toEqual({ type: 'chat', message: {} });
    expect(keys.handleKeyExchangeMessage.mock.calls[0][1]).toBe(SELF);
  });

  describe('a link proves its peer with a verified key exchange', () => {
    const pending = (result) => () => new Promise((resolve) => setTimeout(() => resolve(result), 10));
    // [link verification, key, handled]
    it.each([
      ['verified', () => true, KEY, true],
      ['still being checked, then verified', pending(true), KEY, true],
      ['still being checked, then refused', pending(false), KEY, false],
      ['none', () => false, KEY, false],
      ['none, on an own device (which exchanges no keys)', () => false, SELF, true],
    ])('%s', async (_name, verification, key, handled) => {
      const t = setup();
      t.context.linkVerification = verification;
      const types = [
        'chat',
        'message-delivered',
        'message-read',
        'message-reaction',
        'message-edit',
        'message-deleted',
        'sync-request',
        'cr-sync-push',
        // A call rings and a rotation notice shows only on a proven link.
        'call-offer',
        'call-answer',
        'call-mute',
        'voice-sdp',
        'voice-ice',
        'key-rotated',
      ];
      const sent = types.map((type) => t.send(JSON.stringify({ type }), key));
      await vi.advanceTimersByTimeAsync(10);
      await Promise.all(sent);
      const calls = [
        receive.handleChatMessage,
        receive.handleReceiptMessage,
        receive.handleReactionMessage,
        receive.handleEditMessage,
        receive.handleDeletedMessage,
        t.onCallSignal,
        keys.handleKeyRotatedMessage,
      ];
      expect(calls.map((fn) => fn.mock.calls.length)).toEqual(handled ? [1, 2, 1, 1, 1, 5, 1] : [0, 0, 0, 0, 0, 0, 0]);
      if (!handled) {
        expect(t.metrics.get('webrtc.rejected')).toBe(types.length);
        expect(t.log.texts('warn')[0]).toBe(`dropped chat from ${id8}... — the link carried no verified key exchange`);
      }
      // What proves the link, and what changes nothing stored, always goes.
      await t.send('{"type":"key-exchange"}', key);
      await t.send('{"type":"typing","isTyping":true}', key);
      expect(keys.handleKeyExchangeMessage).toHaveBeenCalledTimes(1);
      expect(t.typingMgr.handleTyping).toHaveBeenCalledTimes(1);
    });
  });

  it('an own-device key stays the key while the own peer id is unknown', async () => {
    const t = setup();
    t.context.localPeerId = null;
    await t.send('{"type":"chat"}', SELF);
    expect(receive.handleChatMessage.mock.calls[0][1]).toBe(SELF);
  });

  it('"known-servers" is handed over with the message only', async () => {
    const t = setup();
    await t.send('{"type":"known-servers","urls":[]}');
    expect(network.handleKnownServersMessage).toHaveBeenCalledWith(t.context, { type: 'known-servers', urls: [] });
  });

  it('bare voice messages reach the call layer however many arrive', async () => {
    const t = setup();
    for (let i = 0; i < 50; i += 1) await t.send('{"type":"voice-ice"}');
    await t.send('{"type":"voice-sdp","v":99}');
    expect(t.onCallSignal).toHaveBeenCalledTimes(51);
    expect(t.onCallSignal).toHaveBeenLastCalledWith(KEY, { type: 'voice-sdp', v: 99 });
    expect(t.log.lines).toEqual([]);
  });

  it('the five call types share one window of 10 per connection key, then go on to the call layer', async () => {
    const t = setup();
    const types = ['call-offer', 'call-answer', 'call-end', 'call-mute', 'screen-share'];
    for (let i = 0; i < 12; i += 1) await t.send(JSON.stringify({ type: types[i % 5] }));
    expect(t.onCallSignal).toHaveBeenCalledTimes(10);
    expect(t.metrics.get('webrtc.rate_limited')).toBe(2);
    expect(t.metrics.get('webrtc.rejected')).toBe(0);
  });

  it('"presence" updates the connection key\'s record within its rate; other statuses change nothing', async () => {
    const t = setup();
    await t.send('{"type":"presence","status":"away","isBot":true,"nativeVoice":false}', SELF);
    expect(t.session.presence.resolvePresence(SELF, true)).toBe('away');
    expect(t.session.presence.isBotPeer(SELF)).toBe(true);
    await t.send('{"type":"presence","status":"busy"}', SELF);
    expect(t.session.presence.resolvePresence(SELF, true)).toBe('away');
    for (let i = 0; i < 8; i += 1) await t.send('{"type":"presence","status":"online"}', SELF);
    await t.send('{"type":"presence","status":"away"}', SELF);
    expect(t.session.presence.resolvePresence(SELF, true)).toBe('online');
    expect(t.metrics.get('webrtc.rate_limited')).toBe(1);
    expect(t.metrics.get('webrtc.rejected')).toBe(0);
  });

  it('a handler that throws, or an awaited one that rejects, is counted as invalid; a detached failure is not', async () => {
    const t = setup();
    receive.handleChatMessage.mockImplementationOnce(() => {
      throw new Error('boom');
    });
    await t.send('{"type":"chat"}');
    receive.handleEditMessage.mockImplementationOnce(async () => {
      throw new Error('db gone');
    });
    await t.send('{"type":"message-edit"}');
    let fail;
    receive.handleReactionMessage.mockImplementationOnce(() => new Promise((_, reject) => { fail = reject; }));
    await t.send('{"type":"message-reaction"}');
    expect(t.metrics.get('webrtc.rejected')).toBe(2);
    expect(t.log.texts('warn')).toEqual([`invalid message from ${id8}`, `invalid message from ${id8}`]);
    fail(new Error('later'));
    await expect(receive.handleReactionMessage.mock.results[0].value).rejects.toThrow('later');
    expect(t.metrics.get('webrtc.rejected')).toBe(2);
  });
});

describe('each kind\'s rules, applied by the dispatcher as its row says them', () => {
  // [type, given, rate kind, proven, counted]
  const rules = [
    ['chat', 'peer', null, true, false],
    ['message-delivered', 'peer', 'message-delivered', true, false],
    ['message-read', 'peer', 'message-read', true, false],
    ['message-reaction', 'peer', 'message-reaction', true, false],
    ['message-edit', 'peer', 'message-edit', true, true],
    ['message-deleted', 'peer', 'message-deleted', true, true],
    ['sync-request', 'key', null, true, false],
    ['sync-response', 'key', null, true, true],
    ['cr-sync-request', 'key', null, true, true],
    ['cr-sync-response', 'key', null, true, true],
    ['cr-sync-push', 'key', null, true, false],
    ['contact-sync-state', 'key', null, false, true],
    ['linked-contacts', 'key', null, false, false],
    ['contact-relay', 'key', null, false, false],
    ['key-exchange', 'key', null, false, true],
    ['key-rotated', 'key', 'key-rotated', true, true],
    ['known-servers', 'none', null, false, false],
    ['contact-request', 'key', 'contact', false, true],
    ['contact-response', 'key', 'contact', true, true],
    ['contact-remove', 'key', 'contact', true, true],
    ['contact-delete', 'key', 'contact', true, true],
    ['typing', 'peer', 'typing', false, false],
    ['presence', 'key', 'presence', false, false],
    ['call-offer', 'key', 'call', true, false],
    ['call-answer', 'key', 'call', true, false],
    ['call-end', 'key', 'call', true, false],
    ['call-mute', 'key', 'call', true, false],
    ['screen-share', 'key', 'call', true, false],
    ['voice-sdp', 'key', null, true, false],
    ['voice-ice', 'key', null, true, false],
    ['claim-challenge', 'key', null, false, true],
    ['claim-result', 'key', null, false, true],
    ['file-offer', 'key', 'file-offer', true, false],
    ['file-accept', 'key', null, true, true],
    ['file-chunk', 'key', null, true, true],
    ['resume-transfer', 'key', null, true, true],
    ['resume-accept', 'key', null, true, false],
    ['resume-reject', 'key', null, true, false],
    ['send-locate', 'key', null, false, true],
    ['send-located', 'key', null, false, false],
    ['send-read', 'key', null, false, true],
    ['send-data', 'key', null, false, false],
    ['send-state', 'key', null, false, false],
    ['share-list', 'key', null, true, false],
    ['share-browse-resp', 'key', null, true, false],
    ['share-view-resp', 'key', null, true, false],
    ['share-view-bin-resp', 'key', null, true, false],
    ['share-revoke', 'key', null, true, false],
    ['share-browse-req', 'key', 'share-request', true, true],
    ['share-pull-req', 'key', 'share-request', true, true],
    ['share-view-req', 'key', 'share-request', true, true],
    ['share-view-bin-req', 'key', 'share-request', true, true],
  ];

  it('every kind the table takes is in this list', () => {
    expect(Object.keys(dispatchTable).sort()).toEqual(rules.map(([type]) => type).sort());
  });

  it.each(rules)('%s: given the %s, rate %s, proven %s, counted %s', async (type, given, rate, proven, counted) => {
    expect(dispatchTable[type]).toMatchObject({ given, rate, proven, counted });
    const text = JSON.stringify({ type });
    const handler = vi.spyOn(dispatchTable[type], 'handler').mockImplementation(() => undefined);

    // A link with no verified key exchange.
    const stranger = setup({ verified: false });
    await stranger.send(text, KEY);
    expect(handler).toHaveBeenCalledTimes(proven ? 0 : 1);
    expect(stranger.metrics.get('webrtc.rejected')).toBe(proven ? 1 : 0);

    // An own device's link: no proof asked; the handler is given the key,
    // the own peer id or nothing; the rate holds.
    handler.mockClear();
    const own = setup({ verified: false });
    const max = rate ? peerRateLimits[rate] : 20;
    for (let i = 0; i <= max; i += 1) await own.send(text, SELF);
    expect(handler).toHaveBeenCalledTimes(rate ? max : max + 1);
    expect(own.metrics.get('webrtc.rate_limited')).toBe(rate ? 1 : 0);
    expect(own.metrics.get('webrtc.rejected')).toBe(0);
    const args = handler.mock.calls[0];
    if (given === 'none') expect(args.slice(1)).toEqual([{ type }]);
    else expect(args.slice(1)).toEqual([given === 'key' ? SELF : OWN, { type }, text.length]);

    // A failure of the handler is counted only where the dispatcher waits for it.
    const failure = Promise.reject(new Error('failed'));
    failure.catch(() => {});
    handler.mockImplementation(() => failure);
    const failing = setup();
    await failing.send(text, SELF);
    expect(failing.metrics.get('webrtc.rejected')).toBe(counted ? 1 : 0);
    expect(failing.log.texts('warn')).toEqual(counted ? [`invalid message from ${SELF.slice(0, 8)}`] : []);
  });
});
