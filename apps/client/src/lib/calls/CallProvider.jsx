// The call layer inside the network context: one call controller for the
// session, its bridge handed to the network through bridgeRef, its state and
// operations published to the screens as the call context.
import { useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { CallContext } from './call-context.js';
import { createCallController } from './call-controller.js';

/**
 * Properties from the network: getConnection(key), resolveCallPeerId(key),
 * isLinkProven(key), wire, bridgeRef (filled with the call bridge), identityRef, and the
 * session whose stores and page objects (session.media) the calls use.
 */
export function CallProvider({ getConnection, resolveCallPeerId, isLinkProven, wire, bridgeRef, identityRef, session, children }) {
  const props = useRef(null);
  props.current = { getConnection, resolveCallPeerId, isLinkProven, wire, identityRef };

  const controller = useMemo(
    () => createCallController({ session, media: session.media, net: () => props.current }),
    [session],
  );

  useEffect(() => {
    bridgeRef.current = controller.bridge;
    const detach = controller.attach();
    return () => {
      if (bridgeRef.current === controller.bridge) bridgeRef.current = null;
      detach();
    };
  }, [controller, bridgeRef]);

  const { activeCall, callError } = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const value = useMemo(
    () => ({
      activeCall,
      callError,
      canCall: controller.canCall,
      startCall: controller.startCall,
      answerCall: controller.answerCall,
      declineCall: controller.declineCall,
      endCall: controller.endCall,
      toggleMute: controller.toggleMute,
    }),
    [activeCall, callError, controller],
  );
  return <CallContext.Provider value={value}>{children}</CallContext.Provider>;
}
