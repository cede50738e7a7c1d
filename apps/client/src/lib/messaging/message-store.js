// The in-memory copy of every chat message, with the state that lives only in
// memory: sent, delivered, read and failed marks, deleted ids, decrypted
// bodies, reactions, unread counts and peer names. Memory changes first; the
// database write follows without being awaited, and a failed write is logged,
// never undone.
//
// One factory makes the four stores of one session, because they reach into
// each other (eviction and deletion drop reactions, loads count unread rows,
// names fall back to the newest record of a peer) and share one ULID factory.
import { monotonicFactory } from 'ulid';
import { createStore } from '../platform/store.js';

export const maxMessagesInMemory = 50000;
export const evictionSliceSize = 5000;
export const maxSentIds = 10000;
export const maxDeletedIds = 50000;
export const maxCachedPlaintexts = 5000;
export const unreadWindowMs = 300000;
export const persistAttempts = 3;
export const persistRetryDelayMs = 1000;

const deliveryStatusSent = 1;
const deliveryStatusDelivered = 2;
const deliveryStatusRead = 3;

// Ids are ordered as the database orders them (binary UTF-8, which is code
// point order). JavaScript's `<` compares UTF-16 units and would put
// characters above U+FFFF before U+E000..U+FFFF.
export function compareIds(a, b) {
  if (a === b) return 0;
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i += 1) {
    let x = a.charCodeAt(i);
    let y = b.charCodeAt(i);
    if (x !== y) {
      if (x >= 0xd800 && y >= 0xd800) {
        x = x >= 0xe000 ? x - 0x800 : x + 0x2000;
        y = y >= 0xe000 ? y - 0x800 : y + 0x2000;
      }
      return x < y ? -1 : 1;
    }
  }
  return a.length < b.length ? -1 : 1;
}

// Both directions of a conversation share one key: the smaller id first.
export function conversationKey(a, b) {
  return compareIds(a, b) <= 0 ? `${a}:${b}` : `${b}:${a}`;
}

// A copy without the authoring device's id, for records sent to another peer.
export function stripDeviceId(record) {
  if (record.senderDeviceId === undefined) return record;
  const { senderDeviceId: _omit, ...rest } = record;
  return rest;
}

function typeOf(record) {
  return record.messageType ?? 'text';
}

function plaintextKey(record) {
  return record.edited ? `${record.id}:${record.editedAt}` : record.id;
}

// Position of the first record whose id is not smaller than `id`.
function lowerBound(list, id) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (compareIds(list[mid].id, id) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function insertSorted(list, record) {
  const last = list[list.length - 1];
  if (!last || compareIds(last.id, record.id) < 0) list.push(record);
  else list.splice(lowerBound(list, record.id), 0, record);
}

function removeSorted(list, id) {
  const at = lowerBound(list, id);
  if (list[at]?.id === id) list.splice(at, 1);
}

function replaceSorted(list, record) {
  const at = lowerBound(list, record.id);
  if (list[at]?.id === record.id) list[at] = record;
}

// Insertion-ordered sets and maps that drop their oldest entry beyond a bound.
function addBounded(set, value, max) {
  set.add(value);
  if (set.size > max) set.delete(set.values().next().value);
}

function setBounded(map, key, value, max) {
  map.set(key, value);
  if (map.size > max) map.delete(map.keys().next().value);
}

/**
 * Makes the message stores of one session.
 *
 * @param commands native commands (dbAddMessage, dbMarkDelivered, dbMarkDeliveredBatch, dbEditMessage,
 *   dbDeleteSingleMessage, dbDeleteMessagesForPeer, dbClearMessages, dbClearDeletedMessages,
 *   dbPruneDeletedIds, dbGetDeletedMessageIds, dbGetAllMessages, dbGetMessagesSince,
 *   dbGetMessagesByIds, dbAddReaction, dbRemoveReaction, dbGetAllReactions,
 *   dbUpdateKnownKeyDisplayName, decryptFromPeer)
 * @param clock `now()` and `setTimeout` (the session's timer scope)
 * @param log the logger record (db and crypto channels)
 * @param metrics counters, `count(name, n)`
 * @param getDeviceId returns this device's id; may throw while it cannot be read
 * @param requestIdleCallback the host's idle callback; a zero-delay timer without one
 */
export function createMessageStores({ commands, clock, log, metrics, getDeviceId = () => '', requestIdleCallback }) {
  const newId = monotonicFactory();
  let deviceId = '';

  function thisDeviceId() {
    if (deviceId) return deviceId;
    try {
      const id = getDeviceId();
      if (typeof id === 'string' && id) deviceId = id;
    } catch {
      /* not readable yet: records carry the empty text until it is */
    }
    return deviceId;
  }

  const whenIdle = typeof requestIdleCallback === 'function' ? requestIdleCallback : (fn) => clock.setTimeout(fn, 0);

  // ---- record makers -------------------------------------------------------

  function createMessage(senderPeerId, senderName, recipientPeerId, body, encrypted = false, messageType = 'text', replyTo) {
    const now = clock.now();
    const record = {
      id: newId(now),
      senderPeerId,
      senderName,
      recipientPeerId,
      body,
      timestamp: now,
      encrypted,
      messageType,
      senderDeviceId: thisDeviceId(),
    };
    if (replyTo !== undefined && replyTo !== null) record.replyTo = replyTo;
    return record;
  }

  function createFileOfferMessage(sender, name, recipient, fileId, fileName, fileSize) {
    return createMessage(sender, name, recipient, JSON.stringify({ fileId, fileName, fileSize }), false, 'file-offer');
  }

  function createCallEventMessage(sender, name, recipient, callType, event, direction, durationMs) {
    const body = JSON.stringify({ callType, event, direction, durationMs });
    return createMessage(sender, name, recipient, body, false, 'call-event');
  }

  function createShareEventMessage(sender, name, recipient, event, direction, label) {
    return createMessage(sender, name, recipient, JSON.stringify({ event, direction, label }), false, 'share-event');
  }

  // ---- reactions -----------------------------------------------------------

  const reactions = new Map(); // message id -> emoji -> Set of peer ids
  const reactionNotifier = createStore();

  function putReaction(messageId, emoji, peerId) {
    let byEmoji = reactions.get(messageId);
    if (!byEmoji) reactions.set(messageId, (byEmoji = new Map()));
    let peers = byEmoji.get(emoji);
    if (!peers) byEmoji.set(emoji, (peers = new Set()));
    peers.add(peerId);
  }

  function hasReaction(messageId, emoji, peerId) {
    return reactions.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  function addReaction(messageId, emoji, peerId) {
    if (hasReaction(messageId, emoji, peerId)) return false;
    putReaction(messageId, emoji, peerId);
    reactionNotifier.notify();
    commands.dbAddReaction({ messageId, emoji, peerId }).catch((err) => log.db.warn('failed to persist reaction:', err));
    return true;
  }

  function removeReaction(messageId, emoji, peerId) {
    if (!hasReaction(messageId, emoji, peerId)) return false;
    const byEmoji = reactions.get(messageId);
    const peers = byEmoji.get(emoji);
    peers.delete(peerId);
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) reactions.delete(messageId);
    reactionNotifier.notify();
    commands
      .dbRemoveReaction({ messageId, emoji, peerId })
      .catch((err) => log.db.warn('failed to persist reaction removal:', err));
    return true;
  }

  // emoji -> list of peer ids, in the order they reacted; null without any.
  function getReactions(messageId) {
    const byEmoji = reactions.get(messageId);
    if (!byEmoji) return null;
    const out = {};
    for (const [emoji, peers] of byEmoji) out[emoji] = Array.from(peers);
    return out;
  }

  // Memory only: the rows stay in the database.
  function forgetReactions(ids) {
    let any = false;
    for (const id of ids) any = reactions.delete(id) || any;
    if (any) reactionNotifier.notify();
  }

  async function loadReactions() {
    let rows;
    try {
      rows = await commands.dbGetAllReactions();
    } catch {
      log.db.warn('failed to load reactions');
      return;
    }
    for (const row of rows) putReaction(row.messageId, row.emoji, row.peerId);
    if (rows.length > 0) reactionNotifier.notify();
    log.db.info(`loaded ${rows.length} reactions`);
  }

  const reactionStore = {
    addReaction,
    removeReaction,
    hasReaction,
    getReactions,
    loadReactions,
    subscribe: reactionNotifier.subscribe,
    getVersion: reactionNotifier.getVersion,
  };

  // ---- unread counts ---------------------------------------------------------

  let unread = new Map();
  const unreadNotifier = createStore();

  // Every change makes a new map, so subscribers can compare by identity.
  const unreadCounts = {
    incrementUnread(peerId) {
      unread = new Map(unread);
      unread.set(peerId, (unread.get(peerId) ?? 0) + 1);
      unreadNotifier.notify();
    },
    clearUnread(peerId) {
      if (!unread.has(peerId)) return;
      unread = new Map(unread);
      unread.delete(peerId);
      unreadNotifier.notify();
    },
    getUnreadCounts: () => unread,
    subscribe: unreadNotifier.subscribe,
    getVersion: unreadNotifier.getVersion,
  };

  // ---- messages ------------------------------------------------------------

  let list = []; // every record in memory, in id order
  const byId = new Map();
  const conversations = new Map(); // conversationKey -> records in id order
  const sent = new Set();
  const delivered = new Set();
  const read = new Set();
  const failed = new Set();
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

  function conversationOf(record, create) {
    const key = conversationKey(record.senderPeerId, record.recipientPeerId);
    let conv = conversations.get(key);
    if (!conv && create) conversations.set(key, (conv = []));
    return conv;
  }

  function forgetStatus(id) {
    sent.delete(id);
    delivered.delete(id);
    read.delete(id);
    failed.delete(id);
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
    forgetStatus(record.id);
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
      forgetStatus(record.id);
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
      markFailed(record.id);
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

  function isSent(id) {
    return sent.has(id);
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

  // ---- status marks ----------------------------------------------------------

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
      const record = byId.get(id);
      if (!record) continue;
      if (acker != null && record.recipientPeerId !== acker) continue;
      if (target.has(id)) continue;
      target.add(id);
      if (target === read) delivered.add(id);
      addBounded(sent, id, maxSentIds);
      collected.push(id);
    }
    if (collected.length === 0) return;
    changed();
    commands.dbMarkDeliveredBatch({ ids: collected, status }).catch((err) => log.db.warn(failure, err));
  }

  function markDelivered(ids, acker) {
    markReceipt(ids, acker, delivered, deliveryStatusDelivered, 'failed to persist delivered status:');
  }

  function markRead(ids, acker) {
    markReceipt(ids, acker, read, deliveryStatusRead, 'failed to persist read status:');
  }

  // Only for messages in memory: the failed set is bounded by the list.
  function markFailed(id) {
    if (!byId.has(id)) return;
    failed.add(id);
    changed();
  }

  function clearFailed(id) {
    if (!failed.delete(id)) return;
    changed();
  }

  function takeStatusFromRow(row) {
    const status = row.deliveryStatus ?? 0;
    if (status >= deliveryStatusSent) addBounded(sent, row.id, maxSentIds);
    if (status >= deliveryStatusDelivered) delivered.add(row.id);
    if (status >= deliveryStatusRead) read.add(row.id);
  }

  // A record handed to a connection at some time. The sent set is bounded, so
  // older own messages also count through their later marks and through the
  // status stored with their row; else they would show "queued" and be sent
  // again on every open.
  function wasSent(record) {
    const { id } = record;
    return sent.has(id) || delivered.has(id) || read.has(id) || (record.deliveryStatus ?? 0) >= deliveryStatusSent;
  }

  // ---- status and ownership ------------------------------------------------------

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

  function readReceiptIds(peer, ownKey) {
    return conversationRecords(peer, ownKey)
      .filter((r) => r.senderPeerId === peer && r.recipientPeerId === ownKey && typeOf(r) !== 'file-offer')
      .map((r) => r.id);
  }

  function getQueuedMessages(ownKey, peer) {
    return conversationRecords(ownKey, peer).filter((r) => r.senderPeerId === ownKey && !failed.has(r.id) && !wasSent(r));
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

  async function readStoredMessage(id) {
    try {
      const rows = await commands.dbGetMessagesByIds({ ids: [id] });
      return rows[0] ?? null;
    } catch (err) {
      log.db.warn('failed to read message from storage:', err);
      return null;
    }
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
        forgetStatus(record.id);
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
    sent.clear();
    delivered.clear();
    read.clear();
    failed.clear();
    deleted.clear();
    plaintexts.clear();
    evictionPending = false;
    if (reactions.size > 0) {
      reactions.clear();
      reactionNotifier.notify();
    }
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
  // known (cached afterwards), else the record itself with its ciphertext.
  async function decryptRecord(record, ownKey, keyOf) {
    if (!record.encrypted) return record;
    const cached = cachedPlaintext(record);
    if (cached !== null) return { ...record, body: cached };
    const other = record.senderPeerId === ownKey ? record.recipientPeerId : record.senderPeerId;
    const key = keyOf(other);
    if (!key) return record;
    try {
      const text = await commands.decryptFromPeer({ remoteX25519PublicHex: key, remotePeerId: other, ciphertextHex: record.body });
      cachePlaintext(record, text);
      return { ...record, body: text };
    } catch {
      log.crypto.warn('failed to decrypt message');
      return record;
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

  // Rows read back from the database; returns how many were new.
  function takeRows(rows, localPeerId) {
    let added = 0;
    for (const row of rows) {
      if (byId.has(row.id) || deleted.has(row.id)) continue;
      byId.set(row.id, row);
      takeStatusFromRow(row);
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
      await loadReactions();
      return;
    }
    if (rows.length === 0) return;
    takeRows(rows);
    requestEviction();
    changed();
    log.db.info(`loaded ${rows.length} messages from SQLite`);
    await loadReactions();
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

  const messageStore = {
    addMessage,
    getMessage,
    isSent,
    getConversation,
    getConversationIds,
    getMissingMessages,
    lastMessageTime,
    markSent,
    markDelivered,
    markRead,
    markFailed,
    clearFailed,
    getMessageStatus,
    sentByThisDevice,
    isOwnMessage,
    stripDeviceId,
    readReceiptIds,
    getQueuedMessages,
    editMessage,
    deleteMessage,
    readStoredMessage,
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
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };

  // ---- peer names ----------------------------------------------------------------

  const names = new Map();
  const namesNotifier = createStore();

  function lookupPeerName(peerId) {
    const stored = names.get(peerId);
    if (stored) return stored;
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const record = list[i];
      if (record.senderPeerId === peerId && record.senderName) return record.senderName;
    }
    return null;
  }

  const peerNames = {
    setPeerName(peerId, name) {
      if (!name) return;
      if (names.get(peerId) !== name) {
        names.set(peerId, name);
        namesNotifier.notify();
      }
      commands
        .dbUpdateKnownKeyDisplayName({ peerId, displayName: name })
        .catch((err) => log.db.warn('failed to persist display name:', err));
    },
    seedPeerNames(knownKeys) {
      let any = false;
      for (const row of knownKeys) {
        if (!row.displayName) continue;
        names.set(row.peerId, row.displayName);
        any = true;
      }
      if (any) namesNotifier.notify();
    },
    lookupPeerName,
    displayNameOf(peerId) {
      return lookupPeerName(peerId) ?? `Unknown (${String(peerId).slice(-6)})`;
    },
    subscribe: namesNotifier.subscribe,
    getVersion: namesNotifier.getVersion,
  };

  return {
    messageStore,
    reactionStore,
    unreadCounts,
    peerNames,
    createMessage,
    createFileOfferMessage,
    createCallEventMessage,
    createShareEventMessage,
  };
}
