// Pinned X25519 keys of peers (trust on first use), with the display name
// last known for each peer.
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> known_key_commands();
}
