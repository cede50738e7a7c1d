// The block list: peers whose messages the web interface drops.
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> blocked_commands();
}
