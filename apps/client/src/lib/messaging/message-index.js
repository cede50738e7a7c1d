// The message records held in memory, indexed three ways: every record in id
// order, each by its id, and each conversation's in id order; the ids known
// deleted with whose message each was, so that no late write or read brings
// a record back (a record of another sender under the id is another
// message, which may come); and the
// eviction of the oldest records when memory holds too many. Reading a
// conversation gives a copy, kept until the next change.
//
// A conversation is held whole or from a record on: memory holds each
// conversation's newest records and older ones only once they are asked for
// (scrolled to, searched, loaded by id). For a conversation held in part the
// index keeps the id from which every stored record is in memory; its copy
// for the screens begins there, so that a record loaded on its own (by id,
// or come late with an old id) never shows above a gap.
import { createStore } from '../platform/store.js';
import { compareIds, conversationKey, insertSorted, lowerBound, mergeSorted, removeSorted, replaceSorted, setBounded } from './message-records.js';

export const maxMessagesInMemory = 50000;
export const evictionSliceSize = 5000;
export const maxDeletedIds = 50000;
// Each conversation's newest records read at start-up, and kept through
// eviction: the contact list and a conversation just opened need no more.
export const recentPerConversation = 50;

/**
 * @param whenIdle (fn): runs fn when the host is idle
 * @param forgotten (record): a record left memory (the other stores drop
 *   what they hold for it)
 * @param evicted (records): the oldest records were evicted
 */
export function createMessageIndex({ whenIdle, log, forgotten, evicted }) {
  let list = []; // every record in memory, in id order
  const byId = new Map();
  const conversations = new Map(); // conversationKey -> records in id order
  // conversationKey -> the id from which the conversation is whole in
  // memory; a conversation not named is whole.
  const heldFrom = new Map();
  const deleted = new Map(); // id -> the sender it was deleted for; '' for any
  const snapshots = new Map(); // "a:b" as asked -> copy of the conversation
  let evictionPending = false;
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

  function insert(record) {
    byId.set(record.id, record);
    insertSorted(list, record);
    insertSorted(conversationOf(record, true), record);
  }

  // Records (in id order, none of them in memory) in one pass.
  function insertMany(records) {
    if (records.length === 0) return;
    const byConversation = new Map();
    for (const record of records) {
      byId.set(record.id, record);
      const key = conversationKey(record.senderPeerId, record.recipientPeerId);
      if (!byConversation.has(key)) byConversation.set(key, []);
      byConversation.get(key).push(record);
    }
    list = mergeSorted(list, records);
    for (const [key, added] of byConversation) conversations.set(key, mergeSorted(conversations.get(key) ?? [], added));
  }

  // The conversation of `a` and `b` is whole in memory from `id` on (null:
  // whole).
  function setWholeFrom(a, b, id) {
    const key = conversationKey(a, b);
    if (id === null) heldFrom.delete(key);
    else heldFrom.set(key, id);
  }

  // `record` takes the place of the one with its id; one of another sender
  // or recipient (the message of another conversation that the own devices
  // keep under the id) moves to its conversation.
  function replace(record) {
    const before = byId.get(record.id);
    if (before && conversationKey(before.senderPeerId, before.recipientPeerId) !== conversationKey(record.senderPeerId, record.recipientPeerId)) {
      const conv = conversationOf(before, false);
      if (conv) {
        removeSorted(conv, record.id);
        if (conv.length === 0) conversations.delete(conversationKey(before.senderPeerId, before.recipientPeerId));
      }
      insertSorted(conversationOf(record, true), record);
    } else {
      replaceSorted(conversationOf(record, true), record);
    }
    byId.set(record.id, record);
    replaceSorted(list, record);
  }

  // The id is deleted for `sender` ('' for any); deleted for two senders, for any.
  function markDeleted(id, sender = '') {
    const before = deleted.get(id);
    setBounded(deleted, id, before === undefined || before === sender ? sender : '', maxDeletedIds);
  }

  // Whether the id is deleted for `sender`; without one, for anyone.
  function isDeleted(id, sender) {
    const whose = deleted.get(id);
    return whose !== undefined && (sender === undefined || whose === '' || whose === sender);
  }

  function remove(record) {
    removeSorted(list, record.id);
    byId.delete(record.id);
    const conv = conversationOf(record, false);
    if (conv) {
      removeSorted(conv, record.id);
      if (conv.length === 0) conversations.delete(conversationKey(record.senderPeerId, record.recipientPeerId));
    }
    forgotten(record);
  }

  // Takes the conversation out, its ids counted as deleted; returns its records.
  function removeConversation(a, b) {
    const key = conversationKey(a, b);
    const removed = conversations.get(key) ?? [];
    heldFrom.delete(key);
    if (removed.length === 0) return removed;
    conversations.delete(key);
    const gone = new Set(removed.map((r) => r.id));
    list = list.filter((r) => !gone.has(r.id));
    for (let i = removed.length - 1; i >= 0; i -= 1) {
      const record = removed[i];
      markDeleted(record.id, record.senderPeerId);
      byId.delete(record.id);
      forgotten(record);
    }
    return removed;
  }

  function requestEviction() {
    if (list.length <= maxMessagesInMemory || evictionPending) return;
    evictionPending = true;
    whenIdle(evict);
  }

  // The oldest records go, each conversation's newest `recentPerConversation`
  // staying; a conversation that loses records is whole from its first
  // record left on (as far as it was before).
  function evict() {
    evictionPending = false;
    if (list.length <= maxMessagesInMemory) return;
    const count = Math.min(evictionSliceSize, list.length - maxMessagesInMemory);
    // The oldest records overall are also the oldest of their conversations.
    const perConversation = new Map();
    const oldest = [];
    for (let i = 0; i < list.length && oldest.length < count; i += 1) {
      const record = list[i];
      const key = conversationKey(record.senderPeerId, record.recipientPeerId);
      const n = perConversation.get(key) ?? 0;
      if (conversations.get(key).length - n <= recentPerConversation) continue;
      perConversation.set(key, n + 1);
      oldest.push(record);
    }
    if (oldest.length === 0) return;
    const gone = new Set();
    for (const record of oldest) {
      gone.add(record.id);
      byId.delete(record.id);
      forgotten(record);
    }
    list = list.filter((r) => !gone.has(r.id));
    for (const [key, n] of perConversation) {
      const conv = conversations.get(key);
      conv.splice(0, n);
      const from = heldFrom.get(key);
      if (from === undefined || compareIds(conv[0].id, from) > 0) heldFrom.set(key, conv[0].id);
    }
    evicted(oldest);
    log.db.info(`evicted ${oldest.length} oldest messages from memory cache`);
    changed();
  }

  function clear() {
    list = [];
    byId.clear();
    conversations.clear();
    heldFrom.clear();
    deleted.clear();
    evictionPending = false;
  }

  function conversation(a, b) {
    return conversations.get(conversationKey(a, b)) ?? [];
  }

  // The id from which the conversation is whole in memory, or null when it
  // is whole.
  function wholeFrom(a, b) {
    return heldFrom.get(conversationKey(a, b)) ?? null;
  }

  // The part of the conversation that is whole in memory, as a copy.
  function snapshot(a, b) {
    const key = `${a}:${b}`;
    let copy = snapshots.get(key);
    if (!copy) {
      const records = conversation(a, b);
      const from = wholeFrom(a, b);
      copy = records.slice(from === null ? 0 : lowerBound(records, from));
      snapshots.set(key, copy);
    }
    return copy;
  }

  return {
    get: (id) => byId.get(id),
    has: (id) => byId.has(id),
    isDeleted,
    markDeleted,
    insert,
    insertMany,
    setWholeFrom,
    wholeFrom,
    replace,
    remove,
    removeConversation,
    requestEviction,
    clear,
    // Every record, in id order; not to be changed.
    records: () => list,
    lastId: () => (list.length ? list[list.length - 1].id : ''),
    conversation,
    snapshot,
    changed,
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}
