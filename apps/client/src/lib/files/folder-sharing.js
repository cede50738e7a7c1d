// Shared folders: announcements, browse, pull and preview requests and their
// answers. Each handler gets (context, peer, message); peer is the requester.
import { createStore } from '../platform/store.js';

export async function handleShareListMessage(_context, _peer, _message) {}

export async function handleShareRevokeMessage(_context, _peer, _message) {}

export async function handleShareBrowseReqMessage(_context, _peer, _message) {}

export async function handleSharePullReqMessage(_context, _peer, _message) {}

export async function handleShareViewReqMessage(_context, _peer, _message) {}

export async function handleShareViewBinReqMessage(_context, _peer, _message) {}

export async function handleShareBrowseRespMessage(_context, _peer, _message) {}

export async function handleShareViewRespMessage(_context, _peer, _message) {}

export async function handleShareViewBinRespMessage(_context, _peer, _message) {}

// Shares are not built yet: there are none, and nothing is sent.

// The folders peers share with this side, by peer (filled by their
// announcements once sharing is built).
export function createPeerShares() {
  const notifier = createStore();
  return {
    peerHasShares: (_peerId) => false,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

export async function loadShares(_session) {}

export function sharesGrantedTo(_session, _peerId) {
  return [];
}

export async function grantShare(_context, _shareId, _peerId) {}

export async function revokeShare(_context, _shareId, _peerId) {}

export async function removeShareDir(_context, _shareId) {}

export function browseShare(_context, _peerId, _shareId, _relPath) {}

export function pullShareFile(_context, _peerId, _shareId, _relPath, _fileName) {}

export function viewShareFile(_context, _peerId, _shareId, _relPath) {}

export function viewShareFileBinary(_context, _peerId, _shareId, _relPath) {}
