// The one audio call of a session: set up with "call-offer", "call-answer"
// and "call-end" on the data connection ("call-mute" tells the other side
// that this one muted or unmuted), its audio carried by a voice transport:
// the web view's (web-voice.js) or, in the native build, the native voice's
// (native-voice.js). What moves the call from state to state, and the
// call-event record each ended call leaves, is one table (call-states.js).
//
// The current call lives here, not in React state: every handler reads it at
// the moment it runs, so a message between two renders sees the latest call.
import { createStore } from '../platform/store.js';
import { short } from '../platform/log.js';
import { attributeSelfKey, isSelfKey } from '../net/presence.js';
import { isOwnedAgent } from '../net/agent-claims.js';
import { isTruthyVerdict } from '../net/limits.js';
import { callErrors, stopStream } from './voice-transport.js';
import { callStateOf, callStates, callStep } from './call-states.js';
import { createNativeVoice } from './native-voice.js';
import { createWebVoice } from './web-voice.js';

export { callErrors };

export const callErrorMs = 5000;
// An outgoing call that rings this long ends as not answered: a callee that
// drops the offer (it does not take calls from this side) never answers.
export const ringTimeoutMs = 60000;
export const audioInputKey = 'tarnwick:audioInputDeviceId';

export function callsSupportedOn(userAgent) {
  return !/Android/.test(userAgent ?? '');
}

/**
 * @param session the session's stores and platform pieces: log, clock,
 *   metrics, storage, contacts, presence, notifications, sounds,
 *   messageStore, createCallEventMessage, peerNames, iceServers
 * @param media the page's { getUserMedia(constraints), RTCPeerConnection,
 *   MediaStream, userAgent, usesNativeTransport, nativeVoice, agentStunUrl }
 * @param net the network's { getConnection(key), resolveCallPeerId(key),
 *   isLinkProven(key), wire(message), identityRef }, read at every use
 */
export function createCallController({ session, media, net }) {
  const { clock, metrics, storage, presence } = session;
  const log = session.log.webrtc;
  const notifier = createStore();
  const supported = callsSupportedOn(media.userAgent);

  let call = null;
  let callError = null;
  let errorTimer = null;
  let ringTimer = null;
  // Tells one call from the next across the awaits of capture and set-up.
  let serial = 0;
  let callSerial = 0;
  let snapshot = { activeCall: null, callError: null };

  const identity = () => net().identityRef?.current ?? null;
  const connectionOf = (key) => net().getConnection(key);
  const openConnection = (key) => {
    const conn = connectionOf(key);
    return conn?.isOpen ? conn : null;
  };
  const sendWired = (key, message) => openConnection(key)?.send(net().wire(message));
  const sendPlain = (key, message) => openConnection(key)?.send(JSON.stringify(message));

  function publish() {
    snapshot = { activeCall: call, callError };
    notifier.notify();
  }

  function setCall(next) {
    const before = call;
    call = next;
    if (before?.state !== next?.state || before?.direction !== next?.direction) {
      session.sounds.stopRingtone();
      if (next?.state === 'ringing') session.sounds.startRingtone(next.direction);
    }
    publish();
  }

  function update(changes) {
    setCall({ ...call, ...changes });
  }

  function setError(text) {
    clock.clearTimeout(errorTimer);
    errorTimer = null;
    callError = text;
    if (text) {
      errorTimer = clock.setTimeout(() => {
        errorTimer = null;
        callError = null;
        publish();
      }, callErrorMs);
    }
    publish();
  }

  function newCall(key, direction) {
    serial += 1;
    callSerial = serial;
    setCall({
      peerId: key,
      state: 'ringing',
      mediaType: 'audio',
      direction,
      localStream: null,
      remoteStream: null,
      startedAt: null,
      isMuted: false,
      remoteMuted: false,
    });
  }

  const isCurrent = (token) => call !== null && callSerial === token;

  function stopRingTimer() {
    clock.clearTimeout(ringTimer);
    ringTimer = null;
  }

  // The caller's ring ends after `ringTimeoutMs` without an answer, with its
  // record, and tells the callee (whose ringing, if any, becomes a missed call).
  function startRingTimer(token) {
    stopRingTimer();
    ringTimer = clock.setTimeout(() => {
      ringTimer = null;
      if (!isCurrent(token) || !callStep(call, 'ring-timeout')) return;
      log.info(`call to ${short(call.peerId)} not answered`);
      apply('ring-timeout', { say: { type: 'call-end' } });
    }, ringTimeoutMs);
  }

  // Only an owned agent's own report moves its calls off the data connection.
  function isFlagged(key) {
    if (!isOwnedAgent(storage, key)) return false;
    return presence.isBotPeer(key) || presence.usesNativeVoice(key);
  }

  function mayCall(key) {
    return isSelfKey(key) || session.contacts.getContact(key)?.status === 'accepted';
  }

  // Whether a call to `key` can ring there: the callee rings only for an own
  // device or an accepted contact, on a link that carried the caller's
  // verified key exchange (the peer's and this side's crossed on it).
  function canRing(key) {
    if (!openConnection(key) || !mayCall(key)) return false;
    return isSelfKey(key) || net().isLinkProven(key) === true;
  }

  // What the screens offer a call button by.
  function canCall(peerId) {
    return supported && call === null && canRing(net().resolveCallPeerId(peerId));
  }

  function peerName(key) {
    if (isSelfKey(key)) return `${identity()?.display_name || 'You'} (another device)`;
    const { peerNames, contacts } = session;
    return peerNames.lookupPeerName(key) || contacts.getContact(key)?.displayName || peerNames.displayNameOf(key);
  }

  // ---- records -------------------------------------------------------------------

  function record(event, direction, withDuration = false) {
    const own = identity();
    if (!own || !call) return;
    if (call.direction === 'incoming' && isSelfKey(call.peerId)) return;
    const durationMs = withDuration && call.startedAt != null ? clock.now() - call.startedAt : null;
    const message = session.createCallEventMessage(
      own.public_key,
      own.display_name ?? '',
      attributeSelfKey(call.peerId, own.public_key),
      call.mediaType,
      event,
      direction,
      durationMs,
    );
    session.messageStore.addMessage(message);
  }

  // ---- the voice transport -------------------------------------------------------

  function capture() {
    const deviceId = storage.read(audioInputKey);
    return media.getUserMedia({ audio: deviceId ? { deviceId: { exact: deviceId } } : true });
  }

  const transport =
    media.usesNativeTransport === true && media.nativeVoice
      ? createNativeVoice({ nativeVoice: media.nativeVoice, log })
      : createWebVoice({
          media,
          log,
          capture,
          connectionOf,
          sendPlain,
          iceServers: () => session.iceServers?.getIceServers() ?? [],
          isFlagged,
          callPeer: () => call?.peerId ?? null,
          onRemoteStream: (stream) => update({ remoteStream: stream }),
        });

  // What the transport's later steps for the call of `token` are told by.
  const voiceOptions = (token) => ({
    localStream: call.localStream,
    current: () => isCurrent(token),
    onCaptured: (stream) => update({ localStream: stream }),
  });

  function cleanUp() {
    if (!call) return;
    stopRingTimer();
    transport.end(call);
    setCall(null);
  }

  // ---- the call's states ---------------------------------------------------------

  // Moves the call by `event`, the one place that does: the step's record is
  // written, then the call is set up, moved on or cleaned up. `say` goes to
  // the call's peer once the new state is set, or, when the call ends, before
  // its audio is let go. `peerId` is the peer of a new call; `changes` go
  // with a move between states. Returns whether the event took a step.
  function apply(event, { peerId, changes, say } = {}) {
    const step = callStep(call, event);
    if (!step) return false;
    if (step.to !== 'ringing-out') stopRingTimer();
    if (step.record) record(step.record.event, step.record.direction ?? call.direction, step.record.timed);
    if (step.to === 'idle') {
      if (say) sendWired(call.peerId, say);
      cleanUp();
      return true;
    }
    const { state, direction } = callStates[step.to];
    if (call) update({ ...changes, state });
    else newCall(peerId, direction);
    if (say) sendWired(call.peerId, say);
    return true;
  }

  // ---- operations ----------------------------------------------------------------

  async function startCall(peerId) {
    if (call || !supported) return;
    const key = net().resolveCallPeerId(peerId);
    if (!canRing(key)) return;
    setError(null);
    apply('call', { peerId: key });
    const token = callSerial;
    startRingTimer(token);
    const outcome = await transport.start(key);
    if (!isCurrent(token)) {
      stopStream(outcome.localStream);
      return;
    }
    if (outcome.error) {
      apply('failed');
      setError(outcome.error);
      return;
    }
    if (outcome.localStream) update({ localStream: outcome.localStream });
    sendWired(key, { type: 'call-offer', mediaType: 'audio' });
    log.info(`started ${transport.callName} with ${short(key)}`);
  }

  async function answerCall() {
    if (callStateOf(call) !== 'ringing-in') return;
    const key = call.peerId;
    if (!openConnection(key)) return;
    const token = callSerial;
    const outcome = await transport.answer(key, () => isCurrent(token));
    if (!outcome) return;
    if (!isCurrent(token)) {
      stopStream(outcome.localStream);
      return;
    }
    if (outcome.error) {
      apply('failed', { say: { type: 'call-answer', accepted: false } });
      setError(outcome.error);
      return;
    }
    apply('answered', { changes: { ...outcome, startedAt: clock.now() }, say: { type: 'call-answer', accepted: true } });
    transport.accepted(key, { outgoing: false, ...voiceOptions(token) });
    log.info(`answered ${transport.callName} from ${short(key)}`);
  }

  function declineCall() {
    apply('decline', { say: { type: 'call-answer', accepted: false } });
  }

  function endCall() {
    apply('hang-up', { say: { type: 'call-end' } });
  }

  // A muted microphone sends silence, which the other side cannot tell from
  // a quiet room: while the call runs each change is told ("call-mute").
  function tellMuted(key, muted) {
    sendWired(key, { type: 'call-mute', muted });
  }

  function toggleMute() {
    if (!call) return;
    const muted = !call.isMuted;
    if (!transport.mute(call, muted)) return;
    update({ isMuted: muted });
    if (call.state === 'active') tellMuted(call.peerId, muted);
  }

  // The callee accepted: the caller's audio goes out now, and a mute set
  // while it rang is told.
  function onAccepted(key) {
    const token = callSerial;
    if (!apply('accepted', { changes: { startedAt: clock.now() } })) return;
    if (call.isMuted) tellMuted(key, true);
    const failure = transport.accepted(key, { outgoing: true, ...voiceOptions(token) });
    if (!failure) return;
    apply('failed', { say: { type: 'call-end' } });
    setError(failure.error);
  }

  function onOffer(key) {
    if (!mayCall(key)) {
      log.warn(`dropped call-offer from ${short(key)} — not a contact`);
      metrics.count('webrtc.rejected', 1);
      return;
    }
    if (!supported || call) {
      sendWired(key, { type: 'call-answer', accepted: false });
      return;
    }
    apply('offered', { peerId: key });
    Promise.resolve()
      .then(() => session.notifications.notifyIncomingCall(peerName(key)))
      .catch((err) => session.log.app.warn('incoming-call notification failed:', err));
  }

  // ---- the bridge ----------------------------------------------------------------

  function handleCallSignal(key, message) {
    const type = message?.type;
    if (type === 'voice-sdp' || type === 'voice-ice') {
      transport.onSignal(key, message);
      return;
    }
    if (type === 'call-offer') {
      onOffer(key);
      return;
    }
    if (type === 'call-answer') {
      // Only the caller's ringing call is answered; an answer to anything
      // else (an incoming call, one already running) takes no step.
      if (call?.peerId !== key) return;
      if (isTruthyVerdict(message.accepted)) onAccepted(key);
      else apply('refused');
      return;
    }
    if (type === 'call-mute') {
      if (call?.peerId !== key || call.state !== 'active' || typeof message.muted !== 'boolean') return;
      if (call.remoteMuted !== message.muted) update({ remoteMuted: message.muted });
      return;
    }
    if (type === 'call-end') {
      if (call?.peerId === key) apply('ended');
    }
  }

  function handleTrack(key, event) {
    if (call?.peerId !== key) return;
    update({ remoteStream: event.streams?.[0] ?? new media.MediaStream([event.track]) });
  }

  // The link to `key` is gone (closed, reaped, switched away, blocked).
  function cleanupForPeer(key) {
    if (call?.peerId === key) apply('link-lost');
  }

  // The transport's own report of the call's audio (the native voice's).
  function onTransportState(peerId, state) {
    if (call?.peerId !== peerId) return;
    if (state === 'connected') apply('connected', { changes: { startedAt: call.startedAt ?? clock.now() } });
    else if (state === 'failed' || state === 'closed') endCall();
  }

  // The provider mounted: the transport's own signals and states reach this
  // call layer. Returns the detach of an unmount: the ringtone stops and a
  // running call lets go of the microphone, without a record.
  function attach() {
    transport.attach({ send: (peerId, message) => sendPlain(peerId, message), onState: onTransportState });
    return () => {
      cleanUp();
      session.sounds.stopRingtone();
      clock.clearTimeout(errorTimer);
    };
  }

  return {
    getSnapshot: () => snapshot,
    subscribe: notifier.subscribe,
    callsSupported: supported,
    canCall,
    startCall,
    answerCall,
    declineCall,
    endCall,
    toggleMute,
    bridge: { handleCallSignal, handleTrack, cleanupForPeer },
    attach,
  };
}
