// Starts the session's network when it mounts, stops it when it unmounts,
// and publishes its record as the network context.
import { useCallback, useEffect, useSyncExternalStore } from 'react';
import { NetworkContext } from './network-context.js';
import { CallProvider } from '../calls/CallProvider.jsx';
import { wire } from '../net/wire.js';
import { callTarget } from '../calls/call-peer.js';

export function NetworkProvider({ network, children }) {
  useEffect(() => {
    network.start();
    return () => network.stop();
  }, [network]);
  const value = useSyncExternalStore(network.subscribe, network.getContext);

  const resolveCallPeerId = useCallback(
    (key) => {
      return callTarget(network.currentRun()?.connMgr, key, network.identityRef.current?.public_key) ?? key;
    },
    [network],
  );
  const getConnection = useCallback(
    (key) => network.currentRun()?.connMgr.get(resolveCallPeerId(key)),
    [network, resolveCallPeerId],
  );
  const isLinkProven = useCallback(
    (key) => network.session.keys.isLinkProven(network.currentRun()?.connMgr.get(key)),
    [network],
  );
  return (
    <NetworkContext.Provider value={value}>
      <CallProvider
        getConnection={getConnection}
        resolveCallPeerId={resolveCallPeerId}
        isLinkProven={isLinkProven}
        wire={wire}
        bridgeRef={network.bridgeRef}
        identityRef={network.identityRef}
        session={network.session}
      >
        {children}
      </CallProvider>
    </NetworkContext.Provider>
  );
}
