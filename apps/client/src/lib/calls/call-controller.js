// The one audio call of a session: set up with "call-offer", "call-answer"
// and "call-end" on the data connection ("call-mute" tells the other side
// that this one muted or unmuted), its audio carried by a voice transport:
// the web view's (web-voice.js) or, in the native build, the native voice's
// (native-voice.js). What moves the call from state to state, and the
// call-event record each ended call leaves, is one table (call-states.js),
// applied here; the user's operations (call-operations.js) and what comes
// from the network (call-bridge.js) move the call only through it.
import { short } from '../platform/log.js';
import { isSelfKey } from '../net/presence.js';
import { callErrors } from './voice-transport.js';
import { callStates, callStep } from './call-states.js';
import { callErrorMs, createCurrentCall } from './current-call.js';
import { callerName, isFlagged, mayCall, recordCall } from './call-rules.js';
import { createCallOperations } from './call-operations.js';
import { createCallBridge } from './call-bridge.js';
import { createNativeVoice } from './native-voice.js';
import { createWebVoice } from './web-voice.js';

export { callErrorMs, callErrors };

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
  const { clock, storage } = session;
  const log = session.log.webrtc;
  const supported = callsSupportedOn(media.userAgent);
  const current = createCurrentCall({ clock, sounds: session.sounds });
  let ringTimer = null;

  const identity = () => net().identityRef?.current ?? null;
  const connectionOf = (key) => net().getConnection(key);
  const openConnection = (key) => {
    const conn = connectionOf(key);
    return conn?.isOpen ? conn : null;
  };
  const sendWired = (key, message) => openConnection(key)?.send(net().wire(message));
  const sendPlain = (key, message) => openConnection(key)?.send(JSON.stringify(message));

  // Whether a call to `key` can ring there: the callee rings only for an own
  // device or an accepted contact, on a link that carried the caller's
  // verified key exchange (the peer's and this side's crossed on it).
  function canRing(key) {
    if (!openConnection(key) || !mayCall(session, key)) return false;
    return isSelfKey(key) || net().isLinkProven(key) === true;
  }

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
          isFlagged: (key) => isFlagged(session, key),
          callPeer: () => current.call?.peerId ?? null,
          onRemoteStream: (stream) => current.update({ remoteStream: stream }),
          onVoiceLost: (key) => bridge.onVoiceLost(key),
        });

  // What the transport's later steps for the call of `token` are told by.
  const voiceOptions = (token) => ({
    localStream: current.call.localStream,
    current: () => current.isCurrent(token),
    onCaptured: (stream) => current.update({ localStream: stream }),
  });

  function cleanUp() {
    if (!current.call) return;
    stopRingTimer();
    transport.end(current.call);
    current.set(null);
  }

  // Moves the call by `event`, the one place that does: the step's record is
  // written, then the call is set up, moved on or cleaned up. `say` goes to
  // the call's peer once the new state is set, or, when the call ends, before
  // its audio is let go. `peerId` is the peer of a new call; `changes` go
  // with a move between states. Returns whether the event took a step.
  function apply(event, { peerId, changes, say } = {}) {
    const { call } = current;
    const step = callStep(call, event);
    if (!step) return false;
    if (step.to !== 'ringing-out') stopRingTimer();
    if (step.record) recordCall(session, identity(), call, { ...step.record, direction: step.record.direction ?? call.direction });
    if (step.to === 'idle') {
      if (say) sendWired(call.peerId, say);
      cleanUp();
      return true;
    }
    const { state, direction } = callStates[step.to];
    if (call) current.update({ ...changes, state });
    else current.begin(peerId, direction);
    if (say) sendWired(current.call.peerId, say);
    return true;
  }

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
      if (!current.isCurrent(token) || !callStep(current.call, 'ring-timeout')) return;
      log.info(`call to ${short(current.call.peerId)} not answered`);
      apply('ring-timeout', { say: { type: 'call-end' } });
    }, ringTimeoutMs);
  }

  const calls = { current, transport, apply, say: sendWired, voiceOptions, supported, media, session, clock, log };
  const operations = createCallOperations({
    ...calls,
    startRingTimer,
    canRing,
    resolve: (peerId) => net().resolveCallPeerId(peerId),
    hasLink: (key) => openConnection(key) !== null,
  });
  const bridge = createCallBridge({
    ...calls,
    mayCall: (key) => mayCall(session, key),
    callerName: (key) => callerName(session, identity(), key),
    endCall: operations.endCall,
  });

  // The provider mounted: the transport's own signals and states reach this
  // call layer. Returns the detach of an unmount: the ringtone stops and a
  // running call lets go of the microphone, without a record.
  function attach() {
    transport.attach({ send: (peerId, message) => sendPlain(peerId, message), onState: bridge.onTransportState });
    return () => {
      cleanUp();
      current.detach();
    };
  }

  return {
    getSnapshot: current.getSnapshot,
    subscribe: current.subscribe,
    callsSupported: supported,
    ...operations,
    bridge: { handleCallSignal: bridge.handleCallSignal, handleTrack: bridge.handleTrack, cleanupForPeer: bridge.cleanupForPeer },
    attach,
  };
}
