// The agent voice connection of a call to an owned agent: a peer
// connection of its own, beside the data connection, that carries the
// call's audio; this side offers it with "voice-sdp" and trickles "voice-ice"
// (both with "v": 1, not through the wire), the agent answers.
import { short } from '../platform/log.js';
import { stopStream } from './voice-transport.js';

/**
 * @param media the page's { RTCPeerConnection, MediaStream, agentStunUrl }
 * @param log the "webrtc" log channel
 * @param capture () -> the microphone stream (a promise)
 * @param sendPlain (key, message): sends `message` without the wire version
 * @param iceServers () -> the node's ICE servers
 * @param callPeer () -> the current call's key, or null
 * @param onRemoteStream (stream): the current call hears `stream`
 * @param onLost (key): the voice connection of the call with `key` failed
 */
export function createAgentVoice({ media, log, capture, sendPlain, iceServers, callPeer, onRemoteStream, onLost }) {
  let voicePc = null;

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
    // A connection this side closed is no longer the call's and says nothing.
    pc.oniceconnectionstatechange = () => {
      const state = pc.iceConnectionState;
      if ((state !== 'failed' && state !== 'closed') || voicePc !== pc) return;
      log.warn(`bot voice PC ICE ${state} for ${short(key)}`);
      onLost(key);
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

  function start(key, options) {
    startVoiceConnection(key, options).catch((err) => log.error('voice PC setup failed:', err));
  }

  function close() {
    const pc = voicePc;
    if (!pc) return;
    voicePc = null;
    try {
      pc.close();
    } catch {
      /* already closed */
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

  return { start, close, onSignal };
}
