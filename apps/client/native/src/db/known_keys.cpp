/*
 * Keeps one row per peer in the known_keys table and answers reads and writes of it as JSON. Each
 * handler takes the database lock before it touches the connection, runs a single statement and
 * turns a failure into an error that names the step. The two reads share one column list and one
 * row converter, while the writes answer null on success. The command list at the end ties the
 * handlers to the names they are called by.
 */
#include "db/known_keys.h"

#include "db/connection.h"
#include "db/query_support.h"

namespace db {
namespace {

// The order here is a contract with known_key_row, which reads by position 0 to 4. It ends without
// a WHERE so that get_known_key can append its own.
constexpr const char* kKnownKeyColumns = "SELECT peer_id, x25519_public, first_seen, last_seen, display_name FROM known_keys";

// All five columns are read before the object is built, so a column that fails to read gives an
// error and never a half-filled record.
Result<Json> known_key_row(const sql::Stmt& s) {
    TRY(peer_id, q::text_col(s, 0));
    TRY(x25519, q::text_col(s, 1));
    TRY(first_seen, q::int_col(s, 2));
    TRY(last_seen, q::int_col(s, 3));
    TRY(display_name, q::text_col(s, 4));
    Json j = Json::object();
    j["peerId"] = std::move(peer_id);
    j["x25519Public"] = std::move(x25519);
    j["firstSeen"] = first_seen;
    j["lastSeen"] = last_seen;
    j["displayName"] = std::move(display_name);
    return j;
}

// Pins a new peer's key or refreshes a known one: one statement, so
// first_seen and display_name of an existing row survive.
Result<Json> save_known_key(std::shared_ptr<DbState> state, std::string peer_id, std::string x25519) {
    TRY(lock, lock_db(*state));
    // Read after the lock is held, so time spent waiting for it does not make the stamp stale.
    const int64_t now = wall_clock::now_seconds();
    auto done = q::execute((*lock).get(),
                           "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
                           "ON CONFLICT(peer_id) DO UPDATE SET x25519_public = ?2, last_seen = ?3",
                           [&](sql::Stmt& s) {
                               s.bind(1, peer_id);
                               s.bind(2, x25519);
                               // One value fills both times on insert, but a conflict touches only
                               // last_seen: saved at 100 and again at 250, a peer has first_seen
                               // 100 and last_seen 250.
                               s.bind(3, now);
                           });
    if (!done) return fail("upsert known_key failed: " + done.error());
    return Json(nullptr);
}

Result<Json> get_known_key(std::shared_ptr<DbState> state, std::string peer_id) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), std::string(kKnownKeyColumns) + " WHERE peer_id = ?1");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    // Checked before stepping, because an unbound parameter is NULL, which equals no peer_id, and
    // the failure would pass for an unknown peer.
    if (auto b = stmt->bind(1, peer_id).bound(); !b) return fail("query failed: " + b.error());
    auto row = stmt->step();
    if (!row) return fail("row read failed: " + row.error());
    // An unknown peer is a normal answer, null, and not an error.
    if (!*row) return Json(nullptr);
    auto key = known_key_row(*stmt);
    if (!key) return fail("row read failed: " + key.error());
    return std::move(*key);
}

// There is no ORDER BY, so callers must not rely on the order of the rows.
Result<Json> get_all_known_keys(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), kKnownKeyColumns);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    auto rows = q::collect_json(*stmt, known_key_row);
    if (!rows) return fail("row read failed: " + rows.error());
    return std::move(*rows);
}

// A plain UPDATE: it makes no row for a peer without a stored key, and leaves the key and both
// times alone.
Result<Json> update_known_key_display_name(std::shared_ptr<DbState> state, std::string peer_id,
                                           std::string display_name) {
    TRY(lock, lock_db(*state));
    auto done = q::execute((*lock).get(), "UPDATE known_keys SET display_name = ?2 WHERE peer_id = ?1",
                           [&](sql::Stmt& s) {
                               s.bind(1, peer_id);
                               s.bind(2, display_name);
                           });
    if (!done) return fail("update known_key display_name failed: " + done.error());
    return Json(nullptr);
}

// Names and first_seen go with the keys, so a peer saved afterwards starts with a new first_seen.
Result<Json> clear_known_keys(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    if (auto r = sql::exec((*lock).get(), "DELETE FROM known_keys"); !r) return fail("clear known_keys failed: " + r.error());
    return Json(nullptr);
}

}  // namespace

std::vector<Command> known_key_commands() {
    // The inputs are listed in the order of each handler's parameters; two swapped strings would
    // still match in type.
    return {
        command("db_save_known_key", Mode::Sync, save_known_key, in::state<DbState>("state"), in::str("peerId"),
                in::str("x25519Public")),
        command("db_get_known_key", Mode::Sync, get_known_key, in::state<DbState>("state"), in::str("peerId")),
        command("db_get_all_known_keys", Mode::Sync, get_all_known_keys, in::state<DbState>("state")),
        command("db_update_known_key_display_name", Mode::Sync, update_known_key_display_name,
                in::state<DbState>("state"), in::str("peerId"), in::str("displayName")),
        command("db_clear_known_keys", Mode::Sync, clear_known_keys, in::state<DbState>("state")),
    };
}

}  // namespace db
