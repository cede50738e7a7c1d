// The identity lifecycle commands: set up, unlock, migrate, lock, rotate and
// reset the identity held in IdentityState.
#pragma once

#include "command.h"

#include <vector>

namespace identity {
// How the profile on disk is unlocked, decided afresh from its files.
enum class ProfileKind { Derived, KeyFile, Plaintext, Empty };

std::vector<Command> commands();
}  // namespace identity
