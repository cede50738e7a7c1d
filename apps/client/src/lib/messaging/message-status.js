// The status of own messages, in memory: which were handed to a link (sent),
// acknowledged (delivered), read, or could not be stored or sealed (failed).
// Sent, delivered and read are written through to the message's row.
import { addBounded } from './message-records.js';

export const maxSentIds = 10000;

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

  function markSent(id) {
    addBounded(sent, id, maxSentIds);
    changed();
    commands
      .dbMarkDelivered({ id, status: deliveryStatusSent })
      .catch((err) => log.db.warn('failed to persist delivery status:', err));
  }

  function markReceipt(ids, acker, target, status, failure) {
    const collected = [];
    for (const id of ids) {
      const record = recordOf(id);
      if (!record) continue;
      if (acker != null && record.recipientPeerId !== acker) continue;
      if (target.has(id)) continue;
      target.add(id);
      if (target === read) delivered.add(id);
      addBounded(sent, id, maxSentIds);
      collected.push(id);
    }
    if (collected.length === 0) return 0;
    changed();
    commands.dbMarkDeliveredBatch({ ids: collected, status }).catch((err) => log.db.warn(failure, err));
    return collected.length;
  }

  // Both return how many ids took the mark.
  function markDelivered(ids, acker) {
    return markReceipt(ids, acker, delivered, deliveryStatusDelivered, 'failed to persist delivered status:');
  }

  function markRead(ids, acker) {
    return markReceipt(ids, acker, read, deliveryStatusRead, 'failed to persist read status:');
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
