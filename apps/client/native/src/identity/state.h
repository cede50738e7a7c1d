// The unlocked identity in memory and its managed state.
#pragma once

#include "base/guarded.h"
#include "crypto/secret.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Every key of an identity follows from its 32-byte seed. Built only by
// from_secret_bytes; the seed (inside the signing key) and the X25519
// secret are wiped when the value is released.
struct Identity {
    std::array<uint8_t, 32> verifying_key{};  // Ed25519 public key; its hex is the peer id
    crypto::Secret<64> signing_key;           // libsodium's form: seed || public key
    crypto::Key32 x25519_secret;              // first half of SHA-512(seed), unclamped
    std::array<uint8_t, 32> x25519_public{};  // X25519 of the clamped secret with the base point

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;

    static Identity from_secret_bytes(const crypto::Key32& seed);

    crypto::Key32 seed() const { return crypto::Key32(signing_key.data()); }
    std::string peer_id() const;
    // Deterministic Ed25519 (RFC 8032) over the bytes.
    std::array<uint8_t, 64> sign(const uint8_t* msg, size_t len) const;
    std::array<uint8_t, 64> sign(std::string_view msg) const {
        return sign(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    }
};

// Empty while locked; holding an identity while unlocked. Replacing or
// emptying it releases (and so wipes) the identity held before.
struct IdentityState {
    Guarded<std::optional<Identity>> inner;
    // Run by lock_identity, still under the identity lock, once the identity
    // is gone: what else must not outlive an unlocked session (the file
    // grants) is forgotten there. Set at start-up, before any command runs.
    std::function<void()> on_lock;
};
