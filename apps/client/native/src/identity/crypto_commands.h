// The cryptographic commands: peer envelopes, at-rest and group sealing,
// and the Ed25519 signatures of key exchange, node challenges and owner
// claims.
#pragma once

#include "command.h"

#include <vector>

namespace identity {
std::vector<Command> crypto_commands();
}  // namespace identity
