// Native settings: text values under text keys, local to this database.
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> settings_commands();
}
