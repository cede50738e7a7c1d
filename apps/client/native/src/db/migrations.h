// The versioned schema: every step up to the current version, and the
// set-up of change replication on the replicated tables.
#pragma once

#include "base/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace migrations {
// The version the last step produces; a new or upgraded file ends here.
inline constexpr uint32_t kLatestSchemaVersion = 30;

// "PRAGMA user_version" as an unsigned 32-bit value ("failed to read
// user_version: ..." also for a negative stored value).
Result<uint32_t> get_version(sqlite3* db);

Result<void> run(sqlite3* db);
Result<void> run_crr(sqlite3* db);
}  // namespace migrations
