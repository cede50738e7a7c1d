/*
 * Walks raw bytes as UTF-8. The lossy conversion and the prefix measurement use the same sequence
 * scanner, so they agree on what is well formed. The scanner returns at least 1 for a position
 * inside the string, which is what ends both loops.
 */
#include "files/utf8.h"

namespace files {
namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// At i, the length of a well-formed sequence (> 0, `valid` set), or of the
// maximal prefix of one that is cut short or broken (>= 1, `valid` clear).
size_t sequence_at(std::string_view s, size_t i, bool& valid) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    valid = false;
    if (c < 0x80) { valid = true; return 1; }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // The narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values
    // above U+10FFFF (F4).
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return 1;
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return k;
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, so the next scan starts on it: E2 82 41 returns 2,
        // and 41 is then read as a plain "A".
        if (cc < l || cc > h) return k;
    }
    valid = true;
    return k;
}
}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        bool valid;
        size_t n = sequence_at(s, i, valid);
        if (valid) out.append(s.substr(i, n));
        else out.append(kReplacement);
        i += n;
    }
    return out;
}

size_t utf8_valid_prefix(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        bool valid;
        size_t n = sequence_at(s, i, valid);
        if (!valid) break;
        i += n;
    }
    return i;
}

bool has_replacement_char(std::string_view text) { return text.find(kReplacement) != std::string_view::npos; }

}  // namespace files
