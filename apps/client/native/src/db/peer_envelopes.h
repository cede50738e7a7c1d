// Sealing a chat body for a peer and opening a peer's envelope, with the
// local table of the envelope nonces this profile issued.
//
// One key serves both directions between two peers (the two ids are sorted
// into its input), so an envelope the user sealed for a peer would open as
// that peer's own: a node that relays it back could pass it off as the
// peer's message. decrypt_from_peer refuses every envelope whose nonce is
// in the table. The table is this profile's alone (never replicated); a
// nonce is kept as long as the conversation it was sealed for, which
// outlives each of its messages.
#pragma once

#include "base/result.h"
#include "command.h"
#include "db/sqlite.h"

#include <string>
#include <vector>

namespace db::peer_envelopes {

// Creates the table if it is not there (at every open; it is no step of the
// schema's migrations and changes no replicated table).
Result<void> create_table(sqlite3* db);
// The nonces sealed for either peer of a conversation that is deleted, or
// for every peer when all messages are cleared.
Result<void> forget_conversation(sqlite3* db, const std::string& peer1, const std::string& peer2);
Result<void> forget_all(sqlite3* db);

std::vector<Command> commands();

}  // namespace db::peer_envelopes
