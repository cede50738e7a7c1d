// What the user does with a call: start one, answer, decline or end it,
// mute the microphone. Each moves the call through the controller's one
// place for that (`apply`); the waits for the transport are told from the
// next call by the call's token.
import { short } from '../platform/log.js';
import { callStateOf } from './call-states.js';
import { stopStream } from './voice-transport.js';

/**
 * @param calls the controller's parts: current, transport, apply(event, options),
 *   say(key, message), voiceOptions(token), startRingTimer(token),
 *   canRing(key), resolve(peerId), hasLink(key), supported, clock, log
 */
export function createCallOperations(calls) {
  const { current, transport, apply, say, voiceOptions, clock, log } = calls;

  // What the screens offer a call button by.
  function canCall(peerId) {
    return calls.supported && current.call === null && calls.canRing(calls.resolve(peerId));
  }

  async function startCall(peerId) {
    if (current.call || !calls.supported) return;
    const key = calls.resolve(peerId);
    if (!calls.canRing(key)) return;
    current.setError(null);
    apply('call', { peerId: key });
    const token = current.token();
    calls.startRingTimer(token);
    const outcome = await transport.start(key);
    if (!current.isCurrent(token)) {
      stopStream(outcome.localStream);
      return;
    }
    if (outcome.error) {
      apply('failed');
      current.setError(outcome.error);
      return;
    }
    if (outcome.localStream) current.update({ localStream: outcome.localStream });
    say(key, { type: 'call-offer', mediaType: 'audio' });
    log.info(`started ${transport.callName} with ${short(key)}`);
  }

  async function answerCall() {
    if (callStateOf(current.call) !== 'ringing-in') return;
    const key = current.call.peerId;
    if (!calls.hasLink(key)) return;
    const token = current.token();
    const outcome = await transport.answer(key, () => current.isCurrent(token));
    if (!outcome) return;
    if (!current.isCurrent(token)) {
      stopStream(outcome.localStream);
      return;
    }
    if (outcome.error) {
      apply('failed', { say: { type: 'call-answer', accepted: false } });
      current.setError(outcome.error);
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
  function toggleMute() {
    const { call } = current;
    if (!call) return;
    const muted = !call.isMuted;
    if (!transport.mute(call, muted)) return;
    current.update({ isMuted: muted });
    if (call.state === 'active') say(call.peerId, { type: 'call-mute', muted });
  }

  return { canCall, startCall, answerCall, declineCall, endCall, toggleMute };
}
