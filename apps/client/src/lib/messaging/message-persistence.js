// The message store's writes and reads of the database. A new record's
// write is tried again a few times (a failed one marks it failed); a write
// of a record deleted since, or cleared away, is not tried again, since it
// would bring the row back. Records evicted from memory are edited and
// deleted in the database alone.
import { maxDeletedIds } from './message-index.js';

export const persistAttempts = 3;
export const persistRetryDelayMs = 1000;

/**
 * @param commands native commands (dbAddMessage, dbEditMessage, dbDeleteSingleMessage,
 *   dbGetMessagesByIds, dbPruneDeletedIds, dbGetDeletedMessages, dbClearMessages,
 *   dbClearDeletedMessages)
 * @param index the records in memory (message-index.js)
 * @param status the status marks (message-status.js)
 */
export function createMessagePersistence({ commands, clock, log, metrics, index, status }) {
  // Bumped by a clear, so that a write retry started before it stops.
  let generation = 0;

  // Resolves true once the record is stored, false when its write failed
  // for good or stopped (deleted meanwhile, or everything cleared).
  function persistMessage(record, attempt = 1) {
    const startedIn = generation;
    const current = index.get(record.id) ?? record;
    return commands.dbAddMessage({ message: current }).then(
      () => true,
      (err) => {
        if (attempt < persistAttempts) {
          log.db.warn(`persist failed (attempt ${attempt}/${persistAttempts}), retrying:`, err);
          return new Promise((resolve) => {
            clock.setTimeout(() => {
              // A write that lands after the message was deleted (or everything
              // cleared) would bring the row back.
              if (index.isDeleted(record.id, record.senderPeerId) || generation !== startedIn) resolve(false);
              else resolve(persistMessage(record, attempt + 1));
            }, persistRetryDelayMs * attempt);
          });
        }
        log.db.error(`failed to persist message after ${persistAttempts} attempts:`, err);
        metrics.count('messages.persist_failed', 1);
        status.markFailed(record.id);
        return false;
      },
    );
  }

  // A write retry under way stops: what it writes is being cleared.
  function stopRetries() {
    generation += 1;
  }

  // Everything stored goes. A failure is thrown on: the screen that asked
  // shows it.
  async function clearStored() {
    try {
      await commands.dbClearMessages();
      await commands.dbClearDeletedMessages();
    } catch (err) {
      log.db.error('failed to clear messages from database:', err);
      throw err;
    }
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

  // `sender`: whose the stored row is (the editing or deleting peer's).
  async function editEvictedMessage(id, newBody, encrypted, sender) {
    if (index.isDeleted(id, sender)) return;
    try {
      await commands.dbEditMessage({ id, newBody, encrypted, editedAt: clock.now() });
    } catch (err) {
      log.db.error('failed to persist edit of evicted message:', err);
    }
  }

  async function deleteEvictedMessage(id, sender) {
    if (index.isDeleted(id, sender)) return;
    index.markDeleted(id, sender);
    try {
      await commands.dbDeleteSingleMessage({ id, senderPeerId: sender });
    } catch (err) {
      log.db.error('failed to persist deletion of evicted message:', err);
    }
  }

  async function loadDeletedIds() {
    try {
      const pruned = await commands.dbPruneDeletedIds({ maxKeep: maxDeletedIds });
      if (pruned > 0) log.db.info(`pruned ${pruned} stale deleted message IDs`);
      const ids = await commands.dbGetDeletedMessages();
      for (const { id, senderPeerId } of ids) index.markDeleted(id, senderPeerId);
      log.db.info(`loaded ${ids.length} deleted message IDs`);
    } catch (err) {
      log.db.warn('failed to load deleted message IDs:', err);
    }
  }

  return { persistMessage, stopRetries, clearStored, readStoredMessages, readStoredMessage, editEvictedMessage, deleteEvictedMessage, loadDeletedIds };
}
