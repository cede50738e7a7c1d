// Unread messages per peer, in memory only.
import { createStore } from '../platform/store.js';

export function createUnreadCounts() {
  let unread = new Map();
  const unreadNotifier = createStore();

  // Every change makes a new map, so subscribers can compare by identity.
  return {
    incrementUnread(peerId) {
      unread = new Map(unread);
      unread.set(peerId, (unread.get(peerId) ?? 0) + 1);
      unreadNotifier.notify();
    },
    clearUnread(peerId) {
      if (!unread.has(peerId)) return;
      unread = new Map(unread);
      unread.delete(peerId);
      unreadNotifier.notify();
    },
    getUnreadCounts: () => unread,
    subscribe: unreadNotifier.subscribe,
    getVersion: unreadNotifier.getVersion,
  };
}
