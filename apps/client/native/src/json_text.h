// JSON text on the call path: the arguments of a call read from the text
// the page (or the runner's line) sends, and the answer written as the text
// that goes back. Everywhere else the native core uses nlohmann's documents;
// its own lexer and serializer take 5 to 15 ns a byte of string content,
// which for a 64 KiB envelope is ten times the cipher's work.
#pragma once

#include "base/json_string.h"
#include "command.h"

#include <optional>
#include <string>
#include <string_view>

namespace json_text {

// Arguments nest a few levels (a list of records at most); a document that
// goes deeper than this is refused rather than built.
inline constexpr int kMaxDepth = 32;
// The answer to arguments that are not JSON, or nest too deep, for a
// command that declares no argument: one that does refuses its first
// argument with the reason below.
inline constexpr const char* kInvalidArguments = "invalid JSON arguments";
inline constexpr const char* kNotJson = "the arguments are not well-formed JSON";
inline constexpr const char* kTooDeep = "the arguments nest deeper than 32 levels";
static_assert(kMaxDepth == 32, "kTooDeep names the limit");

struct Read {
    Payload payload;
    // A container deeper than the limit was met and left out of the
    // document (the rest of it is still read).
    bool too_deep = false;
};

// Where a call's arguments lie in a text: nowhere (a plain document), the
// whole text (a runner's line), or the member "args" of the request object
// (the bridge's request).
enum class Arguments { None, Whole, ArgsMember };

// Parses one JSON text (RFC 8259, strict: no comments, no trailing commas,
// well-formed UTF-8). None when the text is not JSON. An escaped surrogate
// without its other half, which the grammar allows and no character is,
// reads as U+FFFD. Objects keep the last
// value of a repeated key and note the key's JSON pointer in the payload.
//
// An argument that is a list of records (an array whose first element is an
// array or an object) is checked like the rest but not built: it stays as
// its text (`is_list_text`), which the record reader reads without a
// document (a page of 2,000 changes cost more to build and free than to
// apply); any other reader gets it built (see Args). Repeated keys inside it
// are noted when it is read.
std::optional<Read> read(std::string_view text, int max_depth = kMaxDepth, Arguments arguments = Arguments::None);

// The members of the object a text opens with, as far as it is JSON: of a
// request whose arguments cannot be read, the members written before them.
// None when the text does not open an object.
std::optional<ArgJson> read_leading_members(std::string_view text);

// A list of records left as its text by read(), and that text.
bool is_list_text(const ArgJson& value);
std::string_view list_text(const ArgJson& value);

// Pieces of text that read() accepted: the length of the value that `text`
// begins with, a string's value (appended to `out`), and a number as a
// signed 64-bit integer (none when it is written with a fraction or an
// exponent, or does not fit).
size_t value_length(std::string_view text);
void decode_string(std::string_view quoted, std::string& out);
// The same as a view: into `quoted` when it holds no escape, else into
// `scratch`, where it is decoded.
std::string_view string_value(std::string_view quoted, std::string& scratch);
std::optional<int64_t> integer_of(std::string_view number);

// Compact JSON, as nlohmann's dump() writes it (non-ASCII as UTF-8, control
// characters escaped), ill-formed UTF-8 in a string repaired to U+FFFD.
void write(const Json& value, std::string& out);
std::string write(const Json& value);

// The pieces of that text, for the answers written straight from the rows
// without a document: a string (json_string::write) and an integer exactly
// as write() writes them.
void write_int(int64_t v, std::string& out);
// A record written member by member after `out`, each value after its lead
// (the separator and the quoted key: `,"body":`).
struct Members {
    std::string& out;
    void text(const char* lead, std::string_view v) {
        out += lead;
        json_string::write(v, out);
    }
    void integer(const char* lead, int64_t v) {
        out += lead;
        write_int(v, out);
    }
    void flag(const char* lead, bool v) {
        out += lead;
        out += v ? "true" : "false";
    }
};

// An answer of many records written as its text already (a message list, a
// page of changes), carried in a Json value so that it goes back through the
// same Result<Json> as every other answer: write() appends it as it stands.
// Only the answer paths write it; anything else that reads the value sees
// binary data, and `parse_written` gives it back as a document.
Json written(const std::string& text);
bool is_written(const Json& value);
Json parse_written(const Json& value);

}  // namespace json_text
