// The block list: peers whose messages the web interface drops.
#pragma once

#include "command.h"
#include "db/sqlite.h"

#include <string>
#include <vector>

namespace db {

// Whether `peer_id` is on the block list; on the caller's connection, whose
// lock it holds.
Result<bool> is_blocked_peer(sqlite3* db, const std::string& peer_id);

std::vector<Command> blocked_commands();
}  // namespace db
