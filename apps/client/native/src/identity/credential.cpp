/*
 * Turns a password into key material with Argon2id for two ends. derive_identity computes the seed
 * afresh from user name and password, so nothing need be stored; encrypt_key and decrypt_key
 * instead wrap an existing seed under a password-derived key. Both paths go through argon2id, and
 * failures come back as error texts in the Result.
 */
#include "identity/credential.h"

#include <argon2.h>
#include <sodium.h>

namespace credential {

Result<crypto::Key32> argon2id(std::string_view password, const uint8_t* salt, size_t salt_len) {
    crypto::Key32 out;
    // argon2id_hash_raw runs version 0x13 with no secret and no associated data.
    int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(), salt,
                               salt_len, out.data(), out.size());
    if (rc != ARGON2_OK) return fail(std::string(argon2_error_message(rc)));
    return out;
}

Result<Identity> derive_identity(std::string_view username, std::string_view password) {
    std::string salt;
    salt.reserve(kSaltPrefix.size() + username.size());
    // The prefix alone is 9 bytes, so even an empty user name meets Argon2's 8-byte salt minimum.
    salt.append(kSaltPrefix).append(username);
    auto seed = argon2id(password, reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
    if (!seed) return fail("argon2 derive failed: " + seed.error());
    return Identity::from_secret_bytes(*seed);
}

Result<std::vector<uint8_t>> encrypt_key(const crypto::Key32& seed, std::string_view password) {
    crypto::sodium_ready();
    constexpr size_t kSalt = 16, kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
    std::vector<uint8_t> blob(kBlobSize);
    randombytes_buf(blob.data(), kSalt);
    // The salt must be in the blob before this call, since the key is derived from those bytes.
    auto key = argon2id(password, blob.data(), kSalt);
    if (!key) return fail("argon2 key derive failed: " + key.error());
    randombytes_buf(blob.data() + kSalt, kNonce);
    unsigned long long len = 0;
    // Ciphertext and tag start at offset 28 and take 32 + 16 bytes, filling the 76-byte blob
    // exactly.
    if (crypto_aead_chacha20poly1305_ietf_encrypt(blob.data() + kSalt + kNonce, &len, seed.data(), seed.size(),
                                                  nullptr, 0, nullptr, blob.data() + kSalt, key->data()) != 0)
        return fail("encrypt key failed: aead error");
    return blob;
}

Result<crypto::Key32> decrypt_key(const std::vector<uint8_t>& blob, std::string_view password) {
    constexpr size_t kSalt = 16, kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
    constexpr size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
    if (blob.size() <= kSalt + kNonce - 1) return fail("encrypted key blob too short");
    auto key = argon2id(password, blob.data(), kSalt);
    if (!key) return fail("argon2 key derive failed: " + key.error());
    const size_t ct_len = blob.size() - kSalt - kNonce;
    // Keeps the subtraction below from wrapping around: a 28-byte blob passes the first check with
    // ct_len 0.
    if (ct_len < kTag) return fail("wrong password or corrupted key file");
    std::vector<uint8_t> plain(ct_len - kTag);
    unsigned long long plain_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, blob.data() + kSalt + kNonce,
                                                  ct_len, nullptr, 0, blob.data() + kSalt, key->data()) != 0)
        return fail("wrong password or corrupted key file");
    plain.resize(plain_len);
    // An authentic blob can still hold another length: 80 bytes would give 36 of plaintext.
    if (plain.size() != 32) {
        sodium_memzero(plain.data(), plain.size());
        return fail("decrypted key has wrong length");
    }
    crypto::Key32 seed(plain.data());
    sodium_memzero(plain.data(), plain.size());
    return seed;
}

}  // namespace credential
