// Sealing a chat body for a peer and opening a peer's envelope.
//
// One key serves both directions between two peers (the two ids are sorted
// into its input), so an envelope the user sealed for a peer would open as
// that peer's own: a node or the peer that hands it back could pass it off as
// the peer's message. The nonce of every envelope the identity seals carries
// a tag under a key of the identity's (crypto::tagged_nonce), which every
// device of the identity derives alike from its secret, and
// decrypt_from_peer refuses every envelope whose nonce carries it, whichever
// of the user's devices sealed it. Nothing is written per seal, so nothing a
// crash loses can let an envelope through.
//
// Before that the tag's key was the profile's own, made from the identity's
// secret and a random salt kept in the profile's database (never
// replicated); the salt is still made and read, and decrypt_from_peer still
// refuses what this profile sealed under it (another device's envelopes of
// then it cannot tell). Profiles made before any tag recorded each nonce they
// issued in a local table instead; decrypt_from_peer still refuses those,
// and a nonce there is kept as long as the conversation it was sealed for.
#pragma once

#include "base/result.h"
#include "command.h"
#include "crypto/crypto.h"
#include "db/sqlite.h"

#include <string>
#include <vector>

namespace db::peer_envelopes {

// Creates the table and the salt if they are not there (at every open; they
// are no step of the schema's migrations and change no replicated table),
// and reads the salt.
Result<crypto::NonceTagSalt> create_tables(sqlite3* db);
// The recorded nonces sealed for either peer of a conversation that is
// deleted, or for every peer when all messages are cleared.
Result<void> forget_conversation(sqlite3* db, const std::string& peer1, const std::string& peer2);
Result<void> forget_all(sqlite3* db);

std::vector<Command> commands();

}  // namespace db::peer_envelopes
