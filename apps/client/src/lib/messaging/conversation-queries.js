// What the senders and screens ask of the records held in memory: each
// function reads one conversation's records (in id order), or every record
// for the newest name of a peer.
import { typeOf } from './message-records.js';

// The peer's records to the own key that a read receipt names.
export function readReceiptIds(records, peer, ownKey) {
  return records
    .filter((r) => r.senderPeerId === peer && r.recipientPeerId === ownKey && typeOf(r) !== 'file-offer')
    .map((r) => r.id);
}

// `status`: the status marks (message-status.js).
export function queuedMessages(records, ownKey, status) {
  return records.filter((r) => r.senderPeerId === ownKey && !status.isFailed(r.id) && !status.wasSent(r));
}

// Own records to the peer that have not surely arrived: queued, or sent
// without a receipt since. In id order.
export function undeliveredMessages(records, ownKey, status) {
  return records.filter(
    (r) => r.senderPeerId === ownKey && !status.isFailed(r.id) && (!status.wasSent(r) || status.awaitsReceipt(r)),
  );
}

export function lastMessageTime(records) {
  return records.length ? records[records.length - 1].timestamp : 0;
}

// The name of a peer's newest record among `records` (every record, in id order).
export function newestSenderName(records, peerId) {
  for (let i = records.length - 1; i >= 0; i -= 1) {
    const record = records[i];
    if (record.senderPeerId === peerId && record.senderName) return record.senderName;
  }
  return null;
}
