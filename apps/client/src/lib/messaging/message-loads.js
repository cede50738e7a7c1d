// Rows read back from the database into memory: everything at start-up,
// what came since, rows asked for by id, and the refresh of records whose
// rows changed underneath memory (changes from another database applied).
// A row that came in part waits until it is whole; a row known deleted
// never comes back.
import { messageFields, storedValue } from '../native/store-schema.js';
import { isWholeRow } from './message-records.js';

export const unreadWindowMs = 300000;

// Whether a row says what its record in memory says, field by declared
// field; the delivery state is kept apart, as the status marks.
const contentFields = messageFields.filter((c) => !c.statusMark);
const sameContent = (record, row) => contentFields.every((c) => storedValue(c, record[c.field]) === storedValue(c, row[c.field]));

/**
 * @param commands native commands (dbGetAllMessages, dbGetMessagesSince, dbGetMessagesByIds,
 *   dbGetUnreadableMessageIds, dbDeleteSingleMessage)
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

  // Returns how many of `rows` were new. A row that came in part is left for
  // later (it is not gone: see refreshMessages).
  function takeRows(rows, localPeerId) {
    let added = 0;
    for (const row of rows) {
      if (index.has(row.id) || index.isDeleted(row.id, row.senderPeerId) || !isWholeRow(row)) continue;
      index.insert(row);
      status.takeStatusFromRow(row);
      countUnread(row, localPeerId);
      added += 1;
    }
    return added;
  }

  function tookRows(rows, localPeerId) {
    if (takeRows(rows, localPeerId) === 0) return;
    index.requestEviction();
    index.changed();
  }

  async function loadAllMessages() {
    await loadDeletedIds();
    let rows;
    try {
      rows = await commands.dbGetAllMessages();
    } catch (err) {
      log.db.warn('failed to load messages from SQLite:', err);
      await reactions.reactionStore.loadReactions();
      return;
    }
    if (rows.length === 0) return;
    takeRows(rows);
    index.requestEviction();
    index.changed();
    log.db.info(`loaded ${rows.length} messages from SQLite`);
    await reactions.reactionStore.loadReactions();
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
    const taken = fresh.filter((row) => !index.has(row.id) && !index.isDeleted(row.id, row.senderPeerId));
    if (takeRows(taken, localPeerId) > 0) {
      index.requestEviction();
      result.added = taken;
      any = true;
    }
    if (any) index.changed();
    return result;
  }

  return { loadAllMessages, loadNewMessages, loadMessagesByIds, refreshMessages };
}
