// Rows read back from the database into memory: each conversation's newest
// at start-up, older ones of a conversation as they are asked for, what came
// since, rows asked for by id, and the refresh of records whose rows changed
// underneath memory (changes from another database applied). A row that
// came in part waits until it is whole; a row known deleted never comes back.
import { messageFields, storedValue } from '../native/store-schema.js';
import { compareIds, conversationKey, isWholeRow } from './message-records.js';
import { maxMessagesInMemory, recentPerConversation } from './message-index.js';

export const unreadWindowMs = 300000;
// Rows read a turn when a conversation is read further back.
export const olderPageSize = 200;

// Whether a row says what its record in memory says, field by declared
// field; the delivery state is kept apart, as the status marks.
const contentFields = messageFields.filter((c) => !c.statusMark);
const sameContent = (record, row) => contentFields.every((c) => storedValue(c, record[c.field]) === storedValue(c, row[c.field]));

/**
 * @param commands native commands (dbGetRecentMessages, dbGetMessagesBefore, dbGetMessagesSince,
 *   dbGetMessagesByIds, dbGetUnreadableMessageIds, dbDeleteSingleMessage)
 * @param index the records in memory (message-index.js)
 * @param status the status marks (message-status.js)
 * @param plaintexts the decrypted bodies (plaintext-cache.js)
 * @param reactions { reactionStore, forgetReactions } (reaction-store.js)
 * @param unreadCounts the unread counts (unread-counts.js)
 * @param loadDeletedIds () -> a promise: the deleted ids are in (message-persistence.js)
 */
export function createMessageLoads({ commands, clock, log, index, status, plaintexts, reactions, unreadCounts, loadDeletedIds }) {
  function countUnread(row, localPeerId) {
    if (!localPeerId || row.recipientPeerId !== localPeerId || row.senderPeerId === localPeerId) return;
    if (clock.now() - row.timestamp > unreadWindowMs) return;
    unreadCounts.incrementUnread(row.senderPeerId);
  }

  // The rows (in any order) that are neither in memory nor deleted, whole,
  // taken in at once; returns them. A row that came in part is left for
  // later (it is not gone: see refreshMessages).
  function takeRows(rows, localPeerId) {
    const fresh = rows.filter((row) => !index.has(row.id) && !index.isDeleted(row.id, row.senderPeerId) && isWholeRow(row));
    fresh.sort((x, y) => compareIds(x.id, y.id));
    index.insertMany(fresh);
    for (const row of fresh) {
      status.takeStatusFromRow(row);
      countUnread(row, localPeerId);
    }
    return fresh;
  }

  function tookRows(rows, localPeerId) {
    if (takeRows(rows, localPeerId).length === 0) return;
    index.requestEviction();
    index.changed();
  }

  // Each conversation's newest rows. A conversation that gave as many as
  // asked may hold older ones: it is held from its oldest row read.
  async function loadRecentMessages() {
    await loadDeletedIds();
    let rows;
    try {
      rows = await commands.dbGetRecentMessages({ perConversation: recentPerConversation });
    } catch (err) {
      log.db.warn('failed to load messages from SQLite:', err);
      await reactions.reactionStore.loadReactions();
      return;
    }
    if (rows.length === 0) return;
    const oldest = new Map(); // conversation key -> { row, n }
    for (const row of rows) {
      const key = conversationKey(row.senderPeerId, row.recipientPeerId);
      const seen = oldest.get(key);
      if (!seen) oldest.set(key, { row, n: 1 });
      else {
        seen.n += 1;
        if (compareIds(row.id, seen.row.id) < 0) seen.row = row;
      }
    }
    for (const { row, n } of oldest.values()) {
      if (n >= recentPerConversation) index.setWholeFrom(row.senderPeerId, row.recipientPeerId, row.id);
    }
    takeRows(rows);
    index.requestEviction();
    index.changed();
    log.db.info(`loaded ${rows.length} messages from SQLite`);
    await reactions.reactionStore.loadReactions();
  }

  // Reads up to `limit` rows of the conversation of `a` and `b` before the
  // part held whole; resolves true when the conversation holds more before
  // them. The hold widens over the rows read, unless it moved meanwhile.
  async function loadOlderMessages(a, b, limit = olderPageSize) {
    const from = index.wholeFrom(a, b);
    if (from === null) return false;
    let rows;
    try {
      rows = await commands.dbGetMessagesBefore({ peerId1: a, peerId2: b, beforeId: from, limit });
    } catch (err) {
      log.db.warn('failed to load older messages from SQLite:', err);
      return true;
    }
    takeRows(rows);
    if (index.wholeFrom(a, b) === from) {
      let first = null;
      for (const row of rows) if (first === null || compareIds(row.id, first) < 0) first = row.id;
      index.setWholeFrom(a, b, rows.length < limit ? null : first);
    }
    index.requestEviction();
    index.changed();
    return index.wholeFrom(a, b) !== null;
  }

  // Reads the conversation back until `id` is in its part held whole (as
  // far as memory may hold); resolves true once it is.
  async function loadBackTo(a, b, id) {
    let held = index.wholeFrom(a, b);
    while (held !== null && compareIds(id, held) < 0 && index.conversation(a, b).length < maxMessagesInMemory) {
      await loadOlderMessages(a, b, 5 * olderPageSize);
      const now = index.wholeFrom(a, b);
      if (now === held) return false; // the read failed
      held = now;
    }
    return held === null || compareIds(id, held) >= 0;
  }

  // Reads the whole conversation of `a` and `b` (a short one: a stranger's).
  async function loadWholeConversation(a, b) {
    while (index.wholeFrom(a, b) !== null) {
      const before = index.wholeFrom(a, b);
      await loadOlderMessages(a, b, 1000);
      if (index.wholeFrom(a, b) === before) return;
    }
  }

  async function loadNewMessages(localPeerId) {
    try {
      const rows = await commands.dbGetMessagesSince({ lastId: index.lastId() });
      tookRows(rows, localPeerId);
      log.db.info(`incrementally loaded ${rows.length} new messages from SQLite`);
    } catch (err) {
      log.db.warn('failed to load new messages from SQLite:', err);
    }
  }

  async function loadMessagesByIds(ids, localPeerId) {
    const wanted = ids.filter((id) => !index.has(id) && !index.isDeleted(id));
    if (wanted.length === 0) return;
    try {
      tookRows(await commands.dbGetMessagesByIds({ ids: wanted }), localPeerId);
    } catch (err) {
      log.db.warn('failed to load messages by id from SQLite:', err);
    }
  }

  // The records of `ids` are read again. A changed row replaces its record,
  // a row that is gone takes its record out of memory and its id counts as
  // deleted from then on, and a row not in memory comes in. A row that is
  // there but cannot be read, or came in part, is not gone: its record (if
  // any) stays as it is, and nothing is deleted or sent for it. A record
  // that changed in memory while the read was out keeps the newer state,
  // which its own write brings to the database. Resolves to what changed:
  // { added (rows new in memory), changed (rows whose body or edit replaced
  // their record's), removed (records taken out) }.
  async function refreshMessages(ids, localPeerId) {
    const result = { added: [], changed: [], removed: [] };
    if (ids.length === 0) return result;
    const before = new Map(ids.map((id) => [id, index.get(id)]));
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
      if (index.get(id) !== record || held.has(id)) continue;
      const row = found.get(id);
      if (!record) {
        if (row) fresh.push(row);
      } else if (!row) {
        index.remove(record);
        reactions.forgetReactions([id]);
        index.markDeleted(id, record.senderPeerId);
        commands
          .dbDeleteSingleMessage({ id, senderPeerId: record.senderPeerId })
          .catch((err) => log.db.warn('failed to record synced deletion:', err));
        result.removed.push(record);
        any = true;
      } else {
        if (status.takeStatusFromRow(row)) any = true;
        if (sameContent(record, row)) continue;
        plaintexts.forget(record);
        index.replace(row);
        result.changed.push(row);
        any = true;
      }
    }
    const taken = takeRows(fresh, localPeerId);
    if (taken.length > 0) {
      index.requestEviction();
      result.added = taken;
      any = true;
    }
    if (any) index.changed();
    return result;
  }

  return { takeStored: (rows) => tookRows(rows), loadRecentMessages, loadOlderMessages, loadBackTo, loadWholeConversation, loadNewMessages, loadMessagesByIds, refreshMessages };
}
