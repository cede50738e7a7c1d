// A change made elsewhere as the CRDT extension merges it, and the batch in
// which the change apply hands a run of them to the extension in one call:
// "SELECT crsql_merge_changes(?1)" with ?1 bound by sqlite3_bind_pointer to a
// ChangeBatch under the type name kChangeBatchType. The extension merges the
// changes of one row that follow each other together (the row written once,
// its clocks once each), to the same rows, clocks and feed as inserting them
// into crsql_changes one at a time.
#pragma once

#include "crdt/packed_key.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace crdt {

struct Change {
    std::string table;
    std::string pk;    // the packed key's bytes
    std::string cid;
    std::string site;  // the origin's site id bytes
    Value val;
    int64_t col_version = 0, db_version = 0, cl = 0, seq = 0;
};

inline constexpr char kChangeBatchType[] = "crsql_change_batch";

struct ChangeBatch {
    const Change* changes = nullptr;
    size_t count = 0;
    // The changes come from a contact's copy of its conversation, not from
    // an own device: they never win over what an own device holds (see
    // crsql::merge_row).
    bool from_contact = false;
    // Set by the call: how many changes went in (a change the database
    // cannot take is passed over, as the feed's insert passes it over). On a
    // failure, the index of the failing change: those before it stay merged.
    size_t done = 0;
};

}  // namespace crdt
