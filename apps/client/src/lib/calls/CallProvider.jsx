// The call layer inside the network context. Calls are not built yet: no
// call bridge is made, and the screens read the record without a call.
import { CallContext, defaultCall } from './call-context.js';

// Properties the call layer takes from the network: getConnection(key),
// resolveCallPeerId(key), wire, bridgeRef (filled with its call bridge) and
// identityRef.
export function CallProvider({ children }) {
  return <CallContext.Provider value={defaultCall}>{children}</CallContext.Provider>;
}
