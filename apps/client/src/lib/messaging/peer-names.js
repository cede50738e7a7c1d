// Display names of peers: the stored name, else the name the peer signed its
// newest message with.
import { createStore } from '../platform/store.js';

// newestSenderName(peerId): the non-empty sender name of the newest record
// from that peer held in memory, or null.
export function createPeerNames({ commands, log, newestSenderName }) {
  const names = new Map();
  // The name the database holds for a peer, as far as this session knows: a
  // peer signs every chat with its name, and an unchanged one is not written
  // again. A write that failed is forgotten here, so that the next one tries.
  const stored = new Map();
  const namesNotifier = createStore();

  function lookupPeerName(peerId) {
    return names.get(peerId) || newestSenderName(peerId);
  }

  function store(peerId, name) {
    stored.set(peerId, name);
    commands.dbUpdateKnownKeyDisplayName({ peerId, displayName: name }).catch((err) => {
      if (stored.get(peerId) === name) stored.delete(peerId);
      log.db.warn('failed to persist display name:', err);
    });
  }

  return {
    setPeerName(peerId, name) {
      if (!name) return;
      if (names.get(peerId) !== name) {
        names.set(peerId, name);
        namesNotifier.notify();
      }
      if (stored.get(peerId) !== name) store(peerId, name);
    },
    seedPeerNames(knownKeys) {
      let any = false;
      for (const row of knownKeys) {
        if (!row.displayName) continue;
        names.set(row.peerId, row.displayName);
        stored.set(row.peerId, row.displayName);
        any = true;
      }
      if (any) namesNotifier.notify();
    },
    // The peer's key row was just made: a name learned before it (a contact
    // request on the link can come before the key is pinned) had no row to
    // go to, and goes now.
    keyPinned(peerId) {
      stored.delete(peerId);
      const name = names.get(peerId);
      if (name) store(peerId, name);
    },
    lookupPeerName,
    displayNameOf(peerId) {
      return lookupPeerName(peerId) ?? `Unknown (${String(peerId).slice(-6)})`;
    },
    subscribe: namesNotifier.subscribe,
    getVersion: namesNotifier.getVersion,
  };
}
