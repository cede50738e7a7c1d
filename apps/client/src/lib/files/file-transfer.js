// File offers and chunked transfers over the data channel: the sender offers,
// the receiver accepts, the file travels as 64 KiB chunks of base64 text, the
// receiver holds them and, once all are there, writes them into a temporary
// file in its save folder and names it (finish_received_file: the first free
// one of "x.pdf", "x (1).pdf", ...). A broken link pauses a receive that holds
// chunks; when a link with the same key opens again it asks the sender to go
// on from its first missing chunk.
//
// A transfer talks over the link of one connection key: a receive over the
// one its offer came on, a send over the one its accept or resume came on, so
// that an own device's transfer stays with that device. Links come from
// `linkFor(key)`: { key, send(text) -> boolean, buffered() -> bytes queued,
// drained(limit) -> promise of true once at most `limit` bytes are queued,
// false when the channel closed first }.
import { ulid } from 'ulid';
import { isNonEmptyString, isString } from '../net/limits.js';
import { isSelfKey } from '../net/presence.js';
import { short } from '../platform/log.js';
import { computeFileFingerprint, getSaveDir, pathFileSource } from './file-source.js';

export const chunkSize = 65536;
export const maxFileBytes = 209715200;
export const maxChunks = 3200;
export const maxInflightTransfers = 6;
export const maxInflightBytes = 419430400;
export const maxChunkChars = 120000;
export const chunkStallMs = 60000;
export const chunkPauseEvery = 8;
export const chunkPauseMs = 5;
// The sender waits while more than this is queued on the channel.
export const maxBufferedBytes = 1048576;
// Chunk reads (sender) and writes (receiver) kept in flight at once: the
// native calls run one after the other, but their crossing overlaps.
export const readAhead = 8;
export const writesInFlight = 16;

const resumeReasons = new Set(['no-state', 'file-modified']);
const base64Text = /^[A-Za-z0-9+/]*={0,2}$/;
const activeStatuses = new Set(['pending', 'transferring']);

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

export function chunkCount(fileSize) {
  return Math.ceil(fileSize / chunkSize);
}

// The base64 length of chunk `index` of a file of `fileSize` bytes, and the
// padding it ends with.
function expectedChunk(fileSize, index, total) {
  const bytes = index < total - 1 ? chunkSize : fileSize - chunkSize * (total - 1);
  return { bytes, chars: 4 * Math.ceil(bytes / 3), padding: (3 - (bytes % 3)) % 3 };
}

function isChunkOf(data, fileSize, index, total) {
  const { chars, padding } = expectedChunk(fileSize, index, total);
  if (data.length !== chars || !base64Text.test(data)) return false;
  const pad = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return pad === padding;
}

// The link of connection key `key` on a ConnectionManager; a peer id of the
// user's own identity reaches every open own-device link.
export function connectionLink(connMgr, key) {
  return {
    key,
    send: (text) => connMgr.sendTo(key, text),
    buffered: () => connMgr.get(key)?.bufferedAmount ?? 0,
    drained: (limit) => {
      const conn = connMgr.get(key);
      if (!conn?.isOpen) return Promise.resolve(false);
      return conn.waitForBuffered ? conn.waitForBuffered(limit) : Promise.resolve(true);
    },
  };
}

/**
 * One per network run. `onChanged`() after every change of transfers or
 * offers; `encryptBody`(peerId, text) -> promise of {body, encrypted} seals a
 * chat record's body. deps: { commands, storage, clock, log, linkFor(key),
 * canSealTo(peerId) (false while the peer's key is unknown or under a
 * warning: an offer to it then waits), localPeerId() (the own peer id),
 * messages: { createFileOfferMessage, addMessage, markSent }, newId? }.
 */
export class FileTransferManager {
  constructor(onChanged, encryptBody, deps) {
    this.onChanged = onChanged;
    this.encryptBody = encryptBody;
    this.deps = deps;
    this.log = deps.log.file;
    this.newId = deps.newId ?? (() => ulid());
    this.transfers = new Map();
    this.offers = [];
    this.chunkBuffers = new Map();
    this.pendingSources = new Map();
    this.fileNames = new Map();
    this.stallTimers = new Map();
    this.fileHashes = new Map();
    // fileId -> the connection key a receive's offer, or a send's accept or
    // resume, came on.
    this.linkKeys = new Map();
    // fileId -> the key an offer came on, while it is listed.
    this.offerKeys = new Map();
    // fileId -> slots filled, for a receive with a buffer.
    this.heldCounts = new Map();
    // fileId -> the running send loop's token ({ stopped }).
    this.sendLoops = new Map();
    // fileId -> { peer, identity } of an offer waiting for the peer's key.
    this.heldOffers = new Map();
    // fileIds of receives being written to disk.
    this.saving = new Set();
    // fileId -> { shareId, relPath } of a send that serves a shared folder's
    // file: it goes on only while the peer's grant of that share holds.
    this.shareOrigins = new Map();
  }

  getTransfers() {
    return new Map(this.transfers);
  }

  getOffers() {
    return this.offers.slice();
  }

  // ---- bookkeeping -----------------------------------------------------------

  // A change to progress alone tells the screens only when the whole
  // percentage moves; every other change tells them at once.
  updateTransfer(fileId, changes) {
    const before = this.transfers.get(fileId);
    if (!before) return;
    const after = { ...before, ...changes };
    for (const [k, v] of Object.entries(changes)) if (v === undefined) delete after[k];
    this.transfers.set(fileId, after);
    const progressOnly = Object.keys(changes).every((k) => k === 'progress' || k === 'receivedChunks');
    if (progressOnly && Math.floor(before.progress * 100) === Math.floor(after.progress * 100)) return;
    this.onChanged();
  }

  // Pending and transferring ones count; an interrupted receive keeps its
  // chunks in memory, so its size counts against the byte cap too.
  getInflightTotals() {
    let count = 0;
    let bytes = 0;
    for (const t of this.transfers.values()) {
      if (activeStatuses.has(t.status)) {
        count += 1;
        bytes += t.fileSize;
      } else if (t.status === 'interrupted') bytes += t.fileSize;
    }
    return { count, bytes };
  }

  withinInflightLimits(size) {
    const { count, bytes } = this.getInflightTotals();
    return count + 1 <= maxInflightTransfers && bytes + size <= maxInflightBytes;
  }

  dropBuffer(fileId) {
    this.chunkBuffers.delete(fileId);
    this.heldCounts.delete(fileId);
  }

  stopStallTimer(fileId) {
    const timer = this.stallTimers.get(fileId);
    if (timer !== undefined) this.deps.clock.clearTimeout(timer);
    this.stallTimers.delete(fileId);
  }

  resetStallTimer(fileId) {
    this.stopStallTimer(fileId);
    const timer = this.deps.clock.setTimeout(() => {
      this.stallTimers.delete(fileId);
      this.log.warn(`transfer ${fileId} stalled — marking as error`);
      this.dropBuffer(fileId);
      this.updateTransfer(fileId, { status: 'error' });
    }, chunkStallMs);
    this.stallTimers.set(fileId, timer);
  }

  stopSendLoop(fileId) {
    const loop = this.sendLoops.get(fileId);
    if (loop) loop.stopped = true;
    this.sendLoops.delete(fileId);
  }

  linkFor(key) {
    return this.deps.linkFor(key);
  }

  // ---- sending -------------------------------------------------------------------

  /**
   * Offers a file (a path text or a FileSource) to `peer` (a peer id; the
   * own one reaches the own devices). `identity` (the own IdentityInfo)
   * makes the chat record of the offer. `share` ({ shareId, relPath }) names
   * the shared folder's file a pull asked for.
   */
  async sendOffer(peer, source, identity, share = null) {
    try {
      const src = typeof source === 'string' ? await pathFileSource(this.deps.commands, source) : source;
      if (!src) return;
      if (src.size > maxFileBytes) {
        this.log.warn(`file too large to send (${src.size} bytes)`);
        return;
      }
      // The receiver refuses an offer of nothing: it would wait for ever.
      if (!(src.size > 0)) {
        this.log.warn(`refused to send ${src.name}: the file is empty`);
        return;
      }
      if (!this.withinInflightLimits(src.size)) {
        this.log.warn('too many in-flight transfers — rejecting new send');
        return;
      }
      const fileId = this.newId();
      this.pendingSources.set(fileId, src);
      if (share) this.shareOrigins.set(fileId, share);
      const fingerprint = await computeFileFingerprint(src);
      this.fileHashes.set(fileId, fingerprint);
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
      this.transfers.set(fileId, transfer);
      this.onChanged();
      if (!this.deps.canSealTo(this.recipientOf(peer))) {
        this.heldOffers.set(fileId, { peer, identity });
        this.log.info(`offer of ${src.name} to ${short(peer)} waits until its key is accepted`);
        return;
      }
      await this.deliverOffer(fileId, peer, identity);
    } catch (err) {
      this.log.error('sendFileOffer failed:', err);
    }
  }

  recipientOf(peer) {
    return isSelfKey(peer) ? this.deps.localPeerId() : peer;
  }

  async deliverOffer(fileId, peer, identity) {
    const t = this.transfers.get(fileId);
    this.linkFor(peer).send(JSON.stringify({ type: 'file-offer', fileId, fileName: t.fileName, fileSize: t.fileSize }));
    if (!identity) return;
    const recipient = this.recipientOf(peer);
    const { createFileOfferMessage, markSent } = this.deps.messages;
    const record = createFileOfferMessage(identity.public_key, identity.display_name ?? '', recipient, fileId, t.fileName, t.fileSize);
    await this.persistOfferMessage(record, recipient);
    markSent(record.id);
  }

  // Offers that waited for `peer`'s key go out once it may be sealed to.
  async flushHeldOffers(peer) {
    for (const [fileId, held] of Array.from(this.heldOffers)) {
      if (this.recipientOf(held.peer) !== peer || !this.deps.canSealTo(peer)) continue;
      this.heldOffers.delete(fileId);
      if (this.transfers.get(fileId)?.status !== 'pending') continue;
      try {
        await this.deliverOffer(fileId, held.peer, held.identity);
      } catch (err) {
        this.log.error('sendFileOffer failed:', err);
      }
    }
  }

  async persistOfferMessage(record, peer) {
    let stored = record;
    if (this.encryptBody) {
      try {
        const { body, encrypted } = await this.encryptBody(peer, record.body);
        if (encrypted) stored = { ...record, body, encrypted: true };
      } catch (err) {
        this.log.warn('file-offer body encryption failed; storing plaintext', err);
      }
    }
    this.deps.messages.addMessage(stored);
  }

  // Whether the grant a shared folder's send was made under still holds (a
  // send of any other file always may go on).
  async stillShared(fileId, peer) {
    const origin = this.shareOrigins.get(fileId);
    if (!origin) return true;
    try {
      await this.deps.commands.shareResolveFile({ shareId: origin.shareId, peerId: peer, relPath: origin.relPath });
      return true;
    } catch {
      return false;
    }
  }

  // The user took back `peer`'s access to a share (every peer's, without
  // one): its files stop going out. The sources stay, so a resume goes on
  // once the grant is back.
  stopSharedSends(shareId, peer = null) {
    for (const [fileId, origin] of this.shareOrigins) {
      const t = this.transfers.get(fileId);
      if (origin.shareId !== shareId || !t || (peer !== null && t.peerId !== peer) || !activeStatuses.has(t.status)) continue;
      this.stopSendLoop(fileId);
      this.heldOffers.delete(fileId);
      this.log.info(`stopped sending ${t.fileName} to ${short(t.peerId)}: access to its share was revoked`);
      this.updateTransfer(fileId, { status: 'error' });
    }
  }

  async handleAccept(peer, key, fileId) {
    const t = this.transfers.get(fileId);
    const source = this.pendingSources.get(fileId);
    if (!t || t.direction !== 'send' || t.peerId !== peer || !source) return undefined;
    if (this.shareOrigins.has(fileId) && !(await this.stillShared(fileId, peer))) {
      this.log.info(`did not send ${t.fileName} to ${short(peer)}: access to its share was revoked`);
      return undefined;
    }
    this.heldOffers.delete(fileId);
    this.linkKeys.set(fileId, key);
    this.updateTransfer(fileId, { status: 'transferring' });
    return this.sendChunks(fileId, source, key, 0);
  }

  // One loop per transfer: a new one (a second accept, a resume) stops the
  // one running first.
  async sendChunks(fileId, source, key, startChunk) {
    this.stopSendLoop(fileId);
    const loop = { stopped: false };
    this.sendLoops.set(fileId, loop);
    const fail = (text) => {
      this.log.warn(text);
      this.updateTransfer(fileId, { status: 'error' });
    };
    const { size } = source;
    if (size > maxFileBytes) return fail(`file too large to send (${size} bytes)`);
    const total = chunkCount(size);
    if (total > maxChunks) return fail(`too many chunks (${total})`);
    if (startChunk >= total) return fail(`startChunk ${startChunk} >= totalChunks ${total}`);
    const link = this.linkFor(key);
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
        if (link.buffered() > maxBufferedBytes && !(await link.drained(maxBufferedBytes))) {
          if (!loop.stopped) fail('data channel closed during transfer');
          return undefined;
        }
        if (loop.stopped) return undefined;
        const text = JSON.stringify({ type: 'file-chunk', fileId, chunkIndex: index, totalChunks: total, data });
        if (!link.send(text)) return fail('data channel closed during transfer');
        this.updateTransfer(fileId, { progress: (index + 1) / total });
        if ((index + 1) % chunkPauseEvery === 0) {
          await new Promise((resolve) => this.deps.clock.setTimeout(resolve, chunkPauseMs));
          if (loop.stopped) return undefined;
        }
      }
      this.sendLoops.delete(fileId);
      this.updateTransfer(fileId, { status: 'complete', progress: 1 });
      this.pendingSources.delete(fileId);
      this.fileHashes.delete(fileId);
      this.shareOrigins.delete(fileId);
    } catch (err) {
      if (loop.stopped) return undefined;
      this.log.warn('send error:', err);
      this.updateTransfer(fileId, { status: 'error' });
    }
    return undefined;
  }

  // ---- receiving -----------------------------------------------------------------

  handleIncomingOffer(peer, key, fileId, fileName, fileSize, identity, displayName) {
    if (fileSize > maxFileBytes) {
      this.log.warn(`rejected incoming file offer (${fileSize} bytes)`);
      return false;
    }
    // An id of a transfer already here would replace it.
    if (this.transfers.has(fileId)) {
      this.log.warn(`rejected incoming file offer ${fileId} — the id is taken`);
      return false;
    }
    if (!this.withinInflightLimits(fileSize)) {
      this.log.warn('too many in-flight transfers — rejecting offer');
      return false;
    }
    this.offers.push({ fileId, fileName, fileSize, fromPeerId: peer });
    this.offerKeys.set(fileId, key);
    // The record of a contact's offer keeps its body as it came: sealed
    // here it would be an envelope of this profile, which is never opened as
    // the peer's (a reflected envelope).
    const own = this.deps.localPeerId();
    if (identity && peer !== own && !isSelfKey(peer)) {
      const record = this.deps.messages.createFileOfferMessage(peer, displayName, identity.public_key, fileId, fileName, fileSize);
      record.senderDeviceId = '';
      this.deps.messages.addMessage(record);
    }
    this.onChanged();
    return true;
  }

  acceptOffer(peer, fileId) {
    const offer = this.offers.find((o) => o.fileId === fileId && o.fromPeerId === peer);
    if (!offer) return;
    const removeOffer = () => {
      this.offers = this.offers.filter((o) => o !== offer);
    };
    if (offer.fileSize > maxFileBytes) {
      this.log.warn(`rejected file offer (${offer.fileSize} bytes)`);
      removeOffer();
      this.onChanged();
      return;
    }
    if (!this.withinInflightLimits(offer.fileSize)) {
      this.log.warn('too many in-flight transfers — rejecting accept');
      return;
    }
    const key = this.offerKeys.get(fileId) ?? peer;
    const totalChunks = chunkCount(offer.fileSize);
    this.fileNames.set(fileId, offer.fileName);
    this.linkKeys.set(fileId, key);
    this.transfers.set(fileId, {
      fileId,
      fileName: offer.fileName,
      fileSize: offer.fileSize,
      peerId: peer,
      direction: 'receive',
      progress: 0,
      status: 'transferring',
      totalChunks,
    });
    this.chunkBuffers.set(fileId, new Array(totalChunks).fill(null));
    this.heldCounts.set(fileId, 0);
    removeOffer();
    this.offerKeys.delete(fileId);
    this.onChanged();
    // An accept that cannot go out leaves nothing to wait for.
    if (!this.linkFor(key).send(JSON.stringify({ type: 'file-accept', fileId }))) {
      this.log.warn(`could not send the accept of ${offer.fileName}: no open link`);
      this.dropBuffer(fileId);
      this.updateTransfer(fileId, { status: 'error' });
    }
  }

  receiveOf(peer, key, fileId) {
    const t = this.transfers.get(fileId);
    if (!t || t.direction !== 'receive' || t.peerId !== peer || this.linkKeys.get(fileId) !== key) return null;
    return t;
  }

  async handleChunk(peer, key, fileId, index, total, data) {
    const log = this.log;
    const t = this.receiveOf(peer, key, fileId);
    if (!t) return log.warn(`rejected chunk for unknown transfer ${fileId}`);
    if (data.length > maxChunkChars) return log.warn(`rejected oversized chunk data (${data.length} chars)`);
    if (total > maxChunks) return log.warn(`rejected invalid totalChunks (${total})`);
    if (!Number.isInteger(index) || !Number.isInteger(total) || total <= 0 || index < 0 || index >= total) {
      return log.warn(`rejected invalid chunk: index=${index} total=${total}`);
    }
    // After completion, a stall or a reject, and while paused: nothing is kept.
    const buffer = this.chunkBuffers.get(fileId);
    if (t.status !== 'transferring' || !buffer || this.saving.has(fileId)) {
      return log.warn(`rejected chunk for transfer ${fileId} — it is ${this.saving.has(fileId) ? 'saving' : t.status}`);
    }
    if (buffer.length !== total) return log.warn(`rejected chunk with mismatched totalChunks (${total})`);
    if (!isChunkOf(data, t.fileSize, index, total)) {
      return log.warn(`rejected chunk ${index} of ${fileId} — not the base64 of its ${expectedChunk(t.fileSize, index, total).bytes} bytes`);
    }
    if (buffer[index] === null) this.heldCounts.set(fileId, this.heldCounts.get(fileId) + 1);
    buffer[index] = data;
    this.resetStallTimer(fileId);
    const held = this.heldCounts.get(fileId);
    this.updateTransfer(fileId, { progress: held / total, receivedChunks: held, totalChunks: total });
    if (held < total) return undefined;
    this.stopStallTimer(fileId);
    return this.saveReceived(fileId, buffer);
  }

  // The chunks in order into a temporary file of the save folder (several
  // writes in flight: the native side runs them in the order made), then the
  // file under its free name.
  async saveReceived(fileId, buffer) {
    this.saving.add(fileId);
    const { commands, storage } = this.deps;
    try {
      const name = safeFileName(this.fileNames.get(fileId) ?? fileId);
      const dir = await getSaveDir(storage, commands);
      const tempPath = `${dir}/.tarnwick-receive-${this.newId()}.part`;
      const writes = [];
      for (let i = 0; i < buffer.length; i += 1) {
        writes.push(commands.saveFileChunk({ path: tempPath, chunkBase64: buffer[i], append: i > 0, baseDir: dir }));
        buffer[i] = null;
        if (writes.length >= writesInFlight) await writes.shift();
      }
      await Promise.all(writes);
      const path = await commands.finishReceivedFile({ tempPath, fileName: name, baseDir: dir });
      this.log.info(`saved to ${path}`);
      this.updateTransfer(fileId, { status: 'complete', progress: 1, savedPath: path });
    } catch (err) {
      this.log.warn('save error:', err);
      this.updateTransfer(fileId, { status: 'error' });
    } finally {
      this.saving.delete(fileId);
      this.dropBuffer(fileId);
    }
  }

  // ---- links closing and opening ---------------------------------------------------------

  // The data channel of `key` closed.
  markErrorForPeer(key) {
    let changed = false;
    for (const t of Array.from(this.transfers.values())) {
      const { fileId } = t;
      const linkKey = this.linkKeys.get(fileId);
      if ((linkKey ?? t.peerId) !== key || !activeStatuses.has(t.status) || this.saving.has(fileId)) continue;
      this.stopStallTimer(fileId);
      this.stopSendLoop(fileId);
      this.heldOffers.delete(fileId);
      const held = this.heldCounts.get(fileId) ?? 0;
      if (t.direction === 'receive' && held > 0 && t.totalChunks > 0) {
        this.transfers.set(fileId, { ...t, status: 'interrupted', receivedChunks: held });
        this.log.info(`transfer ${fileId} interrupted at ${held}/${t.totalChunks} chunks — resumable`);
      } else {
        this.transfers.set(fileId, { ...t, status: 'error' });
        if (t.direction === 'receive') this.dropBuffer(fileId);
      }
      changed = true;
    }
    if (changed) this.onChanged();
  }

  getResumableTransfers(key) {
    return Array.from(this.transfers.values()).filter(
      (t) =>
        this.linkKeys.get(t.fileId) === key &&
        t.direction === 'receive' &&
        t.status === 'interrupted' &&
        t.receivedChunks !== undefined &&
        t.totalChunks !== undefined &&
        this.chunkBuffers.has(t.fileId),
    );
  }

  // Asks for the first missing chunk on, so that a hole left by a dropped
  // chunk is filled too.
  requestResume(fileId) {
    const t = this.transfers.get(fileId);
    if (!t || t.status !== 'interrupted') return this.log.warn(`cannot resume transfer ${fileId} — not interrupted`);
    if (t.receivedChunks === undefined || t.totalChunks === undefined) {
      return this.log.warn(`cannot resume transfer ${fileId} — missing chunk info`);
    }
    const buffer = this.chunkBuffers.get(fileId) ?? [];
    const firstMissing = Math.max(0, buffer.indexOf(null));
    this.linkFor(this.linkKeys.get(fileId) ?? t.peerId).send(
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
    this.log.info(`requesting resume for ${t.fileName} from chunk ${firstMissing}/${t.totalChunks}`);
    return undefined;
  }

  async handleResumeRequest(peer, key, fileId, fileName, fileSize, _fileHash, receivedChunks, totalChunks) {
    const link = this.linkFor(key);
    const reject = (reason) => link.send(JSON.stringify({ type: 'resume-reject', fileId, reason }));
    const t = this.transfers.get(fileId);
    const source = this.pendingSources.get(fileId);
    if (!t || t.direction !== 'send' || t.peerId !== peer || !source) {
      reject('no-state');
      this.log.info(`rejected resume for ${fileId} — no local state`);
      return undefined;
    }
    if (!(await this.stillShared(fileId, peer))) {
      reject('no-state');
      this.log.info(`rejected resume for ${fileId} — access to its share was revoked`);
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
    const kept = this.fileHashes.get(fileId);
    if (kept !== undefined && fresh !== kept) {
      reject('file-modified');
      this.log.info(`rejected resume for ${fileId} — file modified since last transfer`);
      this.updateTransfer(fileId, { status: 'error' });
      return undefined;
    }
    if (fileSize !== t.fileSize || totalChunks !== chunkCount(fileSize) || receivedChunks > totalChunks) {
      reject('unknown');
      this.log.warn(`rejected resume for ${fileId} — chunk count mismatch`);
      return undefined;
    }
    link.send(JSON.stringify({ type: 'resume-accept', fileId, startChunk: receivedChunks }));
    this.linkKeys.set(fileId, key);
    this.updateTransfer(fileId, { status: 'transferring' });
    this.log.info(`accepted resume for ${fileName}, sending from chunk ${receivedChunks}/${totalChunks}`);
    return this.sendChunks(fileId, source, key, receivedChunks);
  }

  handleResumeAccept(peer, key, fileId, startChunk) {
    const t = this.receiveOf(peer, key, fileId);
    if (!t || t.status !== 'interrupted') return this.log.warn(`resume-accept for non-interrupted transfer ${fileId}`);
    if (!Number.isInteger(startChunk) || startChunk < 0) return this.log.warn(`invalid startChunk in resume-accept: ${startChunk}`);
    this.updateTransfer(fileId, { status: 'transferring' });
    this.resetStallTimer(fileId);
    this.log.info(`resume accepted for ${t.fileName}, expecting chunks from ${startChunk}`);
    return undefined;
  }

  handleResumeReject(peer, fileId, reason) {
    const t = this.transfers.get(fileId);
    if (!t || t.direction !== 'receive' || t.peerId !== peer) return;
    this.log.info(`resume rejected for ${t.fileName}: ${reason}`);
    this.stopStallTimer(fileId);
    this.dropBuffer(fileId);
    this.updateTransfer(fileId, { status: 'error', receivedChunks: undefined, totalChunks: undefined });
  }
}

// ---- the six peer messages ------------------------------------------------------------
// Each handler gets (context, key, message) with the connection key; the
// attributed peer is the own peer id for an own device.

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
  context.fileMgr.handleIncomingOffer(peer, key, fileId, fileName, fileSize, identity, senderNameOf(context.session, peer));
  // The answer to the user's own pull of that file from that peer is taken
  // at once (the expectation is used up either way).
  if (context.session.peerShares?.consumeExpectedPull(peer, fileName)) context.fileMgr.acceptOffer(peer, fileId);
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
