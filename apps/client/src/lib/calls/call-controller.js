// The one audio call of a session: set up with "call-offer", "call-answer"
// and "call-end" on the data connection ("call-mute" tells the other side
// that this one muted or unmuted), its audio as microphone tracks on
// that connection (renegotiated once the callee accepts), or, for an owned
// agent peer, on a separate agent voice connection negotiated with
// "voice-sdp" and "voice-ice". Every ended call leaves a call-event record.
//
// The current call lives here, not in React state: every handler reads it at
// the moment it runs, so a message between two renders sees the latest call.
import { createStore } from '../platform/store.js';
import { short } from '../platform/log.js';
import { attributeSelfKey, isSelfKey } from '../net/presence.js';
import { isOwnedAgent } from '../net/agent-claims.js';
import { isTruthyVerdict } from '../net/limits.js';

export const callErrorMs = 5000;
// An outgoing call that rings this long ends as not answered: a callee that
// drops the offer (it does not take calls from this side) never answers.
export const ringTimeoutMs = 60000;
export const audioInputKey = 'tarnwick:audioInputDeviceId';

export const callErrors = {
  permission: 'Microphone permission denied',
  microphone: 'Could not access microphone',
  nativeStart: 'Could not start the call',
  nativeAnswer: 'Could not answer the call',
};

export function callsSupportedOn(userAgent) {
  return !/Android/.test(userAgent ?? '');
}

const microphoneError = (err) => (err?.name === 'NotAllowedError' ? callErrors.permission : callErrors.microphone);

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
  const native = media.usesNativeTransport === true && media.nativeVoice ? media.nativeVoice : null;
  const supported = callsSupportedOn(media.userAgent);

  let call = null;
  let callError = null;
  let errorTimer = null;
  let ringTimer = null;
  let senders = [];
  let voicePc = null;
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
    return serial;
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
      if (!isCurrent(token) || call.state !== 'ringing' || call.direction !== 'outgoing') return;
      log.info(`call to ${short(call.peerId)} not answered`);
      record('unanswered', 'outgoing');
      sendWired(call.peerId, { type: 'call-end' });
      cleanUp();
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

  // ---- media ---------------------------------------------------------------------

  function capture() {
    const deviceId = storage.read(audioInputKey);
    return media.getUserMedia({ audio: deviceId ? { deviceId: { exact: deviceId } } : true });
  }

  function stopStream(stream) {
    for (const track of stream?.getTracks?.() ?? []) track.stop();
  }

  // The microphone goes onto the data connection only once the call is
  // accepted: an offer made while it rings (an ICE restart too) carries no audio.
  function addTracks(conn, stream) {
    for (const track of stream.getTracks()) senders.push(conn.addTrack(track, stream));
  }

  function cleanUp() {
    if (!call) return;
    stopRingTimer();
    const key = call.peerId;
    stopStream(call.localStream);
    const conn = connectionOf(key);
    for (const sender of senders) {
      try {
        conn?.removeTrack(sender);
      } catch {
        /* the connection is gone or closing */
      }
    }
    senders = [];
    if (voicePc) {
      try {
        voicePc.close();
      } catch {
        /* already closed */
      }
      voicePc = null;
    }
    if (native) Promise.resolve(native.stopNativeVoice(key)).catch(() => {});
    setCall(null);
  }

  // ---- the agent voice connection ------------------------------------------------

  function voiceIceServers() {
    const servers = session.iceServers?.getIceServers() ?? [];
    if (servers.length > 0) return servers;
    return media.agentStunUrl ? [{ urls: media.agentStunUrl }] : [];
  }

  async function startVoiceConnection(key, token) {
    const servers = voiceIceServers();
    const pc = servers.length > 0 ? new media.RTCPeerConnection({ iceServers: servers }) : new media.RTCPeerConnection();
    voicePc = pc;
    pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c || !c.candidate) return;
      sendPlain(key, { type: 'voice-ice', candidate: c.candidate, mid: c.sdpMid ?? null, v: 1 });
    };
    pc.ontrack = (event) => {
      if (call?.peerId === key) update({ remoteStream: event.streams?.[0] ?? new media.MediaStream([event.track]) });
    };
    pc.oniceconnectionstatechange = () => {
      const state = pc.iceConnectionState;
      if (state === 'failed' || state === 'closed') log.warn(`bot voice PC ICE ${state} for ${short(key)}`);
    };
    let stream = call.localStream;
    if (!stream) {
      stream = await capture();
      if (!isCurrent(token) || voicePc !== pc) {
        stopStream(stream);
        return;
      }
      update({ localStream: stream });
    }
    for (const track of stream.getAudioTracks()) pc.addTrack(track, stream);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (voicePc !== pc) return;
    if (offer.sdp) sendPlain(key, { type: 'voice-sdp', sdp: offer.sdp, sdpType: 'offer', v: 1 });
    log.info(`bot voice PC created for ${short(key)}`);
  }

  function startVoice(key, token) {
    startVoiceConnection(key, token).catch((err) => log.error('voice PC setup failed:', err));
  }

  // ---- operations ----------------------------------------------------------------

  async function startCall(peerId) {
    if (call || !supported) return;
    const key = net().resolveCallPeerId(peerId);
    if (!canRing(key)) return;
    setError(null);
    const token = newCall(key, 'outgoing');
    startRingTimer(token);
    if (native) {
      try {
        await native.startNativeVoice(key);
        if (!isCurrent(token)) return;
        sendWired(key, { type: 'call-offer', mediaType: 'audio' });
        log.info(`started native audio call with ${short(key)}`);
      } catch (err) {
        log.error('failed to start native call:', err);
        if (!isCurrent(token)) return;
        cleanUp();
        setError(callErrors.nativeStart);
      }
      return;
    }
    let stream;
    try {
      // Captured now so that a refused permission shows at once.
      stream = await capture();
    } catch (err) {
      log.error('failed to start call:', err);
      if (!isCurrent(token)) return;
      cleanUp();
      setError(microphoneError(err));
      return;
    }
    if (!isCurrent(token)) {
      stopStream(stream);
      return;
    }
    update({ localStream: stream });
    sendWired(key, { type: 'call-offer', mediaType: 'audio' });
    log.info(`started audio call with ${short(key)}`);
  }

  async function answerCall() {
    if (call?.state !== 'ringing' || call.direction !== 'incoming') return;
    const key = call.peerId;
    if (!openConnection(key)) return;
    const token = callSerial;
    if (native) {
      try {
        await native.startNativeVoice(key);
        if (!isCurrent(token)) return;
        update({ state: 'active', startedAt: clock.now() });
        sendWired(key, { type: 'call-answer', accepted: true });
        log.info(`answered native audio call from ${short(key)}`);
      } catch (err) {
        log.error('failed to answer native call:', err);
        if (!isCurrent(token)) return;
        sendWired(key, { type: 'call-answer', accepted: false });
        cleanUp();
        setError(callErrors.nativeAnswer);
      }
      return;
    }
    let stream;
    try {
      stream = await capture();
      if (!isCurrent(token)) {
        stopStream(stream);
        return;
      }
      const conn = connectionOf(key);
      if (conn) addTracks(conn, stream);
    } catch (err) {
      log.error('failed to answer call:', err);
      stopStream(stream);
      if (!isCurrent(token)) return;
      sendWired(key, { type: 'call-answer', accepted: false });
      cleanUp();
      setError(microphoneError(err));
      return;
    }
    update({ state: 'active', localStream: stream, startedAt: clock.now() });
    sendWired(key, { type: 'call-answer', accepted: true });
    if (isFlagged(key)) startVoice(key, token);
    log.info(`answered audio call from ${short(key)}`);
  }

  function declineCall() {
    if (call?.state !== 'ringing') return;
    record('declined', 'incoming');
    sendWired(call.peerId, { type: 'call-answer', accepted: false });
    cleanUp();
  }

  function endCall() {
    if (!call) return;
    if (call.state === 'active') record('completed', call.direction, true);
    else if (call.direction === 'outgoing') record('cancelled', 'outgoing');
    sendWired(call.peerId, { type: 'call-end' });
    cleanUp();
  }

  // A muted microphone sends silence, which the other side cannot tell from
  // a quiet room: while the call runs each change is told ("call-mute").
  function tellMuted(key, muted) {
    sendWired(key, { type: 'call-mute', muted });
  }

  function toggleMute() {
    if (!call) return;
    const muted = !call.isMuted;
    if (native) {
      native.setNativeVoiceMuted(call.peerId, muted);
      update({ isMuted: muted });
    } else {
      if (!call.localStream) return;
      for (const track of call.localStream.getAudioTracks()) track.enabled = !muted;
      update({ isMuted: muted });
    }
    if (call.state === 'active') tellMuted(call.peerId, muted);
  }

  // The callee accepted: the caller's microphone goes out now, and a mute
  // set while it rang is told.
  function onAccepted(key) {
    const token = callSerial;
    stopRingTimer();
    update({ state: 'active', startedAt: clock.now() });
    if (call.isMuted) tellMuted(key, true);
    const conn = connectionOf(key);
    if (!conn || native) return;
    try {
      if (call.localStream) addTracks(conn, call.localStream);
    } catch (err) {
      log.error('failed to start call:', err);
      sendWired(key, { type: 'call-end' });
      cleanUp();
      setError(callErrors.microphone);
      return;
    }
    if (isFlagged(key)) {
      startVoice(key, token);
      return;
    }
    Promise.resolve()
      .then(() => conn.renegotiate())
      .catch((err) => log.error('call renegotiation failed:', err));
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
    newCall(key, 'incoming');
    Promise.resolve()
      .then(() => session.notifications.notifyIncomingCall(peerName(key)))
      .catch((err) => session.log.app.warn('incoming-call notification failed:', err));
  }

  function onVoiceSignal(key, message) {
    if (!voicePc || call?.peerId !== key) return;
    if (message.type === 'voice-sdp') {
      if (message.sdpType !== 'answer' || typeof message.sdp !== 'string') return;
      voicePc.setRemoteDescription({ type: 'answer', sdp: message.sdp }).catch((err) => log.error('failed to set bot voice answer:', err));
      return;
    }
    if (typeof message.candidate !== 'string') return;
    const candidate = typeof message.mid === 'string' ? { candidate: message.candidate, sdpMid: message.mid } : { candidate: message.candidate };
    voicePc.addIceCandidate(candidate).catch((err) => log.error('failed to add bot voice ICE candidate:', err));
  }

  // ---- the bridge ----------------------------------------------------------------

  function handleCallSignal(key, message) {
    const type = message?.type;
    if (type === 'voice-sdp' || type === 'voice-ice') {
      if (native) {
        Promise.resolve()
          .then(() => native.forwardVoiceSignal(key, message))
          .catch((err) => log.error('native voice signal failed:', err));
        return;
      }
      onVoiceSignal(key, message);
      return;
    }
    if (type === 'call-offer') {
      onOffer(key);
      return;
    }
    if (type === 'call-answer') {
      // Only the caller's ringing call is answered; an answer to anything
      // else (an incoming call, one already running) changes nothing.
      if (call?.peerId !== key || call.direction !== 'outgoing' || call.state !== 'ringing') return;
      if (isTruthyVerdict(message.accepted)) onAccepted(key);
      else {
        record('declined', 'outgoing');
        cleanUp();
      }
      return;
    }
    if (type === 'call-mute') {
      if (call?.peerId !== key || call.state !== 'active' || typeof message.muted !== 'boolean') return;
      if (call.remoteMuted !== message.muted) update({ remoteMuted: message.muted });
      return;
    }
    if (type === 'call-end') {
      if (call?.peerId !== key) return;
      if (call.state === 'active') record('completed', call.direction, true);
      else if (call.direction === 'incoming') record('missed', 'incoming');
      cleanUp();
    }
  }

  function handleTrack(key, event) {
    if (call?.peerId !== key) return;
    update({ remoteStream: event.streams?.[0] ?? new media.MediaStream([event.track]) });
  }

  // The link to `key` is gone (closed, reaped, switched away, blocked).
  function cleanupForPeer(key) {
    if (call?.peerId !== key) return;
    if (call.state === 'active') record('dropped', call.direction, true);
    else if (call.direction === 'incoming') record('missed', 'incoming');
    else record('cancelled', 'outgoing');
    cleanUp();
  }

  function onNativeVoiceState(peerId, state) {
    if (call?.peerId !== peerId) return;
    if (state === 'connected' && call.state !== 'active') {
      stopRingTimer();
      update({ state: 'active', startedAt: call.startedAt ?? clock.now() });
    } else if (state === 'failed' || state === 'closed') endCall();
  }

  let nativeSubscribed = false;

  // The provider mounted: the native voice's signals and states reach this
  // call layer (once). Returns the detach of an unmount: the ringtone stops
  // and a running call lets go of the microphone, without a record.
  function attach() {
    if (native && !nativeSubscribed) {
      nativeSubscribed = true;
      native.setVoiceHandlers((peerId, message) => sendPlain(peerId, message), onNativeVoiceState);
    }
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
