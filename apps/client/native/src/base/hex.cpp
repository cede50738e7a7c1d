#include "base/hex.h"

#include <cstdio>

namespace hex {
namespace {
int digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte shown as a quoted character literal; bytes outside printable
// ASCII are written as escapes.
std::string char_literal(unsigned char c) {
    switch (c) {
        case '\t': return "'\\t'";
        case '\n': return "'\\n'";
        case '\r': return "'\\r'";
        case '\0': return "'\\0'";
        case '\'': return "'\\''";
        case '\\': return "'\\\\'";
        default: break;
    }
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    char buf[16];
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", c);
    return buf;
}
}  // namespace

std::string encode(const uint8_t* p, size_t n) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0f];
    }
    return out;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(static_cast<unsigned char>(text[i]));
        if (hi < 0)
            return fail("Invalid character " + char_literal(text[i]) + " at position " + std::to_string(i));
        int lo = digit(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0)
            return fail("Invalid character " + char_literal(text[i + 1]) + " at position " +
                                   std::to_string(i + 1));
        out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}
}  // namespace hex
