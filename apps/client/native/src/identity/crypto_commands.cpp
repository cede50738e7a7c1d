#include "identity/crypto_commands.h"

#include "base/hex.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "crypto/ed25519.h"
#include "identity/state.h"

#include <sodium.h>

#include <array>
#include <span>
#include <string>

namespace identity {

using crypto::Bytes;
using crypto::Key32;

Result<IdentityLock> lock_loaded(IdentityState& state) {
    auto lock = state.inner.lock();
    if (!lock) return fail(lock.error());
    if (!(*lock)->has_value()) return fail("No identity loaded");
    return std::move(*lock);
}

Result<Bytes> read_hex(const std::string& text, const char* what) {
    auto bytes = hex::decode(text);
    if (!bytes) return fail(std::string("invalid ") + what + " hex: " + bytes.error());
    return bytes;
}

Result<Bytes> read_remote_key(const std::string& hex) {
    TRY(remote, read_hex(hex, "remote public key"));
    if (remote.size() != 32) return fail("remote public key must be 32 bytes");
    return remote;
}

Result<Bytes> x25519_key_of_peer(const std::string& peer_id) {
    TRY(peer, read_hex(peer_id, "ed25519 public key"));
    if (peer.size() != 32) return fail("ed25519 public key must be 32 bytes");
    Bytes x(32);
    if (crypto_sign_ed25519_pk_to_curve25519(x.data(), peer.data()) != 0)
        return fail("invalid ed25519 public key: no Montgomery form");
    return x;
}

namespace {

Bytes utf8_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string hex_of(const Bytes& b) { return hex::encode(b); }
template <size_t N>
std::string hex_of(const std::array<uint8_t, N>& a) {
    return hex::encode(a.data(), N);
}

// Decrypted texts must be UTF-8 before they are handed back as strings; one
// that is not is wiped.
Result<Json> as_text(std::string text) {
    if (auto bad = utf8::check(text)) {
        sodium_memzero(text.data(), text.size());
        return fail("decrypted data is not valid UTF-8: " + *bad);
    }
    return Json(std::move(text));
}
Result<Json> as_text(Bytes plain) {
    std::string text(plain.begin(), plain.end());
    sodium_memzero(plain.data(), plain.size());
    return as_text(std::move(text));
}

// The at-rest key: SHA-256 of the unclamped X25519 secret as kept.
Key32 at_rest_key(const Identity& id) {
    Key32 key;
    crypto_hash_sha256(key.data(), id.x25519_secret.data(), id.x25519_secret.size());
    return key;
}

Result<Json> get_x25519_public_key(std::shared_ptr<IdentityState> state) {
    TRY(lock, lock_loaded(*state));
    return Json(hex_of((*lock)->x25519_public));
}

// Signs 32 raw bytes with no label or prefix. Three messages share this
// form and must keep it: the key-exchange signature over the own X25519
// key, the answer to a discovery node's challenge nonce (both through this
// command), and the rotation signature over the new public key
// (rotate_identity). Peers and discovery nodes verify exactly these bytes.
Result<Json> sign_key_exchange(std::shared_ptr<IdentityState> state, std::string key_hex) {
    TRY(lock, lock_loaded(*state));
    TRY(key, read_hex(key_hex, "x25519 public key"));
    if (key.size() != 32) return fail("x25519 public key must be 32 bytes");
    return Json(hex_of((*lock)->sign(key.data(), key.size())));
}

Result<Json> verify_key_exchange(std::string sender_hex, std::string message_hex, std::string signature_hex) {
    TRY(sender, read_hex(sender_hex, "ed25519 public key"));
    if (sender.size() != 32) return fail("ed25519 public key must be 32 bytes");
    if (!ed25519::decompresses(sender.data()))
        return fail("invalid ed25519 public key: signature error: Cannot decompress Edwards point");
    TRY(message, read_hex(message_hex, "x25519 public key"));
    TRY(signature, read_hex(signature_hex, "signature"));
    if (signature.size() != 64) return fail("signature must be 64 bytes");
    return Json(ed25519::verify_strict(sender.data(), message.data(), message.size(), signature.data()));
}

// The X25519 public key that belongs to a peer id: the Montgomery form of
// its Ed25519 key. Every identity derives its X25519 key from the same seed
// as its Ed25519 key, so this is the only key a peer may present in a key
// exchange; a signature alone would let a party that got one signature over
// bytes of its choosing (a node's challenge nonce) pin a foreign key.
Result<Json> x25519_public_key_of_peer(std::string peer_hex) {
    TRY(x, x25519_key_of_peer(peer_hex));
    return Json(hex_of(x));
}

// Opens an envelope that the own identity sealed for a peer, on this device
// or another one of the user's: the own messages of a conversation, shown
// again. A peer's envelope is opened by decrypt_from_peer, which refuses
// the own ones.
Result<Json> decrypt_own_for_peer(std::shared_ptr<IdentityState> state, std::string remote_hex,
                                  std::string remote_peer, std::string ciphertext_hex) {
    TRY(lock, lock_loaded(*state));
    TRY(remote, read_remote_key(remote_hex));
    TRY(envelope, read_hex(ciphertext_hex, "ciphertext"));
    return open_for_peer(**lock, remote, remote_peer, envelope);
}

Result<Json> sign_owner_claim(std::shared_ptr<IdentityState> state, std::string agent, std::string nonce) {
    TRY(lock, lock_loaded(*state));
    std::string text;
    text.append(crypto::kOwnerClaimPrefix).append(agent).append(":").append(nonce);
    return Json(hex_of((*lock)->sign(text)));
}

Result<Json> encrypt_at_rest(std::shared_ptr<IdentityState> state, std::string plaintext_hex) {
    TRY(lock, lock_loaded(*state));
    TRY(plain, read_hex(plaintext_hex, "plaintext"));
    const Key32 key = at_rest_key(**lock);
    TRY(envelope, crypto::encrypt_with_key(key, plain));
    sodium_memzero(plain.data(), plain.size());
    return Json(hex_of(envelope));
}

Result<Json> decrypt_at_rest(std::shared_ptr<IdentityState> state, std::string ciphertext_hex) {
    TRY(lock, lock_loaded(*state));
    TRY(envelope, read_hex(ciphertext_hex, "ciphertext"));
    const Key32 key = at_rest_key(**lock);
    TRY(plain, crypto::decrypt_with_key(key, envelope));
    std::string out = hex_of(plain);
    sodium_memzero(plain.data(), plain.size());
    return Json(std::move(out));
}

Result<Key32> read_group_key(const std::string& key_hex) {
    TRY(bytes, read_hex(key_hex, "key"));
    if (bytes.size() != 32) {
        sodium_memzero(bytes.data(), bytes.size());
        return fail("key must be 32 bytes");
    }
    Key32 key(bytes.data());
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

Result<Json> encrypt_group_message(std::string key_hex, std::string plaintext) {
    TRY(key, read_group_key(key_hex));
    TRY(envelope, crypto::encrypt_with_key(key, utf8_bytes(plaintext)));
    return Json(hex_of(envelope));
}

Result<Json> decrypt_group_message(std::string key_hex, std::string ciphertext_hex) {
    TRY(key, read_group_key(key_hex));
    TRY(envelope, read_hex(ciphertext_hex, "ciphertext"));
    TRY(plain, crypto::decrypt_with_key(key, envelope));
    return as_text(std::move(plain));
}

}  // namespace

Result<Bytes> seal_for_peer(const Identity& id, const Bytes& remote_key, const std::string& remote_peer,
                            const std::string& plaintext, const crypto::PeerNonce& nonce) {
    return crypto::encrypt(id.x25519_secret, remote_key.data(), id.peer_id(), remote_peer, bytes_of(plaintext), nonce);
}

Result<Json> open_for_peer(const Identity& id, const Bytes& remote_key, const std::string& remote_peer,
                           const Bytes& envelope) {
    TRY(plain, crypto::decrypt_text(id.x25519_secret, remote_key.data(), id.peer_id(), remote_peer, envelope));
    return as_text(std::move(plain));
}

std::vector<Command> crypto_commands() {
    return {
        command("get_x25519_public_key", Mode::Sync, get_x25519_public_key, in::state<IdentityState>("state")),
        command("decrypt_own_for_peer", Mode::Sync, decrypt_own_for_peer, in::state<IdentityState>("state"),
                in::str("remoteX25519PublicHex"), in::str("remotePeerId"), in::str("ciphertextHex")),
        command("sign_key_exchange", Mode::Sync, sign_key_exchange, in::state<IdentityState>("state"),
                in::str("x25519PublicHex")),
        command("verify_key_exchange", Mode::Sync, verify_key_exchange, in::str("senderEd25519PubHex"),
                in::str("x25519PublicHex"), in::str("signatureHex")),
        command("x25519_public_key_of_peer", Mode::Sync, x25519_public_key_of_peer, in::str("peerId")),
        command("sign_owner_claim", Mode::Sync, sign_owner_claim, in::state<IdentityState>("state"),
                in::str("agentPeerId"), in::str("nonce")),
        command("encrypt_group_message", Mode::Sync, encrypt_group_message, in::str("keyHex"), in::str("plaintext")),
        command("decrypt_group_message", Mode::Sync, decrypt_group_message, in::str("keyHex"),
                in::str("ciphertextHex")),
        command("encrypt_at_rest", Mode::Sync, encrypt_at_rest, in::state<IdentityState>("state"),
                in::str("plaintextHex")),
        command("decrypt_at_rest", Mode::Sync, decrypt_at_rest, in::state<IdentityState>("state"),
                in::str("ciphertextHex")),
    };
}
}  // namespace identity
