// The device's list of deleted message ids: read, emptied and trimmed.
#pragma once

#include "command.h"

#include <cstdint>
#include <vector>

namespace db {
// How many of `count` rows exceed `max_keep` (0 when none do). The
// difference saturates instead of overflowing for a `max_keep` near the
// signed 64-bit minimum, where every row is in excess anyway.
int64_t excess_rows(int64_t count, int64_t max_keep);

std::vector<Command> deleted_id_commands();
}  // namespace db
