// The six peer messages of a file transfer, checked field by field before
// they reach the FileTransferManager. Each handler gets (context, key,
// message) with the connection key; the attributed peer is the own peer id
// for an own device.
import { isNonEmptyString, isString } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { short } from '../platform/log.js';

const resumeReasons = new Set(['no-state', 'file-modified']);

function peerOf(context, key) {
  return isSelfKey(key) && context.localPeerId ? context.localPeerId : key;
}

// The sender's name on a record this side makes for a peer's offer or share
// event: as the user knows the peer. The newest record's sender name names
// a conversation, so a made-up one would rename the peer.
export function senderNameOf(session, peer) {
  const { contacts, peerNames } = session;
  return contacts.getContact(peer)?.displayName || peerNames?.lookupPeerName(peer) || peerNames?.displayNameOf(peer) || String(peer).slice(0, 8);
}

function rejectInvalid(context, type, key) {
  context.session.log.webrtc.warn(`rejected invalid ${type} from ${String(key).slice(0, 8)}`);
  context.session.metrics.count('webrtc.rejected', 1);
}

// Offers come only from accepted contacts and the own devices.
function mayOffer(context, key) {
  if (isSelfKey(key)) return context.localPeerId !== null;
  return context.session.contacts.getContact(key)?.status === 'accepted';
}

export async function handleFileOfferMessage(context, key, message) {
  const { fileId, fileName, fileSize } = message;
  if (!isNonEmptyString(fileId) || !isNonEmptyString(fileName) || !Number.isSafeInteger(fileSize) || fileSize <= 0) {
    return rejectInvalid(context, 'file-offer', key);
  }
  if (!mayOffer(context, key)) {
    context.session.log.webrtc.warn(`rejected file-offer from ${short(key)} — not a contact`);
    context.session.metrics.count('webrtc.rejected', 1);
    return undefined;
  }
  const peer = peerOf(context, key);
  const identity = context.identityRef?.current ?? null;
  const pulled = context.session.peerShares?.isPullExpected?.(peer, fileName) === true;
  context.fileMgr.handleIncomingOffer(peer, key, fileId, fileName, fileSize, identity, senderNameOf(context.session, peer), { pulled });
  // The answer to the user's own pull of that file from that peer is taken
  // at once (the expectation is used up either way).
  context.session.peerShares?.consumeExpectedPull(peer, fileName, fileId, () => context.fileMgr.acceptOffer(peer, fileId));
  return undefined;
}

export async function handleFileAcceptMessage(context, key, message) {
  if (!isNonEmptyString(message.fileId)) return rejectInvalid(context, 'file-accept', key);
  return context.fileMgr.handleAccept(peerOf(context, key), key, message.fileId);
}

export async function handleFileChunkMessage(context, key, message) {
  const { fileId, chunkIndex, totalChunks, data } = message;
  if (!isNonEmptyString(fileId) || !Number.isInteger(chunkIndex) || !Number.isInteger(totalChunks) || !isString(data)) {
    return rejectInvalid(context, 'file-chunk', key);
  }
  return context.fileMgr.handleChunk(peerOf(context, key), key, fileId, chunkIndex, totalChunks, data);
}

export async function handleResumeTransferMessage(context, key, message) {
  const { fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks } = message;
  if (
    !isNonEmptyString(fileId) ||
    !isNonEmptyString(fileName) ||
    !Number.isSafeInteger(fileSize) ||
    fileSize <= 0 ||
    !isString(fileHash) ||
    !Number.isInteger(receivedChunks) ||
    receivedChunks < 0 ||
    !Number.isInteger(totalChunks) ||
    totalChunks <= 0
  ) {
    return rejectInvalid(context, 'resume-transfer', key);
  }
  return context.fileMgr.handleResumeRequest(peerOf(context, key), key, fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks);
}

export async function handleResumeAcceptMessage(context, key, message) {
  if (!isNonEmptyString(message.fileId) || !Number.isInteger(message.startChunk)) return rejectInvalid(context, 'resume-accept', key);
  return context.fileMgr.handleResumeAccept(peerOf(context, key), key, message.fileId, message.startChunk);
}

export async function handleResumeRejectMessage(context, key, message) {
  if (!isNonEmptyString(message.fileId)) return rejectInvalid(context, 'resume-reject', key);
  const reason = resumeReasons.has(message.reason) ? message.reason : 'unknown';
  return context.fileMgr.handleResumeReject(peerOf(context, key), message.fileId, reason);
}
