// Shared folders: the operations the screens call through the network
// context (grant, revoke, remove, browse, pull, view) and the share events
// they leave in the chat. The stores are share-store.js (the user's own
// shares and grants), peer-shares.js (what peers share and answered) and
// seen-shares.js (shares already announced); the nine peer messages are
// share-messages.js. Every request is held against the grant list there and
// again by the native share commands, which also confine each path to its
// share.
import { wire } from '../net/wire.js';
import { isSelfKey } from '../net/presence.js';
import { senderNameOf } from './transfer-messages.js';

export const previewStartMs = 15000;
export const pullNotSentText = 'not asked for: no link to this peer — try again once it is online';
export const pullUnansweredText = 'no answer from this peer — the file could not be sent';
export const defaultLabel = 'a folder';

// ---- share events in the chat --------------------------------------------------------------

export function recordShareEvent(context, peerId, event, direction, label) {
  const { session } = context;
  const own = context.identityRef?.current;
  if (!own) return;
  const record =
    direction === 'incoming'
      ? session.createShareEventMessage(peerId, senderNameOf(session, peerId), own.public_key, event, direction, label)
      : session.createShareEventMessage(own.public_key, own.display_name ?? '', peerId, event, direction, label);
  if (direction === 'incoming') record.senderDeviceId = '';
  session.messageStore.addMessage(record);
}

// ---- the operations of the network context ---------------------------------------------------
// Each gets a SendContext; nothing goes out while no link to the peer is open.

export function loadShares(session) {
  return session.shares.loadShares();
}

// The "share-list" a newly opened link starts with, or null. A contact is
// linked to one of the user's devices at a time, and a folder is served only
// by the device that shares it: the list of the device with the link, even
// an empty one, replaces what another device's link announced. The own
// devices all list under the own peer id, so to them only a list that holds
// something goes.
export function openingShareList(session, key, ownPeerId) {
  if (isSelfKey(key)) {
    const shares = ownPeerId ? session.shares.sharesGrantedTo(ownPeerId) : [];
    return shares.length > 0 ? { type: 'share-list', shares } : null;
  }
  if (session.contacts.getContact(key)?.status !== 'accepted') return null;
  return { type: 'share-list', shares: session.shares.sharesGrantedTo(key) };
}

const send = (context, peerId, message) => context.connMgr.sendTo(peerId, wire(message));
const labelOf = (shares, shareId) => shares.getShare(shareId)?.label || defaultLabel;

export async function grantShare(context, shareId, peerId) {
  const { shares } = context.session;
  const label = labelOf(shares, shareId);
  const written = shares.grantShareAccess(shareId, peerId);
  send(context, peerId, { type: 'share-list', shares: shares.sharesGrantedTo(peerId) });
  recordShareEvent(context, peerId, 'shared', 'outgoing', label);
  await written;
}

export async function revokeShare(context, shareId, peerId) {
  const { shares } = context.session;
  const label = labelOf(shares, shareId);
  const written = shares.revokeShareAccess(shareId, peerId);
  send(context, peerId, { type: 'share-revoke', shareId });
  recordShareEvent(context, peerId, 'revoked', 'outgoing', label);
  await written;
}

export async function removeShareDir(context, shareId) {
  const { shares } = context.session;
  const grantees = shares.granteesOf(shareId);
  const label = labelOf(shares, shareId);
  const written = shares.removeShare(shareId);
  for (const peerId of grantees) {
    send(context, peerId, { type: 'share-revoke', shareId });
    recordShareEvent(context, peerId, 'revoked', 'outgoing', label);
  }
  await written;
}

// Awaited only once it went out: without a link a later look asks again.
export function browseShare(context, peerId, shareId, relPath) {
  if (send(context, peerId, { type: 'share-browse-req', shareId, relPath })) context.session.peerShares.requestBrowse(peerId, shareId, relPath);
}

// The pull's state (peer-shares.js) tells the panel that asked: the owner
// answers with an offer, or, when it cannot serve the file, not at all.
export function pullShareFile(context, peerId, shareId, relPath, fileName) {
  const { peerShares, clock } = context.session;
  const generation = peerShares.expectPull(peerId, fileName, shareId, relPath);
  if (!send(context, peerId, { type: 'share-pull-req', shareId, relPath })) {
    peerShares.failPull(peerId, shareId, relPath, pullNotSentText, generation);
    return;
  }
  clock.setTimeout(() => peerShares.failPull(peerId, shareId, relPath, pullUnansweredText, generation), previewStartMs);
}

export function viewShareFile(context, peerId, shareId, relPath) {
  context.session.peerShares.requestTextPreview(peerId, shareId, relPath);
  send(context, peerId, { type: 'share-view-req', shareId, relPath });
}

export function viewShareFileBinary(context, peerId, shareId, relPath) {
  const { peerShares, clock } = context.session;
  const generation = peerShares.startMediaPreview(peerId, shareId, relPath);
  send(context, peerId, { type: 'share-view-bin-req', shareId, relPath });
  clock.setTimeout(() => peerShares.checkMediaPreviewStarted(peerId, shareId, relPath, generation), previewStartMs);
}
