// The operations the screens call on the network, by name. Each acts on the
// current run; between runs it does nothing (an asynchronous one resolves
// at once), except the few that need no run.
import { wire } from '../../net/wire.js';
import { isSelfKey } from '../../net/presence.js';
import { sendTypingIndicator } from '../../net/typing.js';
import { normalizePeerId as id } from '../../net/peer-id.js';
import { broadcastKeyRotation } from '../../net/keys.js';
import * as contactProtocol from '../../net/contact-protocol.js';
import * as claims from '../../net/agent-claims.js';
import { linkMoments } from '../../net/link-releases.js';
import * as send from '../../messaging/send.js';
import { handleChatMessage } from '../../messaging/receive.js';
import * as sharing from '../../files/folder-sharing.js';
import { learnKeys } from './run.js';
import { applyOwnName } from './own-name.js';

const resolved = () => Promise.resolve();

function switchNode(r, state, url) {
  state.publish({ hopping: true });
  r.lifecycle.closeAllLinks();
  r.connMgr.notifyConnectionsChanged();
  r.discoveryClient?.connectToServer(url);
  r.session.servers.setPreferredServer(url);
}

function hasLinkTo(r, peerId) {
  if (r.connMgr.get(peerId)?.isOpen) return true;
  const own = r.identityRef.current?.public_key;
  return peerId === own && Array.from(r.connMgr.getConnectedPeerIds()).some(isSelfKey);
}

// Resolves to what the file manager made of it, or { refused: "no-link" }
// while no link to the peer is open (nothing is queued).
async function sendFileOffer(r, peerId, file) {
  const peer = id(peerId);
  if (!hasLinkTo(r, peer)) return { refused: 'no-link', name: typeof file === 'string' ? file : (file?.name ?? '') };
  return r.fileMgr.sendOffer(peer, file, r.identityRef.current);
}

// After the user accepted a new key, the chats held for it open and what
// waited for it goes out on the link that stands.
async function dismissKeyWarning(r, peerId) {
  const { session } = r;
  const peer = id(peerId);
  await session.keys.dismissKeyWarning(peer);
  for (const record of session.heldChats.take(peer)) {
    await handleChatMessage(r.peerMessageContext(), peer, { type: 'chat', message: record });
  }
  const link = r.connMgr.get(peer);
  if (r.stopped || !link?.isOpen) return;
  r.linkReleases.release(linkMoments.keyAccepted, peer, link);
}

/**
 * @param session the session (commands, keys, clock)
 * @param currentRun () -> the current run's record (run.js), or null
 * @param state the published state (state.js)
 */
export function createOperations({ session, currentRun, state }) {
  const { keys, clock } = session;
  // fn(run, ...args) while a run is on; outside one the call does nothing.
  const op = (fn, idle) => (...args) => {
    const r = currentRun();
    return r ? fn(r, ...args) : idle?.();
  };

  // Stored natively even between runs; a run applies it at once.
  async function updateDisplayName(name) {
    await session.commands.updateDisplayName({ displayName: name });
    const r = currentRun();
    if (r) applyOwnName(r, state, name);
  }

  return {
    sendChatMessage: op((r, peerId, body, replyTo) => send.sendChatMessage(r.sendContext(), id(peerId), body, replyTo)),
    sendTypingIndicator: op((r, peerId, isTyping) => sendTypingIndicator(r.sendContext(), id(peerId), isTyping)),
    getPeerX25519Key: (peerId) => keys.getPeerX25519Key(id(peerId)),
    // A conversation shown with no key for its peer: the key of its peer id.
    learnPeerKey: op((r, peerId) => learnKeys(r, [id(peerId)])),
    sendFileOffer: op(sendFileOffer, resolved),
    acceptFileOffer: op((r, peerId, fileId) => r.fileMgr.acceptOffer(id(peerId), fileId)),
    dismissKeyWarning: op(dismissKeyWarning, resolved),
    updateDisplayName,
    sendReadReceipts: op((r, peerId) => send.sendReadReceipts(r.sendContext(), id(peerId))),
    retryMessage: op((r, peerId, messageId) => send.retryMessage(r.sendContext(), id(peerId), messageId)),
    sendReaction: op((r, peerId, messageId, emoji) => send.sendReaction(r.sendContext(), id(peerId), messageId, emoji)),
    sendEditMessage: op((r, peerId, messageId, newBody) => send.sendEditMessage(r.sendContext(), id(peerId), messageId, newBody)),
    deleteMessageForMe: op((r, messageId) => send.deleteMessageForMe(r.sendContext(), messageId)),
    deleteMessageForEveryone: op((r, peerId, messageId) => send.deleteMessageForEveryone(r.sendContext(), id(peerId), messageId)),
    sendContactRequest: op((r, peerId) => contactProtocol.sendContactRequest(r.sendContext(), id(peerId))),
    respondToContactRequest: op((r, peerId, accept) => contactProtocol.respondToContactRequest(r.sendContext(), id(peerId), accept === true)),
    deleteContact: op((r, peerId) => contactProtocol.deleteContact(r.sendContext(), id(peerId))),
    cancelContactRequest: op((r, peerId) => contactProtocol.cancelContactRequest(r.sendContext(), id(peerId))),
    claimAgent: op((r, peerId) => claims.claimAgent(r.claimContext(), peerId)),
    dismissClaim: op((r, peerId) => claims.dismissClaim(r.claimContext(), id(peerId))),
    grantShare: op((r, shareId, peerId) => sharing.grantShare(r.sendContext(), shareId, id(peerId)), resolved),
    revokeShare: op((r, shareId, peerId) => {
      r.fileMgr.stopSharedSends(shareId, id(peerId));
      return sharing.revokeShare(r.sendContext(), shareId, id(peerId));
    }, resolved),
    removeShareDir: op((r, shareId) => {
      r.fileMgr.stopSharedSends(shareId);
      return sharing.removeShareDir(r.sendContext(), shareId);
    }, resolved),
    browseShare: op((r, peerId, shareId, relPath) => sharing.browseShare(r.sendContext(), id(peerId), shareId, relPath)),
    pullShareFile: op((r, peerId, shareId, relPath, fileName) =>
      sharing.pullShareFile(r.sendContext(), id(peerId), shareId, relPath, fileName)),
    viewShareFile: op((r, peerId, shareId, relPath) => sharing.viewShareFile(r.sendContext(), id(peerId), shareId, relPath)),
    viewShareFileBinary: op((r, peerId, shareId, relPath) =>
      sharing.viewShareFileBinary(r.sendContext(), id(peerId), shareId, relPath)),
    switchNode: op((r, url) => switchNode(r, state, url)),
    dismissKeyRotation: (oldPeerId) => keys.dismissKeyRotation(id(oldPeerId)),
    broadcastKeyRotation: op((r, oldPublicKey, newPublicKey, signature) =>
      broadcastKeyRotation({ connMgr: r.connMgr, wire, clock }, oldPublicKey, newPublicKey, signature)),
  };
}
