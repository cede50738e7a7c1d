// Standard base64 (RFC 4648 alphabet, padded). Decoding is strict: canonical
// padding only, no characters outside the alphabet, no stray trailing bits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace files {

std::string base64_encode(std::string_view bytes);
// The bytes, or the decoder's reason ("Invalid padding", ...).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace files
