// The in-memory copy of the chat messages, with the state that lives only in
// memory: the ids known deleted, the decrypted bodies, the status marks,
// reactions, unread counts and peer names. Memory holds each conversation's
// newest messages and the older ones asked for (message-index.js); what asks
// for more than that (a flush, a sync, a search) reads the database too.
// Memory changes first; the database write follows without being awaited,
// and a failed write is logged, never undone.
//
// One factory makes the stores of one session from their parts, because they
// reach into each other (eviction and deletion drop reactions, loads count
// unread rows, names fall back to the newest record of a peer) and share one
// ULID factory. The parts: the records' index with the deleted ids
// (message-index.js), the database's writes and reads
// (message-persistence.js, message-loads.js), the decrypted bodies
// (plaintext-cache.js), search (message-search.js), the conversations'
// queries (conversation-queries.js), and the status marks, reactions, unread
// counts and names in their own modules. What is here is what spans them:
// the changes the screens make.
import { compareIds, createRecordMakers, isWholeRow, stripDeviceId } from './message-records.js';
import * as queries from './conversation-queries.js';
import { createMessageIndex } from './message-index.js';
import { createMessagePersistence } from './message-persistence.js';
import { createMessageLoads } from './message-loads.js';
import { createPlaintextCache } from './plaintext-cache.js';
import { searchMessages } from './message-search.js';
import { createMessageStatus } from './message-status.js';
import { createReactionStore } from './reaction-store.js';
import { createUnreadCounts } from './unread-counts.js';
import { createPeerNames } from './peer-names.js';

export { compareIds, conversationKey, stripDeviceId } from './message-records.js';
export { maxSentIds, statusWriteSlice } from './message-status.js';
export { evictionSliceSize, maxDeletedIds, maxMessagesInMemory, recentPerConversation } from './message-index.js';
export { maxCachedPlaintexts } from './plaintext-cache.js';
export { olderPageSize, unreadWindowMs } from './message-loads.js';
export { persistAttempts, persistRetryDelayMs } from './message-persistence.js';

// The own records without a receipt read from the database for one flush.
export const maxUndeliveredRead = 10000;
// Rows read a turn where a query walks a conversation's stored records.
const storedPageSize = 500;

/**
 * Makes the message stores of one session.
 *
 * @param commands native commands (dbAddMessage, dbMarkDelivered, dbMarkDeliveredBatch, dbEditMessage,
 *   dbDeleteSingleMessage, dbDeleteMessagesForPeer, dbClearMessages, dbClearDeletedMessages,
 *   dbPruneDeletedIds, dbGetDeletedMessages, dbGetRecentMessages, dbGetMessagesBefore, dbGetMessagesAfter,
 *   dbGetUndeliveredMessages, dbSearchMessages, dbGetMessagesSince, dbGetMessagesByIds,
 *   dbGetUnreadableMessageIds, dbAddReaction, dbRemoveReaction, dbGetAllReactions,
 *   dbUpdateKnownKeyDisplayName, decryptFromPeer, decryptOwnForPeer)
 * @param clock `now()` and `setTimeout` (the session's timer scope)
 * @param log the logger record (db and crypto channels)
 * @param metrics counters, `count(name, n)`
 * @param getDeviceId returns this device's id; may throw while it cannot be read
 * @param requestIdleCallback the host's idle callback; a zero-delay timer without one
 */
export function createMessageStores({ commands, clock, log, metrics, getDeviceId = () => '', requestIdleCallback }) {
  const makers = createRecordMakers({ clock, getDeviceId });
  const whenIdle = typeof requestIdleCallback === 'function' ? requestIdleCallback : (fn) => clock.setTimeout(fn, 0);
  const reactions = createReactionStore({ commands, log });
  const { forgetReactions } = reactions;
  const unreadCounts = createUnreadCounts();
  const plaintexts = createPlaintextCache({ commands, log });
  const index = createMessageIndex({
    whenIdle,
    log,
    forgotten: (record) => {
      status.forget(record.id);
      plaintexts.forget(record);
    },
    evicted: (records) => forgetReactions(records.map((r) => r.id)),
  });
  const { changed } = index;
  const status = createMessageStatus({ commands, log, recordOf: (id) => index.get(id) ?? null, thisDeviceId: makers.thisDeviceId, changed });
  const persistence = createMessagePersistence({ commands, clock, log, metrics, index, status });
  const loads = createMessageLoads({ commands, clock, log, index, status, plaintexts, reactions, unreadCounts, loadDeletedIds: persistence.loadDeletedIds });

  // ---- changes ---------------------------------------------------------------

  // The writes of new records under way, by id.
  const writes = new Map();

  // `plaintext`: the opened body of a sealed record, when its sender or its
  // receiver already opened it; the views then show it without opening it
  // again.
  function addMessage(record, plaintext = null) {
    if (index.has(record.id)) {
      metrics.count('messages.duplicate', 1);
      return false;
    }
    if (index.isDeleted(record.id, record.senderPeerId)) return false;
    index.insert(record);
    if (record.encrypted && typeof plaintext === 'string') plaintexts.cachePlaintext(record, plaintext);
    index.requestEviction();
    metrics.count('messages.received', 1);
    changed();
    const write = persistence.persistMessage(record);
    writes.set(record.id, write);
    write.then(() => {
      if (writes.get(record.id) === write) writes.delete(record.id);
    });
    return true;
  }

  // Resolves true once the record of `id` is stored: when its write lands, at
  // once for one written before (or deleted), false for one whose write
  // failed for good.
  function whenStored(id) {
    return writes.get(id) ?? Promise.resolve(!status.isFailed(id));
  }

  function editMessage(id, newBody, encrypted = false) {
    const record = index.get(id);
    if (!record) return false;
    plaintexts.forget(record);
    const editedAt = clock.now();
    // A new object, so that views holding the old one see the change.
    index.replace({ ...record, body: newBody, encrypted, edited: true, editedAt });
    changed();
    commands
      .dbEditMessage({ id, newBody, encrypted, editedAt })
      .catch((err) => log.db.error('failed to persist message edit:', err));
    return true;
  }

  // The message held under `id` goes, and stays deleted for its sender.
  function deleteMessage(id) {
    const record = index.get(id);
    if (!record) return false;
    index.remove(record);
    forgetReactions([id]);
    index.markDeleted(id, record.senderPeerId);
    changed();
    commands
      .dbDeleteSingleMessage({ id, senderPeerId: record.senderPeerId })
      .catch((err) => log.db.error('failed to persist message deletion:', err));
    return true;
  }

  async function deleteConversation(a, b) {
    const removed = index.removeConversation(a, b);
    if (removed.length > 0) {
      forgetReactions(new Set(removed.map((r) => r.id)));
      changed();
    }
    try {
      await commands.dbDeleteMessagesForPeer({ peerId1: a, peerId2: b });
    } catch (err) {
      log.db.error('failed to delete messages for peer:', err);
    }
  }

  async function clearAllMessages() {
    persistence.stopRetries();
    index.clear();
    status.clear();
    plaintexts.clear();
    reactions.clearReactions();
    changed();
    await persistence.clearStored();
  }

  const conversation = index.conversation;
  const newestName = (peerId) => queries.newestSenderName(index.records(), peerId);

  // ---- queries over what is stored ------------------------------------------

  // The own records to `peer` that have not surely arrived (see
  // undeliveredMessages), those stored without a receipt read in first.
  async function getUndeliveredMessages(ownKey, peer) {
    try {
      const rows = await commands.dbGetUndeliveredMessages({ senderPeerId: ownKey, recipientPeerId: peer, limit: maxUndeliveredRead });
      loads.takeStored(rows ?? []);
    } catch (err) {
      log.db.warn('failed to read undelivered messages from SQLite:', err);
    }
    return queries.undeliveredMessages(conversation(ownKey, peer), ownKey, status);
  }

  // The ids of the newest `limit` records of the conversation, stored or
  // in memory, in id order.
  async function getRecentConversationIds(a, b, limit) {
    const ids = new Set();
    try {
      const rows = await commands.dbGetMessagesBefore({ peerId1: a, peerId2: b, beforeId: '', limit });
      for (const row of rows ?? []) if (!index.isDeleted(row.id, row.senderPeerId)) ids.add(row.id);
    } catch (err) {
      log.db.warn('failed to read message ids from SQLite:', err);
    }
    for (const record of conversation(a, b)) ids.add(record.id);
    return Array.from(ids).sort(compareIds).slice(-limit);
  }

  // The records of the conversation that `knownIds` does not name, newer
  // than `after` (the empty text: all), in id order: the stored ones read a
  // page at a time until their texts come to `maxBytes`, the held ones
  // (their newer state, and those not written yet) among them. A record
  // held in memory stands for its row.
  async function getMissingMessages(a, b, knownIds, { after = '', maxBytes = Infinity } = {}) {
    const known = knownIds instanceof Set ? knownIds : new Set(knownIds);
    const found = new Map();
    let from = after;
    let bytes = 0;
    let upTo = null; // the id the stored rows were read to, when cut short
    for (;;) {
      let rows;
      try {
        rows = (await commands.dbGetMessagesAfter({ peerId1: a, peerId2: b, afterId: from, limit: storedPageSize })) ?? [];
      } catch (err) {
        log.db.warn('failed to read missing messages from SQLite:', err);
        rows = [];
      }
      for (const row of rows) {
        if (compareIds(row.id, from) > 0 || from === '') from = row.id;
        if (known.has(row.id) || index.isDeleted(row.id, row.senderPeerId) || !isWholeRow(row)) continue;
        found.set(row.id, index.get(row.id) ?? row);
        bytes += JSON.stringify(row).length;
      }
      if (rows.length < storedPageSize) break;
      if (bytes >= maxBytes) {
        upTo = from;
        break;
      }
    }
    for (const record of conversation(a, b)) {
      if (known.has(record.id) || (after && compareIds(record.id, after) <= 0)) continue;
      if (upTo !== null && compareIds(record.id, upTo) > 0) continue;
      found.set(record.id, record);
    }
    return Array.from(found.values()).sort((x, y) => compareIds(x.id, y.id));
  }

  // Search over the texts: those held in memory (sealed ones through their
  // cached plaintext) and the clear texts stored, a slice of the history at
  // a time, newest first, until `limit` matches of each or the oldest row;
  // the newest `limit` of both. `stillWanted`() false stops it between slices
  // (a newer query came), with what it found.
  async function searchStoredMessages(query, limit = 20, stillWanted = () => true) {
    const held = searchMessages(index.records(), plaintexts.cachedPlaintext, query, limit);
    const needle = String(query ?? '').trim();
    if (!needle) return held;
    const stored = [];
    let before = '';
    while (stored.length < limit && stillWanted()) {
      const answer = await commands.dbSearchMessages({ needle, beforeId: before, limit: limit - stored.length });
      // Rows in memory were searched there, as they stand now.
      const rows = (answer?.rows ?? []).filter((row) => !index.has(row.id) && !index.isDeleted(row.id, row.senderPeerId));
      // The core folds case more loosely than the search in memory: each
      // row is matched again as that search matches (it walks from the end).
      stored.push(...searchMessages(rows.reverse(), () => null, needle, limit - stored.length));
      if (!answer?.next) break;
      before = answer.next;
    }
    return held
      .concat(stored)
      .sort((x, y) => compareIds(y.messageId, x.messageId))
      .slice(0, limit);
  }

  // The record of `id`, from memory or else as stored (null when neither).
  async function findMessage(id) {
    const held = index.get(id);
    if (held) return held;
    const row = await persistence.readStoredMessage(id);
    return row && !index.isDeleted(row.id, row.senderPeerId) ? row : null;
  }

  const messageStore = {
    addMessage,
    whenStored,
    getMessage: (id) => index.get(id) ?? null,
    findMessage,
    isSent: status.isSent,
    getConversation: index.snapshot,
    getConversationIds: (a, b) => conversation(a, b).map((r) => r.id),
    getMissingMessages,
    getRecentConversationIds,
    isConversationWhole: (a, b) => index.wholeFrom(a, b) === null,
    lastMessageTime: (a, b) => queries.lastMessageTime(conversation(a, b)),
    newestSenderName: newestName,
    markSent: status.markSent,
    markDelivered: status.markDelivered,
    markRead: status.markRead,
    markFailed: status.markFailed,
    clearFailed: status.clearFailed,
    getMessageStatus: status.getMessageStatus,
    sentByThisDevice: status.sentByThisDevice,
    isOwnMessage: status.isOwnMessage,
    stripDeviceId,
    readReceiptIds: (peer, ownKey) => queries.readReceiptIds(conversation(peer, ownKey), peer, ownKey),
    getQueuedMessages: (ownKey, peer) => queries.queuedMessages(conversation(ownKey, peer), ownKey, status),
    getUndeliveredMessages,
    editMessage,
    deleteMessage,
    readStoredMessage: persistence.readStoredMessage,
    readStoredMessages: persistence.readStoredMessages,
    editEvictedMessage: persistence.editEvictedMessage,
    deleteEvictedMessage: persistence.deleteEvictedMessage,
    deleteConversation,
    clearAllMessages,
    decryptConversation: (ownKey, peer, keyOf) => plaintexts.decryptRecords(index.snapshot(ownKey, peer), ownKey, keyOf),
    decryptRecord: plaintexts.decryptRecord,
    cachedPlaintext: plaintexts.cachedPlaintext,
    cachePlaintext: plaintexts.cachePlaintext,
    searchMessages: searchStoredMessages,
    loadDeletedIds: persistence.loadDeletedIds,
    loadRecentMessages: loads.loadRecentMessages,
    loadOlderMessages: loads.loadOlderMessages,
    loadBackTo: loads.loadBackTo,
    loadWholeConversation: loads.loadWholeConversation,
    whenStatusWritten: status.whenWritten,
    loadNewMessages: loads.loadNewMessages,
    loadMessagesByIds: loads.loadMessagesByIds,
    refreshMessages: loads.refreshMessages,
    subscribe: index.subscribe,
    getVersion: index.getVersion,
  };

  return {
    messageStore,
    reactionStore: reactions.reactionStore,
    unreadCounts,
    peerNames: createPeerNames({ commands, log, newestSenderName: newestName }),
    createMessage: makers.createMessage,
    createFileOfferMessage: makers.createFileOfferMessage,
    createCallEventMessage: makers.createCallEventMessage,
    createShareEventMessage: makers.createShareEventMessage,
  };
}
