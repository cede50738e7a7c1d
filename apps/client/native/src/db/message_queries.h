// The commands that read stored messages: lists of ChatMessageRow ordered by
// id, the ids of one conversation and the peers that occur in any message.
#pragma once

#include "command.h"

#include <vector>

namespace db {
std::vector<Command> message_query_commands();
}
