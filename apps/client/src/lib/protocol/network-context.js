// The record through which screens read the networking layer and ask it to
// act. Outside a provider every operation does nothing (the asynchronous ones
// resolve at once) and every peer reads "offline".
import { createContext, useContext } from 'react';

const none = () => {};
const resolved = () => Promise.resolve();

export const defaultNetwork = Object.freeze({
  connected: false,
  reconnectAttempt: 0,
  hopping: false,
  peers: Object.freeze([]),
  identity: null,
  connectedPeerIds: new Set(),
  typingPeerIds: new Set(),
  peerKeyVersion: 0,
  fileOffers: Object.freeze([]),
  fileTransfers: new Map(),
  keyWarnings: new Map(),
  peerVersions: new Map(),
  topology: null,
  connectedServerUrl: null,
  connectedSince: null,
  keyRotations: Object.freeze([]),
  reconnectingPeerIds: new Set(),
  // Contacts the node says are online that no link reaches yet.
  unreachablePeerIds: new Set(),
  linkedElsewhere: new Set(),
  // Agent claims by peer id; nothing is claimed outside a provider.
  claimStore: Object.freeze({ getClaimState: () => undefined, subscribe: () => () => {}, getVersion: () => 0 }),

  getPeerPresence: () => 'offline',
  sendChatMessage: none,
  sendTypingIndicator: none,
  getPeerX25519Key: () => undefined,
  learnPeerKey: none,
  sendFileOffer: resolved,
  acceptFileOffer: none,
  dismissKeyWarning: resolved,
  updateDisplayName: resolved,
  sendReadReceipts: none,
  retryMessage: none,
  sendReaction: none,
  sendEditMessage: none,
  deleteMessageForMe: none,
  deleteMessageForEveryone: none,
  sendContactRequest: none,
  respondToContactRequest: none,
  deleteContact: none,
  cancelContactRequest: none,
  claimAgent: none,
  dismissClaim: none,
  grantShare: resolved,
  revokeShare: resolved,
  removeShareDir: resolved,
  browseShare: none,
  pullShareFile: none,
  viewShareFile: none,
  viewShareFileBinary: none,
  switchNode: none,
  dismissKeyRotation: none,
  broadcastKeyRotation: none,
});

export const NetworkContext = createContext(defaultNetwork);

export function useNetwork() {
  return useContext(NetworkContext);
}
