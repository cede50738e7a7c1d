// The peer envelope's seal straight from libsodium, as the baselines that
// the crypto benchmarks set the core beside do it: the peer key (X25519 of
// the own secret with the remote key, then HKDF-SHA256 without salt over
// the prefix and the two peer ids in byte order) and the envelope (its
// version, a random nonce, XChaCha20-Poly1305).
#pragma once

#include "crypto/crypto.h"

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace raw_envelope {

inline constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
inline constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// False for a remote key of low order.
inline bool peer_key(const uint8_t own_secret[32], const uint8_t remote_public[32], std::string_view own_id,
                     std::string_view remote_id, uint8_t key[32]) {
    uint8_t shared[32];
    if (crypto_scalarmult_curve25519(shared, own_secret, remote_public) != 0) return false;
    if (remote_id < own_id) std::swap(own_id, remote_id);
    std::string info;
    info.append(crypto::kE2ePrefix).append(own_id).append(":").append(remote_id);
    const uint8_t zero_salt[32] = {0}, counter = 1;
    uint8_t prk[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, zero_salt, sizeof zero_salt);
    crypto_auth_hmacsha256_update(&st, shared, sizeof shared);
    crypto_auth_hmacsha256_final(&st, prk);
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, key);
    sodium_memzero(shared, sizeof shared);
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(&st, sizeof st);
    return true;
}

// The envelope of `body` under `key`, into `env` (what it held replaced).
inline void seal(const uint8_t key[32], std::string_view body, std::vector<uint8_t>& env) {
    env.resize(1 + kNonce + body.size() + kTag);
    env[0] = crypto::kPeerEnvelopeVersion;
    randombytes_buf(env.data() + 1, kNonce);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(env.data() + 1 + kNonce, &len, reinterpret_cast<const uint8_t*>(body.data()),
                                               body.size(), nullptr, 0, nullptr, env.data() + 1, key);
}

}  // namespace raw_envelope
