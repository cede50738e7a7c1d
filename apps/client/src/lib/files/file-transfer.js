// File offers and chunked transfers over the data channel: the sender offers,
// the receiver accepts, the file travels as 64 KiB chunks of base64 text, the
// receiver writes them as they come into a temporary file in its save folder
// and, once all are there, names it (finish_received_file: the first free
// one of "x.pdf", "x (1).pdf", ...). A broken link pauses a receive that holds
// chunks; when a link with the same key opens again it asks the sender to go
// on from its first missing chunk.
//
// A transfer talks over the link of one connection key: a receive over the
// one its offer came on, a send over the one its accept or resume came on, so
// that an own device's transfer stays with that device. Links come from
// `linkFor(key)`: { key, send(text, bytes?) -> boolean (bytes: the text's
// UTF-8 length when the caller knows it), buffered() -> bytes queued,
// drained(limit) -> promise of true once at most `limit` bytes are queued,
// false when the channel closed first }.
//
// The manager holds the transfers' state and its bookkeeping; the sending
// side's steps are in transfer-send.js, the receiving side's in
// transfer-receive.js, the peer messages in transfer-messages.js.
import { ulid } from 'ulid';
import { isSelfKey } from '../net/presence.js';
import { short } from '../platform/log.js';
import { activeStatuses, chunkStallMs, maxInflightBytes, maxInflightTransfers } from './transfer-rules.js';
import * as send from './transfer-send.js';
import * as receive from './transfer-receive.js';
import { forgetReceivesWith, noteReceive, takeOverReceives } from './receive-records.js';

// The link of connection key `key` on a ConnectionManager; a peer id of the
// user's own identity reaches every open own-device link.
export function connectionLink(connMgr, key) {
  return {
    key,
    send: (text, bytes) => connMgr.sendTo(key, text, bytes),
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
    // fileId -> the file a receive writes (transfer-receive.js).
    this.receiveFiles = new Map();
    this.pendingSources = new Map();
    this.fileNames = new Map();
    this.stallTimers = new Map();
    this.fileHashes = new Map();
    // fileId -> the connection key a receive's offer, or a send's accept or
    // resume, came on.
    this.linkKeys = new Map();
    // fileId -> the key an offer came on, while it is listed.
    this.offerKeys = new Map();
    // fileId -> the running send loop's token ({ stopped }).
    this.sendLoops = new Map();
    // fileId -> { peer, identity } of an offer waiting for the peer's key.
    this.heldOffers = new Map();
    // fileIds of receives being written to disk.
    this.saving = new Set();
    // fileId -> { shareId, relPath } of a send that serves a shared folder's
    // file: it goes on only while the peer's grant of that share holds.
    this.shareOrigins = new Map();
    // fileId -> the own-device key of the device that holds a send this
    // device serves on its link (own-device-sends.js).
    this.servedFrom = new Map();
  }

  getTransfers() {
    return new Map(this.transfers);
  }

  getOffers() {
    return this.offers.slice();
  }

  // ---- bookkeeping -----------------------------------------------------------

  // A change that moves only the progress (and the count of chunks held)
  // tells the screens only when the whole percentage moves; every other
  // change tells them at once. A field given again with the value it has
  // is no change.
  // A transfer that goes on again drops the reason it stopped for.
  updateTransfer(fileId, changes) {
    const before = this.transfers.get(fileId);
    if (!before) return;
    const after = { ...before, ...changes };
    for (const [k, v] of Object.entries(changes)) if (v === undefined) delete after[k];
    if (after.status !== 'error' && after.status !== 'interrupted') delete after.endReason;
    this.transfers.set(fileId, after);
    const progressOnly = Object.keys(changes).every((k) => k === 'progress' || k === 'receivedChunks' || before[k] === after[k]);
    if (progressOnly && Math.floor(before.progress * 100) === Math.floor(after.progress * 100)) return;
    const holder = this.servedFrom.get(fileId);
    if (holder) this.deps.ownSends?.reportState(holder, after);
    this.onChanged();
  }

  // The transfer ends in "error", `endReason` saying why (the cards put it
  // in words).
  failTransfer(fileId, endReason) {
    this.updateTransfer(fileId, { status: 'error', endReason });
  }

  // Pending and transferring ones count; an interrupted receive keeps its
  // part file (and any chunks that came ahead of a missing one), so its size
  // counts against the byte cap too.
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
    return this.inflightLimitReached(size) === null;
  }

  // Which limit one more transfer of `size` bytes would pass: "count",
  // "bytes", or null for none.
  inflightLimitReached(size) {
    const { count, bytes } = this.getInflightTotals();
    if (count + 1 > maxInflightTransfers) return 'count';
    if (bytes + size > maxInflightBytes) return 'bytes';
    return null;
  }

  // A receive's file is let go. Unless the receive finished (its file
  // named), the receive is recorded as ended (`why`: "failed" or "closed")
  // and what it wrote goes too, once the writes made are done: a receive
  // that ended without its file leaves nothing in the save folder.
  dropReceiveFile(fileId, why = 'failed') {
    const file = this.receiveFiles.get(fileId);
    this.receiveFiles.delete(fileId);
    if (!file || file.finished) return;
    if (file.written === 0) {
      this.noteReceive(fileId, { state: 'ended', why, dir: undefined, tempPath: undefined });
      return;
    }
    this.noteReceive(fileId, { state: 'ended', why });
    file.writes
      .then(() => file.place)
      .then(({ dir, tempPath }) => this.deps.commands.discardReceivedFile({ tempPath, baseDir: dir }))
      .then(() => this.noteReceive(fileId, { dir: undefined, tempPath: undefined }))
      .catch((err) => this.log.warn('could not remove the temporary file of an ended receive:', err));
  }

  // The run ends: receives paused for a link that would come back (they are
  // kept in memory only) end with it; one being named finishes.
  dropPausedReceives() {
    for (const [fileId] of Array.from(this.receiveFiles)) if (!this.saving.has(fileId)) this.dropReceiveFile(fileId, 'closed');
  }

  noteReceive(fileId, changes) {
    const peerId = changes.peerId ?? this.transfers.get(fileId)?.peerId;
    noteReceive(this.deps.storage, this.log, peerId, fileId, changes);
  }

  // A run begins with what the runs before it received: finished receives
  // keep their saved file, and a receive the last run left under way (it
  // ended, or crashed, under it) shows as ended, its temporary file removed.
  restoreReceives() {
    const discard = (tempPath, dir) =>
      this.deps.commands
        .discardReceivedFile({ tempPath, baseDir: dir })
        .catch((err) => this.log.warn('could not remove the temporary file of an ended receive:', err));
    let changed = false;
    for (const t of takeOverReceives(this.deps.storage, this.log, discard)) {
      if (this.transfers.has(t.fileId)) continue;
      this.transfers.set(t.fileId, t);
      changed = true;
    }
    if (changed) this.onChanged();
  }

  stopStallTimer(fileId) {
    const stall = this.stallTimers.get(fileId);
    if (stall !== undefined) this.deps.clock.clearTimeout(stall.timer);
    this.stallTimers.delete(fileId);
  }

  // The receive fails once chunkStallMs pass without a chunk. A chunk only
  // notes its time: the one timer, when it fires, waits on for what is left
  // (a timer set and cleared for each of thousands of chunks costs more).
  resetStallTimer(fileId) {
    const { clock } = this.deps;
    const running = this.stallTimers.get(fileId);
    if (running) {
      running.lastAt = clock.now();
      return;
    }
    const stall = { lastAt: clock.now(), timer: null };
    const check = () => {
      const left = stall.lastAt + chunkStallMs - clock.now();
      if (left > 0) {
        stall.timer = clock.setTimeout(check, left);
        return;
      }
      this.stallTimers.delete(fileId);
      this.log.warn(`transfer ${fileId} stalled — marking as error`);
      this.dropReceiveFile(fileId);
      this.failTransfer(fileId, 'stalled');
    };
    stall.timer = clock.setTimeout(check, chunkStallMs);
    this.stallTimers.set(fileId, stall);
  }

  stopSendLoop(fileId) {
    const loop = this.sendLoops.get(fileId);
    if (loop) loop.stopped = true;
    this.sendLoops.delete(fileId);
  }

  linkFor(key) {
    return this.deps.linkFor(key);
  }

  recipientOf(peer) {
    return isSelfKey(peer) ? this.deps.localPeerId() : peer;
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
      const file = this.receiveFiles.get(fileId);
      const held = file ? file.written + file.ahead.size : 0;
      if (t.direction === 'receive' && held > 0 && t.totalChunks > 0) {
        this.transfers.set(fileId, { ...t, status: 'interrupted', receivedChunks: held });
        this.log.info(`transfer ${fileId} interrupted at ${held}/${t.totalChunks} chunks — resumable`);
      } else {
        this.transfers.set(fileId, { ...t, status: 'error', endReason: 'link-lost' });
        if (t.direction === 'receive') this.dropReceiveFile(fileId);
      }
      const holder = this.servedFrom.get(fileId);
      if (holder) this.deps.ownSends?.reportState(holder, this.transfers.get(fileId));
      changed = true;
    }
    if (changed) this.onChanged();
  }

  // `peer` is no longer a contact (removed or blocked): every transfer with
  // it ends for good (nothing is kept to go on from), and its offers go. A
  // receive already being written finishes.
  endTransfersWith(peer) {
    let changed = false;
    for (const t of Array.from(this.transfers.values())) {
      const { fileId } = t;
      if (t.peerId !== peer || this.saving.has(fileId)) continue;
      this.stopStallTimer(fileId);
      this.stopSendLoop(fileId);
      this.heldOffers.delete(fileId);
      this.pendingSources.delete(fileId);
      this.fileHashes.delete(fileId);
      this.shareOrigins.delete(fileId);
      this.servedFrom.delete(fileId);
      this.dropReceiveFile(fileId);
      if (t.status === 'complete' || t.status === 'error') continue;
      this.transfers.set(fileId, { ...t, status: 'error', endReason: 'not-contact' });
      this.log.info(`stopped transfer of ${t.fileName} with ${short(peer)}: no longer a contact`);
      changed = true;
    }
    const kept = this.offers.filter((o) => o.fromPeerId !== peer);
    if (kept.length !== this.offers.length) {
      for (const o of this.offers) if (o.fromPeerId === peer) this.offerKeys.delete(o.fileId);
      this.offers = kept;
      changed = true;
    }
    if (changed) this.onChanged();
  }

  // The conversation with `peer` was deleted: its transfers end as above
  // and are forgotten with their offers, here and in the records of
  // receives, so that no card of them is left.
  forgetTransfersWith(peer) {
    this.endTransfersWith(peer);
    let changed = false;
    for (const t of Array.from(this.transfers.values())) {
      if (t.peerId !== peer || this.saving.has(t.fileId)) continue;
      this.transfers.delete(t.fileId);
      this.linkKeys.delete(t.fileId);
      this.fileNames.delete(t.fileId);
      changed = true;
    }
    forgetReceivesWith(this.deps.storage, this.log, peer);
    if (changed) this.onChanged();
  }

  // ---- a send held here, served through another own device's link ------------

  // The send of `fileId` to `peer` that this device holds and may go on:
  // { fileName, fileSize, fileHash, progress }, or null.
  async servableSend(fileId, peer) {
    return send.servableSend(this, fileId, peer);
  }

  // Own device `key` serves the send on its link from now on: this
  // device's own loop of it stops, and the send ends with that link.
  serveThrough(fileId, key) {
    this.stopSendLoop(fileId);
    this.linkKeys.set(fileId, key);
  }

  readServed(fileId, peer, key, offset, length) {
    return send.readServed(this, fileId, peer, key, offset, length);
  }

  // How the send served by own device `key` goes.
  servedElsewhere(fileId, peer, key, status, progress) {
    return send.servedElsewhere(this, fileId, peer, key, status, progress);
  }

  // The link to own device `key` closed: what it held and this device
  // served ends (its receiver is told it cannot go on).
  dropServedFrom(key) {
    return send.dropServedFrom(this, key);
  }

  // ---- the operations of both sides (transfer-send.js, transfer-receive.js) ----

  sendOffer(peer, source, identity, share = null) {
    return send.sendOffer(this, peer, source, identity, share);
  }

  flushHeldOffers(peer) {
    return send.flushHeldOffers(this, peer);
  }

  stopSharedSends(shareId, peer = null) {
    return send.stopSharedSends(this, shareId, peer);
  }

  handleAccept(peer, key, fileId) {
    return send.handleAccept(this, peer, key, fileId);
  }

  handleResumeRequest(peer, key, fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks) {
    return send.handleResumeRequest(this, peer, key, fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks);
  }

  handleIncomingOffer(peer, key, fileId, fileName, fileSize, identity, displayName, options) {
    return receive.handleIncomingOffer(this, peer, key, fileId, fileName, fileSize, identity, displayName, options);
  }

  acceptOffer(peer, fileId) {
    return receive.acceptOffer(this, peer, fileId);
  }

  handleChunk(peer, key, fileId, index, total, data) {
    return receive.handleChunk(this, peer, key, fileId, index, total, data);
  }

  getResumableTransfers(key) {
    return receive.getResumableTransfers(this, key);
  }

  requestResume(fileId) {
    return receive.requestResume(this, fileId);
  }

  handleResumeAccept(peer, key, fileId, startChunk) {
    return receive.handleResumeAccept(this, peer, key, fileId, startChunk);
  }

  handleResumeReject(peer, fileId, reason) {
    return receive.handleResumeReject(this, peer, fileId, reason);
  }
}
