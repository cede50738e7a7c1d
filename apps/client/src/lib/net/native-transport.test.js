import { beforeEach, describe, expect, it, vi } from 'vitest';
import { NativePeerConnection, createNativeTransport } from './native-transport.js';
import { createIceServerStore, createPeerConnectionFactory } from './peer-connection.js';
import { createCommands } from '../native/commands.js';
import { recordingLog } from '../../testing/fakes.js';
import { createClock } from '../platform/clock.js';

const LINUX_ONLY = 'native P2P transport is Linux-only';
const failing = new Set(['p2p_create_offer', 'p2p_handle_signal', 'p2p_send', 'voice_start', 'voice_handle_signal']);

// The native core as this platform answers the ten commands (the other five
// return null), behind the real command door; an event source whose
// subscriptions complete when the test lets them.
function setup() {
  const calls = [];
  const failOnce = new Set();
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (failing.has(name)) throw LINUX_ONLY;
    if (failOnce.delete(name)) throw `${name}: no call`;
    return null;
  };
  const commands = createCommands(invoke);
  const listeners = new Map();
  const subscriptions = [];
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const listen = vi.fn((name, handler) => {
    subscriptions.push(name);
    listeners.set(name, handler);
    return gate.then(() => () => listeners.delete(name));
  });
  const emit = (name, payload) => listeners.get(name)?.({ event: name, payload });
  const log = recordingLog();
  const transport = createNativeTransport({ commands, listen, clock: createClock(), log });
  const callsOf = (name) => calls.filter(([n]) => n === name).map(([, a]) => a);
  return { transport, calls, callsOf, failOnce, listen, subscriptions, emit, release, log };
}

const handlers = () => ({ onOpen: vi.fn(), onClose: vi.fn(), onMessage: vi.fn() });

describe('NativePeerConnection', () => {
  let t;
  beforeEach(() => { t = setup(); });

  it('createOffer and handleSignal wait for the listeners, then reject with the native text', async () => {
    const conn = t.transport.createPeerConnection('peer-1', () => {}, handlers());
    const offer = conn.createOffer();
    const signal = conn.handleSignal({ type: 'offer', sdp: 's' });
    await Promise.resolve();
    expect(t.calls).toEqual([]);
    t.release();
    await expect(offer).rejects.toBe(LINUX_ONLY);
    await expect(signal).rejects.toBe(LINUX_ONLY);
    expect(t.calls).toEqual([
      ['p2p_create_offer', { peerId: 'peer-1' }],
      ['p2p_handle_signal', { peerId: 'peer-1', payload: { type: 'offer', sdp: 's' } }],
    ]);
  });

  it('concurrent first uses share one listener start', async () => {
    const a = t.transport.createPeerConnection('a', () => {}, handlers());
    const b = t.transport.createPeerConnection('b', () => {}, handlers());
    const pending = [a.createOffer(), b.handleSignal({ type: 'answer', sdp: '' })];
    t.release();
    await Promise.allSettled(pending);
    await a.createOffer().catch(() => {});
    expect(t.subscriptions).toEqual(['p2p://signal', 'p2p://open', 'p2p://close', 'p2p://message', 'p2p://state']);
  });

  it('drops a send while not open with a debug line and no command', () => {
    const conn = t.transport.createPeerConnection('peer-1234567', () => {}, handlers());
    expect(conn.send('hi')).toBe(false);
    expect(t.log.texts('debug')).toEqual(['skipping native send to peer-123... — channel not open']);
    expect(t.calls).toEqual([]);
  });

  it('follows the native events: signal, open, state, message, close', async () => {
    const signals = [];
    const h = handlers();
    const conn = t.transport.createPeerConnection('peer-1234567', (p) => signals.push(p), h);
    t.release();
    await Promise.resolve();
    t.emit('p2p://signal', { peerId: 'peer-1234567', payload: { type: 'offer', sdp: 'x' } });
    t.emit('p2p://open', { peerId: 'peer-1234567' });
    expect([conn.isOpen, conn.isHealthy, h.onOpen.mock.calls.length]).toEqual([true, true, 1]);
    t.emit('p2p://state', { peerId: 'peer-1234567', state: 'disconnected' });
    expect(conn.isHealthy).toBe(false);
    t.emit('p2p://message', { peerId: 'peer-1234567', data: 'hello' });
    expect(conn.send('out')).toBe(true);
    await vi.waitFor(() => expect(t.log.texts('warn')).toEqual(['native send failed to peer-123...:']));
    t.emit('p2p://close', { peerId: 'peer-1234567', reason: 'remote-closed' });
    t.emit('p2p://message', { peerId: 'peer-1234567', data: 'late' });
    expect(signals).toEqual([{ type: 'offer', sdp: 'x' }]);
    expect(h.onMessage.mock.calls).toEqual([['hello']]);
    expect(h.onClose.mock.calls).toEqual([['remote-closed']]);
    expect([conn.isOpen, conn.isAlive, conn.closeReason]).toEqual([false, false, 'remote-closed']);
    expect(t.transport.registry.has('peer-1234567')).toBe(false);
  });

  it('a second connection for the peer takes over; closing the first leaves it registered', async () => {
    const first = handlers();
    const second = handlers();
    const a = t.transport.createPeerConnection('p', () => {}, first);
    const b = t.transport.createPeerConnection('p', () => {}, second);
    t.release();
    await Promise.resolve();
    a.close();
    t.emit('p2p://open', { peerId: 'p' });
    expect(first.onOpen).not.toHaveBeenCalled();
    expect(second.onOpen).toHaveBeenCalledTimes(1);
    expect(t.transport.registry.get('p')).toBe(b);
    expect(t.calls).toEqual([['p2p_close', { peerId: 'p' }]]);
    expect(a.isAlive).toBe(false);
  });

  it('refuses a text larger than the channel carries', async () => {
    const conn = t.transport.createPeerConnection('p', () => {}, handlers());
    t.release();
    await Promise.resolve();
    t.emit('p2p://open', { peerId: 'p' });
    expect(conn.send('a'.repeat(262145))).toBe(false);
    expect(t.calls).toEqual([]);
  });

  it('an onOpen that rejects is logged', async () => {
    const conn = t.transport.createPeerConnection('p', () => {}, { onOpen: () => Promise.reject(new Error('x')) });
    t.release();
    await Promise.resolve();
    t.emit('p2p://open', { peerId: 'p' });
    await vi.waitFor(() => expect(t.log.texts('error')).toEqual(['native onOpen error:']));
    expect(conn.isOpen).toBe(true);
  });
});

describe('native voice bridge', () => {
  it('turns voice messages into native signals; "voice-ice" without "mid" gives sdpMid "0"', async () => {
    const t = setup();
    t.release();
    const v = t.transport.nativeVoiceBridge;
    await v.forwardVoiceSignal('p', { type: 'voice-sdp', sdp: 'S', sdpType: 'answer' }).catch(() => {});
    await v.forwardVoiceSignal('p', { type: 'voice-sdp', sdp: 'S', sdpType: 'weird' }).catch(() => {});
    await v.forwardVoiceSignal('p', { type: 'voice-ice', candidate: 'C' }).catch(() => {});
    await v.forwardVoiceSignal('p', { type: 'voice-ice', candidate: 'C', mid: 'audio' }).catch(() => {});
    await v.forwardVoiceSignal('p', { type: 'voice-ice' });
    await expect(v.startNativeVoice('p')).rejects.toBe(LINUX_ONLY);
    expect(t.calls.map((c) => c[1].payload ?? c[0])).toEqual([
      { type: 'answer', sdp: 'S' },
      { type: 'offer', sdp: 'S' },
      { type: 'candidate', candidate: 'C', sdpMid: '0' },
      { type: 'candidate', candidate: 'C', sdpMid: 'audio' },
      'voice_start',
    ]);
    expect(t.subscriptions).toEqual(['voice://signal', 'voice://state']);
  });

  it('drops voice events until handlers are set, then relays them as peer messages', async () => {
    const t = setup();
    const v = t.transport.nativeVoiceBridge;
    const start = v.startNativeVoice('p').catch(() => {});
    t.release();
    await start;
    t.emit('voice://signal', { peerId: 'p', payload: { type: 'offer', sdp: 'early' } });
    const sendToPeer = vi.fn();
    const onState = vi.fn();
    v.setVoiceHandlers(sendToPeer, onState);
    t.emit('voice://signal', { peerId: 'p', payload: { type: 'offer', sdp: 'S' } });
    t.emit('voice://signal', { peerId: 'p', payload: { type: 'candidate', candidate: 'C', sdpMid: '0' } });
    t.emit('voice://signal', { peerId: 'p', payload: { type: 'bye' } });
    t.emit('voice://state', { peerId: 'p', state: 'connected' });
    expect(sendToPeer.mock.calls).toEqual([
      ['p', { type: 'voice-sdp', sdp: 'S', sdpType: 'offer', v: 3 }],
      ['p', { type: 'voice-ice', candidate: 'C', mid: '0', v: 3 }],
    ]);
    expect(onState.mock.calls).toEqual([['p', 'connected']]);
  });

  it('mute and stop only log their failures', async () => {
    const t = setup();
    t.failOnce.add('voice_set_muted');
    t.failOnce.add('voice_stop');
    await t.transport.nativeVoiceBridge.setNativeVoiceMuted('peer-1234567', true);
    await t.transport.nativeVoiceBridge.stopNativeVoice('peer-1234567');
    expect(t.log.texts('warn')).toEqual(['native voice mute failed for peer-123...:', 'native voice stop failed for peer-123...:']);
  });
});

describe('native mode', () => {
  it('a web view without RTCPeerConnection gets native connections, and ICE lists go native as URLs', async () => {
    const t = setup();
    const store = createIceServerStore({ log: t.log, nativeTransport: t.transport });
    const factory = createPeerConnectionFactory({ RTCPeerConnection: undefined, nativeTransport: t.transport, iceServerStore: store, clock: createClock(), log: t.log });
    expect(factory.usesNativeTransport).toBe(true);
    expect(factory.createPeerConnection('p', () => {}, {})).toBeInstanceOf(NativePeerConnection);
    t.failOnce.add('voice_set_ice_servers');
    store.applyIceServers([{ urls: ['turn:t.example'], username: 'u', credential: 'c' }]);
    await vi.waitFor(() => expect(t.log.texts('warn')).toEqual(['voice_set_ice_servers failed:']));
    expect(t.callsOf('p2p_set_ice_servers')).toEqual([{ servers: ['turn:u:c@t.example'] }]);
    expect(t.callsOf('voice_set_ice_servers')).toEqual([{ servers: ['turn:u:c@t.example'] }]);
  });
});
