import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ANSWERER, OFFERER, WebRtcPeerConnection, createIceServerStore, createPeerConnectionFactory, sdpSessionOf } from './peer-connection.js';
import { recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

class FakeChannel extends EventTarget {
  constructor(label, options) {
    super();
    this.bufferedAmount = 0;
    this.label = label;
    this.options = options;
    this.readyState = 'connecting';
    this.sent = [];
  }
  send(text) {
    if (this.throws) throw new Error('channel broke');
    this.sent.push(text);
  }
  close() {
    this.readyState = 'closed';
  }
  // remote side
  open() {
    this.readyState = 'open';
    this.onopen?.();
  }
  remoteClose() {
    this.readyState = 'closed';
    this.onclose?.();
    this.dispatchEvent(new Event('close'));
  }
  // As the web view's channel: the event comes as the amount falls to the
  // threshold or under it from above.
  drain(to) {
    const from = this.bufferedAmount;
    this.bufferedAmount = to;
    if (from > this.bufferedAmountLowThreshold && to <= this.bufferedAmountLowThreshold) this.dispatchEvent(new Event('bufferedamountlow'));
  }
  fail() {
    this.onerror?.({ error: new Error('sctp abort') });
  }
}

// Enough of RTCPeerConnection for the connection's own logic; ICE and channel
// events are driven by the test.
class FakePC {
  constructor(config) {
    FakePC.made.push(this);
    this.config = config;
    this.localDescription = null;
    this.remoteDescription = null;
    this.iceConnectionState = 'new';
    this.connectionState = 'new';
    this.sctp = null;
    this.channels = [];
    this.offers = [];
    this.added = [];
  }
  createDataChannel(label, options) {
    const channel = new FakeChannel(label, options);
    this.channels.push(channel);
    return channel;
  }
  async createOffer(options) {
    this.offers.push(options ?? {});
    if (this.offerFails) throw new Error('offer failed');
    return { type: 'offer', sdp: `offer-${this.offers.length}` };
  }
  async createAnswer() {
    return { type: 'answer', sdp: 'the-answer' };
  }
  async setLocalDescription(d) {
    this.localDescription = d;
  }
  async setRemoteDescription(d) {
    this.remoteDescription = d;
  }
  async addIceCandidate(c) {
    if (c.candidate === 'bad') throw new Error('bad candidate');
    this.added.push(c.candidate);
  }
  close() {
    this.connectionState = 'closed';
    this.iceConnectionState = 'closed';
  }
  ice(state) {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
  }
  remoteChannel() {
    const channel = new FakeChannel('data');
    this.ondatachannel?.({ channel });
    return channel;
  }
}

beforeEach(() => {
  FakePC.made = [];
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

function make({ role = OFFERER, iceServers = [] } = {}) {
  const log = recordingLog();
  const signals = [];
  const handlers = { onOpen: vi.fn(), onClose: vi.fn(), onMessage: vi.fn(), onTrack: vi.fn() };
  const conn = new WebRtcPeerConnection('peer-one-key', (p) => signals.push(p), handlers, {
    role, RTCPeerConnection: FakePC, iceServers, clock: createClock(), log,
  });
  return { conn, pc: conn.pc, signals, handlers, log };
}

// An offering connection whose channel opened.
async function opened() {
  const t = make();
  await t.conn.createOffer();
  await t.conn.handleSignal({ type: 'answer', sdp: 'a' });
  t.pc.ice('connected');
  t.pc.channels[0].open();
  return t;
}

const candidate = (c) => ({ type: 'ice-candidate', candidate: c, sdpMid: '0', sdpMLineIndex: 0 });

describe('negotiation', () => {
  it('offers on an ordered "data" channel and sends local candidates, not the end marker', async () => {
    const t = make();
    await t.conn.createOffer();
    expect(t.pc.channels.map((c) => [c.label, c.options.ordered])).toEqual([['data', true]]);
    t.pc.onicecandidate({ candidate: { candidate: 'c1', sdpMid: '0', sdpMLineIndex: 0 } });
    t.pc.onicecandidate({ candidate: null });
    expect(t.signals).toEqual([{ type: 'offer', sdp: 'offer-1' }, candidate('c1')]);
  });

  it('queues candidates that come before the offer and applies them in order right after it', async () => {
    const t = make({ role: ANSWERER });
    await t.conn.handleSignal(candidate('c1'));
    await t.conn.handleSignal(candidate('bad'));
    await t.conn.handleSignal(candidate('c2'));
    expect(t.pc.added).toEqual([]);
    await t.conn.handleSignal({ type: 'offer', sdp: 'o' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pc.added).toEqual(['c1', 'c2']);
    expect(t.log.texts('warn')).toEqual(['flush addIceCandidate failed for peer-one...:']);
    expect(t.signals).toEqual([{ type: 'answer', sdp: 'the-answer' }]);
    await t.conn.handleSignal(candidate('c3'));
    expect(t.pc.added).toEqual(['c1', 'c2', 'c3']);
    await expect(t.conn.handleSignal(candidate('bad'))).rejects.toThrow('bad candidate');
  });

  it('the answering side takes the remote channel', async () => {
    const t = make({ role: ANSWERER });
    await t.conn.handleSignal({ type: 'offer', sdp: 'o' });
    const channel = t.pc.remoteChannel();
    channel.open();
    expect(t.handlers.onOpen).toHaveBeenCalledTimes(1);
    expect(t.conn.isOpen).toBe(true);
    channel.onmessage({ data: 'hello' });
    expect(t.handlers.onMessage).toHaveBeenCalledWith('hello');
  });

  // Fault mended: a second createOffer opened a second "data" channel.
  it.each([
    ['a second call', async (t) => {
      await t.conn.createOffer();
      await t.conn.createOffer();
    }, 1, 1],
    ['two calls at once', (t) => Promise.all([t.conn.createOffer(), t.conn.createOffer()]), 1, 1],
    ['a call after an offer arrived', async (t) => {
      await t.conn.handleSignal({ type: 'offer', sdp: 'o' });
      await t.conn.createOffer();
    }, 0, 0],
  ])('createOffer acts only on a fresh connection: %s only logs', async (_, act, channels, offers) => {
    const t = make();
    await act(t);
    expect(t.pc.channels).toHaveLength(channels);
    expect(t.signals.filter((s) => s.type === 'offer')).toHaveLength(offers);
    expect(t.log.texts('debug')).toEqual(['createOffer ignored for peer-one... — already negotiating']);
  });

  it('an empty ICE store makes a connection without configuration; a named list only changes later ones', () => {
    const log = recordingLog();
    const store = createIceServerStore({ log });
    const { createPeerConnection } = createPeerConnectionFactory({ RTCPeerConnection: FakePC, iceServerStore: store, clock: createClock(), log });
    createPeerConnection('a', () => {}, {});
    store.applyIceServers([{ urls: 'stun:s.example' }]);
    createPeerConnection('b', () => {}, {});
    expect(FakePC.made.map((pc) => pc.config)).toEqual([undefined, { iceServers: [{ urls: 'stun:s.example' }] }]);
    expect(log.texts('info')).toEqual(['ICE servers updated: 1 server(s)']);
  });

  it('a configuration the web view rejects is retried without ICE servers', () => {
    class Picky extends FakePC {
      constructor(config) {
        if (config) throw new Error('bad url');
        super();
      }
    }
    const log = recordingLog();
    const conn = new WebRtcPeerConnection('k', () => {}, {}, { RTCPeerConnection: Picky, iceServers: [{ urls: 'stun:x' }], clock: createClock(), log });
    expect(conn.pc.config).toBeUndefined();
    expect(log.texts('warn')).toEqual(['RTCPeerConnection rejected ICE config; retrying without ICE servers']);
  });
});

describe('ICE supervision', () => {
  it('restarts 1 of 2, 2 of 2, then closes with "ice-failed"', async () => {
    const t = await opened();
    t.pc.ice('disconnected');
    await vi.advanceTimersByTimeAsync(0);
    t.pc.ice('failed');
    await vi.advanceTimersByTimeAsync(0);
    t.pc.ice('failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pc.offers.slice(1)).toEqual([{ iceRestart: true }, { iceRestart: true }]);
    expect(t.signals.filter((s) => s.type === 'offer')).toHaveLength(3);
    expect(t.log.texts('info')).toEqual(['ICE restart attempt 1/2 for peer-one...', 'ICE restart attempt 2/2 for peer-one...']);
    expect(t.handlers.onClose.mock.calls).toEqual([['ice-failed']]);
    expect(t.conn.closeReason).toBe('ice-failed');
    expect(t.pc.connectionState).toBe('closed');
  });

  it('a link that restarts no ICE closes with "ice-failed" as soon as its ICE is lost, on either side', async () => {
    const answering = async () => {
      const t = make({ role: ANSWERER });
      await t.conn.handleSignal({ type: 'offer', sdp: 'o' });
      t.pc.remoteChannel().open();
      return t;
    };
    for (const t of [await opened(), await answering()]) {
      t.conn.restartsIce = false;
      t.pc.ice('disconnected');
      await vi.advanceTimersByTimeAsync(0);
      expect(t.pc.offers.filter((o) => o?.iceRestart)).toEqual([]);
      expect(t.handlers.onClose.mock.calls).toEqual([['ice-failed']]);
      expect(t.pc.connectionState).toBe('closed');
    }
  });

  it('reaching "connected" again resets the count and clears the reason', async () => {
    const t = await opened();
    t.pc.ice('disconnected');
    t.pc.ice('failed');
    await vi.advanceTimersByTimeAsync(0);
    t.conn.closeReason = 'data-channel-error';
    t.pc.ice('connected');
    expect(t.conn.iceRestartCount).toBe(0);
    expect(t.conn.closeReason).toBeUndefined();
    t.pc.ice('disconnected');
    t.pc.ice('failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.handlers.onClose).not.toHaveBeenCalled();
    expect(t.pc.offers.filter((o) => o.iceRestart)).toHaveLength(4);
  });

  it('a restart that cannot be made closes with "ice-failed"', async () => {
    const t = await opened();
    t.pc.offerFails = true;
    t.pc.ice('failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.handlers.onClose.mock.calls).toEqual([['ice-failed']]);
    expect(t.log.texts('warn')).toEqual(['ICE restart failed for peer-one...:']);
  });

  // Fault mended: both sides restarting sent crossing offers that killed the link.
  it('only the side that made the first offer restarts; the answering side answers its restart offer', async () => {
    const t = make({ role: ANSWERER });
    await t.conn.handleSignal({ type: 'offer', sdp: 'o' });
    t.pc.remoteChannel().open();
    t.pc.ice('disconnected');
    t.pc.ice('failed');
    t.pc.ice('failed');
    await vi.advanceTimersByTimeAsync(0);
    expect(t.pc.offers).toEqual([]);
    expect(t.handlers.onClose).not.toHaveBeenCalled();
    await t.conn.handleSignal({ type: 'offer', sdp: 'restart' });
    expect(t.signals.map((s) => s.type)).toEqual(['answer', 'answer']);
  });

  it('"ice-timeout" 30 s after an unanswered offer; nothing while the channel is open', async () => {
    const t = make();
    await t.conn.createOffer();
    await vi.advanceTimersByTimeAsync(29999);
    expect(t.handlers.onClose).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(t.handlers.onClose.mock.calls).toEqual([['ice-timeout']]);
    expect(t.log.texts('warn')).toEqual(['ICE timeout for peer-one... — closing']);

    const u = await opened();
    u.pc.ice('disconnected'); // restart offer arms the timer again
    await vi.advanceTimersByTimeAsync(30000);
    expect(u.handlers.onClose).not.toHaveBeenCalled();
    expect(u.conn.isOpen).toBe(true);
  });
});

describe('closing', () => {
  it('a channel error followed by its close reports "data-channel-error"; an earlier reason is kept', async () => {
    const t = await opened();
    t.pc.channels[0].fail();
    t.pc.channels[0].remoteClose();
    expect(t.handlers.onClose.mock.calls).toEqual([['data-channel-error']]);

    const u = await opened();
    u.conn.closeReason = 'ice-timeout';
    u.pc.channels[0].fail();
    u.pc.channels[0].remoteClose();
    expect(u.handlers.onClose.mock.calls).toEqual([['ice-timeout']]);
  });

  // Fault mended: the peer connection under a closed channel kept ICE alive
  // and sent restart offers to the peer's next connection.
  it('a closed channel reports once and closes its peer connection, which then does nothing more', async () => {
    const t = await opened();
    t.handlers.onClose.mockImplementation(() => expect(t.conn.isAlive).toBe(false));
    t.pc.channels[0].remoteClose();
    expect(t.handlers.onClose).toHaveBeenCalledTimes(1);
    expect(t.pc.connectionState).toBe('closed');
    expect(t.pc.oniceconnectionstatechange).toBeNull();
    expect(t.pc.onicecandidate).toBeNull();
    expect(t.conn.isAlive).toBe(false);
    t.pc.channels[0].onclose?.();
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.handlers.onClose).toHaveBeenCalledTimes(1);
    expect(t.pc.offers).toHaveLength(1);
  });

  it('close() reports nothing and ends liveness', async () => {
    const t = await opened();
    expect(t.conn.isAlive).toBe(true);
    t.conn.close();
    expect(t.pc.channels[0].readyState).toBe('closed');
    expect(t.pc.connectionState).toBe('closed');
    expect(t.conn.isAlive).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.handlers.onClose).not.toHaveBeenCalled();
  });

  it('isAlive while negotiating, isHealthy only while ICE is connected', async () => {
    const t = make();
    expect([t.conn.isAlive, t.conn.isOpen, t.conn.isHealthy]).toEqual([true, false, false]);
    const u = await opened();
    expect(u.conn.isHealthy).toBe(true);
    u.pc.iceConnectionState = 'disconnected';
    expect([u.conn.isOpen, u.conn.isHealthy]).toEqual([true, false]);
  });
});

describe('send', () => {
  it.each([
    ['without a channel', async () => make(), 'send failed to peer-one... — data channel state: null'],
    ['while connecting', async () => {
      const t = make();
      await t.conn.createOffer();
      return t;
    }, 'send failed to peer-one... — data channel state: connecting'],
  ])('%s warns and reports not sent', async (_, build, warning) => {
    const t = await build();
    expect(t.conn.send('x')).toBe(false);
    expect(t.log.texts('warn')).toEqual([warning]);
  });

  it('a throwing channel is caught and reported not sent', async () => {
    const t = await opened();
    t.pc.channels[0].throws = true;
    expect(t.conn.send('x')).toBe(false);
    expect(t.log.texts('warn')).toEqual(['send threw for peer-one...:']);
  });

  // Every message must fit the channel: a larger send would close it.
  it.each([
    ['the channel\'s limit', { maxMessageSize: 262144 }, 262144],
    ['a smaller limit the channel names', { maxMessageSize: 1000 }, 1000],
    ['the default when the channel names none', null, 262144],
    ['the default for an unlimited channel', { maxMessageSize: Infinity }, 262144],
  ])('refuses a text over %s in UTF-8 bytes', async (_, sctp, max) => {
    const t = await opened();
    t.pc.sctp = sctp;
    expect(t.conn.maxMessageSize).toBe(max);
    expect(t.conn.send('a'.repeat(max))).toBe(true);
    expect(t.conn.send('a'.repeat(max + 1))).toBe(false);
    expect(t.conn.send('é'.repeat(max / 2 + 1))).toBe(false);
    expect(t.pc.channels[0].sent).toHaveLength(1);
    expect(t.pc.channels[0].readyState).toBe('open');
    expect(t.log.texts('warn')).toEqual([
      `refused send to peer-one... — ${max + 1} bytes exceed the channel's ${max}`,
      `refused send to peer-one... — ${max + 2} bytes exceed the channel's ${max}`,
    ]);
  });
});

describe('waitForBuffered', () => {
  it('resolves true at once under the limit, true once drained to it, false when the channel closes first or is not open', async () => {
    expect(await make().conn.waitForBuffered(10)).toBe(false);
    const t = await opened();
    const channel = t.pc.channels[0];
    expect(await t.conn.waitForBuffered(10)).toBe(true);
    channel.bufferedAmount = 50;
    expect(t.conn.bufferedAmount).toBe(50);
    const drained = t.conn.waitForBuffered(10);
    const closed = t.conn.waitForBuffered(10);
    expect(channel.bufferedAmountLowThreshold).toBe(10);
    channel.drain(10);
    expect(await drained).toBe(true);
    expect(await closed).toBe(true);
    channel.bufferedAmount = 50;
    const waiting = t.conn.waitForBuffered(10);
    channel.remoteClose();
    expect(await waiting).toBe(false);
  });

  it('waits of different limits on one channel share the lowest threshold, whichever came first', async () => {
    for (const limits of [[40, 10], [10, 40]]) {
      const t = await opened();
      const channel = t.pc.channels[0];
      channel.bufferedAmount = 50;
      const settled = [];
      const waits = limits.map((limit) => t.conn.waitForBuffered(limit).then((v) => settled.push([limit, v])));
      expect(channel.bufferedAmountLowThreshold).toBe(10);
      channel.drain(30);
      channel.drain(10);
      await Promise.all(waits);
      expect(settled.sort()).toEqual([[10, true], [40, true]]);
      expect(t.conn.bufferWaits.size).toBe(0);
    }
  });
});

describe('calls on the same connection', () => {
  it('renegotiate sends a plain offer and starts no ICE timer; tracks go to the peer connection', async () => {
    const t = await opened();
    t.pc.addTrack = vi.fn(() => 'sender');
    t.pc.removeTrack = vi.fn();
    expect(t.conn.addTrack('track', 'stream')).toBe('sender');
    t.conn.removeTrack('sender');
    expect(t.pc.removeTrack).toHaveBeenCalledWith('sender');
    await t.conn.renegotiate();
    expect(t.pc.offers[1]).toEqual({});
    expect(t.signals.at(-1)).toEqual({ type: 'offer', sdp: 'offer-2' });
    expect(t.conn.iceTimer).toBeNull();
    t.pc.ontrack({ track: 'remote' });
    expect(t.handlers.onTrack).toHaveBeenCalledWith({ track: 'remote' });
  });
});

describe('sdpSessionOf', () => {
  // One media section (the data channel) unless `sections` says more: each
  // repeats the ICE credentials and the fingerprint.
  const sdp = ({ session = '4611731400430051336', version = 2, ufrag = 'abcd', fingerprint = 'AA:BB:CC', sections = 1 }) =>
    ['v=0', `o=- ${session} ${version} IN IP4 127.0.0.1`, 's=-']
      .concat(...Array.from({ length: sections }, (_, i) => [`m=${i ? 'audio' : 'application'} 9`, `a=ice-ufrag:${ufrag}`, `a=fingerprint:sha-256 ${fingerprint}`]), '')
      .join('\r\n');
  const first = sdp({});
  it.each([
    ['a renegotiation for call audio', sdp({ version: 3, sections: 2 }), true],
    ['an ICE restart', sdp({ version: 3, ufrag: 'wxyz' }), true],
    ['the fingerprint in other letter case', sdp({ fingerprint: 'aa:bb:cc' }), true],
    ['a new connection of the same peer', sdp({ session: '981', fingerprint: 'DD:EE:FF' }), false],
    ['a new certificate alone', sdp({ fingerprint: 'DD:EE:FF' }), false],
  ])('%s', (_name, next, same) => {
    expect(sdpSessionOf(next) === sdpSessionOf(first)).toBe(same);
  });
});
