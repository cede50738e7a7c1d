// Standard base64 (RFC 4648 alphabet, padded).
// Decoding is strict: canonical padding only, no characters outside the
// alphabet, no stray trailing bits; a refusal names the first fault.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace base64 {
std::string encode(std::string_view bytes);
// The bytes, or the reason ("Invalid padding", "Invalid symbol 33, offset 1.", ...).
Result<std::string> decode(std::string_view text);
}  // namespace base64
