#include "db/stats.h"

#include "db/connection.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "store_schema.h"

#include <chrono>
#include <thread>

namespace db {
namespace {

// Statistics and the version say "db lock failed"; every other user of the
// connection says "database lock failed".
constexpr const char* kStatsLockPrefix = "db lock failed: ";

// Column 0 of the first row of a query, as an integer; `param`, when given,
// is bound to ?1.
Result<int64_t> single_integer(sqlite3* db, const char* text, const char* param = nullptr) {
    TRY(st, sql::Stmt::prepare(db, text));
    if (param) st.bind(1, std::string_view(param));
    TRY(row, st.step());
    if (!row) return fail("query returned no rows");
    return q::int_col(st, 0);
}

Result<int64_t> stat_query(sqlite3* db, const char* text, const char* param = nullptr) {
    auto v = single_integer(db, text, param);
    if (!v) return fail(std::string("stat query failed (") + text + "): " + v.error());
    return v;
}

struct StatQuery {
    const char* key;
    const char* sql;
};

// Run in this order, the record keeps it: all messages, those of each kind
// counted (in the kinds' declared order), then the rest.
const StatQuery kAllMessages = {"totalMessages", "SELECT COUNT(*) FROM messages"};
constexpr const char* kMessagesOfKind = "SELECT COUNT(*) FROM messages WHERE message_type = ?1";
const StatQuery kStatQueries[] = {
    {"encryptedMessages", "SELECT COUNT(*) FROM messages WHERE encrypted = 1"},
    {"oldestMessageTs", "SELECT COALESCE(MIN(timestamp), 0) FROM messages WHERE timestamp > 0"},
    {"newestMessageTs", "SELECT COALESCE(MAX(timestamp), 0) FROM messages"},
    {"contacts", "SELECT COUNT(*) FROM contacts"},
    {"knownKeys", "SELECT COUNT(*) FROM known_keys"},
    {"groups", "SELECT COUNT(*) FROM groups"},
    {"groupMembers", "SELECT COUNT(*) FROM group_members"},
    {"groupKeys", "SELECT COUNT(*) FROM group_keys"},
    {"reactions", "SELECT COUNT(*) FROM message_reactions"},
    {"shares", "SELECT COUNT(*) FROM shares"},
    {"shareGrants", "SELECT COUNT(*) FROM share_grants"},
    {"deletedTombstones", "SELECT COUNT(*) FROM deleted_messages"},
    {"crashReports", "SELECT COUNT(*) FROM crash_reports"},
    {"appSettings", "SELECT COUNT(*) FROM app_settings"},
};

// Page count times page size; saturates rather than wrapping if a damaged
// header ever gave values whose product leaves the 64-bit range.
int64_t database_bytes(int64_t page_count, int64_t page_size) {
    int64_t out = 0;
    if (__builtin_mul_overflow(page_count, page_size, &out))
        return (page_count < 0) != (page_size < 0) ? INT64_MIN : INT64_MAX;
    return out;
}

Result<Json> get_data_stats(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state, kStatsLockPrefix));
    sqlite3* db = (*lock).get();

    const int64_t page_count = single_integer(db, "PRAGMA page_count").value_or(0);
    const int64_t page_size = single_integer(db, "PRAGMA page_size").value_or(0);
    const int64_t version = migrations::get_version(db).value_or(0);

    Json stats = Json::object();
    TRY(all, stat_query(db, kAllMessages.sql));
    stats[kAllMessages.key] = all;
    for (const store_schema::MessageKind& kind : store_schema::kMessageKinds) {
        if (!*kind.counted) continue;
        TRY(v, stat_query(db, kMessagesOfKind, kind.name));
        stats[kind.counted] = v;
    }
    for (const auto& query : kStatQueries) {
        TRY(v, stat_query(db, query.sql));
        stats[query.key] = v;
    }
    stats["dbBytes"] = database_bytes(page_count, page_size);
    stats["schemaVersion"] = version;
    return stats;
}

Result<Json> get_migration_version(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state, kStatsLockPrefix));
    TRY(version, migrations::get_version((*lock).get()));
    return Json(version);
}

// Owns a backup handle so every exit path finishes it.
struct BackupHandle {
    sqlite3_backup* b;
    ~BackupHandle() {
        if (b) sqlite3_backup_finish(b);
    }
};

constexpr int kBackupPagesPerStep = 100;
constexpr auto kBackupPause = std::chrono::milliseconds(10);

// Copies `source` into `dest` in steps, pausing between steps. Holding the
// connection lock throughout keeps this process's commands off the source.
Result<void> copy_database(sqlite3* source, sqlite3* dest) {
    BackupHandle backup{sqlite3_backup_init(dest, "main", source, "main")};
    if (!backup.b) return fail("failed to initialize backup: " + sql::errmsg(dest));
    for (;;) {
        const int rc = sqlite3_backup_step(backup.b, kBackupPagesPerStep);
        const int primary = rc & 0xff;
        if (primary == SQLITE_DONE) break;
        if (primary == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
            std::this_thread::sleep_for(kBackupPause);
            continue;
        }
        // Finishing moves the step's error onto the destination connection.
        sqlite3_backup_finish(backup.b);
        backup.b = nullptr;
        std::string text = sql::errmsg(dest);
        if ((sqlite3_errcode(dest) & 0xff) == SQLITE_OK) text = sqlite3_errstr(rc);
        return fail("backup failed: " + text);
    }
    const int rc = sqlite3_backup_finish(backup.b);
    backup.b = nullptr;
    if (rc != SQLITE_OK) return fail("backup failed: " + sql::errmsg(dest));
    return {};
}

Result<Json> backup(std::shared_ptr<DbState> state, std::string path) {
    TRY(lock, lock_db(*state));
    // SQLite takes an empty name (and ":memory:") for a database without a
    // file: the copy would go nowhere and still answer success.
    if (path.empty()) return fail("failed to open backup destination: the path is empty");
    auto dest = open_raw_connection(path);
    if (!dest) return fail("failed to open backup destination: " + dest.error());
    const char* file = sqlite3_db_filename(dest->get(), "main");
    if (!file || !*file) return fail("failed to open backup destination: " + path + " names no file");
    TRY_VOID(copy_database((*lock).get(), dest->get()));
    return Json(nullptr);
}

}  // namespace

std::vector<Command> stats_commands() {
    return {
        command("db_get_data_stats", Mode::Sync, get_data_stats, in::state<DbState>("state")),
        command("db_get_migration_version", Mode::Sync, get_migration_version, in::state<DbState>("state")),
        command("db_backup", Mode::Sync, backup, in::state<DbState>("state"), in::str("path")),
    };
}
}  // namespace db
