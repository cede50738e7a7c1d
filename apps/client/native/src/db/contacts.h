// Contacts: one row per peer in `contacts`, its name, status and direction
// sealed under the identity's contact-data key in `encrypted_data`, and one
// tombstone per removal in `deleted_contacts`. The merge of a contact list
// received from an own device lives here too.
#pragma once

#include "command.h"
#include "crypto/secret.h"
#include "db/sqlite.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace db {

// One stored contact as db_get_contacts returns it (keys in this order).
struct ContactRow {
    std::string peer_id;
    std::string display_name;
    int64_t added_at = 0;
    std::string status;
    std::string direction;
    int64_t updated_at = 0;
};

// One contact of a list received from an own device; its array form takes
// the fields in this order.
struct SyncedContactPayload {
    std::string peer_id;
    std::string display_name;
    int64_t added_at = 0;
    int64_t updated_at = 0;
    std::string status;
    std::string direction;
};

struct ContactTombstonePayload {
    std::string peer_id;
    int64_t deleted_at = 0;
};

Json to_json(const ContactRow& row);
Json to_json(const ContactTombstonePayload& t);

// The contact document sealed into `encrypted_data`: compact JSON with the
// four string members in byte order of their keys.
std::string contact_document(const std::string& direction, const std::string& display_name,
                             const std::string& peer_id, const std::string& status);

// Readers of the received records: an object with the record's keys, or an
// array of exactly its fields in order.
Result<SyncedContactPayload> read_synced_contact(const ArgJson& v);
Result<ContactTombstonePayload> read_tombstone(const ArgJson& v);

// The status of the stored contact `peer_id`, from its sealed document (or
// the plain column of a legacy row); none when there is no row or its
// document does not open. On the caller's connection, whose lock it holds.
Result<std::optional<std::string>> stored_contact_status(sqlite3* db, const crypto::Key32& seed,
                                                         const std::string& peer_id);

// Deletes every folder grant of `peer_id`: removing or blocking a peer ends
// what it was given, inside the caller's transaction. On the caller's
// connection, whose lock it holds.
Result<int64_t> revoke_share_grants_of(sqlite3* db, const std::string& peer_id);

std::vector<Command> contact_commands();
}  // namespace db
