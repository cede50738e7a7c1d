// The one current call of a session and its error, with the snapshot the
// screens read of both. The ringtone follows the call: it loops while the
// call rings, in the tone of its direction.
//
// The call lives here, not in React state: every handler reads it at the
// moment it runs, so a message between two renders sees the latest call.
import { createStore } from '../platform/store.js';

export const callErrorMs = 5000;

/**
 * @param clock the session's clock
 * @param sounds the session's sounds (startRingtone(direction), stopRingtone())
 */
export function createCurrentCall({ clock, sounds }) {
  const notifier = createStore();
  let call = null;
  let callError = null;
  let errorTimer = null;
  // Tells one call from the next across the awaits of capture and set-up.
  let serial = 0;
  let snapshot = { activeCall: null, callError: null };

  function publish() {
    snapshot = { activeCall: call, callError };
    notifier.notify();
  }

  function set(next) {
    const before = call;
    call = next;
    if (before?.state !== next?.state || before?.direction !== next?.direction) {
      sounds.stopRingtone();
      if (next?.state === 'ringing') sounds.startRingtone(next.direction);
    }
    publish();
  }

  // The error shows for `callErrorMs`; null takes it back at once.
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

  return {
    get call() {
      return call;
    },
    // A new ringing call with `key`; `token()` names it from now on.
    begin(key, direction) {
      serial += 1;
      set({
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
    },
    set,
    update: (changes) => set({ ...call, ...changes }),
    token: () => serial,
    isCurrent: (token) => call !== null && serial === token,
    setError,
    // The provider unmounted: no ringtone, and no error timer left running.
    detach() {
      sounds.stopRingtone();
      clock.clearTimeout(errorTimer);
    },
    getSnapshot: () => snapshot,
    subscribe: notifier.subscribe,
  };
}
