// The sync bookkeeping: this database's site id and the last version seen
// from each peer.
#include "db/sync.h"

#include "db/connection.h"
#include "db/query_support.h"

namespace db::sync {
namespace {

// Gives the id as hex text, the form in which the export queries take a peer's site id and turn it
// back with unhex().
Result<Json> get_site_id(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto st = sql::Stmt::prepare((*lock).get(), "SELECT hex(crsql_site_id())");
    if (!st) return fail("failed to prepare site_id query: " + st.error());
    auto row = st->step();
    if (!row) return fail("failed to get site_id: " + row.error());
    if (!*row) return fail("failed to get site_id: Query returned no rows");
    auto text = q::text_col(*st, 0);
    if (!text) return fail("failed to get site_id: " + text.error());
    return Json(*text);
}

// An empty table gives an empty array, not an error. The query has no ORDER BY, so callers can't
// rely on the order of the peers.
Result<Json> get_cr_sync_states(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto st = sql::Stmt::prepare((*lock).get(), "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state");
    if (!st) return fail("prepare failed: " + st.error());
    Json out = Json::array();
    // `first` only picks the wording of an error: a failure of the first step is reported as the
    // query's, a later one as a row's. A failure at any row drops the rows gathered so far.
    for (bool first = true;; first = false) {
        auto more = st->step();
        if (!more) return fail((first ? "query failed: " : "row read failed: ") + more.error());
        if (!*more) return out;
        auto peer = q::text_col(*st, 0);
        auto site = q::text_col(*st, 1);
        auto seen = q::int_col(*st, 2);
        if (!peer) return fail("row read failed: " + peer.error());
        if (!site) return fail("row read failed: " + site.error());
        if (!seen) return fail("row read failed: " + seen.error());
        Json j = Json::object();
        j["peerId"] = *peer;
        j["siteId"] = *site;
        j["lastSeenVersion"] = *seen;
        out.push_back(std::move(j));
    }
}

// A row that clashes with the new one on a unique key of the table is replaced whole, not updated
// in place. `seen` is stored as given, without comparing it with the version already there, so a
// lower number takes the place of a higher one.
Result<Json> save_cr_sync_state(std::shared_ptr<DbState> state, std::string peer, std::string site, int64_t seen) {
    TRY(lock, lock_db(*state));
    auto done = q::execute((*lock).get(),
                           "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) VALUES (?1, ?2, ?3)",
                           [&](sql::Stmt& s) {
                               s.bind(1, peer);
                               s.bind(2, site);
                               s.bind(3, seen);
                           });
    if (!done) return fail("save cr sync state failed: " + done.error());
    return Json(nullptr);
}

}  // namespace

// The in:: entries stand in the order of the handler's parameters. `peer` and `site` are both
// strings, so swapping their entries would still compile and store each in the other's column.
std::vector<Command> state_commands() {
    return {
        command("db_get_site_id", Mode::Sync, get_site_id, in::state<DbState>("state")),
        command("db_get_cr_sync_states", Mode::Sync, get_cr_sync_states, in::state<DbState>("state")),
        command("db_save_cr_sync_state", Mode::Sync, save_cr_sync_state, in::state<DbState>("state"),
                in::str("peerId"), in::str("siteId"), in::i64("lastSeenVersion")),
    };
}

}  // namespace db::sync
