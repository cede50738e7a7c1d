// The one database connection of the process, behind its lock.
#pragma once

#include "base/guarded.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "db/sqlite.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

struct Database {
    Guarded<sql::Conn> conn;
    // The random salt of the nonce tag key the profile sealed under before
    // the identity's (db/peer_envelopes): made at the profile's first open,
    // read at each open, never changed.
    crypto::NonceTagSalt nonce_tag_salt{};
    // The peer id last told to the extension as the rows' owner ("" for
    // none; see db/row_owner.h), under the connection's lock.
    std::string owner_told;

    Database(sql::Conn c, const crypto::NonceTagSalt& salt) : conn(std::move(c)), nonce_tag_salt(salt) {}

    // Opens (creating if missing), sets WAL and foreign keys, loads the CRDT
    // extension when a path is given, migrates, makes the profile's own
    // tables and enables replication.
    static Result<std::unique_ptr<Database>> open(const std::string& path,
                                                                      const std::optional<std::string>& extension_path);
};

// The new file offers that contacts' parts brought in (db/sync_apply) within
// one second of this device's clock, per conversation and sender.
struct OfferArrivals {
    int64_t second = -1;
    std::map<std::pair<std::string, std::string>, int64_t> taken;  // (contact, sender) -> offers
};

// The managed state of the database commands.
struct DbState {
    std::unique_ptr<Database> db;
    // The rows the lists have left out and logged ("table key"): each is
    // logged once, not at every read of the list.
    Guarded<std::set<std::string>> reported_unreadable;
    // Kept from one apply to the next: a contact sends its parts one after
    // the other, each within the bound alone.
    Guarded<OfferArrivals> offer_arrivals;
};

// Opens a further connection with the same flags and settings as the main
// one (the crash hook's, a backup destination), without migrating.
Result<sql::Conn> open_raw_connection(const std::string& path);

// Locks the connection with the given text in front of the poison reason.
inline Result<Guarded<sql::Conn>::Lock> lock_db(DbState& state,
                                                                     const char* prefix = "database lock failed: ") {
    auto l = state.db->conn.lock();
    if (!l) return fail(prefix + l.error());
    return std::move(*l);
}
