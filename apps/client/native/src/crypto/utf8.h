// The UTF-8 check of decrypted texts, with the position of the first byte
// that is not valid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utf8 {
// None when the bytes are valid UTF-8; otherwise "invalid utf-8 sequence of
// N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> check(std::string_view bytes);
}  // namespace utf8
