/*
 * Keeps the block list table and exposes it as commands to block, unblock and list peers, plus a
 * lookup for callers that already hold the connection. Each command takes the connection's lock
 * before its first statement. Blocking alone opens a transaction, because it changes the peer's
 * share grants as well.
 */
#include "db/blocked.h"

#include "db/connection.h"
#include "db/contacts.h"
#include "db/query_support.h"

namespace db {
namespace {

// The block and the end of every folder grant of the peer, together.
Result<Json> block_peer(std::shared_ptr<DbState> state, std::string peer_id, std::optional<std::string> reason) {
    // Declared before `tx`, so on an early return the transaction object is destroyed while the
    // lock is still held.
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_millis();
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("block peer tx failed: " + tx.error());
    auto done = q::execute(db, "INSERT OR REPLACE INTO blocked_peers (peer_id, blocked_at, reason) VALUES (?1, ?2, ?3)",
                           [&](sql::Stmt& s) {
                               s.bind(1, peer_id);
                               s.bind(2, now);
                               // A missing reason is passed on as an empty string, since
                               // blocked_row reads the column as text.
                               s.bind(3, reason.value_or(std::string()));
                           });
    if (!done) return fail("block peer failed: " + done.error());
    // Runs on the same connection before the commit; a failure here returns without committing the
    // block.
    auto revoked = revoke_share_grants_of(db, peer_id);
    if (!revoked) return fail("revoke share grants failed: " + revoked.error());
    if (auto c = tx->commit(); !c) return fail("block peer commit failed: " + c.error());
    return Json(nullptr);
}

Result<Json> unblock_peer(std::shared_ptr<DbState> state, std::string peer_id) {
    TRY(lock, lock_db(*state));
    // A peer that is not listed matches no row, which is no error. Grants ended by the block are
    // not brought back.
    auto done = q::execute((*lock).get(), "DELETE FROM blocked_peers WHERE peer_id = ?1",
                           [&](sql::Stmt& s) { s.bind(1, peer_id); });
    if (!done) return fail("unblock peer failed: " + done.error());
    return Json(nullptr);
}

// The column numbers follow the SELECT in get_blocked_peers; change both together.
Result<Json> blocked_row(const sql::Stmt& s) {
    TRY(peer_id, q::text_col(s, 0));
    TRY(blocked_at, q::int_col(s, 1));
    TRY(reason, q::text_col(s, 2));
    Json j = Json::object();
    j["peerId"] = std::move(peer_id);
    j["blockedAt"] = blocked_at;
    j["reason"] = std::move(reason);
    return j;
}

Result<Json> get_blocked_peers(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    // Without an ORDER BY the order of the rows is unspecified.
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT peer_id, blocked_at, reason FROM blocked_peers");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    auto rows = q::collect_json(*stmt, blocked_row);
    if (!rows) return fail("row read failed: " + rows.error());
    return std::move(*rows);
}

}  // namespace

Result<bool> is_blocked_peer(sqlite3* db, const std::string& peer_id) {
    TRY(stmt, sql::Stmt::prepare(db, "SELECT 1 FROM blocked_peers WHERE peer_id = ?1"));
    stmt.bind(1, peer_id);
    // The answer is whether a row came back; a failed prepare is returned as an error, not as "not
    // blocked".
    return stmt.step();
}

std::vector<Command> blocked_commands() {
    // The argument descriptors stand in the order of each handler's parameters.
    return {
        command("db_block_peer", Mode::Sync, block_peer, in::state<DbState>("state"), in::str("peerId"),
                in::opt_str("reason")),
        command("db_unblock_peer", Mode::Sync, unblock_peer, in::state<DbState>("state"), in::str("peerId")),
        command("db_get_blocked_peers", Mode::Sync, get_blocked_peers, in::state<DbState>("state")),
    };
}

}  // namespace db
