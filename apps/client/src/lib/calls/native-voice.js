// The voice transport of the native build: the call's audio runs in the
// native voice, outside the web view, which negotiates it with its own
// "voice-sdp" and "voice-ice"; this side only relays those signals.
import { callErrors } from './voice-transport.js';

/**
 * @param nativeVoice the page's native voice: startNativeVoice(key),
 *   stopNativeVoice(key), setNativeVoiceMuted(key, muted),
 *   forwardVoiceSignal(key, message), setVoiceHandlers(send, onState)
 * @param log the "webrtc" log channel
 */
export function createNativeVoice({ nativeVoice, log }) {
  let subscribed = false;

  async function startVoice(key, failure, error) {
    try {
      await nativeVoice.startNativeVoice(key);
      return {};
    } catch (err) {
      log.error(failure, err);
      return { error };
    }
  }

  return {
    callName: 'native audio call',
    start: (key) => startVoice(key, 'failed to start native call:', callErrors.nativeStart),
    answer: (key) => startVoice(key, 'failed to answer native call:', callErrors.nativeAnswer),
    accepted: () => null,
    mute(call, muted) {
      nativeVoice.setNativeVoiceMuted(call.peerId, muted);
      return true;
    },
    end(call) {
      Promise.resolve(nativeVoice.stopNativeVoice(call.peerId)).catch(() => {});
    },
    onSignal(key, message) {
      Promise.resolve()
        .then(() => nativeVoice.forwardVoiceSignal(key, message))
        .catch((err) => log.error('native voice signal failed:', err));
    },
    // The native voice's own signals go to the peer as they are, and its
    // states reach the controller; subscribed once, on the first mount.
    attach({ send, onState }) {
      if (subscribed) return;
      subscribed = true;
      nativeVoice.setVoiceHandlers(send, onState);
    },
  };
}
