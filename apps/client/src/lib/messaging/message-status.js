// The status of own messages, in memory: which were handed to a link (sent),
// acknowledged (delivered), read, or could not be stored or sealed (failed).
// Sent, delivered and read are written through to the message's row.
//
// A receipt can name tens of thousands of messages at once (a long backlog
// read). Its marks are written a slice at a time, one write at the core at
// once: the core runs its writes on the thread that also answers the user's
// commands (a send's seal among them), which then wait for one slice at most
// rather than for the whole receipt. A receipt for messages not held in
// memory is checked against their stored rows before it is written.
import { addBounded } from './message-records.js';

export const maxSentIds = 10000;
// Ids written (or checked) in one call.
export const statusWriteSlice = 200;

// The status of an own message to a contact as its links stand: `linked`
// when this device holds an open link to the contact, `linkedElsewhere` when
// another own device does. A text handed to a link without a receipt is on
// its way only while a link to the contact stands: once that link is gone
// (closed as dead, say) the text waits to go again on the next one. A text
// that waits while another own device holds the link goes through that
// device ("carried"), the contact online there.
export function statusOverLinks(status, { linked, linkedElsewhere }) {
  if (linked) return status;
  if (status === 'sent' && !linkedElsewhere) return 'queued';
  if (status === 'queued' && linkedElsewhere) return 'carried';
  return status;
}

const deliveryStatusSent = 1;
const deliveryStatusDelivered = 2;
const deliveryStatusRead = 3;

/**
 * @param recordOf id -> the record held in memory, or null
 * @param thisDeviceId () -> this device's id, or the empty text
 * @param changed called after every change that a view must see
 */
export function createMessageStatus({ commands, log, recordOf, thisDeviceId, changed }) {
  const sent = new Set();
  const delivered = new Set();
  const read = new Set();
  const failed = new Set();
  // The receipt marks still to write: id -> the highest status asked; and
  // those of records not in memory, still to check: id -> { status, acker }.
  const toWrite = new Map();
  const toCheck = new Map();
  let writer = null;
  // Bumped by a clear: a write under way then writes nothing more.
  let generation = 0;

  const failures = {
    [deliveryStatusDelivered]: 'failed to persist delivered status:',
    [deliveryStatusRead]: 'failed to persist read status:',
  };

  function queueWrite(id, status) {
    if ((toWrite.get(id) ?? 0) < status) toWrite.set(id, status);
  }

  // Up to `statusWriteSlice` entries of `map` (in the order they came),
  // taken out of it.
  function takeSlice(map) {
    const slice = [];
    for (const entry of map) {
      slice.push(entry);
      if (slice.length === statusWriteSlice) break;
    }
    for (const [id] of slice) map.delete(id);
    return slice;
  }

  // The marks of stored rows that are not in memory: a row takes one only
  // from the peer it went to, and only when the mark raises its status.
  async function checkStored(slice) {
    let rows;
    try {
      rows = await commands.dbGetMessagesByIds({ ids: slice.map(([id]) => id) });
    } catch (err) {
      log.db.warn('failed to read messages for their receipt:', err);
      return;
    }
    const byId = new Map((Array.isArray(rows) ? rows : []).map((row) => [row.id, row]));
    let any = false;
    for (const [id, { status, acker }] of slice) {
      if (recordOf(id)) {
        any = takeMark(id, acker, status) || any;
        continue;
      }
      const row = byId.get(id);
      if (!row || (acker != null && row.recipientPeerId !== acker) || (row.deliveryStatus ?? 0) >= status) continue;
      queueWrite(id, status);
    }
    if (any) changed();
  }

  // One slice of marks of one status, in one call.
  async function writeSlice() {
    const [[, status]] = toWrite;
    const ids = [];
    for (const [id, s] of toWrite) {
      if (s !== status) continue;
      ids.push(id);
      if (ids.length === statusWriteSlice) break;
    }
    for (const id of ids) toWrite.delete(id);
    try {
      await commands.dbMarkDeliveredBatch({ ids, status });
    } catch (err) {
      log.db.warn(failures[status], err);
    }
  }

  function startWriter() {
    if (writer) return;
    const mine = generation;
    writer = (async () => {
      while (mine === generation && (toWrite.size > 0 || toCheck.size > 0)) {
        if (toWrite.size > 0) await writeSlice();
        else await checkStored(takeSlice(toCheck));
      }
    })().finally(() => {
      writer = null;
      if (mine !== generation && (toWrite.size > 0 || toCheck.size > 0)) startWriter();
    });
  }

  function markSent(id) {
    addBounded(sent, id, maxSentIds);
    changed();
    commands
      .dbMarkDelivered({ id, status: deliveryStatusSent })
      .catch((err) => log.db.warn('failed to persist delivery status:', err));
  }

  // The mark of `status` for the record of `id` in memory; true when it
  // took it (queued for its row).
  function takeMark(id, acker, status) {
    const record = recordOf(id);
    if (!record) return false;
    if (acker != null && record.recipientPeerId !== acker) return false;
    const target = status === deliveryStatusRead ? read : delivered;
    if (target.has(id)) return false;
    target.add(id);
    if (target === read) delivered.add(id);
    addBounded(sent, id, maxSentIds);
    queueWrite(id, status);
    return true;
  }

  function markReceipt(ids, acker, status) {
    let taken = 0;
    for (const id of ids) {
      if (takeMark(id, acker, status)) taken += 1;
      else if (!recordOf(id) && (toCheck.get(id)?.status ?? 0) < status) toCheck.set(id, { status, acker });
    }
    if (taken > 0) changed();
    if (toWrite.size > 0 || toCheck.size > 0) startWriter();
    return taken;
  }

  // Both return how many ids took the mark.
  function markDelivered(ids, acker) {
    return markReceipt(ids, acker, deliveryStatusDelivered);
  }

  function markRead(ids, acker) {
    return markReceipt(ids, acker, deliveryStatusRead);
  }

  // Resolves once every mark asked for so far is written (or failed).
  async function whenWritten() {
    while (writer) await writer;
  }

  // Only for messages in memory: the failed set is bounded by the list.
  function markFailed(id) {
    if (!recordOf(id)) return;
    failed.add(id);
    changed();
  }

  function clearFailed(id) {
    if (!failed.delete(id)) return;
    changed();
  }

  // Marks only rise; true when one was added.
  function takeStatusFromRow(row) {
    const status = row.deliveryStatus ?? 0;
    let raised = false;
    for (const [level, set] of [
      [deliveryStatusSent, sent],
      [deliveryStatusDelivered, delivered],
      [deliveryStatusRead, read],
    ]) {
      if (status < level || set.has(row.id)) continue;
      if (set === sent) addBounded(sent, row.id, maxSentIds);
      else set.add(row.id);
      raised = true;
    }
    return raised;
  }

  function forget(id) {
    sent.delete(id);
    delivered.delete(id);
    read.delete(id);
    failed.delete(id);
  }

  function clear() {
    sent.clear();
    delivered.clear();
    read.clear();
    failed.clear();
    toWrite.clear();
    toCheck.clear();
    generation += 1;
  }

  // A record handed to a connection at some time. The sent set is bounded, so
  // older own messages also count through their later marks and through the
  // status stored with their row; else they would show "queued" and be sent
  // again on every open.
  function wasSent(record) {
    const { id } = record;
    return sent.has(id) || delivered.has(id) || read.has(id) || (record.deliveryStatus ?? 0) >= deliveryStatusSent;
  }

  // Handed to a link, but no receipt has come: it may not have arrived.
  function awaitsReceipt(record) {
    const { id } = record;
    return wasSent(record) && !failed.has(id) && !delivered.has(id) && !read.has(id);
  }

  function sentByThisDevice(record) {
    const own = thisDeviceId();
    if (record.senderDeviceId && own) return record.senderDeviceId === own;
    return sent.has(record.id);
  }

  function getMessageStatus(record, ownKey) {
    if (record.senderPeerId !== ownKey) return null;
    if (record.senderPeerId === record.recipientPeerId && !sentByThisDevice(record)) return null;
    if (failed.has(record.id)) return 'failed';
    if (read.has(record.id)) return 'read';
    if (delivered.has(record.id)) return 'delivered';
    if (wasSent(record)) return 'sent';
    return 'queued';
  }

  function isOwnMessage(record, ownKey, unstampedIsOwn = false) {
    if (record.senderPeerId !== ownKey) return false;
    if (record.senderPeerId !== record.recipientPeerId) return true;
    if (!record.senderDeviceId && unstampedIsOwn) return true;
    return sentByThisDevice(record);
  }

  return {
    markSent,
    markDelivered,
    markRead,
    whenWritten,
    markFailed,
    clearFailed,
    takeStatusFromRow,
    forget,
    clear,
    wasSent,
    awaitsReceipt,
    isSent: (id) => sent.has(id),
    isFailed: (id) => failed.has(id),
    sentByThisDevice,
    getMessageStatus,
    isOwnMessage,
  };
}
