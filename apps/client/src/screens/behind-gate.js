// What the start-up gate shows once an identity is unlocked: the network
// provider and the main layout, loaded on first use, like the session's code
// (AppProvider), so that the first screen (setup or unlock) paints without
// them. The setup and unlock screens start the loading as they send the
// identity command, so that it runs beside the key derivation.
import { lazy } from 'react';

const loadMainLayout = () => import('./MainLayout.jsx');
const loadNetworkProvider = () => import('../lib/protocol/NetworkProvider.jsx');

export const MainLayout = lazy(() => loadMainLayout().then((m) => ({ default: m.MainLayout })));
export const NetworkProvider = lazy(() => loadNetworkProvider().then((m) => ({ default: m.NetworkProvider })));

// Starts loading all of it, and resolves once the session's code (what
// openSession() needs; `prepareSession` of useApp()) is there: the two parts
// above follow under the gate's Suspense.
export function loadBehindGate(prepareSession) {
  for (const load of [loadMainLayout, loadNetworkProvider]) load().catch(() => {});
  return prepareSession();
}
