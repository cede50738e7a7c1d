// The native change feed, in three modules: export of the change rows made
// here (sync_export), apply of rows made elsewhere (sync_apply), and the site
// id with the per-peer progress (sync_state). The row itself is db/change.h.
#pragma once

#include "command.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db::sync {
std::vector<Command> export_commands();
std::vector<Command> apply_commands();
std::vector<Command> state_commands();

// The message id a change's key names: the X'…' literal of a packed key of
// one TEXT column in its one encoding, read by the decoder the extension
// merges by (so the id is the row the change would reach); none otherwise.
std::optional<std::string> message_id_of_pk(std::string_view pk);
// The same of the key's bytes.
std::optional<std::string> message_id_of_key(std::string_view packed);
}  // namespace db::sync
