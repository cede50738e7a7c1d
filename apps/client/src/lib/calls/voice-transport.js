// What a voice transport is to the call controller: the part of a call that
// carries its audio, while the controller keeps the call record, its states
// and what goes over the data connection. Two implementations: the web
// view's own (web-voice.js) and the native voice outside it (native-voice.js).
//
//   callName                  how the log lines name a call on it
//   start(key)                the caller's audio, before the offer goes
//   answer(key, current)      the callee's audio, before its answer goes
//   accepted(key, options)    the call went active on this side; options:
//                             { outgoing, localStream, current, onCaptured }
//   mute(call, muted)         false when there is nothing to mute
//   end(call)                 lets go of everything the call held
//   onSignal(key, message)    a "voice-sdp" or "voice-ice" from the peer
//   attach(handlers)          the provider mounted
//
// `start` and `answer` resolve to { localStream? } when the call may go on,
// or { error } (the text the screens show) when it cannot; `answer` resolves
// to null when the call ended while it waited, with nothing left to release.
// `accepted` returns null, or { error } when the call must end.

export const callErrors = {
  permission: 'Microphone permission denied',
  microphone: 'Could not access microphone',
  nativeStart: 'Could not start the call',
  nativeAnswer: 'Could not answer the call',
};

export const microphoneError = (err) => (err?.name === 'NotAllowedError' ? callErrors.permission : callErrors.microphone);

export function stopStream(stream) {
  for (const track of stream?.getTracks?.() ?? []) track.stop();
}
