// The native transport and voice commands: on this platform peer
// connections and calls run in the web view, so these refuse or do nothing.
#pragma once

#include "command.h"

#include <vector>

struct P2pManager {};
struct VoiceManager {};

namespace p2p::fallback {
std::vector<Command> commands();
}
