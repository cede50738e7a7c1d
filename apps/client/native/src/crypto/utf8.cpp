/*
 * Walks the text one sequence at a time and stops at the first that is not well formed. The lead
 * byte fixes the width, the second byte must fall in a range that depends on the lead, and later
 * bytes need only be continuations. The reported index is where the sequence starts, not where the
 * offending byte sits.
 */
#include "crypto/utf8.h"

#include <cstdint>

namespace utf8 {
namespace {
bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

std::optional<std::string> check(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    // `bad` is the length of the maximal invalid prefix (0: the text ends
    // inside a sequence).
    auto error = [&](size_t at, size_t bad) -> std::optional<std::string> {
        if (bad == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
        return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(at);
    };
    while (i < n) {
        const uint8_t first = p[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const size_t start = i;
        size_t width = 0;
        // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF.
        if (first >= 0xC2 && first <= 0xDF) width = 2;
        else if (first >= 0xE0 && first <= 0xEF) width = 3;
        else if (first >= 0xF0 && first <= 0xF4) width = 4;
        else return error(start, 1);

        if (start + 1 >= n) return error(start, 0);
        const uint8_t second = p[start + 1];
        // The narrowed ranges refuse overlong forms after E0 and F0, surrogates after ED and
        // values above U+10FFFF after F4: ED A0 would begin U+D800.
        bool ok_second;
        if (width == 2) ok_second = is_cont(second);
        else if (width == 3)
            ok_second = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                        (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                        (first >= 0xEE && is_cont(second));
        else
            ok_second = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
                        (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        if (!ok_second) return error(start, 1);
        // k is also the number of bytes accepted so far: E2 82 41 reports 2 bytes, while a text
        // ending after E2 82 is incomplete.
        for (size_t k = 2; k < width; ++k) {
            if (start + k >= n) return error(start, 0);
            if (!is_cont(p[start + k])) return error(start, k);
        }
        i = start + width;
    }
    return std::nullopt;
}
}  // namespace utf8
