// UTF-8 over raw bytes: file names are bytes, the bridge carries UTF-8 text.
// The one place that tells well-formed UTF-8 from the rest, and that repairs
// the rest: each maximal ill-formed subsequence becomes one U+FFFD.
// Kept free of Result so that the fuzz build (clang) can compile it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_valid(std::string_view bytes);
// None when the bytes are well-formed; otherwise "invalid utf-8 sequence of
// N bytes from index I" or "incomplete utf-8 byte sequence from index I" for
// the first fault.
std::optional<std::string> check(std::string_view bytes);
// The length of the longest well-formed prefix.
size_t valid_prefix(std::string_view bytes);
// The length of the well-formed sequence that starts at byte `i`; 0 when
// the bytes there are ill-formed or cut short.
size_t sequence_length(std::string_view bytes, size_t i);
// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);
// True when the text holds U+FFFD: it may be the replaced form of a name
// that is not UTF-8, so it cannot be trusted to name the file it came from.
bool has_replacement(std::string_view text);

// Over well-formed text only:
// the code point at byte `i` and the length of its sequence;
size_t decode_at(std::string_view text, size_t i, char32_t& cp);
// appends one code point;
void append(std::string& out, char32_t cp);
// Unicode White_Space, and the text without it at either end.
bool is_space(char32_t cp);
std::string_view trim(std::string_view text);

}  // namespace utf8
