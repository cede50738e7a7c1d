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
import { previewUnansweredText } from './peer-shares.js';

// How long a request waits for the first sign of its answer.
export const previewStartMs = 15000;
export const pullNotSentText = 'not asked for: no link to this peer — try again once it is online';
export const pullUnansweredText = 'no answer from this peer — the file could not be sent';
export const requestNotSentText = 'not asked for: no link to this peer — asked again once it is online';
export const browseUnansweredText = 'no answer from this peer — the folder could not be listed';
export const defaultLabel = 'a folder';
// A request the owner refused, or one of a share it no longer lists.
export const notGrantedText = (name) => `not granted: ${name} does not share this folder with you now`;

// ---- share events in the chat --------------------------------------------------------------

export function recordShareEvent(context, peerId, event, direction, label, extra = {}) {
  const { session } = context;
  const own = context.identityRef?.current;
  if (!own) return;
  const record =
    direction === 'incoming'
      ? session.createShareEventMessage(peerId, senderNameOf(session, peerId), own.public_key, event, direction, label)
      : session.createShareEventMessage(own.public_key, own.display_name ?? '', peerId, event, direction, label, extra);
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

// A contact taken in after its link opened (the link's opening list did not
// go: it was not a contact yet) hears at once what it is granted now, an
// empty list included, in place of what it listed before. `listed`: link ->
// whether its list went. Run whenever the contacts change.
export function listSharesToNewContacts({ session, connMgr }, listed) {
  for (const key of connMgr.getConnectedPeerIds()) {
    const link = connMgr.get(key);
    if (isSelfKey(key) || !link?.isOpen || listed.get(link) !== false) continue;
    const list = openingShareList(session, key, null);
    if (!list) continue;
    listed.set(link, true);
    if (connMgr.sendTo(key, wire(list))) session.log.file.info(`listed ${list.shares.length} share(s) to ${String(key).slice(0, 8)}... now a contact`);
  }
}

const send = (context, peerId, message) => context.connMgr.sendTo(peerId, wire(message));
const labelOf = (shares, shareId) => shares.getShare(shareId)?.label || defaultLabel;

export async function grantShare(context, shareId, peerId) {
  const { shares } = context.session;
  const label = labelOf(shares, shareId);
  const written = shares.grantShareAccess(shareId, peerId);
  send(context, peerId, { type: 'share-list', shares: shares.sharesGrantedTo(peerId) });
  // Linked to another own device, the contact is told only once this device
  // holds its link: the event says that it waits.
  const waits = context.session.ownLinks?.linkedElsewhere().has(peerId) === true;
  recordShareEvent(context, peerId, 'shared', 'outgoing', label, waits ? { waits } : {});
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

// A request to the peer's own devices goes on every link to one of them; to
// a contact only on a link that proved who is on it (before that the owner
// drops it unanswered). False when nothing took it.
function sendRequest(context, peerId, message) {
  if (peerId !== context.identityRef?.current?.public_key && !context.isLinkProven(peerId)) return false;
  return send(context, peerId, message);
}

// Sends a request whose state tells the panel that asked: the answer, the
// owner's error, or this side's word of why there is none, `fail(text)`:
// `notSent` at once without a link, `unanswered` after `previewStartMs`
// (which says nothing once the answer came; a late one still replaces it).
function sendAnswered(context, peerId, message, fail, notSent, unanswered) {
  if (!sendRequest(context, peerId, message)) fail(notSent);
  else context.session.clock.setTimeout(() => fail(unanswered), previewStartMs);
}

export function browseShare(context, peerId, shareId, relPath) {
  const { peerShares } = context.session;
  const ticket = peerShares.requestBrowse(peerId, shareId, relPath);
  const fail = (text) => peerShares.failBrowse(peerId, shareId, relPath, text, ticket);
  sendAnswered(context, peerId, { type: 'share-browse-req', shareId, relPath }, fail, requestNotSentText, browseUnansweredText);
}

// The owner answers a pull with an offer, or, when it cannot serve the
// file, not at all.
export function pullShareFile(context, peerId, shareId, relPath, fileName) {
  const { peerShares } = context.session;
  const generation = peerShares.expectPull(peerId, fileName, shareId, relPath);
  const fail = (text) => peerShares.failPull(peerId, shareId, relPath, text, generation);
  sendAnswered(context, peerId, { type: 'share-pull-req', shareId, relPath }, fail, pullNotSentText, pullUnansweredText);
}

export function viewShareFile(context, peerId, shareId, relPath) {
  const { peerShares } = context.session;
  const ticket = peerShares.requestTextPreview(peerId, shareId, relPath);
  const fail = (text) => peerShares.failTextPreview(peerId, shareId, relPath, text, ticket);
  sendAnswered(context, peerId, { type: 'share-view-req', shareId, relPath }, fail, requestNotSentText, previewUnansweredText);
}

// A stream that stops (its link gone) ends too: each `previewStartMs`
// must bring a frame.
export function viewShareFileBinary(context, peerId, shareId, relPath) {
  const { peerShares, clock } = context.session;
  const generation = peerShares.startMediaPreview(peerId, shareId, relPath);
  if (!sendRequest(context, peerId, { type: 'share-view-bin-req', shareId, relPath })) {
    peerShares.failMediaPreview(peerId, shareId, relPath, requestNotSentText, true);
    return;
  }
  const watch = (seen) =>
    clock.setTimeout(() => {
      const received = peerShares.checkMediaPreviewMoving(peerId, shareId, relPath, generation, seen);
      if (received !== null) watch(received);
    }, previewStartMs);
  watch(0);
}

// A link to `peerId` that can carry requests again (for the own devices,
// one more of them): what the peer was asked in a folder it still lists and
// left unanswered is asked anew, so that a panel still open fills in by itself.
export function askSharesAgain(context, peerId) {
  const { peerShares } = context.session;
  const listed = new Set(peerShares.getPeerShares(peerId).map((s) => s.id));
  for (const { kind, shareId, relPath } of peerShares.unansweredOf(peerId)) {
    if (!listed.has(shareId)) continue;
    if (kind === 'browse') browseShare(context, peerId, shareId, relPath);
    else if (kind === 'text') viewShareFile(context, peerId, shareId, relPath);
    else viewShareFileBinary(context, peerId, shareId, relPath);
  }
}
