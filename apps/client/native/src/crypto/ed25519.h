// Ed25519 public-key checks beyond libsodium's exported interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ed25519 {
// True when the 32 bytes are the compressed encoding of a point on the
// curve: the y coordinate (top bit cleared, taken modulo p) has an x with
// x^2 = (y^2 - 1) / (d y^2 + 1). Small-order and torsion points count as
// points; the sign bit is not checked against x = 0.
bool decompresses(const uint8_t pk[32]);

// Strict verification: S below the group order, neither R nor the key of
// small order, and R = [S]B - [k]A without the cofactor.
bool verify_strict(const uint8_t pk[32], const uint8_t* msg, size_t msg_len, const uint8_t sig[64]);
}  // namespace ed25519
