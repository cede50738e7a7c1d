// Starts the session's network when it mounts, stops it when it unmounts,
// and publishes its record as the network context.
import { useCallback, useEffect, useSyncExternalStore } from 'react';
import { NetworkContext } from './network-context.js';
import { CallProvider } from '../calls/CallProvider.jsx';
import { wire } from './wire.js';
import { isSelfKey } from './presence.js';

// The connection for a call with `key`: for the own peer id without a link
// of its own, the first open own-device link in key order.
function callTarget(connMgr, key, ownPeerId) {
  if (!connMgr) return null;
  if (key !== ownPeerId || connMgr.get(key)) return key;
  const own = Array.from(connMgr.getConnectedPeerIds()).filter(isSelfKey).sort();
  return own[0] ?? key;
}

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
  return (
    <NetworkContext.Provider value={value}>
      <CallProvider
        getConnection={getConnection}
        resolveCallPeerId={resolveCallPeerId}
        wire={wire}
        bridgeRef={network.bridgeRef}
        identityRef={network.identityRef}
      >
        {children}
      </CallProvider>
    </NetworkContext.Provider>
  );
}
