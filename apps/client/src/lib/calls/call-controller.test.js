// Calls between whole sessions of the device harness (real network core,
// dispatcher and lifecycle over in-memory links and nodes), each with a call
// controller attached as the provider attaches it, on fake microphones.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDeviceNet, firstNodeUrl, secondNodeUrl } from '../../testing/devices.js';
import { createFakeCore } from '../../testing/fake-core.js';
import { fakeAudioClass } from '../../testing/fakes.js';
import { FakeMediaStream, fakeMediaDevices, fakeNativeVoice, fakeRtcClass } from '../../testing/fake-media.js';
import { dialIntervalMs } from '../protocol/network.js';
import { wire } from '../net/wire.js';
import { OWNED_AGENTS_KEY } from '../net/agent-claims.js';
import { callErrorMs, createCallController, ringTimeoutMs } from './call-controller.js';
import { callTarget } from './call-peer.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const C = 'c'.repeat(64);
const row = (id, status = 'accepted', direction = 'outgoing') => ({ peerId: id, displayName: `${id.slice(0, 1)}-name`, addedAt: 1, status, direction });

let net;
beforeEach(() => {
  vi.useFakeTimers();
  net = createDeviceNet({ nodeUrls: [firstNodeUrl, secondNodeUrl] });
});
afterEach(async () => {
  await net.close();
  vi.useRealTimers();
});

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

// A started device with a call controller attached. `media` overrides the
// page's media objects; `unproven` makes its links read as never proven.
async function device(name, id, contacts, { deviceId, media = {}, unproven = false } = {}) {
  const core = createFakeCore({ peerId: id, displayName: name });
  for (const c of contacts) core.contacts.set(c.peerId, c);
  const d = net.device({ name, core, deviceId, page: { Audio: fakeAudioClass() } });
  await d.start();
  const mic = fakeMediaDevices();
  const Rtc = fakeRtcClass();
  const own = () => d.network.identityRef.current?.public_key;
  const target = (key) => callTarget(d.run()?.connMgr, key, own()) ?? key;
  const controller = createCallController({
    session: d.session,
    media: { getUserMedia: mic.getUserMedia, MediaStream: FakeMediaStream, RTCPeerConnection: Rtc, userAgent: 'vitest', usesNativeTransport: false, nativeVoice: null, ...media },
    net: () => ({
      getConnection: (key) => d.run()?.connMgr.get(target(key)),
      resolveCallPeerId: target,
      isLinkProven: (key) => !unproven && d.session.keys.isLinkProven(d.run()?.connMgr.get(key)),
      wire,
      identityRef: d.network.identityRef,
    }),
  });
  d.network.bridgeRef.current = controller.bridge;
  controller.attach();
  return Object.assign(d, {
    calls: controller,
    mic,
    Rtc,
    call: () => controller.getSnapshot().activeCall,
    error: () => controller.getSnapshot().callError,
    // The call-event bodies of the conversation with `peer`, oldest first.
    records: (peer) =>
      d.session.messageStore
        .getConversation(...[own(), peer].sort())
        .filter((m) => m.messageType === 'call-event')
        .map((m) => ({ ...JSON.parse(m.body), sender: m.senderPeerId, recipient: m.recipientPeerId })),
    // Types of the peer messages this side sent on its link to `key`.
    sentTypes: (key) => net.hub.connections().filter((c) => c.owner === name && c.remotePeerId === key).flatMap((c) => c.sent.map((t) => JSON.parse(t).type)),
  });
}

async function pair(options = {}) {
  const a = await device('a', A, [row(B)], options.a);
  const b = await device('b', B, [row(A)], options.b);
  await tick(dialIntervalMs);
  expect(a.context().connectedPeerIds.has(B)).toBe(true);
  return { a, b };
}

async function ringing() {
  const { a, b } = await pair();
  await a.calls.startCall(B);
  await tick(10);
  expect(b.call()).toMatchObject({ peerId: A, state: 'ringing', direction: 'incoming' });
  return { a, b };
}

async function active() {
  const { a, b } = await ringing();
  await b.calls.answerCall();
  await tick(10);
  expect(a.call()).toMatchObject({ state: 'active' });
  return { a, b };
}

const record = (event, direction, timed) => ({ callType: 'audio', event, direction, durationMs: timed ? expect.any(Number) : null });

describe('how a call ends: one record on each side', () => {
  const cases = [
    ['the callee declines', ringing, ({ b }) => b.calls.declineCall(), record('declined', 'outgoing'), record('declined', 'incoming')],
    ['the caller ends it', active, ({ a }) => a.calls.endCall(), record('completed', 'outgoing', true), record('completed', 'incoming', true)],
    ['the callee ends it', active, ({ b }) => b.calls.endCall(), record('completed', 'outgoing', true), record('completed', 'incoming', true)],
    ['the caller hangs up while it rings', ringing, ({ a }) => a.calls.endCall(), record('cancelled', 'outgoing'), record('missed', 'incoming')],
    ['the link closes while it rings', ringing, () => net.hub.drop('a', B), record('unreached', 'outgoing'), record('missed', 'incoming')],
    ['the link closes during it', active, () => net.hub.drop('a', B), record('dropped', 'outgoing', true), record('dropped', 'incoming', true)],
    ['the link is reaped during it', active, () => net.hub.setHealthy('a', B, false), record('dropped', 'outgoing', true), record('dropped', 'incoming', true)],
    ['a node switch closes the link during it', active, ({ a }) => a.context().switchNode(secondNodeUrl), record('dropped', 'outgoing', true), record('dropped', 'incoming', true)],
    // The caller's own block ends its ring: not a link lost while it rang.
    ['the caller blocks the callee while it rings', ringing, ({ a }) => a.session.blocklist.blockPeer(B), record('cancelled', 'outgoing'), record('missed', 'incoming')],
  ];
  it.each(cases)('%s', async (_what, setUp, act, atA, atB) => {
    const sides = await setUp();
    const { a, b } = sides;
    await tick(2000);
    act(sides);
    await tick(7000);
    expect(a.records(B)).toEqual([{ ...atA, sender: A, recipient: B }]);
    expect(b.records(A)).toEqual([{ ...atB, sender: B, recipient: A }]);
    if (atA.durationMs !== null) expect(a.records(B)[0].durationMs).toBeGreaterThanOrEqual(2000);
    for (const side of [a, b]) {
      expect(side.call()).toBeNull();
      expect(side.session.sounds.isRinging()).toBe(false);
      for (const stream of side.mic.streams) expect(stream.getTracks().every((t) => t.stopped)).toBe(true);
    }
    expect(net.hub.connections().filter((c) => c.isOpen).every((c) => c.senders.length === 0)).toBe(true);
  });
});

describe('a ring that gets no answer', () => {
  it('ends after 60 s as not answered, with its record, and the callee that rang records it missed', async () => {
    const { a, b } = await ringing();
    await tick(ringTimeoutMs - 100);
    expect(a.call()).toMatchObject({ state: 'ringing' });
    await tick(200);
    expect(a.call()).toBeNull();
    expect(a.session.sounds.isRinging()).toBe(false);
    expect(a.mic.streams[0].getTracks().every((t) => t.stopped)).toBe(true);
    expect(a.records(B)).toEqual([{ ...record('unanswered', 'outgoing'), sender: A, recipient: B }]);
    expect(a.sentTypes(B).filter((t) => t === 'call-end')).toHaveLength(1);
    await tick(10);
    expect(b.call()).toBeNull();
    expect(b.records(A)).toEqual([{ ...record('missed', 'incoming'), sender: B, recipient: A }]);
  });

  it('a callee that does not take calls from the caller drops the offer: the caller\'s ring ends all the same', async () => {
    // B links first (the greater id offers), as a contact of its own.
    const a = await device('a', A, [row(B, 'pending', 'incoming')]);
    const b = await device('b', B, [row(A)]);
    await tick(dialIntervalMs * 2);
    await b.calls.startCall(A);
    await tick(10);
    expect(b.call()).toMatchObject({ state: 'ringing' });
    expect(a.call()).toBeNull();
    await tick(ringTimeoutMs);
    expect(b.call()).toBeNull();
    expect(b.records(A)).toEqual([{ ...record('unanswered', 'outgoing'), sender: B, recipient: A }]);
    expect(a.records(B)).toEqual([]);
  });

  it.each([
    ['accepted', (sides) => sides.b.calls.answerCall()],
    ['declined', (sides) => sides.b.calls.declineCall()],
  ])('a call %s in time is not ended by the time-out', async (_what, act) => {
    const sides = await ringing();
    await tick(ringTimeoutMs / 2);
    await act(sides);
    await tick(ringTimeoutMs);
    expect(sides.a.records(B).map((r) => r.event)).not.toContain('unanswered');
    expect(sides.a.sentTypes(B).filter((t) => t === 'call-end')).toHaveLength(0);
  });
});

describe('where a call can ring', () => {
  // [what, caller, its contacts, callee, its contacts, options, rings]; the
  // greater id of two offers the link.
  it.each([
    ['an accepted contact on a proven link', A, [row(B)], B, [row(A)], {}, true],
    ['a connected peer asked to be a contact, no answer yet', C, [row(B, 'pending', 'outgoing')], B, [], {}, false],
    ['a connected stranger', A, [], B, [row(A)], {}, false],
    ['an accepted contact on a link that proved nothing', A, [row(B)], B, [row(A)], { unproven: true }, false],
  ])('%s', async (_what, callerId, callerContacts, calleeId, calleeContacts, options, rings) => {
    const caller = await device('caller', callerId, callerContacts, options);
    const callee = await device('callee', calleeId, calleeContacts);
    await tick(dialIntervalMs * 2);
    expect(caller.context().connectedPeerIds.has(calleeId)).toBe(true);
    expect(caller.calls.canCall(calleeId)).toBe(rings);
    await caller.calls.startCall(calleeId);
    await tick(10);
    expect(caller.call() !== null).toBe(rings);
    expect(caller.sentTypes(calleeId).includes('call-offer')).toBe(rings);
    expect(callee.call() !== null).toBe(rings);
  });

  it('an own device is called without a key exchange; no second call while one exists', async () => {
    const one = await device('one', A, []);
    await device('two', A, []);
    expect(one.calls.canCall(A)).toBe(false);
    await tick(dialIntervalMs);
    expect(one.calls.canCall(A)).toBe(true);
    await one.calls.startCall(A);
    expect(one.calls.canCall(A)).toBe(false);
  });
});

describe('microphone and tracks', () => {
  it('the caller captures at once but its audio goes out only after acceptance, then both sides hear each other', async () => {
    const { a, b } = await ringing();
    expect(a.mic.streams).toHaveLength(1);
    expect(a.call().localStream).toBe(a.mic.streams[0]);
    expect(a.session.sounds.isRinging()).toBe(true);
    expect(b.session.sounds.isRinging()).toBe(true);
    const link = net.hub.linkOf('a', B);
    expect(link.senders).toEqual([]);
    expect(link.offeredTracks.every((n) => n === 0)).toBe(true);

    await b.calls.answerCall();
    await tick(10);
    expect(link.senders.map((s) => s.track)).toEqual(a.mic.streams[0].getTracks());
    expect(link.offeredTracks.at(-1)).toBe(1);
    expect(net.hub.linkOf('b', A).senders).toHaveLength(1);
    expect(a.call().remoteStream).toBe(b.mic.streams[0]);
    expect(b.call().remoteStream).toBe(a.mic.streams[0]);
    expect(a.session.sounds.isRinging()).toBe(false);
  });

  it('mute disables the local tracks and tells the other side, which shows it; unmute enables them and takes it back', async () => {
    const { a, b } = await active();
    const sent = a.sentTypes(B).length;
    expect(b.call().remoteMuted).toBe(false);
    a.calls.toggleMute();
    expect(a.call().isMuted).toBe(true);
    expect(a.mic.streams[0].getTracks()[0].enabled).toBe(false);
    await tick(10);
    expect(b.call()).toMatchObject({ remoteMuted: true, isMuted: false });
    a.calls.toggleMute();
    expect(a.call().isMuted).toBe(false);
    expect(a.mic.streams[0].getTracks()[0].enabled).toBe(true);
    await tick(10);
    expect(b.call().remoteMuted).toBe(false);
    expect(a.sentTypes(B).slice(sent)).toEqual(['call-mute', 'call-mute']);
  });

  it('a mute set while the call rings is told once it is accepted; a mute signal of another peer, or of no call, changes nothing', async () => {
    const { a, b } = await ringing();
    a.calls.toggleMute();
    await tick(10);
    expect(a.sentTypes(B)).not.toContain('call-mute');
    await b.calls.answerCall();
    await tick(10);
    expect(b.call().remoteMuted).toBe(true);
    b.network.bridgeRef.current.handleCallSignal(C, { type: 'call-mute', muted: false });
    for (const muted of ['no', undefined, 0]) b.network.bridgeRef.current.handleCallSignal(A, { type: 'call-mute', muted });
    expect(b.call().remoteMuted).toBe(true);
  });

  it('the chosen input device is asked for exactly', async () => {
    const { a } = await pair();
    a.storage.write('tarnwick:audioInputDeviceId', 'usb-mic');
    await a.calls.startCall(B);
    expect(a.mic.constraints).toEqual([{ audio: { deviceId: { exact: 'usb-mic' } } }]);
  });

  it.each([
    ['NotAllowedError', 'Microphone permission denied'],
    ['NotFoundError', 'Could not access microphone'],
  ])('a capture failing with %s: "%s" for 5 s, no call, nothing sent', async (name, text) => {
    const { a, b } = await pair();
    a.mic.refuse(name);
    await a.calls.startCall(B);
    await tick(10);
    expect(a.call()).toBeNull();
    expect(a.error()).toBe(text);
    expect(a.sentTypes(B)).not.toContain('call-offer');
    expect(b.call()).toBeNull();
    await tick(callErrorMs);
    expect(a.error()).toBeNull();
  });

  it('the callee\'s refused microphone answers false, which the caller records as declined', async () => {
    const { a, b } = await ringing();
    b.mic.refuse('NotAllowedError');
    await b.calls.answerCall();
    await tick(10);
    expect(b.error()).toBe('Microphone permission denied');
    expect(b.call()).toBeNull();
    expect(b.records(A)).toEqual([]);
    expect(a.call()).toBeNull();
    expect(a.records(B)).toEqual([{ ...record('declined', 'outgoing'), sender: A, recipient: B }]);
  });

  it('a call that ends while the caller captures sends no offer and releases the microphone', async () => {
    const { a, b } = await pair();
    const release = a.mic.hold();
    const starting = a.calls.startCall(B);
    a.calls.endCall();
    release();
    await starting;
    await tick(10);
    expect(a.call()).toBeNull();
    expect(a.mic.streams[0].getTracks()[0].stopped).toBe(true);
    expect(a.sentTypes(B)).not.toContain('call-offer');
    expect(b.call()).toBeNull();
  });

  it('a call that ends while the callee captures sends no answer and releases the microphone', async () => {
    const { a, b } = await ringing();
    const release = b.mic.hold();
    const answering = b.calls.answerCall();
    a.calls.endCall();
    await tick(10);
    release();
    await answering;
    await tick(10);
    expect(b.call()).toBeNull();
    expect(b.records(A)).toEqual([{ ...record('missed', 'incoming'), sender: B, recipient: A }]);
    expect(b.mic.streams[0].getTracks()[0].stopped).toBe(true);
    expect(b.sentTypes(A)).not.toContain('call-answer');
    expect(net.hub.linkOf('b', A).senders).toEqual([]);
  });
});

describe('who may ring', () => {
  it.each([
    ['an accepted contact', B, row(B), true],
    ['an own device', 'self:other-device', null, true],
    ['a pending contact', B, row(B, 'pending', 'incoming'), false],
    ['a stranger', C, null, false],
  ])('a call-offer from %s', async (_what, key, contact, rings) => {
    const d = await device('a', A, contact ? [contact] : []);
    d.calls.bridge.handleCallSignal(key, { type: 'call-offer', mediaType: 'audio' });
    await tick(10);
    expect(d.call() !== null).toBe(rings);
    expect(d.session.metrics.get('webrtc.rejected')).toBe(rings ? 0 : 1);
    expect(d.session.sounds.isRinging()).toBe(rings);
    expect(d.core.callsOf('plugin:notification|notify').length > 0).toBe(rings);
  });

  it('a second offer while a call rings, from anyone, is answered false and leaves the call as it was', async () => {
    const a = await device('a', A, [row(B), row(C)]);
    const b = await device('b', B, [row(A), row(C)]);
    const c = await device('c', C, [row(A), row(B)]);
    await tick(dialIntervalMs * 2);
    await a.calls.startCall(B);
    await tick(10);
    const before = b.call();
    await c.calls.startCall(B);
    await a.calls.startCall(B); // a call exists at A: nothing
    b.calls.bridge.handleCallSignal(A, { type: 'call-offer' });
    await tick(10);
    expect(b.call()).toBe(before);
    expect(c.call()).toBeNull();
    expect(c.records(B)).toEqual([{ ...record('declined', 'outgoing'), sender: C, recipient: B }]);
    expect(b.records(C)).toEqual([]);
    expect(b.sentTypes(A).filter((t) => t === 'call-answer')).toHaveLength(1);
  });

  it('an answer counts only for the caller\'s ringing call; "accepted" false, null, 0, "" and absent decline', async () => {
    for (const accepted of [false, null, 0, '', undefined]) {
      const { a } = await pair();
      await a.calls.startCall(B);
      a.calls.bridge.handleCallSignal(C, { type: 'call-answer', accepted: true });
      expect(a.call().state).toBe('ringing');
      a.calls.bridge.handleCallSignal(B, accepted === undefined ? { type: 'call-answer' } : { type: 'call-answer', accepted });
      expect(a.call()).toBeNull();
      expect(a.records(B).at(-1)).toMatchObject({ event: 'declined', direction: 'outgoing' });
      await net.close();
      net = createDeviceNet();
    }
    const { a, b } = await ringing();
    b.calls.bridge.handleCallSignal(A, { type: 'call-answer', accepted: false });
    expect(b.call().state).toBe('ringing');
    a.calls.bridge.handleCallSignal(B, { type: 'call-answer', accepted: 'yes' });
    expect(a.call().state).toBe('active');
  });
});

describe('own devices', () => {
  it('calling oneself rings the other device; only the calling device keeps a record, under the own peer id', async () => {
    const one = await device('one', A, []);
    const two = await device('two', A, []);
    await tick(dialIntervalMs);
    await one.calls.startCall(A);
    await tick(10);
    expect(one.call().peerId).toBe(`self:${two.deviceId}`);
    expect(two.call()).toMatchObject({ peerId: `self:${one.deviceId}`, state: 'ringing' });
    // Named by the own display name (this device's, the same on every device of a real identity).
    expect(two.core.callsOf('plugin:notification|notify')[0].options.body).toBe('two (another device) is calling…');
    await two.calls.answerCall();
    await tick(1000);
    two.calls.endCall();
    await tick(10);
    expect(one.records(A)).toEqual([{ ...record('completed', 'outgoing', true), sender: A, recipient: A }]);
    expect(two.records(A)).toEqual([]);
  });
});

describe('the agent voice connection', () => {
  const ownsB = (a) => a.storage.write(OWNED_AGENTS_KEY, JSON.stringify([B]));

  it('an owned agent that reports itself a bot is called over its own connection, offered with "v": 1', async () => {
    const { a, b } = await pair();
    ownsB(a);
    a.session.presence.setPeerPresence(B, 'online', true);
    await a.calls.startCall(B);
    await tick(10);
    await b.calls.answerCall();
    await tick(10);
    const [voice] = a.Rtc.all;
    expect(voice.config).toBeUndefined(); // no node ICE servers, no STUN setting
    expect(voice.tracks.map((t) => t.track)).toEqual(a.mic.streams[0].getAudioTracks());
    const toB = net.hub.linkOf('a', B).sent.map((t) => JSON.parse(t));
    expect(toB.find((m) => m.type === 'voice-sdp')).toEqual({ type: 'voice-sdp', sdp: 'v=0 offer with 1 track(s)', sdpType: 'offer', v: 1 });
    voice.onicecandidate({ candidate: { candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', sdpMid: '0' } });
    expect(JSON.parse(net.hub.linkOf('a', B).sent.at(-1))).toEqual({ type: 'voice-ice', candidate: 'candidate:1 1 udp 1 10.0.0.1 5000 typ host', mid: '0', v: 1 });
    expect(net.hub.linkOf('a', B).offeredTracks.every((n) => n === 0)).toBe(true);

    // The agent's answer and candidates count only from the agent's key.
    a.calls.bridge.handleCallSignal(C, { type: 'voice-sdp', sdpType: 'answer', sdp: 'from c' });
    a.calls.bridge.handleCallSignal(C, { type: 'voice-ice', candidate: 'from c', mid: '0' });
    b.link(A).send(JSON.stringify({ type: 'voice-sdp', sdpType: 'answer', sdp: 'answer sdp', v: 1 }));
    b.link(A).send(JSON.stringify({ type: 'voice-ice', candidate: 'candidate:2', mid: '0', v: 1 }));
    b.link(A).send(JSON.stringify({ type: 'voice-ice', candidate: 'candidate:3', mid: null, v: 1 }));
    await tick(10);
    expect(voice.remote).toEqual({ type: 'answer', sdp: 'answer sdp' });
    expect(voice.candidates).toEqual([{ candidate: 'candidate:2', sdpMid: '0' }, { candidate: 'candidate:3' }]);
    a.calls.endCall();
    expect(voice.closed).toBe(true);
  });

  it('a voice connection that fails ends the call as dropped, and the agent is told', async () => {
    const { a, b } = await pair();
    ownsB(a);
    a.session.presence.setPeerPresence(B, 'online', true);
    await a.calls.startCall(B);
    await tick(10);
    await b.calls.answerCall();
    await tick(2000);
    const [voice] = a.Rtc.all;
    voice.iceConnectionState = 'failed';
    voice.oniceconnectionstatechange();
    await tick(10);
    expect(a.call()).toBeNull();
    expect(a.records(B)).toEqual([{ ...record('dropped', 'outgoing', true), sender: A, recipient: B }]);
    expect(a.sentTypes(B)).toContain('call-end');
    expect(b.call()).toBeNull();
    expect(voice.closed).toBe(true);
    expect(a.mic.streams.every((stream) => stream.getTracks().every((t) => t.stopped))).toBe(true);
  });

  it.each([
    ['no node servers and no setting: host candidates only', [], '', undefined],
    ['no node servers: the STUN setting', [], 'stun:stun.test:3478', { iceServers: [{ urls: 'stun:stun.test:3478' }] }],
    ['the node\'s servers before the setting', [{ urls: 'turn:turn.test', username: 'u', credential: 'c' }], 'stun:stun.test:3478', { iceServers: [{ urls: 'turn:turn.test', username: 'u', credential: 'c' }] }],
  ])('ICE servers of the voice connection: %s', async (_what, nodeServers, agentStunUrl, config) => {
    const { a, b } = await pair({ a: { media: { agentStunUrl } } });
    ownsB(a);
    a.session.presence.setPeerPresence(B, 'online', true);
    if (nodeServers.length) a.session.iceServers.applyIceServers(nodeServers);
    await a.calls.startCall(B);
    await tick(10);
    await b.calls.answerCall();
    await tick(10);
    expect(a.Rtc.all.map((pc) => pc.config)).toEqual([config]);
  });

  it('a contact\'s own agent or native-voice report does not move its call off the data connection', async () => {
    const { a, b } = await pair();
    a.session.presence.setPeerPresence(B, 'online', true, true);
    await a.calls.startCall(B);
    await tick(10);
    await b.calls.answerCall();
    await tick(10);
    expect(a.Rtc.all).toEqual([]);
    expect(net.hub.linkOf('a', B).offeredTracks.at(-1)).toBe(1);
  });
});

describe('native voice', () => {
  it('starts, answers, mutes and forwards signals through the native voice, and adds no tracks', async () => {
    const voiceA = fakeNativeVoice();
    const voiceB = fakeNativeVoice();
    const a = await device('a', A, [row(B)], { media: { usesNativeTransport: true, nativeVoice: voiceA } });
    const b = await device('b', B, [row(A)], { media: { usesNativeTransport: true, nativeVoice: voiceB } });
    await tick(dialIntervalMs);
    await a.calls.startCall(B);
    await tick(10);
    expect(voiceA.startNativeVoice.mock.calls).toEqual([[B]]);
    await b.calls.answerCall();
    await tick(10);
    expect(a.call().state).toBe('active');
    expect(a.mic.streams).toEqual([]);
    expect(net.hub.connections().every((c) => c.senders.length === 0 && c.offeredTracks.every((n) => n === 0))).toBe(true);

    // The native side's signals go out as they are; the peer's come back to it.
    voiceA.handlers.send(B, { type: 'voice-sdp', sdp: 'native offer', sdpType: 'offer', v: 3 });
    await tick(10);
    expect(voiceB.forwardVoiceSignal.mock.calls).toEqual([[A, { type: 'voice-sdp', sdp: 'native offer', sdpType: 'offer', v: 3 }]]);
    a.calls.toggleMute();
    expect(voiceA.setNativeVoiceMuted.mock.calls).toEqual([[B, true]]);
    expect(a.call().isMuted).toBe(true);
    await tick(10);
    expect(b.call().remoteMuted).toBe(true);
    voiceB.handlers.onState(A, 'failed');
    await tick(10);
    expect(b.call()).toBeNull();
    expect(voiceB.stopNativeVoice.mock.calls).toEqual([[A]]);
    expect(a.call()).toBeNull();
    expect(a.records(B)).toEqual([{ ...record('completed', 'outgoing', true), sender: A, recipient: B }]);
  });

  it('a native voice that cannot start: "Could not start the call" at the caller, "Could not answer the call" and a false answer at the callee', async () => {
    const a = await device('a', A, [row(B)], { media: { usesNativeTransport: true, nativeVoice: fakeNativeVoice({ failStart: true }) } });
    const b = await device('b', B, [row(A)], { media: { usesNativeTransport: true, nativeVoice: fakeNativeVoice({ failStart: true }) } });
    await tick(dialIntervalMs);
    await a.calls.startCall(B);
    expect(a.error()).toBe('Could not start the call');
    expect(a.call()).toBeNull();
    b.calls.bridge.handleCallSignal(A, { type: 'call-offer' });
    await b.calls.answerCall();
    await tick(10);
    expect(b.error()).toBe('Could not answer the call');
    expect(b.sentTypes(A)).toContain('call-answer');
    expect(b.records(A)).toEqual([]);
  });
});
