import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DiscoveryClient, isNetworkTopology, sanitizeIceServers, toNativeIceUrls } from './discovery-client.js';
import { recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

const PEER = 'a'.repeat(64);
const NODES = ['wss://a.example', 'wss://b.example', 'wss://c.example', 'wss://d.example', 'wss://e.example'];

function setup({ servers = NODES.slice(0, 3), preferred = null, geo = null, random = () => 0.5 } = {}) {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      sockets.push(this);
    }
    send(text) {
      this.sent.push(JSON.parse(text));
    }
    close() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      queueMicrotask(() => this.onclose?.({ code: 1006, reason: '', wasClean: false }));
    }
    // node side
    open() {
      this.readyState = 1;
      this.onopen?.();
    }
    frame(value) {
      this.onmessage?.({ data: typeof value === 'string' ? value : JSON.stringify(value) });
    }
    drop(event = { code: 1006, reason: '', wasClean: false }) {
      this.readyState = 3;
      this.onclose?.(event);
    }
  }
  const handlers = {};
  for (const name of ['onConnected', 'onDisconnected', 'onReconnecting', 'onChallenge', 'onSignal', 'onSelfDevices',
    'onContactRequest', 'onNetworkMap', 'onIceServers', 'onConnectResult']) handlers[name] = vi.fn();
  const log = recordingLog();
  const list = { servers };
  const client = new DiscoveryClient(PEER, 'Ann', handlers, geo, {
    WebSocket: FakeSocket,
    clock: createClock(),
    log,
    getKnownServers: () => list.servers,
    getPreferredServer: () => preferred,
    getDeviceId: () => 'device-1',
    random,
  });
  const last = () => sockets[sockets.length - 1];
  // Opens the current socket and answers the challenge, as the provider does.
  const register = () => {
    last().open();
    last().frame({ type: 'challenge', nonce: 'ab'.repeat(32) });
    client.sendChallengeResponse('cd'.repeat(64));
  };
  return { client, sockets, handlers, log, list, last, register };
}

const sentTypes = (socket) => socket.sent.map((m) => m.type);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('registration', () => {
  it('sends register first with the device id, geo when known, and calls onConnected', () => {
    const t = setup({ geo: { lat: 1, lng: 2 } });
    t.client.connect();
    expect(t.last().url).toBe('wss://a.example');
    t.last().open();
    expect(t.last().sent[0]).toEqual({
      type: 'register', peerId: PEER, displayName: 'Ann', deviceId: 'device-1', protocolVersion: 2, geo: { lat: 1, lng: 2 },
    });
    expect(t.handlers.onConnected).toHaveBeenCalledWith('wss://a.example');
    expect(t.client.isRegistered).toBe(false);
    t.last().frame({ type: 'challenge', nonce: 'n1' });
    expect(t.handlers.onChallenge).toHaveBeenCalledWith('n1');
    t.client.sendChallengeResponse('sig');
    expect(t.last().sent[1]).toEqual({ type: 'challenge-response', signature: 'sig' });
    expect(t.client.isRegistered).toBe(true);
  });

  it('updateGeo while closed sends nothing, but the next register carries it; while open it sends geo-update', () => {
    const t = setup();
    t.client.connect();
    t.client.updateGeo({ lat: 5, lng: 6 });
    t.last().open();
    expect(t.last().sent[0].geo).toEqual({ lat: 5, lng: 6 });
    t.client.updateGeo({ lat: 7, lng: 8 });
    expect(t.last().sent[1]).toEqual({ type: 'geo-update', geo: { lat: 7, lng: 8 } });
  });

  // A node that holds us unregistered is left after 10 s, and the next dial
  // goes to the next node rather than back to it.
  it.each([
    ['never sends a challenge', () => {}],
    ['sends a challenge that cannot be signed', (t) => t.last().frame({ type: 'challenge', nonce: 'not hex' })],
  ])('a node that %s is closed after 10 s and the next node is dialled', async (_, act) => {
    const t = setup();
    t.client.connect();
    t.last().open();
    act(t);
    await vi.advanceTimersByTimeAsync(9999);
    expect(t.sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.log.texts('warn')).toContain('registration timeout (no challenge answered in 10s), closing');
    expect(t.handlers.onDisconnected).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1500);
    expect(t.sockets.map((s) => s.url)).toEqual(['wss://a.example', 'wss://b.example']);
  });

  it('an answered challenge stops the registration timer', async () => {
    const t = setup();
    t.client.connect();
    t.register();
    await vi.advanceTimersByTimeAsync(20000);
    expect(t.last().readyState).toBe(1);
    expect(t.handlers.onDisconnected).not.toHaveBeenCalled();
  });
});

describe('node messages', () => {
  const goodTopology = {
    servers: [{ url: 'wss://a.example', peerCount: 3, geo: null, version: '1' }],
    peers: [{ peerId: 'p', displayName: 'P', fingerprint: 'f', serverUrl: 'wss://a.example', geo: { lat: 1, lng: 2, city: 'X' } }],
  };
  const peerEntry = goodTopology.peers[0];
  const devices = (n) => Array.from({ length: n }, (_, i) => `${String(i).padStart(8, '0')}-0000-4000-8000-000000000000`);
  const candidate = (extra) => ({ type: 'ice-candidate', candidate: 'candidate:1', ...extra });

  // [name, frame, handler, expected arguments or null for no call, warning or null]
  it.each([
    ['challenge', { type: 'challenge', nonce: 'x' }, 'onChallenge', ['x'], null],
    ['challenge without nonce', { type: 'challenge', nonce: 5 }, 'onChallenge', null, 'invalid challenge payload'],
    ['signal offer', { type: 'signal', fromPeerId: 'p', payload: { type: 'offer', sdp: 's' }, fromDeviceId: 'd' }, 'onSignal',
      ['p', { type: 'offer', sdp: 's' }, 'd'], null],
    ['signal with a number device id', { type: 'signal', fromPeerId: 'p', payload: { type: 'answer', sdp: '' }, fromDeviceId: 7 },
      'onSignal', ['p', { type: 'answer', sdp: '' }, undefined], null],
    ['candidate with null mid and index 0', { type: 'signal', fromPeerId: 'p', payload: candidate({ sdpMid: null, sdpMLineIndex: 0 }) },
      'onSignal', ['p', candidate({ sdpMid: null, sdpMLineIndex: 0 }), undefined], null],
    ['candidate without sdpMid', { type: 'signal', fromPeerId: 'p', payload: candidate({ sdpMLineIndex: 0 }) }, 'onSignal', null,
      'invalid signal payload'],
    ['candidate with fractional index', { type: 'signal', fromPeerId: 'p', payload: candidate({ sdpMid: '0', sdpMLineIndex: 0.5 }) },
      'onSignal', null, 'invalid signal payload'],
    ['reconnect-request', { type: 'signal', fromPeerId: 'p', payload: { type: 'reconnect-request' } }, 'onSignal',
      ['p', { type: 'reconnect-request' }, undefined], null],
    ['signal of another payload type', { type: 'signal', fromPeerId: 'p', payload: { type: 'bye' } }, 'onSignal', null,
      'invalid signal payload'],
    ['signal without sender', { type: 'signal', payload: { type: 'offer', sdp: 's' } }, 'onSignal', null, 'invalid signal payload'],
    ['self-devices', { type: 'self-devices', deviceIds: devices(16) }, 'onSelfDevices', [devices(16)], null],
    ['self-devices of 17', { type: 'self-devices', deviceIds: devices(17) }, 'onSelfDevices', null, 'invalid self-devices payload'],
    ['self-devices with a number', { type: 'self-devices', deviceIds: [devices(1)[0], 1] }, 'onSelfDevices', null,
      'invalid self-devices payload'],
    ['self-devices with one that is no UUID', { type: 'self-devices', deviceIds: [devices(1)[0], 'x'.repeat(36)] },
      'onSelfDevices', null, 'invalid self-devices payload'],
    ['contact-request', { type: 'contact-request', fromPeerId: 'p', displayName: '' }, 'onContactRequest', ['p', ''], null],
    ['contact-request without name', { type: 'contact-request', fromPeerId: 'p' }, 'onContactRequest', null,
      'invalid contact-request payload'],
    ['network-map', { type: 'network-map', topology: goodTopology }, 'onNetworkMap', [goodTopology], null],
    ['network-map with a peer lacking geo', { type: 'network-map', topology: { servers: [], peers: [{ ...peerEntry, geo: undefined }] } },
      'onNetworkMap', null, 'invalid network-map payload'],
    ['network-map with a server of text peerCount', { type: 'network-map',
      topology: { servers: [{ url: 'u', peerCount: '3', geo: null }], peers: [] } }, 'onNetworkMap', null, 'invalid network-map payload'],
    ['ice-servers', { type: 'ice-servers', servers: [{ urls: ['stun:s.example', 'https://x'] }] }, 'onIceServers',
      [[{ urls: 'stun:s.example' }]], null],
    ['ice-servers of web URLs only', { type: 'ice-servers', servers: [{ urls: ['http://x'] }] }, 'onIceServers', null, null],
    ['connect-result without target', { type: 'connect-result', connected: true }, 'onConnectResult', null, null],
  ])('%s', (_, frame, handler, args, warning) => {
    const t = setup();
    t.client.connect();
    t.last().open();
    t.last().frame(frame);
    if (args) expect(t.handlers[handler]).toHaveBeenCalledWith(...args);
    else expect(t.handlers[handler]).not.toHaveBeenCalled();
    expect(t.log.texts('warn')).toEqual(warning ? [warning] : []);
  });

  // 5000 entries never fit in one 65536-character frame; the list cap holds
  // all the same.
  it.each([
    [5000, true],
    [5001, false],
  ])('a topology of %i peers is valid: %s', (n, ok) => {
    expect(isNetworkTopology({ servers: [], peers: Array(n).fill(peerEntry) })).toBe(ok);
    expect(isNetworkTopology({ servers: Array(n).fill(goodTopology.servers[0]), peers: [] })).toBe(ok);
  });

  it('"error" logs the node\'s text; unknown types, non-objects and bad JSON change nothing', () => {
    const t = setup();
    t.client.connect();
    t.last().open();
    t.last().frame({ type: 'error', message: 'slow down' });
    t.last().frame({ type: 'mystery' });
    t.last().frame('null');
    t.last().frame('[1]');
    t.last().frame('{not json');
    t.last().onmessage({ data: new ArrayBuffer(4) });
    expect(t.log.texts('error')).toEqual(['slow down', 'failed to parse server message:', 'failed to parse server message:']);
    expect(t.log.texts('warn')).toEqual([]);
  });

  it('answers ping with pong', () => {
    const t = setup();
    t.client.connect();
    t.last().open();
    t.last().frame({ type: 'ping' });
    expect(sentTypes(t.last())).toEqual(['register', 'pong']);
  });
});

describe('frame limits', () => {
  it('takes a frame of exactly 65536 characters and drops one of 65537', () => {
    const t = setup();
    t.client.connect();
    t.last().open();
    const base = JSON.stringify({ type: 'contact-request', fromPeerId: 'p', displayName: '' });
    const pad = (n) => base.replace('"displayName":""', `"displayName":"${'x'.repeat(n - base.length)}"`);
    t.last().frame(pad(65536));
    t.last().frame(pad(65537));
    expect(t.handlers.onContactRequest).toHaveBeenCalledTimes(1);
    expect(t.log.texts('warn')).toEqual(['rejected oversized signaling message']);
  });

  it('drops an outgoing frame over 65536 characters, sends one of exactly 65536, and nothing while closed', () => {
    const t = setup();
    t.client.connect();
    expect(t.client.sendContactRequest('p', 'x')).toBe(false);
    t.last().open();
    const frameLength = (name) => JSON.stringify({ type: 'contact-request', targetPeerId: 'p', displayName: name }).length;
    const fit = 'n'.repeat(65536 - frameLength(''));
    expect(t.client.sendContactRequest('p', fit)).toBe(true);
    expect(t.client.sendContactRequest('p', `${fit}n`)).toBe(false);
    expect(t.last().sent).toHaveLength(2);
    expect(t.log.texts('warn')).toEqual(['outgoing signaling message too large, dropping']);
  });

  it('sendSignal adds targetDeviceId only when given', () => {
    const t = setup();
    t.client.connect();
    t.last().open();
    t.client.sendSignal('p', { type: 'reconnect-request' });
    t.client.sendSignal('p', { type: 'reconnect-request' }, 'dev');
    expect(t.last().sent.slice(1)).toEqual([
      { type: 'signal', targetPeerId: 'p', payload: { type: 'reconnect-request' } },
      { type: 'signal', targetPeerId: 'p', payload: { type: 'reconnect-request' }, targetDeviceId: 'dev' },
    ]);
  });
});

describe('connect-result', () => {
  it('counts only for a peer asked for within the last 60 s', async () => {
    const t = setup();
    t.client.connect();
    t.register();
    const result = (targetPeerId) => t.last().frame({ type: 'connect-result', targetPeerId, connected: 1, reason: 5 });
    result('p');
    expect(t.log.texts('warn')).toEqual(['dropped connect-result for p..., not asked for']);
    t.client.connectToPeer('p');
    result('p');
    expect(t.handlers.onConnectResult).toHaveBeenCalledWith({ targetPeerId: 'p', connected: true, reason: undefined });
    await vi.advanceTimersByTimeAsync(30000);
    t.last().frame({ type: 'ping' });
    await vi.advanceTimersByTimeAsync(30000);
    result('p');
    expect(t.handlers.onConnectResult).toHaveBeenCalledTimes(1);
  });
});

describe('connect-to-peer throttle', () => {
  it('sends eight a minute, warns on the ninth, and sends again a minute after the first', async () => {
    const t = setup();
    t.client.connect();
    t.register();
    for (let i = 0; i < 9; i += 1) t.client.connectToPeer(`${i}`.repeat(64));
    expect(t.last().sent.filter((m) => m.type === 'connect-to-peer')).toHaveLength(8);
    expect(t.log.texts('warn')).toEqual([
      `connect-to-peer self-throttled (8/8 in 60s) — deferring 88888888... to stay under the server rate limit`,
    ]);
    await vi.advanceTimersByTimeAsync(30000);
    t.last().frame({ type: 'ping' });
    await vi.advanceTimersByTimeAsync(30000);
    t.last().frame({ type: 'ping' });
    t.client.connectToPeer('z');
    expect(t.last().sent.filter((m) => m.type === 'connect-to-peer')).toHaveLength(9);
  });

  it('counts only frames that left: requests while the socket is closed use up nothing', () => {
    const t = setup();
    t.client.connect();
    for (let i = 0; i < 20; i += 1) t.client.connectToPeer('p');
    t.register();
    for (let i = 0; i < 8; i += 1) t.client.connectToPeer('p');
    expect(t.last().sent.filter((m) => m.type === 'connect-to-peer')).toHaveLength(8);
    expect(t.log.texts('warn')).toEqual([]);
  });
});

describe('heartbeat watchdog', () => {
  it('closes 40 s after dialling when nothing arrives, and 40 s after the last ping', async () => {
    const t = setup();
    t.client.connect();
    await vi.advanceTimersByTimeAsync(39999);
    expect(t.handlers.onDisconnected).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(t.log.texts('warn')).toEqual(['heartbeat timeout, closing']);
    expect(t.handlers.onDisconnected).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(1000);
    t.register();
    await vi.advanceTimersByTimeAsync(30000);
    t.last().frame({ type: 'ping' });
    await vi.advanceTimersByTimeAsync(39999);
    expect(t.handlers.onDisconnected).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.handlers.onDisconnected).toHaveBeenCalledTimes(2);
  });
});

describe('reconnection', () => {
  // Every dial fails at once; records [url, delay since the previous dial].
  async function failingDials(t, count) {
    const seen = [];
    let at = Date.now();
    t.client.connect();
    for (let i = 0; i < count; i += 1) {
      const socket = t.last();
      seen.push([socket.url, Date.now() - at]);
      at = Date.now();
      socket.drop();
      while (t.last() === socket) await vi.advanceTimersByTimeAsync(50);
    }
    return seen;
  }

  it.each([
    [3, ['a', 'a', 'b', 'c', 'a', 'b', 'c']],
    [5, ['a', 'a', 'b', 'c', 'd', 'e', 'a', 'b']],
  ])('rotation over %i nodes reaches every node in turn', async (n, expected) => {
    const t = setup({ servers: NODES.slice(0, n) });
    const seen = await failingDials(t, expected.length);
    expect(seen.map(([url]) => url)).toEqual(expected.map((c) => `wss://${c}.example`));
  });

  it('a preferred node starts a fresh run; while rotating the first entry gets its turn', async () => {
    const t = setup({ preferred: 'wss://b.example' });
    const seen = await failingDials(t, 5);
    expect(seen.map(([url]) => url.slice(6, 7))).toEqual(['b', 'b', 'c', 'a', 'b']);
    expect(t.log.texts('info')).toContain('will try wss://a.example (attempt #3)');
  });

  it.each([
    ['low', () => 0, [500, 1000, 2000, 4000, 8000, 15000, 15000]],
    ['middle', () => 0.5, [1000, 2000, 4000, 8000, 16000, 30000, 30000]],
    ['high', () => 0.999999, [1500, 3000, 6000, 12000, 24000, 45000, 45000]],
  ])('back-off doubles from 1 s to the 30 s cap within ±50 %% (%s jitter)', async (_, random, bounds) => {
    const t = setup({ random });
    const seen = await failingDials(t, 8);
    const delays = seen.slice(1).map(([, ms]) => ms);
    delays.forEach((ms, i) => expect(Math.abs(ms - bounds[i])).toBeLessThanOrEqual(50));
    expect(t.handlers.onReconnecting.mock.calls.map(([n]) => n)).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  it('after a challenge the next close goes back to the same node after about 1 s', async () => {
    const t = setup();
    await failingDials(t, 3); // a, a, b; now dialling c
    t.register();
    t.last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.last().url).toBe('wss://c.example');
    expect(t.sockets).toHaveLength(5);
  });

  it('logs the close with placeholders for missing fields', () => {
    const t = setup();
    t.client.connect();
    t.last().drop({});
    expect(t.log.texts('info')).toContain('ws closed: code=? reason=(none) wasClean=?');
  });

  it('warns and dials nothing without any node', () => {
    const t = setup({ servers: [] });
    t.client.connect();
    expect(t.sockets).toHaveLength(0);
    expect(t.log.texts('warn')).toEqual(['no server URLs available, skipping connection']);
  });

  it('disconnect() leads to one onDisconnected and no reconnect', async () => {
    const t = setup();
    t.client.connect();
    t.register();
    t.client.disconnect();
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.handlers.onDisconnected).toHaveBeenCalledTimes(1);
    expect(t.sockets).toHaveLength(1);
    expect(t.client.isRegistered).toBe(false);
  });

  it('connectToServer leaves the old socket silently and dials the given node', async () => {
    const t = setup();
    t.client.connect();
    t.register();
    const old = t.last();
    t.client.connectToServer('wss://z.example');
    await vi.advanceTimersByTimeAsync(60000);
    expect(old.readyState).toBe(3);
    expect(t.handlers.onDisconnected).toHaveBeenCalledTimes(1); // the new one's heartbeat
    expect(t.sockets[1].url).toBe('wss://z.example');
    old.onmessage?.({ data: JSON.stringify({ type: 'challenge', nonce: 'x' }) });
    expect(t.handlers.onChallenge).toHaveBeenCalledTimes(1);
  });

  it('a socket closed by disconnect() that reports after a new connect() changes nothing', async () => {
    const t = setup();
    t.client.connect();
    t.register();
    const old = t.last();
    t.client.disconnect();
    old.readyState = 1; // its close event is still on the way
    t.client.connect();
    t.register();
    old.drop();
    expect(t.client.isRegistered).toBe(true);
    expect(t.handlers.onDisconnected).not.toHaveBeenCalled();
  });
});

describe('ICE server lists', () => {
  it.each([
    ['not an array', { urls: 'stun:x' }, []],
    ['non-object entries', [null, 'stun:x', 3], []],
    ['one STUN URL among others, as one text', [{ urls: ['stun:x', 'http://y'] }], [{ urls: 'stun:x' }]],
    ['several kept URLs stay a list', [{ urls: ['STUN:x', 'turns:y'] }], [{ urls: ['STUN:x', 'turns:y'] }]],
    ['a number username', [{ urls: 'turn:x', username: 5, credential: 'c' }], []],
    ['credentials kept, empty allowed', [{ urls: 'turn:x', username: '', credential: '' }], [{ urls: 'turn:x', username: '', credential: '' }]],
    ['only a username', [{ urls: 'turn:x', username: 'u' }], []],
  ])('sanitizeIceServers: %s', (_, input, expected) => {
    expect(sanitizeIceServers(input)).toEqual(expected);
  });

  it('toNativeIceUrls puts credentials into lower-case TURN URLs only', () => {
    expect(toNativeIceUrls([
      { urls: ['turn://t.example:3478', 'turns:u.example', 'stun:s.example', 'TURN:v.example'], username: 'a b', credential: 'p@ss' },
      { urls: 'turn:w.example', username: '', credential: 'x' },
    ])).toEqual([
      'turn:a%20b:p%40ss@t.example:3478',
      'turns:a%20b:p%40ss@u.example',
      'stun:s.example',
      'TURN:v.example',
      'turn:w.example',
    ]);
  });
});
