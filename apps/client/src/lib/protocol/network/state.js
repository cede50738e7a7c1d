// What the network publishes of its current run (the node's connection, the
// own identity, the links, the typing peers): one record, replaced whole on
// each change so that the screens can compare it by identity, and only
// when a field took a new value.
const initialState = () => ({
  connected: false,
  reconnectAttempt: 0,
  hopping: false,
  identity: null,
  connectedPeerIds: new Set(),
  typingPeerIds: new Set(),
  reconnectingPeerIds: new Set(),
  unreachablePeerIds: new Set(),
  topology: null,
  connectedServerUrl: null,
  connectedSince: null,
  fileVersion: 0,
});

// notify(): tells the published record's readers that it changed.
export function createNetworkState(notify) {
  let state = initialState();
  return {
    get: () => state,
    publish(changes) {
      let changed = false;
      for (const [name, value] of Object.entries(changes)) {
        if (state[name] !== value) changed = true;
      }
      if (!changed) return;
      state = { ...state, ...changes };
      notify();
    },
    // A run's first state; the caller notifies.
    reset() {
      state = initialState();
    },
  };
}
