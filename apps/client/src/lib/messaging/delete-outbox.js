// Deletion notices that still have to reach a peer ("message-deleted" for
// messages deleted for everyone, "contact-delete"), kept in local storage so
// they survive restarts, and sent when a connection to the peer is open.
//
// "message-deleted" goes out in batches of at most `maxDeletedIdsPerMessage`
// ids, because a receiver ignores a longer list whole. An id leaves the outbox
// only once the batch holding it was taken by the connection, so a link that
// drops halfway re-sends exactly the rest; "contact-delete" follows the last
// batch.

export const deleteOutboxKey = 'tarnwick.delete.outbox.v1';
export const maxDeletedIdsPerMessage = 1000;

// The receiving side's check of a "message-deleted" id list: a longer list is
// ignored whole.
export function isValidDeletedIdList(ids) {
  return Array.isArray(ids) && ids.length <= maxDeletedIdsPerMessage && ids.every((id) => typeof id === 'string');
}

/**
 * @param storage `{ read(key), write(key, text) }` (local storage)
 */
export function createDeleteOutbox({ storage }) {
  // peer id -> { messageIds, contact }. A missing or unreadable value is the
  // empty outbox; entries of the wrong shape are taken as far as they read.
  function load() {
    const entries = new Map();
    let parsed;
    try {
      parsed = JSON.parse(storage.read(deleteOutboxKey) ?? '{}');
    } catch {
      return entries;
    }
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return entries;
    for (const [peerId, entry] of Object.entries(parsed)) {
      if (!entry || typeof entry !== 'object') continue;
      const messageIds = Array.isArray(entry.messageIds) ? entry.messageIds.filter((id) => typeof id === 'string') : [];
      entries.set(peerId, { messageIds: Array.from(new Set(messageIds)), contact: entry.contact === true });
    }
    return entries;
  }

  function save(entries) {
    try {
      storage.write(deleteOutboxKey, JSON.stringify(Object.fromEntries(entries)));
    } catch {
      /* a failed write is ignored: the notices then go at the next queueing */
    }
  }

  function entryOf(entries, peerId) {
    let entry = entries.get(peerId);
    if (!entry) entries.set(peerId, (entry = { messageIds: [], contact: false }));
    return entry;
  }

  function queueMessageDeletion(peerId, messageId) {
    const entries = load();
    const entry = entryOf(entries, peerId);
    if (!entry.messageIds.includes(messageId)) entry.messageIds.push(messageId);
    save(entries);
  }

  function queueContactDeletion(peerId) {
    const entries = load();
    entryOf(entries, peerId).contact = true;
    save(entries);
  }

  // A contact taken in again: a deletion of it still waiting would delete
  // it anew at the next link. The peer ids whose deletion was cancelled.
  function cancelContactDeletions(peerIds) {
    const entries = load();
    const cancelled = [];
    for (const peerId of peerIds) {
      const entry = entries.get(peerId);
      if (!entry?.contact) continue;
      entry.contact = false;
      if (entry.messageIds.length === 0) entries.delete(peerId);
      cancelled.push(peerId);
    }
    if (cancelled.length > 0) save(entries);
    return cancelled;
  }

  // `send(message)` hands a message to the peer's connection and returns
  // whether it was taken (the peer sender, which adds "v"). True once
  // nothing waits for the peer.
  function flushDeleteOutbox(peerId, send) {
    const entries = load();
    const entry = entries.get(peerId);
    if (!entry) return true;
    const before = entry.messageIds.length;
    try {
      while (entry.messageIds.length > 0) {
        const batch = entry.messageIds.slice(0, maxDeletedIdsPerMessage);
        if (!send({ type: 'message-deleted', messageIds: batch })) return false;
        entry.messageIds = entry.messageIds.slice(batch.length);
      }
      if (entry.contact && !send({ type: 'contact-delete' })) return false;
      entries.delete(peerId);
      return true;
    } finally {
      if (!entries.has(peerId) || entry.messageIds.length !== before) save(entries);
    }
  }

  return { queueMessageDeletion, queueContactDeletion, cancelContactDeletions, flushDeleteOutbox };
}
