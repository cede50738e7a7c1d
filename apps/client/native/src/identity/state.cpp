#include "identity/state.h"

#include "base/hex.h"

#include <sodium.h>

Identity Identity::from_secret_bytes(const crypto::Key32& seed) {
    crypto::sodium_ready();
    Identity id;
    // libsodium expands the seed inside the secret-key buffer and overwrites
    // the expanded scalar with seed || public key before returning.
    crypto_sign_ed25519_seed_keypair(id.verifying_key.data(), id.signing_key.data(), seed.data());
    crypto::Secret<64> digest;
    crypto_hash_sha512(digest.data(), seed.data(), seed.size());
    for (size_t i = 0; i < 32; ++i) id.x25519_secret.bytes[i] = digest.bytes[i];
    crypto_scalarmult_curve25519_base(id.x25519_public.data(), id.x25519_secret.data());
    return id;
}

std::string Identity::peer_id() const { return hex::encode(verifying_key.data(), verifying_key.size()); }

std::array<uint8_t, 64> Identity::sign(const uint8_t* msg, size_t len) const {
    std::array<uint8_t, 64> sig{};
    crypto_sign_ed25519_detached(sig.data(), nullptr, msg, len, signing_key.data());
    return sig;
}
