/*
 * Brings a database's schema up to date by running, in order, the steps whose number is above the
 * one SQLite keeps in user_version. Each step commits its changes together with its own number, so
 * a run that stops halfway resumes at the first step that did not commit. A step is either a batch
 * of SQL or a function; the functions add columns to `messages` and tell the replication extension
 * about it when the table is already replicated. The first failing step ends the run, and the
 * steps before it stay applied.
 */
#include "db/migrations.h"

#include "db/sqlite.h"

#include <cstdio>
#include <string>
#include <variant>

namespace migrations {
namespace {

using MigrationFunction = Result<void> (*)(sqlite3*);
// A batch of statements run in one transaction by the runner, or a function
// that runs its own transaction.
using MigrationAction = std::variant<const char*, MigrationFunction>;

// `version` is the number stored once the step is done, and the table must list the steps in
// rising order. The numbers have gaps (2 and 6 are not used), so a step is chosen by comparing
// numbers, not by its place in the table. `name` serves the log only.
struct Migration {
    const char* name;
    MigrationAction action;
    uint32_t version;
};

// Declared ahead because the table below needs their addresses, while their bodies need helpers
// that come after it. Each body repeats its version number, which must equal the one in its table
// entry: the body's number is the one stored.
Result<void> migrate_v17_delivered(sqlite3* db);
Result<void> migrate_v26_sender_device_id(sqlite3* db);
Result<void> migrate_v30_restored_from(sqlite3* db);

// Column order is the physical order and is shared with the other devices'
// databases through replication: never reorder, only append.
const Migration kMigrations[] = {
    {"create_messages_table",
     "CREATE TABLE IF NOT EXISTS messages ("
     "id TEXT NOT NULL PRIMARY KEY, "
     "sender_peer_id TEXT NOT NULL DEFAULT '', "
     "sender_name TEXT NOT NULL DEFAULT '', "
     "recipient_peer_id TEXT NOT NULL DEFAULT '', "
     "body TEXT NOT NULL DEFAULT '', "
     "timestamp INTEGER NOT NULL DEFAULT 0);"
     "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);",
     1},
    {"add_encrypted_column", "ALTER TABLE messages ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;", 3},
    {"create_known_keys_table",
     "CREATE TABLE IF NOT EXISTS known_keys ("
     "peer_id TEXT PRIMARY KEY, "
     "x25519_public TEXT NOT NULL, "
     "first_seen INTEGER NOT NULL, "
     "last_seen INTEGER NOT NULL);",
     4},
    {"add_message_type_column", "ALTER TABLE messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'text';", 5},
    // The replication extension needs a NOT NULL primary key; the rebuild
    // copies rows by column position into a table that has one.
    {"recreate_messages_for_crr",
     "CREATE TABLE IF NOT EXISTS messages_new ("
     "id TEXT NOT NULL PRIMARY KEY, "
     "sender_peer_id TEXT NOT NULL DEFAULT '', "
     "sender_name TEXT NOT NULL DEFAULT '', "
     "recipient_peer_id TEXT NOT NULL DEFAULT '', "
     "body TEXT NOT NULL DEFAULT '', "
     "timestamp INTEGER NOT NULL DEFAULT 0, "
     "encrypted INTEGER NOT NULL DEFAULT 0, "
     "message_type TEXT NOT NULL DEFAULT 'text');"
     "INSERT OR IGNORE INTO messages_new SELECT * FROM messages;"
     "DROP TABLE messages;"
     "ALTER TABLE messages_new RENAME TO messages;"
     "CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);",
     7},
    {"add_reply_to_column", "ALTER TABLE messages ADD COLUMN reply_to TEXT NOT NULL DEFAULT '';", 8},
    {"create_deleted_messages_table", "CREATE TABLE IF NOT EXISTS deleted_messages (id TEXT NOT NULL PRIMARY KEY);", 9},
    {"create_groups_tables",
     "CREATE TABLE IF NOT EXISTS groups ("
     "id TEXT NOT NULL PRIMARY KEY, "
     "name TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL DEFAULT 0);"
     "CREATE TABLE IF NOT EXISTS group_members ("
     "group_id TEXT NOT NULL DEFAULT '', "
     "peer_id TEXT NOT NULL DEFAULT '', "
     "PRIMARY KEY (group_id, peer_id));",
     10},
    {"create_group_keys_table",
     "CREATE TABLE IF NOT EXISTS group_keys ("
     "group_id TEXT NOT NULL PRIMARY KEY, "
     "symmetric_key TEXT NOT NULL DEFAULT '');",
     11},
    {"create_reactions_and_edited_columns",
     "CREATE TABLE IF NOT EXISTS message_reactions ("
     "message_id TEXT NOT NULL DEFAULT '', "
     "peer_id TEXT NOT NULL DEFAULT '', "
     "emoji TEXT NOT NULL DEFAULT '', "
     "PRIMARY KEY (message_id, peer_id, emoji));"
     "ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE messages ADD COLUMN edited_at INTEGER NOT NULL DEFAULT 0;",
     12},
    {"create_contacts_table",
     "CREATE TABLE IF NOT EXISTS contacts ("
     "peer_id TEXT NOT NULL PRIMARY KEY, "
     "display_name TEXT NOT NULL DEFAULT '', "
     "added_at INTEGER NOT NULL DEFAULT 0);",
     13},
    {"create_cr_sync_state_table",
     "CREATE TABLE IF NOT EXISTS cr_sync_state ("
     "peer_id TEXT NOT NULL PRIMARY KEY, "
     "site_id TEXT NOT NULL DEFAULT '', "
     "last_seen_version INTEGER NOT NULL DEFAULT 0);",
     14},
    {"add_contact_status_direction",
     "ALTER TABLE contacts ADD COLUMN status TEXT NOT NULL DEFAULT 'accepted';"
     "ALTER TABLE contacts ADD COLUMN direction TEXT NOT NULL DEFAULT 'outgoing';",
     15},
    {"add_deleted_at_column",
     "ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0;"
     "UPDATE deleted_messages SET deleted_at = strftime('%s', 'now') WHERE deleted_at = 0;",
     16},
    {"add_delivered_column", migrate_v17_delivered, 17},
    {"add_group_creator_column", "ALTER TABLE groups ADD COLUMN creator_peer_id TEXT NOT NULL DEFAULT '';", 18},
    {"add_known_keys_display_name", "ALTER TABLE known_keys ADD COLUMN display_name TEXT NOT NULL DEFAULT '';", 19},
    {"add_expires_at_column", "ALTER TABLE messages ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;", 20},
    {"create_fts5_table",
     "CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5("
     "message_id UNINDEXED, plaintext_body, sender_name, timestamp UNINDEXED);",
     21},
    {"create_crash_reports_and_settings",
     "CREATE TABLE IF NOT EXISTS crash_reports ("
     "id TEXT NOT NULL PRIMARY KEY, "
     "timestamp INTEGER NOT NULL DEFAULT 0, "
     "error TEXT NOT NULL DEFAULT '', "
     "stack TEXT NOT NULL DEFAULT '', "
     "app_version TEXT NOT NULL DEFAULT '', "
     "os TEXT NOT NULL DEFAULT '', "
     "source TEXT NOT NULL DEFAULT '');"
     "CREATE TABLE IF NOT EXISTS app_settings ("
     "key TEXT NOT NULL PRIMARY KEY, "
     "value TEXT NOT NULL DEFAULT '');",
     22},
    {"add_encrypted_contact_storage",
     "ALTER TABLE contacts ADD COLUMN encrypted_data BLOB NOT NULL DEFAULT '';"
     "ALTER TABLE contacts ADD COLUMN is_encrypted INTEGER NOT NULL DEFAULT 0;",
     23},
    {"create_shares_tables",
     "CREATE TABLE IF NOT EXISTS shares ("
     "id TEXT NOT NULL PRIMARY KEY, "
     "root_path TEXT NOT NULL DEFAULT '', "
     "label TEXT NOT NULL DEFAULT '', "
     "created_at INTEGER NOT NULL DEFAULT 0);"
     "CREATE TABLE IF NOT EXISTS share_grants ("
     "share_id TEXT NOT NULL DEFAULT '', "
     "peer_id TEXT NOT NULL DEFAULT '', "
     "perms TEXT NOT NULL DEFAULT 'browse', "
     "granted_at INTEGER NOT NULL DEFAULT 0, "
     "PRIMARY KEY (share_id, peer_id));",
     24},
    {"drop_plaintext_message_fts", "DROP TABLE IF EXISTS message_fts;", 25},
    {"add_sender_device_id", migrate_v26_sender_device_id, 26},
    {"contact_sync_tombstones",
     "ALTER TABLE contacts ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0;"
     "CREATE TABLE IF NOT EXISTS deleted_contacts ("
     "peer_id TEXT NOT NULL PRIMARY KEY, "
     "deleted_at INTEGER NOT NULL DEFAULT 0);",
     27},
    {"create_blocked_peers_table",
     "CREATE TABLE IF NOT EXISTS blocked_peers ("
     "peer_id TEXT NOT NULL PRIMARY KEY, "
     "blocked_at INTEGER NOT NULL DEFAULT 0, "
     "reason TEXT NOT NULL DEFAULT '');",
     28},
    // Whose message a deleted id was: '' for any sender (an id deleted
    // before this was recorded, or one deleted while no row held it).
    {"add_deleted_message_sender", "ALTER TABLE deleted_messages ADD COLUMN sender_peer_id TEXT NOT NULL DEFAULT '';", 29},
    {"add_restored_from", migrate_v30_restored_from, 30},
};

// `what` brings its own colon and space, so version 17 with "failed: " reads "migration v17
// failed: " and then the reason.
auto step_error(uint32_t version, const char* what, const std::string& reason) {
    return fail("migration v" + std::to_string(version) + " " + what + reason);
}

// Rolls back whatever transaction a failed statement left open (some
// failures end it themselves; a failed COMMIT does not).
void rollback_if_open(sqlite3* db) {
    // SQLite reports autocommit as off while a transaction is open; a ROLLBACK without one would
    // itself be an error. Its result is dropped because the caller goes on to return the failure
    // that led here.
    if (!sqlite3_get_autocommit(db)) (void)sql::exec(db, "ROLLBACK");
}

Result<void> set_version(sqlite3* db, uint32_t version) {
    std::string text = "PRAGMA user_version = " + std::to_string(version) + ";";
    return sql::exec(db, text.c_str());
}

// Runs `body` between "BEGIN DEFERRED" and "COMMIT" together with the new
// version; any failure rolls the whole step back.
template <class Body>
Result<void> in_step_transaction(sqlite3* db, uint32_t version, Body body) {
    // No transaction may be open on entry: BEGIN fails inside one, and the rollback here would
    // then end the outer transaction. DEFERRED takes no lock yet, so a busy database shows up
    // later, as a failure of the body or of a statement after it.
    if (auto r = sql::exec(db, "BEGIN DEFERRED"); !r) {
        rollback_if_open(db);
        return step_error(version, "failed to begin transaction: ", r.error());
    }
    // The body's error is returned as it is, because the bodies already put the step's prefix on
    // it.
    if (auto r = body(); !r) {
        rollback_if_open(db);
        return fail(r.error());
    }
    // The number must be committed with the changes. If the change were committed alone, the next
    // run would repeat the step, and adding a column that already exists fails. If the number were
    // committed alone, the step would never run.
    if (auto r = set_version(db, version); !r) {
        rollback_if_open(db);
        return step_error(version, "failed to set user_version: ", r.error());
    }
    // A COMMIT that fails can leave the transaction open, and the next step's BEGIN would then
    // fail, so it is rolled back as well.
    if (auto r = sql::exec(db, "COMMIT"); !r) {
        rollback_if_open(db);
        return step_error(version, "failed to commit: ", r.error());
    }
    return {};
}

// For steps that need nothing around their SQL. The batch can hold several statements, and those
// that succeeded before a failing one are undone with it.
Result<void> run_sql_step(sqlite3* db, uint32_t version, const char* batch) {
    return in_step_transaction(db, version, [&]() -> Result<void> {
        if (auto r = sql::exec(db, batch); !r) return step_error(version, "failed: ", r.error());
        return {};
    });
}

// Whether the replication set-up already turned `messages` into a replicated
// table. Any failure (no _crr_meta on a file never opened with the
// extension, no row, a value that is not an integer) means no.
bool messages_replicated(sqlite3* db) {
    // Asks the extension's own table, so a database that was never replicated fails at the prepare
    // and counts as not replicated.
    auto st = sql::Stmt::prepare(db, "SELECT enabled FROM _crr_meta WHERE table_name = 'messages'");
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    // The type is checked before the value, since SQLite would otherwise convert: a text '1' would
    // read as 1, but here it means no.
    return st->column_type(0) == SQLITE_INTEGER && st->column_int(0) != 0;
}

// A column change of `messages`: once the table is replicated the change has
// to be bracketed so the replication follows the new columns.
Result<void> alter_messages(sqlite3* db, uint32_t version, const char* batch) {
    // Asked once, before the transaction, so that the opening and closing calls below rest on the
    // same answer and always come as a pair.
    const bool replicated = messages_replicated(db);
    return in_step_transaction(db, version, [&]() -> Result<void> {
        if (replicated) {
            // Both extension calls sit inside the step's transaction. If the batch fails in
            // between, the closing call is not made and the rollback undoes the opening one with
            // everything else.
            if (auto r = sql::exec(db, "SELECT crsql_begin_alter('messages');"); !r)
                return step_error(version, "crsql_begin_alter failed: ", r.error());
        }
        if (auto r = sql::exec(db, batch); !r) return step_error(version, "failed: ", r.error());
        if (replicated) {
            if (auto r = sql::exec(db, "SELECT crsql_commit_alter('messages');"); !r)
                return step_error(version, "crsql_commit_alter failed: ", r.error());
        }
        return {};
    });
}

// Messages stored before delivery tracking existed count as delivered.
Result<void> migrate_v17_delivered(sqlite3* db) {
    // The default of 0 is for rows inserted later without a value; the UPDATE raises the rows
    // present at this moment to 1. It belongs to the same batch, so on a replicated table it also
    // runs between the two extension calls.
    return alter_messages(db, 17,
                          "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;"
                          "UPDATE messages SET delivered = 1;");
}

// Rows already stored get ''. SQLite accepts a new NOT NULL column only with a default that is not
// NULL, so the default cannot be left out.
Result<void> migrate_v26_sender_device_id(sqlite3* db) {
    return alter_messages(db, 26, "ALTER TABLE messages ADD COLUMN sender_device_id TEXT NOT NULL DEFAULT '';");
}

// The contact a row was restored from ('' for none).
Result<void> migrate_v30_restored_from(sqlite3* db) {
    return alter_messages(db, 30, "ALTER TABLE messages ADD COLUMN restored_from TEXT NOT NULL DEFAULT '';");
}

// Only the batch form is given the version from the table. The variant has just these two
// alternatives, so when the first test fails the second get cannot throw.
Result<void> apply(sqlite3* db, const Migration& m) {
    if (auto batch = std::get_if<const char*>(&m.action)) return run_sql_step(db, m.version, *batch);
    return std::get<MigrationFunction>(m.action)(db);
}

}  // namespace

// A new database file reads as 0, which puts it below every step. Failures share one prefix,
// whichever stage they come from.
Result<uint32_t> get_version(sqlite3* db) {
    auto failed = [](const std::string& reason) {
        return fail("failed to read user_version: " + reason);
    };
    auto st = sql::Stmt::prepare(db, "PRAGMA user_version");
    if (!st) return failed(st.error());
    auto row = st->step();
    if (!row) return failed(row.error());
    if (!*row) return failed("query returned no rows");
    if (st->column_type(0) != SQLITE_INTEGER) return failed("invalid column type at index 0, expected INTEGER");
    int64_t v = st->column_int(0);
    // SQLite keeps this number as a signed 32-bit value, so it can be negative. A stored -1 is
    // refused here; the cast would turn it into 4294967295 and every step would be skipped as
    // done.
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
        return failed("integer " + std::to_string(v) + " out of range for an unsigned 32-bit version");
    return static_cast<uint32_t>(v);
}

// Can be called on each opening: a database at the last version runs no step and returns success.
Result<void> run(sqlite3* db) {
    auto from = get_version(db);
    if (!from) return fail(from.error());

    for (const Migration& m : kMigrations) {
        // From version 16, the steps 1 to 16 are passed over and 17 is the first to run; from 0
        // all of them run. The starting number is read once and not updated in the loop, which
        // works because each step appears once and in order.
        if (m.version <= *from) continue;
        std::printf("[db] applying migration v%u: %s\n", m.version, m.name);
        // Flushed before the step starts, so the log names the step even if the process ends
        // during it.
        std::fflush(stdout);
        // Going on after a failure would let a later step store a higher number, and the failed
        // one would then be skipped for good.
        if (auto r = apply(db, m); !r) return r;
    }

    // Read back from the database rather than assumed, so the log reports what was really stored.
    auto to = get_version(db);
    if (!to) return fail(to.error());
    if (*to == *from) {
        std::printf("[db] schema up to date at v%u\n", kLatestSchemaVersion);
    } else {
        size_t applied = 0;
        // Counted from the table because the numbers have gaps: going from v1 to v7 applies 3, 4,
        // 5 and 7, which is four steps and not six.
        for (const Migration& m : kMigrations)
            if (m.version > *from && m.version <= *to) ++applied;
        std::printf("[db] migrations complete: v%u -> v%u (%zu applied)\n", *from, *to, applied);
    }
    std::fflush(stdout);
    return {};
}

}  // namespace migrations
