#include "db/migrations.h"

namespace migrations {
// Replication set-up lands with the CRDT extension.
std::expected<void, std::string> run_crr(sqlite3*) { return {}; }
}  // namespace migrations
