/*
 * Derives key bytes in two HMAC stages: the input material is condensed under the salt into one
 * key, then blocks are chained under that key until the output is full. The intermediate secrets
 * are zeroed before returning.
 */
#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>

namespace hkdf {

bool sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
            size_t info_len, uint8_t* out, size_t out_len) {
    constexpr size_t kHash = crypto_auth_hmacsha256_BYTES;
    // The block counter is a single byte, so 255 blocks, 8160 bytes, are the limit; a longer
    // request fails before `out` is touched.
    if (out_len > 255 * kHash) return false;
    uint8_t zero_salt[kHash] = {0};
    if (salt == nullptr || salt_len == 0) {
        salt = zero_salt;
        salt_len = kHash;
    }
    uint8_t prk[kHash];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, salt, salt_len);
    crypto_auth_hmacsha256_update(&st, ikm, ikm_len);
    crypto_auth_hmacsha256_final(&st, prk);

    uint8_t block[kHash];
    size_t done = 0;
    for (uint8_t counter = 1; done < out_len; ++counter) {
        crypto_auth_hmacsha256_init(&st, prk, kHash);
        if (counter > 1) crypto_auth_hmacsha256_update(&st, block, kHash);
        if (info_len) crypto_auth_hmacsha256_update(&st, info, info_len);
        crypto_auth_hmacsha256_update(&st, &counter, 1);
        crypto_auth_hmacsha256_final(&st, block);
        // The last block may be cut: 42 bytes take 32, then 10.
        const size_t take = std::min(kHash, out_len - done);
        std::copy(block, block + take, out + done);
        done += take;
    }
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&st, sizeof st);
    return true;
}
}  // namespace hkdf
