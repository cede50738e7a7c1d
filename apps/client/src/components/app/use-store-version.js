import { useSyncExternalStore } from 'react';

// Re-renders the caller whenever `store` (a session store with subscribe and
// getVersion) changes; returns its version.
export function useStoreVersion(store) {
  return useSyncExternalStore(store.subscribe, store.getVersion);
}
