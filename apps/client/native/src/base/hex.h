// Hexadecimal text of byte values as they cross the command bridge: written
// in lower case, read in either case.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hex {
std::string encode(const uint8_t* p, size_t n);
inline std::string encode(const std::vector<uint8_t>& v) { return encode(v.data(), v.size()); }
// The digits after `out`, as encode writes them, or in capitals, as SQLite's
// hex() and quote() write them.
void append(std::string& out, const uint8_t* p, size_t n);
void append_upper(std::string& out, const uint8_t* p, size_t n);
// Fails with "Odd number of digits" or "Invalid character 'c' at position N"
// (the first bad byte from the left, counted from 0).
Result<std::vector<uint8_t>> decode(std::string_view text);
// The bytes into `out` (what it held replaced), without the reason: false,
// `out` left empty, when `text` is not hex.
bool decode_bytes(std::string_view text, std::string& out);
}  // namespace hex
