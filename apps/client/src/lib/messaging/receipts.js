// "message-delivered" for received records, gathered per peer: one message
// for every record that came within 50 ms, or at once at 1000 ids. Every
// message fits the link's largest message. A receipt is a courtesy the
// sender also gets by sending again: ids pending when the link goes are
// dropped, and the sender's next copy is acknowledged anew.
import { maxIdList, utf8ByteLength } from '../net/limits.js';
import { wire } from '../net/wire.js';

export const receiptDelayMs = 50;

// Splits `ids` into lists whose "message-delivered" text stays within
// `maxBytes` (and within the receivers' limit of 1000 ids).
export function receiptBatches(ids, maxBytes) {
  const base = utf8ByteLength(wire({ type: 'message-delivered', messageIds: [] }));
  const batches = [];
  let batch = [];
  let bytes = base;
  for (const id of ids) {
    const size = utf8ByteLength(JSON.stringify(id));
    if (batch.length > 0 && (batch.length >= maxIdList || bytes + 1 + size > maxBytes)) {
      batches.push(batch);
      batch = [];
      bytes = base;
    }
    bytes += (batch.length > 0 ? 1 : 0) + size;
    batch.push(id);
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

// connMgr: the run's connection manager; receipts go on the peer's own link.
export function createDeliveryReceipts({ clock, connMgr }) {
  const pending = new Map(); // peer id -> { ids (a set), timer }

  function flush(peer) {
    const entry = pending.get(peer);
    if (!entry) return;
    pending.delete(peer);
    clock.clearTimeout(entry.timer);
    const conn = connMgr.get(peer);
    if (!conn?.isOpen) return;
    for (const messageIds of receiptBatches(entry.ids, conn.maxMessageSize)) {
      conn.send(wire({ type: 'message-delivered', messageIds }));
    }
  }

  function acknowledge(peer, id) {
    let entry = pending.get(peer);
    if (!entry) {
      entry = { ids: new Set(), timer: clock.setTimeout(() => flush(peer), receiptDelayMs) };
      pending.set(peer, entry);
    }
    entry.ids.add(id);
    if (entry.ids.size >= maxIdList) flush(peer);
  }

  function destroy() {
    for (const entry of pending.values()) clock.clearTimeout(entry.timer);
    pending.clear();
  }

  return { acknowledge, flush, destroy };
}
