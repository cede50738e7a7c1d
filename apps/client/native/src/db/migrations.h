// The versioned schema: every step up to the current version, and the
// set-up of change replication on the replicated tables.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>

namespace migrations {
std::expected<void, std::string> run(sqlite3* db);
std::expected<void, std::string> run_crr(sqlite3* db);
}  // namespace migrations
