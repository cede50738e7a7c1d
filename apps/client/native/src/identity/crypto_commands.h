// The cryptographic commands: at-rest and group sealing, the Ed25519
// signatures of key exchange, node challenges and owner claims, and the
// opening of an own peer envelope. Sealing for a peer and opening a peer's
// envelope are commands of the database layer (db/peer_envelopes), which
// holds what tells this profile's nonces from a peer's; the pieces they
// share are here.
#pragma once

#include "command.h"
#include "crypto/crypto.h"
#include "identity/state.h"

#include <string>
#include <vector>

namespace identity {
std::vector<Command> crypto_commands();

using IdentityLock = Guarded<std::optional<Identity>>::Lock;
// The common start of the commands that use the identity: the lock is held
// until the command returns, and checked before any argument is decoded.
Result<IdentityLock> lock_loaded(IdentityState& state);
// Reads a hex argument; `what` names it in the error text.
Result<crypto::Bytes> read_hex(const std::string& text, const char* what);
// The remote X25519 key of a peer envelope command: 32 bytes of hex.
Result<crypto::Bytes> read_remote_key(const std::string& hex);
// The only X25519 key an identity of this system has: the Montgomery form of
// the Ed25519 key that its peer id (64 hex digits) is.
Result<crypto::Bytes> x25519_key_of_peer(const std::string& peer_id);
// A chat body sealed for a peer as a PeerEnvelope (the remote peer id
// exactly as given) under the given nonce.
Result<crypto::Bytes> seal_for_peer(const Identity& id, const crypto::Bytes& remote_key, const std::string& remote_peer,
                                    const std::string& plaintext, const crypto::PeerNonce& nonce);
// A peer envelope between the identity and a peer, opened as text.
Result<Json> open_for_peer(const Identity& id, const crypto::Bytes& remote_key, const std::string& remote_peer,
                           const crypto::Bytes& envelope);
}  // namespace identity
