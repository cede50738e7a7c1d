// The identity's derivation from user name and password, and the
// password-encrypted key file "identity.key.enc":
//   salt(16) || nonce(12) || ChaCha20-Poly1305(seed)(32) || tag(16) = 76 bytes,
// the cipher key being Argon2id of the password with the file's own salt.
#pragma once

#include "base/result.h"
#include "identity/state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace credential {

// The one Argon2id parameter set (RFC 9106, version 0x13): every device must
// derive the same seed, so these never change.
inline constexpr uint32_t kArgonMemoryKib = 65536;
inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonLanes = 1;
inline constexpr std::string_view kSaltPrefix = "qelbrant:";
inline constexpr size_t kBlobSize = 76;

// Argon2id under the parameters above; a 32-byte output or the library's text.
Result<crypto::Key32> argon2id(std::string_view password, const uint8_t* salt, size_t salt_len);

// Seed = Argon2id(password, "qelbrant:" || user name), both exactly as given.
Result<Identity> derive_identity(std::string_view username, std::string_view password);

Result<std::vector<uint8_t>> encrypt_key(const crypto::Key32& seed, std::string_view password);
Result<crypto::Key32> decrypt_key(const std::vector<uint8_t>& blob, std::string_view password);

}  // namespace credential
