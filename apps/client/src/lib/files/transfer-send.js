// The sending side of a file transfer: the offer (held while the peer's key
// cannot be sealed to), the chunks after an accept or a resume, and the stop
// of a shared folder's sends when its grant is taken back. Each operation
// takes the FileTransferManager whose state it works on.
import { short } from '../platform/log.js';
import { isSelfKey } from '../net/presence.js';
import { utf8ByteLength } from '../net/limits.js';
import { computeFileFingerprint, pathFileSource } from './file-source.js';
import {
  activeStatuses,
  chunkCount,
  chunkSize,
  maxChunks,
  maxFileBytes,
  maxQueuedBytes,
  readAhead,
  resumeQueuedBytes,
} from './transfer-rules.js';

/**
 * Offers a file (a path text or a FileSource) to `peer` (a peer id; the
 * own one reaches the own devices). `identity` (the own IdentityInfo)
 * makes the chat record of the offer. `share` ({ shareId, relPath }) names
 * the shared folder's file a pull asked for.
 *
 * Resolves to what became of it, for the screen that asked: { fileId, name }
 * once offered (or held for the peer's key), else { refused, name, ... }:
 * "unreadable" (no such file, or not a regular one), "empty", "too-large"
 * ({ size }), "busy" ({ limit: "count" or "bytes" }: the in-flight limits) or
 * "failed" ({ error }).
 */
export async function sendOffer(mgr, peer, source, identity, share = null) {
  let name = typeof source === 'string' ? source : (source?.name ?? '');
  try {
    const read = typeof source === 'string' ? await pathFileSource(mgr.deps.commands, source) : source;
    if (!read) return { refused: 'unreadable', name };
    // A shared file goes under the name it was listed and asked for (a link
    // inside the share resolves to a file of another name): its offer is
    // then the answer the requester's pull waits for.
    const src = share ? { ...read, name: share.relPath.split('/').pop() || read.name } : read;
    name = src.name;
    if (src.size > maxFileBytes) {
      mgr.log.warn(`file too large to send (${src.size} bytes)`);
      return { refused: 'too-large', name, size: src.size };
    }
    // The receiver refuses an offer of nothing: it would wait for ever.
    if (!(src.size > 0)) {
      mgr.log.warn(`refused to send ${src.name}: the file is empty`);
      return { refused: 'empty', name };
    }
    if (!mgr.withinInflightLimits(src.size)) {
      mgr.log.warn('too many in-flight transfers — rejecting new send');
      return { refused: 'busy', name, limit: mgr.inflightLimitReached(src.size) };
    }
    const fileId = mgr.newId();
    mgr.pendingSources.set(fileId, src);
    if (share) mgr.shareOrigins.set(fileId, share);
    const fingerprint = await computeFileFingerprint(src);
    mgr.fileHashes.set(fileId, fingerprint);
    const transfer = {
      fileId,
      fileName: src.name,
      fileSize: src.size,
      peerId: peer,
      direction: 'send',
      progress: 0,
      status: 'pending',
      fileHash: fingerprint,
    };
    if (src.path !== undefined) transfer.savedPath = src.path;
    mgr.transfers.set(fileId, transfer);
    mgr.onChanged();
    if (!mgr.deps.canSealTo(mgr.recipientOf(peer))) {
      mgr.heldOffers.set(fileId, { peer, identity });
      mgr.log.info(`offer of ${src.name} to ${short(peer)} waits until its key is accepted`);
      return { fileId, name };
    }
    await deliverOffer(mgr, fileId, peer, identity);
    return { fileId, name };
  } catch (err) {
    mgr.log.error('sendFileOffer failed:', err);
    return { refused: 'failed', name, error: err };
  }
}

async function deliverOffer(mgr, fileId, peer, identity) {
  const t = mgr.transfers.get(fileId);
  mgr.linkFor(peer).send(JSON.stringify({ type: 'file-offer', fileId, fileName: t.fileName, fileSize: t.fileSize }));
  if (!identity) return;
  const recipient = mgr.recipientOf(peer);
  const { createFileOfferMessage, markSent } = mgr.deps.messages;
  const extra = mgr.shareOrigins.has(fileId) ? { pulled: true } : {};
  const record = createFileOfferMessage(identity.public_key, identity.display_name ?? '', recipient, fileId, t.fileName, t.fileSize, extra);
  await persistOfferMessage(mgr, record, recipient);
  markSent(record.id);
}

// Offers that waited for `peer`'s key go out once it may be sealed to.
export async function flushHeldOffers(mgr, peer) {
  for (const [fileId, held] of Array.from(mgr.heldOffers)) {
    if (mgr.recipientOf(held.peer) !== peer || !mgr.deps.canSealTo(peer)) continue;
    mgr.heldOffers.delete(fileId);
    if (mgr.transfers.get(fileId)?.status !== 'pending') continue;
    try {
      await deliverOffer(mgr, fileId, held.peer, held.identity);
    } catch (err) {
      mgr.log.error('sendFileOffer failed:', err);
    }
  }
}

async function persistOfferMessage(mgr, record, peer) {
  let stored = record;
  if (mgr.encryptBody) {
    try {
      const { body, encrypted } = await mgr.encryptBody(peer, record.body);
      if (encrypted) stored = { ...record, body, encrypted: true };
    } catch (err) {
      mgr.log.warn('file-offer body encryption failed; storing plaintext', err);
    }
  }
  mgr.deps.messages.addMessage(stored);
}

// Whether the grant a shared folder's send was made under still holds (a
// send of any other file always may go on).
async function stillShared(mgr, fileId, peer) {
  const origin = mgr.shareOrigins.get(fileId);
  if (!origin) return true;
  try {
    await mgr.deps.commands.shareResolveFile({ shareId: origin.shareId, peerId: peer, relPath: origin.relPath });
    return true;
  } catch {
    return false;
  }
}

// The user took back `peer`'s access to a share (every peer's, without
// one): its files stop going out. The sources stay, so a resume goes on
// once the grant is back.
export function stopSharedSends(mgr, shareId, peer = null) {
  for (const [fileId, origin] of mgr.shareOrigins) {
    const t = mgr.transfers.get(fileId);
    if (origin.shareId !== shareId || !t || (peer !== null && t.peerId !== peer) || !activeStatuses.has(t.status)) continue;
    mgr.stopSendLoop(fileId);
    mgr.heldOffers.delete(fileId);
    mgr.log.info(`stopped sending ${t.fileName} to ${short(t.peerId)}: access to its share was revoked`);
    mgr.failTransfer(fileId, 'revoked');
  }
}

export async function handleAccept(mgr, peer, key, fileId) {
  const t = mgr.transfers.get(fileId);
  const source = mgr.pendingSources.get(fileId);
  if (!t || t.direction !== 'send' || t.peerId !== peer || !source) return undefined;
  if (mgr.shareOrigins.has(fileId) && !(await stillShared(mgr, fileId, peer))) {
    mgr.log.info(`did not send ${t.fileName} to ${short(peer)}: access to its share was revoked`);
    return undefined;
  }
  mgr.heldOffers.delete(fileId);
  mgr.linkKeys.set(fileId, key);
  mgr.updateTransfer(fileId, { status: 'transferring' });
  return sendChunks(mgr, fileId, source, key, 0);
}

// The text of a chunk's message, as JSON.stringify writes { type,
// fileId, chunkIndex, totalChunks, data }, put together around the data
// instead of scanning its 87 KB for characters to escape: base64 (what a
// source's readChunk answers) has none.
function chunkText(fileId, index, total, data) {
  return `{"type":"file-chunk","fileId":${JSON.stringify(fileId)},"chunkIndex":${index},"totalChunks":${total},"data":"${data}"}`;
}

// One loop per transfer: a new one (a second accept, a resume) stops the
// one running first.
async function sendChunks(mgr, fileId, source, key, startChunk) {
  mgr.stopSendLoop(fileId);
  const loop = { stopped: false };
  mgr.sendLoops.set(fileId, loop);
  const fail = (text, why = 'link-lost') => {
    mgr.log.warn(text);
    mgr.failTransfer(fileId, why);
  };
  const { size } = source;
  if (size > maxFileBytes) return fail(`file too large to send (${size} bytes)`, 'unknown');
  const total = chunkCount(size);
  if (total > maxChunks) return fail(`too many chunks (${total})`, 'unknown');
  if (startChunk >= total) return fail(`startChunk ${startChunk} >= totalChunks ${total}`, 'unknown');
  const link = mgr.linkFor(key);
  // A chunk's UTF-8 size, which the channel's limit is checked against:
  // base64 is as long in bytes as in characters, so only the id (the
  // sender's choice, or a peer's for a send served here) is counted, once,
  // not the whole text of every chunk.
  const idText = JSON.stringify(fileId);
  const idExtra = utf8ByteLength(idText) - idText.length;
  const bytesOf = (text) => (source.base64 === true ? text.length + idExtra : undefined);
  const reads = [];
  let nextRead = startChunk;
  const readMore = () => {
    while (nextRead < total && reads.length < readAhead) {
      const read = source.readChunk(nextRead * chunkSize, chunkSize);
      read.catch(() => {}); // a read abandoned by a stopped loop
      reads.push(read);
      nextRead += 1;
    }
  };
  try {
    for (let index = startChunk; index < total; index += 1) {
      readMore();
      const data = await reads.shift();
      if (loop.stopped) return undefined;
      if (link.buffered() > maxQueuedBytes && !(await link.drained(resumeQueuedBytes))) {
        if (!loop.stopped) fail('data channel closed during transfer');
        return undefined;
      }
      if (loop.stopped) return undefined;
      const text = chunkText(fileId, index, total, data);
      if (!link.send(text, bytesOf(text))) return fail('data channel closed during transfer');
      mgr.updateTransfer(fileId, { progress: (index + 1) / total });
    }
    mgr.sendLoops.delete(fileId);
    mgr.updateTransfer(fileId, { status: 'complete', progress: 1 });
    mgr.pendingSources.delete(fileId);
    mgr.fileHashes.delete(fileId);
    mgr.shareOrigins.delete(fileId);
    mgr.servedFrom.delete(fileId);
  } catch (err) {
    if (loop.stopped) return undefined;
    mgr.log.warn('send error:', err);
    mgr.failTransfer(fileId, mgr.servedFrom.has(fileId) ? 'sender-gone' : 'read-failed');
  }
  return undefined;
}

const holdsSend = (mgr, fileId, peer) => {
  const t = mgr.transfers.get(fileId);
  return Boolean(t && t.direction === 'send' && t.peerId === peer && mgr.pendingSources.has(fileId));
};

// A send another own device holds becomes this device's to serve: its
// chunks are read from that device.
function adoptServed(mgr, fileId, peer, found) {
  mgr.transfers.set(fileId, {
    fileId,
    fileName: found.fileName,
    fileSize: found.fileSize,
    peerId: peer,
    direction: 'send',
    progress: found.progress,
    status: 'pending',
    fileHash: found.fileHash,
  });
  mgr.pendingSources.set(fileId, found.source);
  mgr.fileHashes.set(fileId, found.fileHash);
  mgr.servedFrom.set(fileId, found.device);
  mgr.onChanged();
}

// Notes at most this many sends per peer that no own device can go on with.
export const maxUnservableNotes = 20;

// No own device holds the send the peer asks to go on with: its sender is
// gone (closed, or restarted). The card of the offer here says so.
function noteUnservable(mgr, fileId, peer, fileName, fileSize, receivedChunks, totalChunks) {
  const progress = totalChunks > 0 ? Math.min(1, receivedChunks / totalChunks) : 0;
  const t = mgr.transfers.get(fileId);
  if (t) {
    if (t.direction === 'send' && t.peerId === peer) mgr.updateTransfer(fileId, { status: 'error', endReason: 'sender-gone', progress });
    return;
  }
  const notes = Array.from(mgr.transfers.values()).filter((n) => n.peerId === peer && n.endReason === 'sender-gone' && !mgr.pendingSources.has(n.fileId));
  for (const old of notes.slice(0, Math.max(0, notes.length + 1 - maxUnservableNotes))) mgr.transfers.delete(old.fileId);
  mgr.transfers.set(fileId, { fileId, fileName, fileSize, peerId: peer, direction: 'send', progress, status: 'error', endReason: 'sender-gone' });
  mgr.onChanged();
}

export async function handleResumeRequest(mgr, peer, key, fileId, fileName, fileSize, _fileHash, receivedChunks, totalChunks) {
  const link = mgr.linkFor(key);
  const reject = (reason) => link.send(JSON.stringify({ type: 'resume-reject', fileId, reason }));
  // The contact's link came back to this device, but the send may be held
  // by another own device: that one serves it through this link.
  if (!holdsSend(mgr, fileId, peer) && mgr.deps.ownSends && !isSelfKey(key)) {
    const found = await mgr.deps.ownSends.locate(fileId, peer);
    if (found && !holdsSend(mgr, fileId, peer)) {
      adoptServed(mgr, fileId, peer, found);
      mgr.log.info(`resume for ${fileId} is served from the own device that holds it (${short(found.device)})`);
    }
  }
  const t = mgr.transfers.get(fileId);
  const source = mgr.pendingSources.get(fileId);
  if (!t || t.direction !== 'send' || t.peerId !== peer || !source) {
    reject('no-state');
    mgr.log.info(`rejected resume for ${fileId} — no local state`);
    if (!isSelfKey(peer)) noteUnservable(mgr, fileId, peer, fileName, fileSize, receivedChunks, totalChunks);
    return undefined;
  }
  if (!(await stillShared(mgr, fileId, peer))) {
    reject('no-state');
    mgr.log.info(`rejected resume for ${fileId} — access to its share was revoked`);
    return undefined;
  }
  // The source as it is now against the fingerprint taken at the offer.
  let size = source.size;
  try {
    if (source.currentSize) size = await source.currentSize();
  } catch {
    size = -1;
  }
  const fresh = await computeFileFingerprint(source, size);
  const kept = mgr.fileHashes.get(fileId);
  if (kept !== undefined && fresh !== kept) {
    reject('file-modified');
    mgr.log.info(`rejected resume for ${fileId} — file modified since last transfer`);
    mgr.failTransfer(fileId, 'file-modified');
    return undefined;
  }
  if (fileSize !== t.fileSize || totalChunks !== chunkCount(fileSize) || receivedChunks > totalChunks) {
    reject('unknown');
    mgr.log.warn(`rejected resume for ${fileId} — chunk count mismatch`);
    return undefined;
  }
  link.send(JSON.stringify({ type: 'resume-accept', fileId, startChunk: receivedChunks }));
  mgr.linkKeys.set(fileId, key);
  mgr.updateTransfer(fileId, { status: 'transferring' });
  mgr.log.info(`accepted resume for ${fileName}, sending from chunk ${receivedChunks}/${totalChunks}`);
  return sendChunks(mgr, fileId, source, key, receivedChunks);
}

// ---- a send held here, served by another own device ---------------------------------------

// -> { fileName, fileSize, fileHash, progress } of the send of `fileId` to
// `peer` this device holds and may go on with, else null.
export async function servableSend(mgr, fileId, peer) {
  const t = mgr.transfers.get(fileId);
  if (!holdsSend(mgr, fileId, peer) || t.status === 'complete') return null;
  if (!(await stillShared(mgr, fileId, peer))) return null;
  return { fileName: t.fileName, fileSize: t.fileSize, fileHash: mgr.fileHashes.get(fileId) ?? '', progress: t.progress };
}

// A chunk of a send this device holds, read for own device `key`, which
// serves it on its link.
export async function readServed(mgr, fileId, peer, key, offset, length) {
  const t = mgr.transfers.get(fileId);
  if (!holdsSend(mgr, fileId, peer) || mgr.linkKeys.get(fileId) !== key || offset >= t.fileSize) throw new Error('no such send here');
  if (!(await stillShared(mgr, fileId, peer))) throw new Error('access to its share was revoked');
  return mgr.pendingSources.get(fileId).readChunk(offset, length);
}

export function servedElsewhere(mgr, fileId, peer, key, status, progress) {
  const t = mgr.transfers.get(fileId);
  if (!t || t.direction !== 'send' || t.peerId !== peer || mgr.linkKeys.get(fileId) !== key) return;
  if (status === 'complete') {
    mgr.updateTransfer(fileId, { status: 'complete', progress: 1 });
    mgr.pendingSources.delete(fileId);
    mgr.fileHashes.delete(fileId);
    mgr.shareOrigins.delete(fileId);
    return;
  }
  mgr.updateTransfer(fileId, status === 'error' ? { status, progress, endReason: 'link-lost' } : { status, progress });
}

// The link to own device `key` closed: the sends it held and this device
// served cannot go on; their receivers are told so, as a sender that no
// longer has the file tells them.
export function dropServedFrom(mgr, key) {
  for (const [fileId, holder] of Array.from(mgr.servedFrom)) {
    if (holder !== key) continue;
    mgr.servedFrom.delete(fileId);
    mgr.pendingSources.delete(fileId);
    mgr.fileHashes.delete(fileId);
    const t = mgr.transfers.get(fileId);
    if (!t || !activeStatuses.has(t.status)) continue;
    mgr.stopSendLoop(fileId);
    mgr.linkFor(mgr.linkKeys.get(fileId) ?? t.peerId).send(JSON.stringify({ type: 'resume-reject', fileId, reason: 'no-state' }));
    mgr.log.info(`stopped serving ${t.fileName} to ${short(t.peerId)}: the own device that holds it is gone`);
    mgr.failTransfer(fileId, 'sender-gone');
  }
}
