// The in-memory copy of every chat message, with the state that lives only in
// memory: deleted ids and decrypted bodies here, the status marks, reactions,
// unread counts and peer names in their own modules. Memory changes first;
// the database write follows without being awaited, and a failed write is
// logged, never undone.
//
// One factory makes the four stores of one session, because they reach into
// each other (eviction and deletion drop reactions, loads count unread rows,
// names fall back to the newest record of a peer) and share one ULID factory.
import { createStore } from '../platform/store.js';
import {
  addBounded,
  conversationKey,
  createRecordMakers,
  insertSorted,
  isWholeRow,
  plaintextKey,
  removeSorted,
  replaceSorted,
  setBounded,
  stripDeviceId,
  typeOf,
  unopenedRecord,
} from './message-records.js';
import { createMessageStatus } from './message-status.js';
import { createReactionStore } from './reaction-store.js';
import { createUnreadCounts } from './unread-counts.js';
import { createPeerNames } from './peer-names.js';

export { compareIds, conversationKey, stripDeviceId } from './message-records.js';
export { maxSentIds } from './message-status.js';

export const maxMessagesInMemory = 50000;
export const evictionSliceSize = 5000;
export const maxDeletedIds = 50000;
export const maxCachedPlaintexts = 5000;
export const unreadWindowMs = 300000;
export const persistAttempts = 3;
export const persistRetryDelayMs = 1000;

/**
 * Makes the message stores of one session.
 *
 * @param commands native commands (dbAddMessage, dbMarkDelivered, dbMarkDeliveredBatch, dbEditMessage,
 *   dbDeleteSingleMessage, dbDeleteMessagesForPeer, dbClearMessages, dbClearDeletedMessages,
 *   dbPruneDeletedIds, dbGetDeletedMessageIds, dbGetAllMessages, dbGetMessagesSince,
 *   dbGetMessagesByIds, dbGetUnreadableMessageIds, dbAddReaction, dbRemoveReaction, dbGetAllReactions,
 *   dbUpdateKnownKeyDisplayName, decryptFromPeer, decryptOwnForPeer)
 * @param clock `now()` and `setTimeout` (the session's timer scope)
 * @param log the logger record (db and crypto channels)
 * @param metrics counters, `count(name, n)`
 * @param getDeviceId returns this device's id; may throw while it cannot be read
 * @param requestIdleCallback the host's idle callback; a zero-delay timer without one
 */
export function createMessageStores({ commands, clock, log, metrics, getDeviceId = () => '', requestIdleCallback }) {
  const makers = createRecordMakers({ clock, getDeviceId });
  const { thisDeviceId } = makers;
  const whenIdle = typeof requestIdleCallback === 'function' ? requestIdleCallback : (fn) => clock.setTimeout(fn, 0);
  const { reactionStore, forgetReactions, clearReactions } = createReactionStore({ commands, log });
  const unreadCounts = createUnreadCounts();

  // ---- messages ------------------------------------------------------------

  let list = []; // every record in memory, in id order
  const byId = new Map();
  const conversations = new Map(); // conversationKey -> records in id order
  const deleted = new Set();
  const plaintexts = new Map();
  const snapshots = new Map(); // "a:b" as asked -> copy of the conversation
  let evictionPending = false;
  // Bumped by clearAllMessages so that a write retry started before it stops.
  let generation = 0;
  const notifier = createStore();

  function changed() {
    snapshots.clear();
    notifier.notify();
  }

  const status = createMessageStatus({ commands, log, recordOf: (id) => byId.get(id) ?? null, thisDeviceId, changed });

  function conversationOf(record, create) {
    const key = conversationKey(record.senderPeerId, record.recipientPeerId);
    let conv = conversations.get(key);
    if (!conv && create) conversations.set(key, (conv = []));
    return conv;
  }

  function forgetPlaintext(record) {
    plaintexts.delete(record.id);
    if (record.edited) plaintexts.delete(plaintextKey(record));
  }

  // Takes a record out of the id map, its conversation and every side
  // structure; the caller takes it out of `list`.
  function unlink(record) {
    byId.delete(record.id);
    const conv = conversationOf(record, false);
    if (conv) {
      removeSorted(conv, record.id);
      if (conv.length === 0) conversations.delete(conversationKey(record.senderPeerId, record.recipientPeerId));
    }
    status.forget(record.id);
    forgetPlaintext(record);
  }

  function requestEviction() {
    if (list.length <= maxMessagesInMemory || evictionPending) return;
    evictionPending = true;
    whenIdle(evict);
  }

  function evict() {
    evictionPending = false;
    if (list.length <= maxMessagesInMemory) return;
    const count = Math.min(evictionSliceSize, list.length - maxMessagesInMemory);
    const oldest = list.slice(0, count);
    list = list.slice(count);
    // The oldest records overall are also the oldest of their conversations.
    const perConversation = new Map();
    for (const record of oldest) {
      byId.delete(record.id);
      status.forget(record.id);
      forgetPlaintext(record);
      const key = conversationKey(record.senderPeerId, record.recipientPeerId);
      perConversation.set(key, (perConversation.get(key) ?? 0) + 1);
    }
    for (const [key, n] of perConversation) {
      const conv = conversations.get(key);
      if (conv.length === n) conversations.delete(key);
      else conv.splice(0, n);
    }
    forgetReactions(oldest.map((r) => r.id));
    log.db.info(`evicted ${count} oldest messages from memory cache`);
    changed();
  }

  function persistMessage(record, attempt = 1) {
    const startedIn = generation;
    const current = byId.get(record.id) ?? record;
    commands.dbAddMessage({ message: current }).catch((err) => {
      if (attempt < persistAttempts) {
        log.db.warn(`persist failed (attempt ${attempt}/${persistAttempts}), retrying:`, err);
        clock.setTimeout(() => {
          // A write that lands after the message was deleted (or everything
          // cleared) would bring the row back.
          if (deleted.has(record.id) || generation !== startedIn) return;
          persistMessage(record, attempt + 1);
        }, persistRetryDelayMs * attempt);
        return;
      }
      log.db.error(`failed to persist message after ${persistAttempts} attempts:`, err);
      metrics.count('messages.persist_failed', 1);
      status.markFailed(record.id);
    });
  }

  function addMessage(record) {
    if (byId.has(record.id)) {
      metrics.count('messages.duplicate', 1);
      return false;
    }
    if (deleted.has(record.id)) return false;
    byId.set(record.id, record);
    insertSorted(list, record);
    insertSorted(conversationOf(record, true), record);
    requestEviction();
    metrics.count('messages.received', 1);
    changed();
    persistMessage(record);
    return true;
  }

  function getMessage(id) {
    return byId.get(id) ?? null;
  }

  function conversationRecords(a, b) {
    return conversations.get(conversationKey(a, b)) ?? [];
  }

  function getConversation(a, b) {
    const key = `${a}:${b}`;
    let copy = snapshots.get(key);
    if (!copy) {
      copy = conversationRecords(a, b).slice();
      snapshots.set(key, copy);
    }
    return copy;
  }

  function getConversationIds(a, b) {
    return conversationRecords(a, b).map((r) => r.id);
  }

  function getMissingMessages(a, b, knownIds) {
    const known = knownIds instanceof Set ? knownIds : new Set(knownIds);
    return conversationRecords(a, b).filter((r) => !known.has(r.id));
  }

  function lastMessageTime(a, b) {
    const conv = conversationRecords(a, b);
    return conv.length ? conv[conv.length - 1].timestamp : 0;
  }

  // ---- conversation queries ------------------------------------------------------

  function readReceiptIds(peer, ownKey) {
    return conversationRecords(peer, ownKey)
      .filter((r) => r.senderPeerId === peer && r.recipientPeerId === ownKey && typeOf(r) !== 'file-offer')
      .map((r) => r.id);
  }

  function getQueuedMessages(ownKey, peer) {
    return conversationRecords(ownKey, peer).filter((r) => r.senderPeerId === ownKey && !status.isFailed(r.id) && !status.wasSent(r));
  }

  // Own records to the peer that have not surely arrived: queued, or sent
  // without a receipt since. In id order.
  function getUndeliveredMessages(ownKey, peer) {
    return conversationRecords(ownKey, peer).filter(
      (r) => r.senderPeerId === ownKey && !status.isFailed(r.id) && (!status.wasSent(r) || status.awaitsReceipt(r)),
    );
  }

  // ---- edits and deletions -------------------------------------------------------

  function editMessage(id, newBody, encrypted = false) {
    const record = byId.get(id);
    if (!record) return false;
    forgetPlaintext(record);
    const editedAt = clock.now();
    // A new object, so that views holding the old one see the change.
    const next = { ...record, body: newBody, encrypted, edited: true, editedAt };
    byId.set(id, next);
    replaceSorted(list, next);
    replaceSorted(conversationOf(next, true), next);
    changed();
    commands
      .dbEditMessage({ id, newBody, encrypted, editedAt })
      .catch((err) => log.db.error('failed to persist message edit:', err));
    return true;
  }

  function deleteMessage(id) {
    const record = byId.get(id);
    if (!record) return false;
    removeSorted(list, id);
    unlink(record);
    forgetReactions([id]);
    addBounded(deleted, id, maxDeletedIds);
    changed();
    commands.dbDeleteSingleMessage({ id }).catch((err) => log.db.error('failed to persist message deletion:', err));
    return true;
  }

  // The stored rows of `ids`, by id, in one read (none for ids not stored,
  // and none at all when the read fails).
  async function readStoredMessages(ids) {
    if (ids.length === 0) return new Map();
    try {
      const rows = await commands.dbGetMessagesByIds({ ids });
      return new Map(rows.map((row) => [row.id, row]));
    } catch (err) {
      log.db.warn('failed to read message from storage:', err);
      return new Map();
    }
  }

  async function readStoredMessage(id) {
    return (await readStoredMessages([id])).get(id) ?? null;
  }

  async function editEvictedMessage(id, newBody, encrypted) {
    if (deleted.has(id)) return;
    try {
      await commands.dbEditMessage({ id, newBody, encrypted, editedAt: clock.now() });
    } catch (err) {
      log.db.error('failed to persist edit of evicted message:', err);
    }
  }

  async function deleteEvictedMessage(id) {
    if (deleted.has(id)) return;
    addBounded(deleted, id, maxDeletedIds);
    try {
      await commands.dbDeleteSingleMessage({ id });
    } catch (err) {
      log.db.error('failed to persist deletion of evicted message:', err);
    }
  }

  // ---- bulk removal ----------------------------------------------------------

  async function deleteConversation(a, b) {
    const key = conversationKey(a, b);
    const removed = conversations.get(key) ?? [];
    if (removed.length > 0) {
      conversations.delete(key);
      const gone = new Set(removed.map((r) => r.id));
      list = list.filter((r) => !gone.has(r.id));
      for (let i = removed.length - 1; i >= 0; i -= 1) {
        const record = removed[i];
        addBounded(deleted, record.id, maxDeletedIds);
        byId.delete(record.id);
        forgetPlaintext(record);
        status.forget(record.id);
      }
      forgetReactions(gone);
      changed();
    }
    try {
      await commands.dbDeleteMessagesForPeer({ peerId1: a, peerId2: b });
    } catch (err) {
      log.db.error('failed to delete messages for peer:', err);
    }
  }

  async function clearAllMessages() {
    generation += 1;
    list = [];
    byId.clear();
    conversations.clear();
    status.clear();
    deleted.clear();
    plaintexts.clear();
    evictionPending = false;
    clearReactions();
    changed();
    try {
      await commands.dbClearMessages();
      await commands.dbClearDeletedMessages();
    } catch (err) {
      log.db.error('failed to clear messages from database:', err);
      throw err; // the screen that asked shows it
    }
  }

  // ---- decrypted bodies --------------------------------------------------------

  function cachedPlaintext(record) {
    return plaintexts.get(plaintextKey(record)) ?? null;
  }

  function cachePlaintext(record, text) {
    setBounded(plaintexts, plaintextKey(record), text, maxCachedPlaintexts);
  }

  // The record as shown: its body decrypted where the other party's key is
  // known (cached afterwards), else a copy marked `unopened` with a stated
  // text for its body (message-records.js). An own record is opened as the
  // own identity's envelope: the one for a peer's refuses what this profile
  // sealed.
  async function decryptRecord(record, ownKey, keyOf) {
    if (!record.encrypted) return record;
    const cached = cachedPlaintext(record);
    if (cached !== null) return { ...record, body: cached };
    const own = record.senderPeerId === ownKey;
    const other = own ? record.recipientPeerId : record.senderPeerId;
    const key = keyOf(other);
    if (!key) return unopenedRecord(record);
    const open = own ? commands.decryptOwnForPeer : commands.decryptFromPeer;
    try {
      const text = await open({ remoteX25519PublicHex: key, remotePeerId: other, ciphertextHex: record.body });
      cachePlaintext(record, text);
      return { ...record, body: text };
    } catch {
      log.crypto.warn('failed to decrypt message');
      return unopenedRecord(record);
    }
  }

  // A new list with bodies decrypted where the key is known, one record at a
  // time; the store's records keep their ciphertext.
  async function decryptConversation(ownKey, peer, keyOf) {
    const out = [];
    for (const record of getConversation(ownKey, peer)) out.push(await decryptRecord(record, ownKey, keyOf));
    return out;
  }

  // ---- search ----------------------------------------------------------------

  function searchMessages(query, limit = 20) {
    const needle = String(query ?? '').trim().toLowerCase();
    const results = [];
    if (!needle) return results;
    for (let i = list.length - 1; i >= 0 && results.length < limit; i -= 1) {
      const record = list[i];
      if (typeOf(record) !== 'text') continue;
      const text = record.encrypted ? cachedPlaintext(record) : record.body;
      if (typeof text !== 'string') continue;
      const lower = text.toLowerCase();
      const at = lower.indexOf(needle);
      if (at < 0) continue;
      // Lower-casing can change the length of a few characters; the positions
      // then hold only for the lower-cased text.
      const shown = lower.length === text.length ? text : lower;
      const start = Math.max(0, at - 32);
      const end = Math.min(shown.length, at + needle.length + 32);
      const snippet =
        (start > 0 ? '…' : '') +
        shown.slice(start, at) +
        '<mark>' +
        shown.slice(at, at + needle.length) +
        '</mark>' +
        shown.slice(at + needle.length, end) +
        (end < shown.length ? '…' : '');
      results.push({ messageId: record.id, snippet, senderName: record.senderName ?? '', timestamp: record.timestamp });
    }
    return results;
  }

  // ---- loads -----------------------------------------------------------------

  async function loadDeletedIds() {
    try {
      const pruned = await commands.dbPruneDeletedIds({ maxKeep: maxDeletedIds });
      if (pruned > 0) log.db.info(`pruned ${pruned} stale deleted message IDs`);
      const ids = await commands.dbGetDeletedMessageIds();
      for (const id of ids) addBounded(deleted, id, maxDeletedIds);
      log.db.info(`loaded ${ids.length} deleted message IDs`);
    } catch (err) {
      log.db.warn('failed to load deleted message IDs:', err);
    }
  }

  function countUnread(row, localPeerId) {
    if (!localPeerId || row.recipientPeerId !== localPeerId || row.senderPeerId === localPeerId) return;
    if (clock.now() - row.timestamp > unreadWindowMs) return;
    unreadCounts.incrementUnread(row.senderPeerId);
  }

  // Rows read back from the database; returns how many were new. A row that
  // came in part waits until it is whole (it is not gone: see refreshMessages).
  function takeRows(rows, localPeerId) {
    let added = 0;
    for (const row of rows) {
      if (byId.has(row.id) || deleted.has(row.id) || !isWholeRow(row)) continue;
      byId.set(row.id, row);
      status.takeStatusFromRow(row);
      insertSorted(list, row);
      insertSorted(conversationOf(row, true), row);
      countUnread(row, localPeerId);
      added += 1;
    }
    return added;
  }

  async function loadAllMessages() {
    await loadDeletedIds();
    let rows;
    try {
      rows = await commands.dbGetAllMessages();
    } catch (err) {
      log.db.warn('failed to load messages from SQLite:', err);
      await reactionStore.loadReactions();
      return;
    }
    if (rows.length === 0) return;
    takeRows(rows);
    requestEviction();
    changed();
    log.db.info(`loaded ${rows.length} messages from SQLite`);
    await reactionStore.loadReactions();
  }

  async function loadNewMessages(localPeerId) {
    const lastId = list.length ? list[list.length - 1].id : '';
    try {
      const rows = await commands.dbGetMessagesSince({ lastId });
      if (takeRows(rows, localPeerId) > 0) {
        requestEviction();
        changed();
      }
      log.db.info(`incrementally loaded ${rows.length} new messages from SQLite`);
    } catch (err) {
      log.db.warn('failed to load new messages from SQLite:', err);
    }
  }

  async function loadMessagesByIds(ids, localPeerId) {
    const wanted = ids.filter((id) => !byId.has(id) && !deleted.has(id));
    if (wanted.length === 0) return;
    try {
      const rows = await commands.dbGetMessagesByIds({ ids: wanted });
      if (takeRows(rows, localPeerId) > 0) {
        requestEviction();
        changed();
      }
    } catch (err) {
      log.db.warn('failed to load messages by id from SQLite:', err);
    }
  }

  const sameContent = (record, row) =>
    record.body === row.body &&
    Boolean(record.encrypted) === Boolean(row.encrypted) &&
    Boolean(record.edited) === Boolean(row.edited) &&
    (record.editedAt ?? 0) === (row.editedAt ?? 0);

  // After rows changed underneath memory (changes from another database were
  // applied): the records of `ids` are read again. A changed row replaces its
  // record, a row that is gone takes its record out of memory and its id
  // counts as deleted from then on, and a row not in memory comes in. A row
  // that is there but cannot be read, or came in part, is not gone: its
  // record (if any) stays as it is, and nothing is deleted or sent for it. A
  // record that changed in memory while the read was out keeps the newer
  // state, which its own write brings to the database. Resolves to what
  // changed: { added (rows new in memory), changed (rows whose body or edit
  // replaced their record's), removed (records taken out) }.
  async function refreshMessages(ids, localPeerId) {
    const result = { added: [], changed: [], removed: [] };
    if (ids.length === 0) return result;
    const before = new Map(ids.map((id) => [id, byId.get(id)]));
    let rows;
    let unreadable;
    try {
      // Asked in one turn: the core answers in the order asked, so no write
      // comes between the two reads, and a row left out of the first is
      // either named by the second or gone.
      [rows, unreadable] = await Promise.all([
        commands.dbGetMessagesByIds({ ids }),
        commands.dbGetUnreadableMessageIds({ ids }),
      ]);
    } catch (err) {
      log.db.warn('failed to re-read messages from SQLite:', err);
      return result;
    }
    const found = new Map((rows ?? []).map((row) => [row.id, row]));
    const held = new Set(unreadable ?? []);
    for (const row of found.values()) if (!isWholeRow(row)) held.add(row.id);
    const fresh = [];
    let any = false;
    for (const [id, record] of before) {
      if (byId.get(id) !== record || held.has(id)) continue;
      const row = found.get(id);
      if (!record) {
        if (row) fresh.push(row);
        continue;
      }
      if (!row) {
        removeSorted(list, id);
        unlink(record);
        forgetReactions([id]);
        addBounded(deleted, id, maxDeletedIds);
        commands.dbDeleteSingleMessage({ id }).catch((err) => log.db.warn('failed to record synced deletion:', err));
        result.removed.push(record);
        any = true;
        continue;
      }
      if (status.takeStatusFromRow(row)) any = true;
      if (sameContent(record, row)) continue;
      forgetPlaintext(record);
      byId.set(id, row);
      replaceSorted(list, row);
      replaceSorted(conversationOf(row, true), row);
      result.changed.push(row);
      any = true;
    }
    const taken = fresh.filter((row) => !byId.has(row.id) && !deleted.has(row.id));
    if (takeRows(taken, localPeerId) > 0) {
      requestEviction();
      result.added = taken;
      any = true;
    }
    if (any) changed();
    return result;
  }

  const messageStore = {
    addMessage,
    getMessage,
    isSent: status.isSent,
    getConversation,
    getConversationIds,
    getMissingMessages,
    lastMessageTime,
    newestSenderName,
    markSent: status.markSent,
    markDelivered: status.markDelivered,
    markRead: status.markRead,
    markFailed: status.markFailed,
    clearFailed: status.clearFailed,
    getMessageStatus: status.getMessageStatus,
    sentByThisDevice: status.sentByThisDevice,
    isOwnMessage: status.isOwnMessage,
    stripDeviceId,
    readReceiptIds,
    getQueuedMessages,
    getUndeliveredMessages,
    editMessage,
    deleteMessage,
    readStoredMessage,
    readStoredMessages,
    editEvictedMessage,
    deleteEvictedMessage,
    deleteConversation,
    clearAllMessages,
    decryptConversation,
    decryptRecord,
    cachedPlaintext,
    cachePlaintext,
    searchMessages,
    loadDeletedIds,
    loadAllMessages,
    loadNewMessages,
    loadMessagesByIds,
    refreshMessages,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };

  // The name of a peer's newest record held in memory.
  function newestSenderName(peerId) {
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const record = list[i];
      if (record.senderPeerId === peerId && record.senderName) return record.senderName;
    }
    return null;
  }

  const peerNames = createPeerNames({ commands, log, newestSenderName });

  return {
    messageStore,
    reactionStore,
    unreadCounts,
    peerNames,
    createMessage: makers.createMessage,
    createFileOfferMessage: makers.createFileOfferMessage,
    createCallEventMessage: makers.createCallEventMessage,
    createShareEventMessage: makers.createShareEventMessage,
  };
}
