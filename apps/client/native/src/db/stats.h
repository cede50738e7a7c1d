// Maintenance commands of the database: statistics, the schema version and
// an online backup to a file.
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> stats_commands();
}
