// The primary key of a replicated row packed into one blob: the form the
// CRDT extension keeps in its clock tables and the change feed carries (as
// the X'…' literal that quote() gives). The extension merges by this decoder
// and the conversation scope of the change apply reads message ids with it,
// so a key names the same row for both.
//
// Layout: the number of key columns, then per column a type byte
// ((width << 3) | storage class), `width` big-endian bytes of the length
// (TEXT, BLOB) or of the value (INTEGER; 8 for REAL, none for NULL), then
// the content. The width is always the least that holds the number, so a
// key has one encoding: the decoder takes that one and no other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crdt {

// SQLite's storage classes by SQLite's own numbers, which the type byte holds.
enum StorageClass : int { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// An owned copy of one SQL value.
struct Value {
    int type = kNull;
    int64_t i = 0;
    double r = 0;
    std::string bytes;  // TEXT or BLOB content

    static Value text(std::string s) {
        Value v;
        v.type = kText;
        v.bytes = std::move(s);
        return v;
    }
    size_t size() const { return type == kText || type == kBlob ? bytes.size() : 8; }
};

std::string pack_key(const std::vector<Value>& columns);
// The columns of a key in its one encoding; none for anything else (a
// longer width than needed, bytes left over, a truncated field).
std::optional<std::vector<Value>> unpack_key(std::string_view packed);
// The bytes of an X'…' literal as quote() gives it for a blob (X or x,
// digits in either case), into `out`; false, `out` left empty, for any other
// text.
bool blob_from_hex_literal(std::string_view text, std::string& out);
// The text of a packed key of exactly one TEXT column.
std::optional<std::string> single_text_key(std::string_view packed);

}  // namespace crdt
