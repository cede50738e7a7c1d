// Group conversations: groups, their members and their symmetric keys, and
// the making of a fresh random group key.
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> group_commands();
}
