// Hexadecimal text of byte values as they cross the command bridge: written
// in lower case, read in either case.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hex {
std::string encode(const uint8_t* p, size_t n);
inline std::string encode(const std::vector<uint8_t>& v) { return encode(v.data(), v.size()); }
// Fails with "Odd number of digits" or "Invalid character 'c' at position N"
// (the first bad byte from the left, counted from 0).
Result<std::vector<uint8_t>> decode(std::string_view text);
// The bytes as text, without the reason: none when `text` is not hex.
std::optional<std::string> decode_bytes(std::string_view text);
}  // namespace hex
