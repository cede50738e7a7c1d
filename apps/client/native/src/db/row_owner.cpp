/*
 * Runs crsql_owner with the loaded identity's peer id and lineage key, or with NULL when there is
 * none. The peer last told is cached in owner_told, so a repeat call for the same peer runs no
 * SQL.
 */
#include "db/row_owner.h"

#include "crypto/crypto.h"
#include "db/sqlite.h"

#include <cstring>

namespace db {

Result<void> tell_row_owner(Database& d, sqlite3* db, IdentityState& identity) {
    std::string peer;
    crypto::Key32 key;
    {
        // This scope drops the identity's lock before any SQL runs. The key is derived only for a
        // peer not yet told.
        auto held = identity.inner.lock();
        if (held && (*held)->has_value()) {
            peer = (**held)->peer_id();
            if (d.owner_told != peer) key = crypto::lineage_key((**held)->seed());
        }
    }
    if (d.owner_told == peer) return {};
    auto st = sql::Stmt::prepare(db, peer.empty() ? "SELECT crsql_owner(NULL)" : "SELECT crsql_owner(?1, ?2)");
    if (!st) {
        // A database opened without the extension keeps no lineages.
        if (st.error().find("no such function") != std::string::npos) {
            d.owner_told = peer;
            return {};
        }
        return fail("telling the rows' owner failed: " + st.error());
    }
    if (!peer.empty()) st->bind(1, std::string_view(peer)).bind(2, std::span<const uint8_t>(key.data(), 32));
    if (auto r = st->run(); !r) return fail("telling the rows' owner failed: " + r.error());
    // Set only after success, so a failed call is tried again next time.
    d.owner_told = peer;
    return {};
}

}  // namespace db
