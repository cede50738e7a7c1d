// Display names of peers: the stored name, else the name the peer signed its
// newest message with.
import { createStore } from '../platform/store.js';

// newestSenderName(peerId): the non-empty sender name of the newest record
// from that peer held in memory, or null.
export function createPeerNames({ commands, log, newestSenderName }) {
  const names = new Map();
  const namesNotifier = createStore();

  function lookupPeerName(peerId) {
    return names.get(peerId) || newestSenderName(peerId);
  }

  return {
    setPeerName(peerId, name) {
      if (!name) return;
      if (names.get(peerId) !== name) {
        names.set(peerId, name);
        namesNotifier.notify();
      }
      commands
        .dbUpdateKnownKeyDisplayName({ peerId, displayName: name })
        .catch((err) => log.db.warn('failed to persist display name:', err));
    },
    seedPeerNames(knownKeys) {
      let any = false;
      for (const row of knownKeys) {
        if (!row.displayName) continue;
        names.set(row.peerId, row.displayName);
        any = true;
      }
      if (any) namesNotifier.notify();
    },
    lookupPeerName,
    displayNameOf(peerId) {
      return lookupPeerName(peerId) ?? `Unknown (${String(peerId).slice(-6)})`;
    },
    subscribe: namesNotifier.subscribe,
    getVersion: namesNotifier.getVersion,
  };
}
