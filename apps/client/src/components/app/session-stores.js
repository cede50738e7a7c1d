// The session's stores as the screens read them. A store the session does not
// carry yet (the networking layer adds them as it is built) reads as an empty
// one that never changes, so the main screens stay usable without it.
import { useSyncExternalStore } from 'react';
import { useSession } from './AppProvider.jsx';

const none = () => {};
const nothing = () => null;
const noRecords = Object.freeze([]);
const noCounts = new Map();
const resolved = () => Promise.resolve();

function still(members) {
  return Object.freeze({ subscribe: () => none, getVersion: () => 0, ...members });
}

const emptyStores = {
  messageStore: still({
    getConversation: () => noRecords,
    getMessage: nothing,
    lastMessageTime: () => 0,
    getMessageStatus: () => undefined,
    isOwnMessage: () => false,
    searchMessages: () => noRecords,
    deleteConversation: resolved,
    cachedPlaintext: nothing,
    decryptRecord: async (record) => record,
  }),
  reactionStore: still({ getReactions: nothing }),
  unreadCounts: still({ getUnreadCounts: () => noCounts, clearUnread: none }),
  peerNames: still({ lookupPeerName: nothing }),
  contacts: still({
    getAcceptedContacts: () => noRecords,
    getIncomingRequests: () => noRecords,
    getOutgoingRequests: () => noRecords,
    getContact: nothing,
    getContactState: nothing,
    onContactDeleted: () => none,
  }),
  presence: still({ isBotPeer: () => false }),
  peerShares: still({ peerHasShares: () => false }),
};

// { messageStore, reactionStore, unreadCounts, peerNames, contacts,
//   blocklist, presence, peerShares } plus the session itself.
export function useSessionStores() {
  const session = useSession();
  const stores = { session };
  for (const [name, empty] of Object.entries(emptyStores)) stores[name] = session[name] ?? empty;
  stores.blocklist = session.blocklist;
  return stores;
}

// Re-renders the caller whenever `store` changes; returns its version.
export function useStoreVersion(store) {
  return useSyncExternalStore(store.subscribe, store.getVersion);
}
