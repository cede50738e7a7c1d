// The web view's voice transport: the call's audio as microphone tracks on
// the data connection, renegotiated once the callee accepts, or, for an
// owned agent peer, on a separate agent voice connection negotiated with
// "voice-sdp" and "voice-ice".
import { short } from '../platform/log.js';
import { callErrors, microphoneError, stopStream } from './voice-transport.js';

/**
 * @param media the page's { RTCPeerConnection, MediaStream, agentStunUrl }
 * @param log the "webrtc" log channel
 * @param capture () -> the microphone stream (a promise)
 * @param connectionOf (key) -> the data connection to `key`, or absent
 * @param sendPlain (key, message): sends `message` without the wire version
 * @param iceServers () -> the node's ICE servers
 * @param isFlagged (key) -> whether calls to `key` take the agent voice connection
 * @param callPeer () -> the current call's key, or null
 * @param onRemoteStream (stream): the current call hears `stream`
 */
export function createWebVoice({ media, log, capture, connectionOf, sendPlain, iceServers, isFlagged, callPeer, onRemoteStream }) {
  // The tracks this call put on the data connection, and its agent voice connection.
  let senders = [];
  let voicePc = null;

  // The microphone goes onto the data connection only once the call is
  // accepted: an offer made while it rings (an ICE restart too) carries no audio.
  function addTracks(conn, stream) {
    for (const track of stream.getTracks()) senders.push(conn.addTrack(track, stream));
  }

  // ---- the agent voice connection ------------------------------------------------

  function voiceIceServers() {
    const servers = iceServers();
    if (servers.length > 0) return servers;
    return media.agentStunUrl ? [{ urls: media.agentStunUrl }] : [];
  }

  // `current` tells whether the call it was started for still runs;
  // `onCaptured` takes the stream captured for a call that had none.
  async function startVoiceConnection(key, { localStream, current, onCaptured }) {
    const servers = voiceIceServers();
    const pc = servers.length > 0 ? new media.RTCPeerConnection({ iceServers: servers }) : new media.RTCPeerConnection();
    voicePc = pc;
    pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c || !c.candidate) return;
      sendPlain(key, { type: 'voice-ice', candidate: c.candidate, mid: c.sdpMid ?? null, v: 1 });
    };
    pc.ontrack = (event) => {
      if (callPeer() === key) onRemoteStream(event.streams?.[0] ?? new media.MediaStream([event.track]));
    };
    pc.oniceconnectionstatechange = () => {
      const state = pc.iceConnectionState;
      if (state === 'failed' || state === 'closed') log.warn(`bot voice PC ICE ${state} for ${short(key)}`);
    };
    let stream = localStream;
    if (!stream) {
      stream = await capture();
      if (!current() || voicePc !== pc) {
        stopStream(stream);
        return;
      }
      onCaptured(stream);
    }
    for (const track of stream.getAudioTracks()) pc.addTrack(track, stream);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (voicePc !== pc) return;
    if (offer.sdp) sendPlain(key, { type: 'voice-sdp', sdp: offer.sdp, sdpType: 'offer', v: 1 });
    log.info(`bot voice PC created for ${short(key)}`);
  }

  function startVoice(key, options) {
    startVoiceConnection(key, options).catch((err) => log.error('voice PC setup failed:', err));
  }

  // ---- the transport -------------------------------------------------------------

  async function start() {
    try {
      // Captured now so that a refused permission shows at once.
      return { localStream: await capture() };
    } catch (err) {
      log.error('failed to start call:', err);
      return { error: microphoneError(err) };
    }
  }

  async function answer(key, current) {
    let stream;
    try {
      stream = await capture();
      if (!current()) {
        stopStream(stream);
        return null;
      }
      const conn = connectionOf(key);
      if (conn) addTracks(conn, stream);
    } catch (err) {
      log.error('failed to answer call:', err);
      stopStream(stream);
      return { error: microphoneError(err) };
    }
    return { localStream: stream };
  }

  // The callee's tracks went on with its answer; the caller's microphone
  // goes out now. An agent's call moves to the voice connection.
  function accepted(key, { outgoing, ...options }) {
    if (outgoing) {
      const conn = connectionOf(key);
      if (!conn) return null;
      try {
        if (options.localStream) addTracks(conn, options.localStream);
      } catch (err) {
        log.error('failed to start call:', err);
        return { error: callErrors.microphone };
      }
      if (!isFlagged(key)) {
        Promise.resolve()
          .then(() => conn.renegotiate())
          .catch((err) => log.error('call renegotiation failed:', err));
        return null;
      }
    } else if (!isFlagged(key)) return null;
    startVoice(key, options);
    return null;
  }

  function mute(call, muted) {
    if (!call.localStream) return false;
    for (const track of call.localStream.getAudioTracks()) track.enabled = !muted;
    return true;
  }

  function end(call) {
    stopStream(call.localStream);
    const conn = connectionOf(call.peerId);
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
  }

  // The agent's answer and candidates count only on the call's own key.
  function onSignal(key, message) {
    if (!voicePc || callPeer() !== key) return;
    if (message.type === 'voice-sdp') {
      if (message.sdpType !== 'answer' || typeof message.sdp !== 'string') return;
      voicePc.setRemoteDescription({ type: 'answer', sdp: message.sdp }).catch((err) => log.error('failed to set bot voice answer:', err));
      return;
    }
    if (typeof message.candidate !== 'string') return;
    const candidate = typeof message.mid === 'string' ? { candidate: message.candidate, sdpMid: message.mid } : { candidate: message.candidate };
    voicePc.addIceCandidate(candidate).catch((err) => log.error('failed to add bot voice ICE candidate:', err));
  }

  return { callName: 'audio call', start, answer, accepted, mute, end, onSignal, attach: () => {} };
}
