import { useSyncExternalStore } from 'react';
import { useApp } from '../app/AppProvider.jsx';

// The application's update state, re-read whenever it changes.
export function useUpdateState() {
  const { updates } = useApp();
  return [useSyncExternalStore(updates.subscribe, updates.getState), updates];
}
