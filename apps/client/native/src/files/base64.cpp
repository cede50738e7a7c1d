/*
 * Turns bytes into padded base64 text and back. Both directions rest on one alphabet: the encoder
 * indexes it, and the decoder uses a reverse table built from it at compile time. Encoding has no
 * failure result, while decoding checks symbols first, then length and padding, then leftover
 * bits, so a text with several defects reports the first in that order.
 */
#include "files/base64.h"

#include <array>
#include <cstdint>

namespace files {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value ('A' 0, 'a' 26, '/' 63), or -1 outside the alphabet. '=' is -1
// too, so one left in the body fails as a symbol.
constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}();

std::string invalid_symbol(const char* what, unsigned char byte, size_t offset) {
    return std::string("Invalid ") + what + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}
}  // namespace

std::string base64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Through unsigned char first: a negative char would sign-extend and spoil the higher bits of
    // the group.
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two symbols and "==", two give three and "=": "M" becomes "TQ==", "Ma"
    // becomes "TWE=".
    if (size_t rest = in.size() - i; rest > 0) {
        uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view in) {
    size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t body = in.size() - pad;
    for (size_t i = 0; i < body; ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (kValues[c] < 0) return std::unexpected(invalid_symbol("symbol ", c, i));
    }
    if (in.size() % 4 != 0) {
        // A single symbol over holds 6 bits, too few for a byte, so no padding could complete it.
        if (in.size() % 4 == 1 && pad == 0) return std::unexpected(std::string("Invalid input length."));
        return std::unexpected(std::string("Invalid padding"));
    }
    // Padding must be exactly what the last group needs.
    if (pad > 0 && body % 4 == 1) return std::unexpected(std::string("Invalid padding"));

    std::string out;
    out.reserve(body / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < body; ++i) {
        // Old bits fall off the top of `acc` harmlessly: at most 12 are pending at once.
        acc = acc << 6 | static_cast<uint32_t>(kValues[static_cast<unsigned char>(in[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // Two or four bits may remain and must be zero, so that each byte string has one text. "TR=="
    // leaves 0001 and fails at offset 1, where "TQ==" passes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        auto last = static_cast<unsigned char>(in[body - 1]);
        return std::unexpected(invalid_symbol("last symbol ", last, body - 1));
    }
    return out;
}

}  // namespace files
