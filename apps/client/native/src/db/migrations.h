// The versioned schema: every step up to the current version, and the
// set-up of change replication on the replicated tables.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>

namespace migrations {
// The version the last step produces; a new or upgraded file ends here.
inline constexpr uint32_t kLatestSchemaVersion = 28;

// "PRAGMA user_version" as an unsigned 32-bit value ("failed to read
// user_version: ..." also for a negative stored value).
std::expected<uint32_t, std::string> get_version(sqlite3* db);

std::expected<void, std::string> run(sqlite3* db);
std::expected<void, std::string> run_crr(sqlite3* db);
}  // namespace migrations
