// The native change feed: export of the CRDT change rows since a version,
// apply of rows made elsewhere, the site id and the per-peer sync progress.
#pragma once

#include "command.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {
std::vector<Command> sync_commands();

namespace sync {
// The tagged text of a value ("i:", "r:", "t:", "b:"); nullopt for NULL.
// Exposed for the tests.
std::string real_text(double v);
std::string lossy_utf8(std::string_view bytes);
// The message id a change's quoted key names, if any.
std::optional<std::string> message_id_of_pk(std::string_view pk);
}  // namespace sync
}  // namespace db
