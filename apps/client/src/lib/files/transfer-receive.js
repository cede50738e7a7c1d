// The receiving side of a file transfer: an offer listed until the user
// accepts it, the chunks written into a temporary file of the save folder as
// they come, that file named under a free name once the last is in, and the
// resume of a receive that a broken link paused. Each operation takes the
// FileTransferManager whose state it works on.
import { short } from '../platform/log.js';
import { getSaveDir } from './file-source.js';
import { isSelfKey } from '../net/presence.js';
import { maxReceivedBodyChars, utf8ByteLength, utf8Prefix } from '../net/limits.js';
import { chunkCount, expectedChunk, isChunkOf, maxChunkChars, maxChunks, maxFileBytes } from './transfer-rules.js';

// The name a received file is saved under: the last path segment of the
// offered name, ".." replaced by "_", "download" for nothing or ".", a
// leading "." made "_" (never hidden, never a folder's name), control
// characters made "_".
export function safeFileName(offered) {
  const last = String(offered).split(/[/\\]/).pop() ?? '';
  // eslint-disable-next-line no-control-regex
  let name = last.replaceAll('..', '_').replace(/[\u0000-\u001f\u007f]/g, '_');
  if (name === '' || name === '.') return 'download';
  if (name.startsWith('.')) name = `_${name.slice(1)}`;
  return name;
}

// The longest name one entry of a folder may have (bytes of UTF-8).
export const maxFileNameBytes = 255;
// Offers listed from one peer at once: each waits for the user, with its
// record in the conversation.
export const maxWaitingOffers = 20;

// An offered name cut to what the save folder can hold: at most 255 bytes
// of UTF-8, cut at a character boundary, the extension (after the last ".")
// kept when some of the name before it fits beside it.
export function fitFileName(name) {
  if (utf8ByteLength(name) <= maxFileNameBytes) return name;
  const dot = name.lastIndexOf('.');
  if (dot > 0) {
    const ext = name.slice(dot);
    const stem = utf8Prefix(name.slice(0, dot), maxFileNameBytes - utf8ByteLength(ext));
    if (stem !== '') return stem + ext;
  }
  return utf8Prefix(name, maxFileNameBytes);
}

// `pulled`: the offer answers the user's pull from a shared folder.
export function handleIncomingOffer(mgr, peer, key, fileId, offeredName, fileSize, identity, displayName, { pulled = false } = {}) {
  if (fileSize > maxFileBytes) {
    mgr.log.warn(`rejected incoming file offer (${fileSize} bytes)`);
    return false;
  }
  const fileName = fitFileName(offeredName);
  // The offer's record is a received chat record and keeps to its limit.
  const extra = pulled ? { pulled } : {};
  if (JSON.stringify({ fileId, fileName, fileSize, ...extra }).length > maxReceivedBodyChars) {
    mgr.log.warn(`rejected incoming file offer from ${short(peer)} — its id is too long`);
    return false;
  }
  // The manager holds one transfer and one listed offer's link per id: an
  // id another transfer, or another peer's listed offer, uses would take
  // its place (and a card of that transfer would show as this peer's).
  if (mgr.transfers.has(fileId) || mgr.offers.some((o) => o.fileId === fileId && o.fromPeerId !== peer)) {
    mgr.log.warn(`rejected incoming file offer ${fileId} from ${short(peer)} — the id is taken`);
    return false;
  }
  if (mgr.offers.filter((o) => o.fromPeerId === peer).length >= maxWaitingOffers) {
    mgr.log.warn(`rejected incoming file offer from ${short(peer)} — ${maxWaitingOffers} of its offers wait already`);
    return false;
  }
  if (!mgr.withinInflightLimits(fileSize)) {
    mgr.log.warn('too many in-flight transfers — rejecting offer');
    return false;
  }
  mgr.offers.push({ fileId, fileName, fileSize, fromPeerId: peer });
  mgr.offerKeys.set(fileId, key);
  // The record of a contact's offer keeps its body as it came: sealed
  // here it would be an envelope of this profile, which is never opened as
  // the peer's (a reflected envelope).
  const own = mgr.deps.localPeerId();
  if (identity && peer !== own && !isSelfKey(peer)) {
    const record = mgr.deps.messages.createFileOfferMessage(peer, displayName, identity.public_key, fileId, fileName, fileSize, extra);
    record.senderDeviceId = '';
    mgr.deps.messages.addMessage(record);
  }
  mgr.onChanged();
  return true;
}

// Returns null once accepted, else { refused, name, ... } as sendOffer does
// ("too-large" with { size }, "busy" with { limit }); an offer not listed
// (accepted already, or never offered) gives null too.
export function acceptOffer(mgr, peer, fileId) {
  const offer = mgr.offers.find((o) => o.fileId === fileId && o.fromPeerId === peer);
  if (!offer) return null;
  const removeOffer = () => {
    mgr.offers = mgr.offers.filter((o) => o !== offer);
  };
  if (offer.fileSize > maxFileBytes) {
    mgr.log.warn(`rejected file offer (${offer.fileSize} bytes)`);
    removeOffer();
    mgr.onChanged();
    return { refused: 'too-large', name: offer.fileName, size: offer.fileSize };
  }
  if (!mgr.withinInflightLimits(offer.fileSize)) {
    mgr.log.warn('too many in-flight transfers — rejecting accept');
    return { refused: 'busy', name: offer.fileName, limit: mgr.inflightLimitReached(offer.fileSize) };
  }
  const key = mgr.offerKeys.get(fileId) ?? peer;
  const totalChunks = chunkCount(offer.fileSize);
  mgr.fileNames.set(fileId, offer.fileName);
  mgr.linkKeys.set(fileId, key);
  mgr.transfers.set(fileId, {
    fileId,
    fileName: offer.fileName,
    fileSize: offer.fileSize,
    peerId: peer,
    direction: 'receive',
    progress: 0,
    status: 'transferring',
    totalChunks,
  });
  mgr.noteReceive(fileId, { fileName: offer.fileName, fileSize: offer.fileSize, peerId: peer, state: 'receiving' });
  mgr.receiveFiles.set(fileId, newReceiveFile(mgr, fileId, totalChunks));
  removeOffer();
  mgr.offerKeys.delete(fileId);
  mgr.onChanged();
  // An accept that cannot go out leaves nothing to wait for.
  if (!mgr.linkFor(key).send(JSON.stringify({ type: 'file-accept', fileId }))) {
    mgr.log.warn(`could not send the accept of ${offer.fileName}: no open link`);
    mgr.dropReceiveFile(fileId);
    mgr.failTransfer(fileId, 'no-link');
    return { refused: 'no-link', name: offer.fileName };
  }
  return null;
}

// A receive's file under way: { place: promise of { dir, tempPath },
// total, written (chunks 0 .. written - 1 handed to the writes, in order),
// ahead (index -> text of a chunk that came before an earlier one), writes
// (promise of the first failed write's error, or null once every write
// made so far is done), failed, finished (named in the save folder) }. The
// chunks go to disk as they come, so a receive holds in memory only what
// waits for its write and what came ahead of a missing chunk.
// The place is recorded before any write is made, so that a later run
// finds what a crash left.
function newReceiveFile(mgr, fileId, total) {
  const { commands, storage } = mgr.deps;
  const place = getSaveDir(storage, commands).then((dir) => {
    const tempPath = `${dir}/.tarnwick-receive-${mgr.newId()}.part`;
    mgr.noteReceive(fileId, { dir, tempPath });
    return { dir, tempPath };
  });
  place.catch(() => {}); // its failure reaches every write
  return { place, total, written: 0, ahead: new Map(), writes: Promise.resolve(null), failed: false, finished: false };
}

const heldOf = (file) => file.written + file.ahead.size;

// Chunk `file.written` goes to the temporary file, then those that came
// ahead of it and now follow on. The native side runs the writes in the
// order they are made, and each is made as soon as the file's place is
// known, so several are in flight at once.
function writeInOrder(mgr, fileId, file, data) {
  for (let text = data; text !== undefined; text = file.ahead.get(file.written)) {
    file.ahead.delete(file.written);
    const append = file.written > 0;
    file.written += 1;
    const write = file.place
      .then(({ dir, tempPath }) => mgr.deps.commands.saveFileChunk({ path: tempPath, chunkBase64: text, append, baseDir: dir }))
      .then(() => null, (err) => err);
    write.then((err) => err !== null && failReceive(mgr, fileId, file, err));
    file.writes = file.writes.then((err) => err ?? write);
  }
}

// A write failed: the receive ends in "error" (what was written stays on
// disk), once, and only while `file` is still the transfer's.
function failReceive(mgr, fileId, file, err) {
  if (file.failed || mgr.receiveFiles.get(fileId) !== file) return;
  file.failed = true;
  mgr.log.warn('save error:', err);
  mgr.stopStallTimer(fileId);
  mgr.dropReceiveFile(fileId);
  mgr.failTransfer(fileId, 'save-failed');
}

function receiveOf(mgr, peer, key, fileId) {
  const t = mgr.transfers.get(fileId);
  if (!t || t.direction !== 'receive' || t.peerId !== peer || mgr.linkKeys.get(fileId) !== key) return null;
  return t;
}

export async function handleChunk(mgr, peer, key, fileId, index, total, data) {
  const log = mgr.log;
  const t = receiveOf(mgr, peer, key, fileId);
  if (!t) return log.warn(`rejected chunk for unknown transfer ${fileId}`);
  if (data.length > maxChunkChars) return log.warn(`rejected oversized chunk data (${data.length} chars)`);
  if (total > maxChunks) return log.warn(`rejected invalid totalChunks (${total})`);
  if (!Number.isInteger(index) || !Number.isInteger(total) || total <= 0 || index < 0 || index >= total) {
    return log.warn(`rejected invalid chunk: index=${index} total=${total}`);
  }
  // After completion, a stall, a reject or a failed write, and while paused: nothing is kept.
  const file = mgr.receiveFiles.get(fileId);
  if (t.status !== 'transferring' || !file || mgr.saving.has(fileId)) {
    return log.warn(`rejected chunk for transfer ${fileId} — it is ${mgr.saving.has(fileId) ? 'saving' : t.status}`);
  }
  if (file.total !== total) return log.warn(`rejected chunk with mismatched totalChunks (${total})`);
  if (!isChunkOf(data, t.fileSize, index, total)) {
    return log.warn(`rejected chunk ${index} of ${fileId} — not the base64 of its ${expectedChunk(t.fileSize, index, total).bytes} bytes`);
  }
  // A chunk already written comes again (a second send loop): the file has it.
  if (index === file.written) writeInOrder(mgr, fileId, file, data);
  else if (index > file.written) file.ahead.set(index, data);
  mgr.resetStallTimer(fileId);
  const held = heldOf(file);
  mgr.updateTransfer(fileId, { progress: held / total, receivedChunks: held, totalChunks: total });
  if (held < total) return undefined;
  mgr.stopStallTimer(fileId);
  return finishReceive(mgr, fileId, file);
}

// Every chunk is in: once the writes are done, the temporary file takes its
// free name in the save folder.
async function finishReceive(mgr, fileId, file) {
  mgr.saving.add(fileId);
  try {
    const failed = await file.writes;
    if (failed !== null) throw failed;
    const { dir, tempPath } = await file.place;
    const name = safeFileName(mgr.fileNames.get(fileId) ?? fileId);
    const path = await mgr.deps.commands.finishReceivedFile({ tempPath, fileName: name, baseDir: dir });
    file.finished = true;
    mgr.noteReceive(fileId, { state: 'complete', savedPath: path, dir: undefined, tempPath: undefined });
    mgr.log.info(`saved to ${path}`);
    mgr.updateTransfer(fileId, { status: 'complete', progress: 1, savedPath: path });
  } catch (err) {
    if (!file.failed) {
      file.failed = true;
      mgr.log.warn('save error:', err);
      mgr.failTransfer(fileId, 'save-failed');
    }
  } finally {
    mgr.saving.delete(fileId);
    if (mgr.receiveFiles.get(fileId) === file) mgr.dropReceiveFile(fileId);
  }
}

export function getResumableTransfers(mgr, key) {
  return Array.from(mgr.transfers.values()).filter(
    (t) =>
      mgr.linkKeys.get(t.fileId) === key &&
      t.direction === 'receive' &&
      t.status === 'interrupted' &&
      t.receivedChunks !== undefined &&
      t.totalChunks !== undefined &&
      mgr.receiveFiles.has(t.fileId),
  );
}

// Asks for the first missing chunk on, so that a hole left by a dropped
// chunk is filled too.
export function requestResume(mgr, fileId) {
  const t = mgr.transfers.get(fileId);
  if (!t || t.status !== 'interrupted') return mgr.log.warn(`cannot resume transfer ${fileId} — not interrupted`);
  if (t.receivedChunks === undefined || t.totalChunks === undefined) {
    return mgr.log.warn(`cannot resume transfer ${fileId} — missing chunk info`);
  }
  // The chunks before the first missing one are the ones written.
  const firstMissing = mgr.receiveFiles.get(fileId)?.written ?? 0;
  mgr.linkFor(mgr.linkKeys.get(fileId) ?? t.peerId).send(
    JSON.stringify({
      type: 'resume-transfer',
      fileId,
      fileName: t.fileName,
      fileSize: t.fileSize,
      fileHash: '',
      receivedChunks: firstMissing,
      totalChunks: t.totalChunks,
    }),
  );
  mgr.log.info(`requesting resume for ${t.fileName} from chunk ${firstMissing}/${t.totalChunks}`);
  return undefined;
}

export function handleResumeAccept(mgr, peer, key, fileId, startChunk) {
  const t = receiveOf(mgr, peer, key, fileId);
  if (!t || t.status !== 'interrupted') return mgr.log.warn(`resume-accept for non-interrupted transfer ${fileId}`);
  if (!Number.isInteger(startChunk) || startChunk < 0) return mgr.log.warn(`invalid startChunk in resume-accept: ${startChunk}`);
  mgr.updateTransfer(fileId, { status: 'transferring' });
  mgr.resetStallTimer(fileId);
  mgr.log.info(`resume accepted for ${t.fileName}, expecting chunks from ${startChunk}`);
  return undefined;
}

export function handleResumeReject(mgr, peer, fileId, reason) {
  const t = mgr.transfers.get(fileId);
  if (!t || t.direction !== 'receive' || t.peerId !== peer) return;
  mgr.log.info(`resume rejected for ${t.fileName}: ${reason}`);
  mgr.stopStallTimer(fileId);
  mgr.dropReceiveFile(fileId);
  mgr.updateTransfer(fileId, { status: 'error', endReason: reason, receivedChunks: undefined, totalChunks: undefined });
}
