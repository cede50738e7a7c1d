/*
 * Walks byte strings as UTF-8 in two alternating steps: a fast skip over ASCII, then a strict look
 * at the one sequence that stopped it. The checking, measuring and repairing functions share that
 * strict step, so they agree on where a fault starts and how long it is. Decoding, appending and
 * trimming work without it: they take lengths from the lead byte alone and expect well-formed
 * text. No state is kept between calls; positions are byte offsets, not character counts.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace utf8 {
namespace {

// The bytes from `i` on that are ASCII, eight at a time: long texts are
// mostly ASCII, and the sequence decoder costs a call per byte.
size_t skip_ascii(std::string_view s, size_t i) {
    // The high bit of a byte is set exactly when it is not ASCII, so one mask tests eight bytes. A
    // hit only says that one of them is not ASCII; the byte loop below then finds which. The copy
    // through memcpy allows any alignment.
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

enum class Kind { Valid, Invalid, Truncated };

// The sequence at `i`: well-formed with its length, or the length of the
// maximal prefix of one that is broken (Invalid) or cut short by the end of
// the bytes (Truncated).
struct Sequence {
    Kind kind;
    size_t length;
};

// Needs `i` below the size, since the lead byte is read unchecked. The length is at least 1 in
// every outcome, which is what lets callers that step by it always advance.
Sequence sequence_at(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {Kind::Valid, 1};
    size_t need;
    // Narrowing the second byte shuts out forms that the length alone would admit: after E0
    // overlong ones, after ED the surrogates, after F0 overlong ones again, after F4 code points
    // above U+10FFFF. So ED A0 80 fails at its second byte and counts as a fault of length 1.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return {Kind::Invalid, 1};
    for (size_t k = 1; k <= need; ++k) {
        // `k` bytes have been accepted by now, so it is the length of the broken prefix. The byte
        // at fault is not part of it and is examined again as a possible start: E2 82 41 gives
        // Invalid with length 2, and the 41 survives as "A".
        if (i + k >= s.size()) return {Kind::Truncated, k};
        unsigned char cc = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) return {Kind::Invalid, k};
    }
    return {Kind::Valid, need + 1};
}

}  // namespace

bool is_valid(std::string_view s) { return valid_prefix(s) == s.size(); }

std::optional<std::string> check(std::string_view s) {
    size_t i = 0;
    while ((i = skip_ascii(s, i)) < s.size()) {
        Sequence q = sequence_at(s, i);
        if (q.kind == Kind::Truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        if (q.kind == Kind::Invalid)
            return "invalid utf-8 sequence of " + std::to_string(q.length) + " bytes from index " + std::to_string(i);
        i += q.length;
    }
    return std::nullopt;
}

// Stops at a cut-short sequence as well as at an invalid one: for 61 E2 82 the answer is 1.
size_t valid_prefix(std::string_view s) {
    size_t i = 0;
    while ((i = skip_ascii(s, i)) < s.size()) {
        Sequence q = sequence_at(s, i);
        if (q.kind != Kind::Valid) break;
        i += q.length;
    }
    return i;
}

std::string lossy(std::string_view s) {
    // Most text is well-formed: then it is one copy.
    size_t i = valid_prefix(s);
    std::string out(s.substr(0, i));
    while (i < s.size()) {
        Sequence q = sequence_at(s, i);
        if (q.kind == Kind::Valid) out.append(s.substr(i, q.length));
        else out.append(kReplacement);
        // Steps over the whole faulty prefix, so 61 E2 82 62 becomes "a", one U+FFFD and "b", not
        // two replacements.
        i += q.length;
        const size_t plain = skip_ascii(s, i);
        out.append(s.substr(i, plain - i));
        i = plain;
    }
    return out;
}

size_t sequence_length(std::string_view s, size_t i) {
    Sequence q = sequence_at(s, i);
    return q.kind == Kind::Valid ? q.length : 0;
}

bool has_replacement(std::string_view text) { return text.find(kReplacement) != std::string_view::npos; }

size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps the reads inside the text when the lead byte promises more than is left; the code
    // point is then not meaningful.
    if (i + n > s.size()) n = s.size() - i;
    cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// White space is recognised by code point, so multi-byte spaces such as U+3000 go too. The end is
// found by walking forward and remembering where the last other character ended; inner spaces
// stay, and text of spaces alone gives an empty view. The result points into the caller's bytes.
std::string_view trim(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        size_t n = decode_at(s, start, cp);
        if (!is_space(cp)) break;
        start += n;
    }
    size_t end = start, last_kept = start;
    while (end < s.size()) {
        char32_t cp;
        end += decode_at(s, end, cp);
        if (!is_space(cp)) last_kept = end;
    }
    return s.substr(start, last_kept - start);
}

}  // namespace utf8
