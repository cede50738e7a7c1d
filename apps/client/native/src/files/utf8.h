// UTF-8 over raw bytes: Linux names are bytes, the bridge carries UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace files {

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The length of the longest well-formed UTF-8 prefix.
size_t utf8_valid_prefix(std::string_view bytes);
// True when the text holds U+FFFD: it may be the replaced form of a name
// that is not UTF-8, so it cannot be trusted to name the file it came from.
bool has_replacement_char(std::string_view text);

}  // namespace files
