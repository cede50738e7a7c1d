/*
 * Serves the `deleted_messages` table: lists it with or without senders, empties it, and prunes it
 * by age and then by number. Each command holds the state's lock from its first line to its
 * return, so the prune's separate statements see no other user of that lock in between. Pruning
 * relies on `excess_rows` for its arithmetic and on `delete_with` for its two deletes.
 */
#include "db/deleted_ids.h"

#include "db/connection.h"
#include "db/query_support.h"

#include <limits>

namespace db {

namespace {
// 30 days in seconds, 2,592,000, the same unit as the clock reading it is subtracted from.
constexpr int64_t kMaxAgeSeconds = 30 * 86'400;
}

int64_t excess_rows(int64_t count, int64_t max_keep) {
    // With 12 rows and a limit of 10 the result is 2; with 5 rows and a limit of -3 it is 8, more
    // than there are, which as a LIMIT simply covers the whole table.
    if (count <= max_keep) return 0;
    int64_t excess = 0;
    if (__builtin_sub_overflow(count, max_keep, &excess)) return std::numeric_limits<int64_t>::max();
    return excess;
}

namespace {

Result<Json> get_deleted_message_ids(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT id FROM deleted_messages");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    auto ids = q::collect_texts(*stmt);
    if (!ids) return fail("row read failed: " + ids.error());
    return Json(std::move(*ids));
}

// The deleted ids with the sender each was deleted for ('' for any).
Result<Json> get_deleted_messages(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT id, sender_peer_id FROM deleted_messages");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    Json out = Json::array();
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail("row read failed: " + row.error());
        if (!*row) return out;
        out.push_back({{"id", stmt->column_text(0)}, {"senderPeerId", stmt->column_text(1)}});
    }
}

Result<Json> clear_deleted_messages(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    if (auto r = sql::exec((*lock).get(), "DELETE FROM deleted_messages"); !r)
        return fail("clear deleted_messages failed: " + r.error());
    return Json(nullptr);
}

// Runs one statement with one integer parameter and gives the rows it changed.
Result<int64_t> delete_with(sqlite3* db, const char* text, int64_t param) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, param);
    TRY_VOID(stmt->run());
    return q::changes(db);
}

// Returns the number of rows removed by both passes together. There is no transaction around them,
// so a failure while counting or trimming leaves the age pass's deletions in place.
Result<Json> prune_deleted_ids(std::shared_ptr<DbState> state, int64_t max_keep) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();

    // now >= 0, so the cutoff cannot overflow.
    const int64_t cutoff = wall_clock::now_seconds() - kMaxAgeSeconds;
    // Rows with `deleted_at` 0 carry no usable age and are spared here. They still count towards
    // the limit below, where ascending order puts them ahead of rows with a positive time, so they
    // are trimmed first.
    auto old = delete_with(db, "DELETE FROM deleted_messages WHERE deleted_at > 0 AND deleted_at < ?1", cutoff);
    if (!old) return fail("prune old deleted IDs failed: " + old.error());

    // Counted after the age pass, so that rows already removed do not add to the excess: 100 rows
    // of which 30 were too old leave 70, and a limit of 50 then trims 20.
    int64_t count = 0;
    {
        auto stmt = sql::Stmt::prepare(db, "SELECT COUNT(*) FROM deleted_messages");
        if (!stmt) return fail("count deleted IDs failed: " + stmt.error());
        auto row = stmt->step();
        if (!row) return fail("count deleted IDs failed: " + row.error());
        if (!*row) return fail("count deleted IDs failed: Query returned no rows");
        auto n = q::int_col(*stmt, 0);
        if (!n) return fail("count deleted IDs failed: " + n.error());
        count = *n;
    }

    int64_t trimmed = 0;
    if (const int64_t excess = excess_rows(count, max_keep); excess > 0) {
        auto r = delete_with(db,
                             "DELETE FROM deleted_messages WHERE id IN "
                             "(SELECT id FROM deleted_messages ORDER BY deleted_at ASC LIMIT ?1)",
                             excess);
        if (!r) return fail("prune excess deleted IDs failed: " + r.error());
        // Takes the rows really deleted instead of `excess`, which can be larger than the table
        // when `max_keep` is negative.
        trimmed = *r;
    }
    return Json(*old + trimmed);
}

}  // namespace

std::vector<Command> deleted_id_commands() {
    return {
        command("db_get_deleted_message_ids", Mode::Sync, get_deleted_message_ids, in::state<DbState>("state")),
        command("db_get_deleted_messages", Mode::Sync, get_deleted_messages, in::state<DbState>("state")),
        command("db_clear_deleted_messages", Mode::Sync, clear_deleted_messages, in::state<DbState>("state")),
        command("db_prune_deleted_ids", Mode::Sync, prune_deleted_ids, in::state<DbState>("state"), in::i64("maxKeep")),
    };
}

}  // namespace db
