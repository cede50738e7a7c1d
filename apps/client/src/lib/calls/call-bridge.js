// What reaches the call from the network: the call messages the dispatcher
// hands over, the data connection's tracks, a link that is gone, and the
// transport's own reports of the call's audio.
import { short } from '../platform/log.js';
import { isTruthyVerdict } from '../net/limits.js';
import { callEventOfLinkEnd } from './call-states.js';

/**
 * @param calls the controller's parts: current, transport, apply(event, options),
 *   say(key, message), voiceOptions(token), mayCall(key), callerName(key),
 *   endCall(), supported, media, session, clock, log
 * -> the bridge's handleCallSignal, handleTrack and cleanupForPeer, and
 *   onTransportState for the transport's reports
 */
export function createCallBridge(calls) {
  const { current, transport, apply, say, clock, log, session } = calls;

  // The callee accepted: the caller's audio goes out now, and a mute set
  // while it rang is told.
  function onAccepted(key) {
    const token = current.token();
    if (!apply('accepted', { changes: { startedAt: clock.now() } })) return;
    if (current.call.isMuted) say(key, { type: 'call-mute', muted: true });
    const failure = transport.accepted(key, { outgoing: true, ...calls.voiceOptions(token) });
    if (!failure) return;
    apply('failed', { say: { type: 'call-end' } });
    current.setError(failure.error);
  }

  function onOffer(key) {
    if (!calls.mayCall(key)) {
      log.warn(`dropped call-offer from ${short(key)} — not a contact`);
      session.metrics.count('webrtc.rejected', 1);
      return;
    }
    if (!calls.supported || current.call) {
      say(key, { type: 'call-answer', accepted: false });
      return;
    }
    apply('offered', { peerId: key });
    Promise.resolve()
      .then(() => session.notifications.notifyIncomingCall(calls.callerName(key)))
      .catch((err) => session.log.app.warn('incoming-call notification failed:', err));
  }

  function handleCallSignal(key, message) {
    const type = message?.type;
    const { call } = current;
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
      if (call.remoteMuted !== message.muted) current.update({ remoteMuted: message.muted });
      return;
    }
    if (type === 'call-end') {
      if (call?.peerId === key) apply('ended');
    }
  }

  function handleTrack(key, event) {
    if (current.call?.peerId !== key) return;
    current.update({ remoteStream: event.streams?.[0] ?? new calls.media.MediaStream([event.track]) });
  }

  // The link to `key` is gone (closed, reaped, switched away, blocked),
  // for `reason`.
  function cleanupForPeer(key, reason) {
    if (current.call?.peerId === key) apply(callEventOfLinkEnd(reason));
  }

  // The link that carried the call's audio beside the data link (an
  // agent's voice connection) failed: the call ends as dropped, and the
  // peer, still linked, is told.
  function onVoiceLost(key) {
    if (current.call?.peerId === key) apply('voice-lost', { say: { type: 'call-end' } });
  }

  // The transport's own report of the call's audio (the native voice's).
  function onTransportState(peerId, state) {
    const { call } = current;
    if (call?.peerId !== peerId) return;
    if (state === 'connected') apply('connected', { changes: { startedAt: call.startedAt ?? clock.now() } });
    else if (state === 'failed' || state === 'closed') calls.endCall();
  }

  return { handleCallSignal, handleTrack, cleanupForPeer, onVoiceLost, onTransportState };
}
