#include "base/hex.h"

#include <cstdio>
#include <cstring>

namespace hex {
namespace {
// Envelopes cross the bridge as hex, so both directions go by table: a
// byte's two digits at once, and a digit's value (0xff for a non-digit).
struct Tables {
    char pairs[512], upper_pairs[512];
    uint8_t value[256];
    constexpr Tables() : pairs(), upper_pairs(), value() {
        const char* digits = "0123456789abcdef";
        const char* upper = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            pairs[2 * b] = digits[b >> 4];
            pairs[2 * b + 1] = digits[b & 15];
            upper_pairs[2 * b] = upper[b >> 4];
            upper_pairs[2 * b + 1] = upper[b & 15];
            value[b] = 0xff;
        }
        for (int d = 0; d < 10; ++d) value['0' + d] = static_cast<uint8_t>(d);
        for (int d = 0; d < 6; ++d) {
            value['a' + d] = static_cast<uint8_t>(10 + d);
            value['A' + d] = static_cast<uint8_t>(10 + d);
        }
    }
};
constexpr Tables kTables;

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
    std::string out;
    out.resize(n * 2);
    char* o = out.data();
    for (size_t i = 0; i < n; ++i) std::memcpy(o + 2 * i, kTables.pairs + 2 * p[i], 2);
    return out;
}

void append_upper(std::string& out, const uint8_t* p, size_t n) {
    const size_t at = out.size();
    out.resize(at + 2 * n);
    char* o = out.data() + at;
    for (size_t i = 0; i < n; ++i) std::memcpy(o + 2 * i, kTables.upper_pairs + 2 * p[i], 2);
}

bool decode_bytes(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    const size_t n = text.size() / 2;
    out.resize(n);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    char* o = out.data();
    uint8_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t hi = kTables.value[in[2 * i]], lo = kTables.value[in[2 * i + 1]];
        bad |= hi | lo;
        o[i] = static_cast<char>(hi << 4 | (lo & 0x0f));
    }
    if (bad & 0x80) {
        out.clear();
        return false;
    }
    return true;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    std::vector<uint8_t> out(text.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    uint8_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t hi = kTables.value[in[2 * i]], lo = kTables.value[in[2 * i + 1]];
        bad |= hi | lo;
        out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
    }
    // A non-digit has the high bit of its table value set; only then is the
    // first one looked for, from the left.
    if (bad & 0x80) {
        for (size_t i = 0; i < text.size(); ++i)
            if (kTables.value[in[i]] == 0xff)
                return fail("Invalid character " + char_literal(in[i]) + " at position " + std::to_string(i));
    }
    return out;
}
}  // namespace hex
