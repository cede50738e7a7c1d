// Emoji reactions on messages, one row per (message, peer, emoji).
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> reaction_commands();
}
