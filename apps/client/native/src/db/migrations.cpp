#include "db/migrations.h"

namespace migrations {
// The schema steps land with the database commands.
std::expected<void, std::string> run(sqlite3*) { return {}; }
}  // namespace migrations
