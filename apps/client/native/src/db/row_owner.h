// Whose the stored rows are, told to the CRDT extension: the user's peer id
// and the key of the rows' lineages (crdt/lineage.h), while the identity is
// open. Every command that writes messages, and the change apply, tells it
// first, so that each row they write or merge is ranked by whose it is and
// none of another lineage reaches it.
#pragma once

#include "base/result.h"
#include "db/connection.h"
#include "identity/state.h"

namespace db {

// Under the database's lock (`db` is its connection); takes the identity's
// lock for the moment it reads it. Without the extension it does nothing.
Result<void> tell_row_owner(Database& d, sqlite3* db, IdentityState& identity);

}  // namespace db
