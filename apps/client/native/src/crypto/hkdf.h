// HKDF-SHA256 (RFC 5869) over libsodium's HMAC-SHA256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace hkdf {
// Without a salt, the RFC's default of 32 zero bytes is used. `out_len` is at
// most 255 * 32 bytes; the output buffer must hold that many.
bool sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm, size_t ikm_len, const uint8_t* info,
            size_t info_len, uint8_t* out, size_t out_len);
}  // namespace hkdf
