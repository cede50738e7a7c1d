// JSON text on the call path: the arguments of a call read from the text
// the page (or the runner's line) sends, and the answer written as the text
// that goes back. Everywhere else the native core uses nlohmann's documents;
// its own lexer and serializer take 5 to 15 ns a byte of string content,
// which for a 64 KiB envelope is ten times the cipher's work.
#pragma once

#include "command.h"

#include <optional>
#include <string>
#include <string_view>

namespace json_text {

// Arguments nest a few levels (a list of records at most); a document that
// goes deeper than this is refused rather than built.
inline constexpr int kMaxDepth = 32;
// The answer to arguments that are not JSON, or nest too deep.
inline constexpr const char* kInvalidArguments = "invalid JSON arguments";

struct Read {
    Payload payload;
    // A container deeper than the limit was met and left out of the
    // document (the rest of it is still read).
    bool too_deep = false;
};

// Parses one JSON text (RFC 8259, strict: no comments, no trailing commas,
// well-formed UTF-8). None when the text is not JSON. Objects keep the last
// value of a repeated key and note the key's JSON pointer in the payload.
std::optional<Read> read(std::string_view text, int max_depth = kMaxDepth);

// Compact JSON, as nlohmann's dump() writes it (non-ASCII as UTF-8, control
// characters escaped), ill-formed UTF-8 in a string repaired to U+FFFD.
void write(const Json& value, std::string& out);
std::string write(const Json& value);

}  // namespace json_text
