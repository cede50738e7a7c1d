// A send that another own device holds, served through the link this device
// holds. A contact is linked to one of the user's devices at a time, and a
// transfer cut by a broken link is asked to go on (the receiver's
// "resume-transfer") over whichever device the contact links to next. When
// this device has no such send, it asks its own devices which of them holds
// it ("send-locate", answered by "send-located"); the one that does becomes
// the send's source here: this device sends the chunks on its link as any
// send goes, each chunk read from that device ("send-read", answered by
// "send-data"), and tells it how the send goes ("send-state"), so that its
// card follows. The receiver sees one sender and its own resume answered.
// None of these messages goes to a contact: each comes only from an own
// device, and a device serves only a send it holds to the peer asked for.
import { wire } from '../net/wire.js';
import { isSelfKey, toSelfKey } from '../net/presence.js';
import { isFiniteNumber, isNonEmptyString, isPublicKeyHex, isString } from '../net/limits.js';
import { short } from '../platform/log.js';
import { chunkSize, maxFileBytes } from './transfer-rules.js';

// How long an own device the node lists, but not linked yet, is waited for
// before a send it might hold counts as held by none.
export const locateWaitMs = 20000;
// How long one chunk read from the holding device may take.
export const readWaitMs = 30000;
// Sends of this device's served states, by whole percent or status.
const servedStatuses = new Set(['transferring', 'complete', 'error']);

/**
 * The asking side, one per network run. connMgr: the run's connections
 * (sendTo, getConnectedPeerIds); roster(): the ids of the own devices the
 * node lists now.
 */
export function createOwnDeviceSends({ connMgr, clock, log, roster }) {
  const locates = new Map(); // "fileId peer" -> { fileId, peer, asked, answered, resolve, timer }
  const reads = new Map(); // seq -> { device, resolve, reject, timer }
  let nextSeq = 1;

  const ownKeys = () => Array.from(connMgr.getConnectedPeerIds()).filter(isSelfKey);
  const send = (key, message) => connMgr.sendTo(key, wire(message));

  function finish(entry, found) {
    if (locates.get(`${entry.fileId} ${entry.peer}`) !== entry) return;
    locates.delete(`${entry.fileId} ${entry.peer}`);
    clock.clearTimeout(entry.timer);
    entry.resolve(found);
  }

  // Every listed device answered that it holds nothing (or none is listed).
  function settleIfAllSaidNo(entry) {
    const waiting = Array.from(roster()).some((id) => !entry.answered.has(toSelfKey(id)));
    const asking = Array.from(entry.asked).some((key) => !entry.answered.has(key));
    if (!waiting && !asking) finish(entry, null);
  }

  function ask(entry, key) {
    if (entry.asked.has(key)) return;
    entry.asked.add(key);
    if (!send(key, { type: 'send-locate', fileId: entry.fileId, peerId: entry.peer })) entry.answered.add(key);
  }

  // -> promise of { device, fileName, fileSize, fileHash, progress, source }
  // of the own device that holds the send of `fileId` to `peer`, or null.
  function locate(fileId, peer) {
    const id = `${fileId} ${peer}`;
    const running = locates.get(id);
    if (running) return running.promise;
    let resolve;
    const promise = new Promise((r) => {
      resolve = r;
    });
    const entry = { fileId, peer, asked: new Set(), answered: new Set(), resolve, promise, timer: null };
    locates.set(id, entry);
    entry.timer = clock.setTimeout(() => finish(entry, null), locateWaitMs);
    for (const key of ownKeys()) ask(entry, key);
    settleIfAllSaidNo(entry);
    return promise;
  }

  function sourceOf(device, fileId, peer, fileName, fileSize) {
    return {
      name: fileName,
      size: fileSize,
      readChunk(offset, length) {
        return new Promise((resolve, reject) => {
          const seq = nextSeq;
          nextSeq += 1;
          const timer = clock.setTimeout(() => {
            reads.delete(seq);
            reject(new Error('the device that holds the file did not answer'));
          }, readWaitMs);
          reads.set(seq, { device, resolve, reject, timer });
          if (!send(device, { type: 'send-read', fileId, peerId: peer, offset, length, seq })) {
            clock.clearTimeout(timer);
            reads.delete(seq);
            reject(new Error('no link to the device that holds the file'));
          }
        });
      },
    };
  }

  // "send-located" from own device `key`.
  function located(key, message) {
    const entry = locates.get(`${message.fileId} ${message.peerId}`);
    if (!entry || !entry.asked.has(key)) return;
    entry.answered.add(key);
    if (message.held !== true) {
      settleIfAllSaidNo(entry);
      return;
    }
    const { fileId, peerId, fileName, fileSize, fileHash } = message;
    if (!isNonEmptyString(fileName) || !Number.isSafeInteger(fileSize) || fileSize <= 0 || fileSize > maxFileBytes || !isString(fileHash)) {
      settleIfAllSaidNo(entry);
      return;
    }
    const progress = isFiniteNumber(message.progress) ? Math.min(1, Math.max(0, message.progress)) : 0;
    finish(entry, { device: key, fileName, fileSize, fileHash, progress, source: sourceOf(key, fileId, peerId, fileName, fileSize) });
  }

  // "send-data" from own device `key`.
  function data(key, message) {
    const read = reads.get(message.seq);
    if (!read || read.device !== key) return;
    reads.delete(message.seq);
    clock.clearTimeout(read.timer);
    if (isString(message.data) && message.error === undefined) read.resolve(message.data);
    else read.reject(new Error(isString(message.error) ? message.error : 'the device that holds the file could not read it'));
  }

  // A link to own device `key` opened: what waits for an answer asks it too.
  function linkOpened(key) {
    for (const entry of Array.from(locates.values())) ask(entry, key);
  }

  // A link to own device `key` closed: it answers nothing more.
  function linkClosed(key) {
    for (const [seq, read] of Array.from(reads)) {
      if (read.device !== key) continue;
      reads.delete(seq);
      clock.clearTimeout(read.timer);
      read.reject(new Error('the link to the device that holds the file closed'));
    }
    for (const entry of Array.from(locates.values())) {
      if (entry.asked.has(key)) entry.answered.add(key);
      settleIfAllSaidNo(entry);
    }
  }

  // A served send moved: its holder is told.
  function reportState(device, transfer) {
    if (!servedStatuses.has(transfer.status)) return;
    send(device, { type: 'send-state', fileId: transfer.fileId, peerId: transfer.peerId, status: transfer.status, progress: transfer.progress });
  }

  function stop() {
    for (const entry of Array.from(locates.values())) finish(entry, null);
    for (const [seq, read] of Array.from(reads)) {
      reads.delete(seq);
      clock.clearTimeout(read.timer);
      read.reject(new Error('stopped'));
    }
  }

  return { locate, located, data, linkOpened, linkClosed, reportState, stop };
}

// ---- the peer messages; each comes only from an own device --------------------------------

function refuse(context, type, key) {
  context.session.log.webrtc.warn(`rejected ${type} from ${short(key)}`);
  context.session.metrics.count('webrtc.rejected', 1);
}

function fromOwnDevice(context, type, key, message) {
  if (!isSelfKey(key) || !isNonEmptyString(message.fileId) || !isPublicKeyHex(message.peerId)) {
    refuse(context, type, key);
    return false;
  }
  return true;
}

export async function handleSendLocateMessage(context, key, message) {
  if (!fromOwnDevice(context, 'send-locate', key, message)) return;
  const { fileId, peerId } = message;
  const held = await context.fileMgr.servableSend(fileId, peerId);
  const answer = held
    ? { type: 'send-located', fileId, peerId, held: true, fileName: held.fileName, fileSize: held.fileSize, fileHash: held.fileHash, progress: held.progress }
    : { type: 'send-located', fileId, peerId, held: false };
  if (held) context.fileMgr.serveThrough(fileId, key);
  context.connMgr.sendTo(key, wire(answer));
}

export function handleSendLocatedMessage(context, key, message) {
  if (!fromOwnDevice(context, 'send-located', key, message)) return;
  context.ownSends?.located(key, message);
}

export async function handleSendReadMessage(context, key, message) {
  if (!fromOwnDevice(context, 'send-read', key, message)) return;
  const { fileId, peerId, offset, length, seq } = message;
  if (!Number.isSafeInteger(seq) || !Number.isSafeInteger(offset) || offset < 0 || !Number.isSafeInteger(length) || length <= 0 || length > chunkSize) {
    refuse(context, 'send-read', key);
    return;
  }
  const answer = { type: 'send-data', seq };
  try {
    answer.data = await context.fileMgr.readServed(fileId, peerId, key, offset, length);
  } catch (err) {
    answer.error = String(err?.message ?? err);
  }
  context.connMgr.sendTo(key, wire(answer));
}

export function handleSendDataMessage(context, key, message) {
  if (!isSelfKey(key) || !Number.isSafeInteger(message.seq)) {
    refuse(context, 'send-data', key);
    return;
  }
  context.ownSends?.data(key, message);
}

export function handleSendStateMessage(context, key, message) {
  if (!fromOwnDevice(context, 'send-state', key, message)) return;
  if (!servedStatuses.has(message.status) || !isFiniteNumber(message.progress)) {
    refuse(context, 'send-state', key);
    return;
  }
  context.fileMgr.servedElsewhere(message.fileId, message.peerId, key, message.status, message.progress);
}
