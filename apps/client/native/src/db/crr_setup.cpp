// Turns the replicated tables into CRDT relations once, on the first open
// with the extension, and re-generates the replication of `messages` once to
// cover the columns it gained before replication existed.
#include "db/migrations.h"
#include "db/sqlite.h"
#include "store_schema.h"

#include <algorithm>
#include <cstdio>

namespace migrations {
namespace {

// The replicated tables are enabled in their declared order; only their
// fixed names are ever formatted into the SQL text. Reactions came last: a
// profile made before gets them recorded (its rows included) at its next open.
using store_schema::kReplicatedTables;

// Every failure (no row, a statement error, a non-integer) reads as "not done".
bool marked_done(sqlite3* db, const char* sql, const char* name) {
    auto st = sql::Stmt::prepare(db, sql);
    if (!st) return false;
    if (name) st->bind(1, std::string_view(name));
    auto row = st->step();
    if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return false;
    return st->column_int(0) != 0;
}

void resync_messages_once(sqlite3* db) {
    if (marked_done(db, "SELECT enabled FROM _crr_meta WHERE table_name = 'messages:resync_v1'", nullptr)) return;
    if (auto r = sql::exec(db, "SELECT crsql_begin_alter('messages'); SELECT crsql_commit_alter('messages');"); !r) {
        std::fprintf(stderr, "[db] warning: messages CRR trigger resync failed (non-fatal): %s\n", r.error().c_str());
        std::fflush(stderr);
        return;
    }
    (void)sql::exec(db, "INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES ('messages:resync_v1', 1)");
    std::puts("[db] resynced messages CRR triggers to current schema");
    std::fflush(stdout);
}

// The extension puts its triggers back when it is loaded, which is before
// the migrations run; a migration that added a column to a replicated table
// without the alter bracket (contacts at v27, say) would leave that column
// unrecorded until the next start. Re-generating them here, silently, makes
// every column count from this open on.
void refresh_triggers(sqlite3* db) {
    for (const store_schema::Table& replicated : kReplicatedTables) {
        const char* table = replicated.name;
        if (!marked_done(db, "SELECT enabled FROM _crr_meta WHERE table_name = ?1", table)) continue;
        // In one transaction, so that a failure keeps the triggers there were.
        const std::string sql = std::string("BEGIN DEFERRED; SELECT crsql_begin_alter('") + table +
                                "'); SELECT crsql_commit_alter('" + table + "'); COMMIT;";
        if (auto r = sql::exec(db, sql.c_str()); !r) {
            if (!sqlite3_get_autocommit(db)) (void)sql::exec(db, "ROLLBACK");
            std::fprintf(stderr, "[db] warning: CRR trigger refresh of %s failed (non-fatal): %s\n", table, r.error().c_str());
            std::fflush(stderr);
        }
    }
}

// Tells the extension one rule of a table's columns (the names bound, the
// table's and the columns' from the declaration).
Result<void> column_rule(sqlite3* db, const char* table, const char* rule, const std::vector<const char*>& columns) {
    std::string sql = "SELECT crsql_column_rule(?1, ?2";
    for (size_t k = 0; k < columns.size(); ++k) sql += ", ?" + std::to_string(k + 3);
    auto st = sql::Stmt::prepare(db, sql + ")");
    if (!st) return fail("column rules failed: " + st.error());
    st->bind(1, std::string_view(table)).bind(2, std::string_view(rule));
    for (size_t k = 0; k < columns.size(); ++k) st->bind(static_cast<int>(k + 3), std::string_view(columns[k]));
    if (auto r = st->run(); !r) return fail("column rules failed: " + r.error());
    return {};
}

// What the declaration says of the replicated tables' columns that the
// merge must keep (a mark that only rises; which row a row is, the column
// naming whose it is first), told to the extension on every open: it holds
// it for the connection.
Result<void> declare_column_rules(sqlite3* db) {
    for (const store_schema::Table& replicated : kReplicatedTables) {
        std::vector<const char*> rising, identity;
        for (const store_schema::Column& c : replicated) {
            if (c.rising) rising.push_back(c.name);
            if (c.owner) identity.insert(identity.begin(), c.name);
            else if (c.identity && !c.key) identity.push_back(c.name);
        }
        if (!rising.empty()) TRY_VOID(column_rule(db, replicated.name, "rising", rising));
        if (!identity.empty()) {
            if (!std::any_of(replicated.begin(), replicated.end(), [](const store_schema::Column& c) { return c.owner; }))
                return fail(std::string("column rules failed: ") + replicated.name + " names no owner among its identity");
            TRY_VOID(column_rule(db, replicated.name, "identity", identity));
        }
    }
    return {};
}

}  // namespace

Result<void> run_crr(sqlite3* db) {
    if (auto r = sql::exec(db,
                           "CREATE TABLE IF NOT EXISTS _crr_meta (table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0)");
        !r)
        return fail("crr meta table creation failed: " + r.error());

    for (const store_schema::Table& replicated : kReplicatedTables) {
        const char* table = replicated.name;
        if (marked_done(db, "SELECT enabled FROM _crr_meta WHERE table_name = ?1", table)) continue;
        const std::string enable = std::string("SELECT crsql_as_crr('") + table + "');";
        if (auto r = sql::exec(db, enable.c_str()); !r)
            return fail(std::string("crsql_as_crr('") + table + "') failed: " + r.error());
        auto mark = sql::Stmt::prepare(db, "INSERT OR REPLACE INTO _crr_meta (table_name, enabled) VALUES (?1, 1)");
        if (!mark) return fail("crr meta update failed: " + mark.error());
        mark->bind(1, std::string_view(table));
        if (auto r = mark->run(); !r) return fail("crr meta update failed: " + r.error());
    }

    resync_messages_once(db);
    refresh_triggers(db);
    return declare_column_rules(db);
}

}  // namespace migrations
