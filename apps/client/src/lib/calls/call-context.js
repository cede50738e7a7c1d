// The call state and operations the screens read. Outside a provider there is
// no call, no error, and every operation does nothing.
import { createContext, useContext } from 'react';

const none = () => {};
const resolved = () => Promise.resolve();

export const defaultCall = Object.freeze({
  activeCall: null,
  callError: null,
  canCall: () => false,
  startCall: resolved,
  answerCall: resolved,
  declineCall: none,
  endCall: none,
  toggleMute: none,
});

export const CallContext = createContext(defaultCall);

export function useCall() {
  return useContext(CallContext);
}
