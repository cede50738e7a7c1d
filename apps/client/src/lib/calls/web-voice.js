// The web view's voice transport: the call's audio as microphone tracks on
// the data connection, renegotiated once the callee accepts, or, for an
// owned agent peer, on a separate agent voice connection (agent-voice.js).
import { callErrors, microphoneError, stopStream } from './voice-transport.js';
import { createAgentVoice } from './agent-voice.js';

/**
 * @param log the "webrtc" log channel
 * @param capture () -> the microphone stream (a promise)
 * @param connectionOf (key) -> the data connection to `key`, or absent
 * @param isFlagged (key) -> whether calls to `key` take the agent voice connection
 * @param media, sendPlain, iceServers, callPeer, onRemoteStream, onVoiceLost:
 *   for the agent voice connection (agent-voice.js, its onLost)
 */
export function createWebVoice({ media, log, capture, connectionOf, sendPlain, iceServers, isFlagged, callPeer, onRemoteStream, onVoiceLost }) {
  // The tracks this call put on the data connection.
  let senders = [];
  const agent = createAgentVoice({ media, log, capture, sendPlain, iceServers, callPeer, onRemoteStream, onLost: onVoiceLost });

  // The microphone goes onto the data connection only once the call is
  // accepted: an offer made while it rings (an ICE restart too) carries no audio.
  function addTracks(conn, stream) {
    for (const track of stream.getTracks()) senders.push(conn.addTrack(track, stream));
  }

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
    agent.start(key, options);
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
    agent.close();
  }

  return { callName: 'audio call', start, answer, accepted, mute, end, onSignal: agent.onSignal, attach: () => {} };
}
