#include "base/base64.h"

#include <cstdint>
#include <optional>

namespace base64 {
namespace {

// File chunks cross the bridge as base64, so both directions go by table
// (libsodium's constant-time codec took three quarters of a chunk's call):
// a symbol's value, 0xff for a byte outside the alphabet.
constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
struct Values {
    uint8_t of[256];
    constexpr Values() : of() {
        for (auto& v : of) v = 0xff;
        for (int i = 0; i < 64; ++i) of[static_cast<unsigned char>(kSymbols[i])] = static_cast<uint8_t>(i);
    }
};
constexpr Values kValues;

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string invalid_symbol(const char* what, unsigned char byte, size_t offset) {
    return std::string("Invalid ") + what + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// The reason a text is refused (the first fault from the left), but for
// stray bits in the last symbol, which only the decoding sees.
std::optional<std::string> refusal(std::string_view in) {
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t body = in.size() - pad;
    for (size_t i = 0; i < body; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (!in_alphabet(c)) return invalid_symbol("symbol ", c, i);
    }
    if (in.size() % 4 != 0) {
        if (in.size() % 4 == 1 && pad == 0) return "Invalid input length.";
        return "Invalid padding";
    }
    // Padding must be exactly what the last group needs.
    if (pad > 0 && body % 4 == 1) return "Invalid padding";
    return std::nullopt;
}

}  // namespace

std::string encode(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size(), whole = n / 3 * 3;
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
    for (size_t i = 0; i < whole; i += 3, o += 4) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        o[0] = kSymbols[v >> 18];
        o[1] = kSymbols[(v >> 12) & 63];
        o[2] = kSymbols[(v >> 6) & 63];
        o[3] = kSymbols[v & 63];
    }
    if (n > whole) {
        const uint32_t v = uint32_t(in[whole]) << 16 | (n - whole == 2 ? uint32_t(in[whole + 1]) << 8 : 0);
        o[0] = kSymbols[v >> 18];
        o[1] = kSymbols[(v >> 12) & 63];
        if (n - whole == 2) o[2] = kSymbols[(v >> 6) & 63];
    }
    return out;
}

Result<std::string> decode(std::string_view in) {
    // Anything but whole groups of four is refused; the reason is found by
    // the slow scan, which only a refused text pays for.
    if (in.size() % 4 != 0) return fail(*refusal(in));
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t body = in.size() - pad, whole = body / 4 * 4;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::string out(body / 4 * 3 + (body % 4 == 0 ? 0 : body % 4 - 1), '\0');
    char* o = out.data();
    uint8_t bad = 0;
    for (size_t i = 0; i < whole; i += 4, o += 3) {
        const uint8_t a = kValues.of[p[i]], b = kValues.of[p[i + 1]];
        const uint8_t c = kValues.of[p[i + 2]], d = kValues.of[p[i + 3]];
        bad |= a | b | c | d;
        const uint32_t v = uint32_t(a & 63) << 18 | uint32_t(b & 63) << 12 | uint32_t(c & 63) << 6 | (d & 63);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
    }
    uint32_t stray = 0;
    if (body > whole) {  // two or three symbols before the padding
        const uint8_t a = kValues.of[p[whole]], b = kValues.of[p[whole + 1]];
        const uint8_t c = body - whole == 3 ? kValues.of[p[whole + 2]] : 0;
        bad |= a | b | c;
        const uint32_t v = uint32_t(a & 63) << 18 | uint32_t(b & 63) << 12 | uint32_t(c & 63) << 6;
        o[0] = static_cast<char>(v >> 16);
        if (body - whole == 3) o[1] = static_cast<char>(v >> 8);
        stray = body - whole == 3 ? v & 0xff : v & 0xffff;
    }
    // A byte outside the alphabet has the high bit of its value set.
    if (bad & 0x80) return fail(*refusal(in));
    if (stray != 0) {
        // Bits set below the last symbol's value.
        const size_t last = body - 1;
        return fail(invalid_symbol("last symbol ", p[last], last));
    }
    return out;
}

}  // namespace base64
