#include "base/hex.h"

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hex {
namespace {
// Envelopes cross the bridge as hex, and the change feed's keys and sites
// go as hex, so both directions go by table (a byte's two digits at once, a
// digit's value: 0xff for a non-digit), and by lanes where there are any.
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

// The digits of `n` bytes at `out`, in capitals (letters past '9' by 7) or
// not (by 39): sixteen digits at a time where the processor has the lanes.
void put_digits(const uint8_t* p, size_t n, char* out, bool upper) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i nibble = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                  gap = _mm_set1_epi8(upper ? 7 : 39);
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i));
        const __m128i v = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(b, 4), nibble), _mm_and_si128(b, nibble));
        const __m128i digits = _mm_add_epi8(_mm_add_epi8(v, zero), _mm_and_si128(_mm_cmpgt_epi8(v, nine), gap));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), digits);
    }
#endif
    const char* pairs = upper ? kTables.upper_pairs : kTables.pairs;
    for (; i < n; ++i) std::memcpy(out + 2 * i, pairs + 2 * p[i], 2);
}

// The bytes of `n` pairs of digits at `in` (either case); false when one is
// no digit (then `out` holds whatever was decoded).
bool take_digits(const unsigned char* in, size_t n, uint8_t* out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Per lane: c - '0' in 0..9, or (c | 0x20) - 'a' in 0..5; the
    // subtractions wrap, so no other byte lands in those ranges.
    const __m128i below_zero = _mm_set1_epi8(-1), ten = _mm_set1_epi8(10), six = _mm_set1_epi8(6),
                  zero = _mm_set1_epi8('0'), a = _mm_set1_epi8('a'), lower = _mm_set1_epi8(0x20),
                  low_byte = _mm_set1_epi16(0x00ff);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        const __m128i d = _mm_sub_epi8(x, zero);
        const __m128i l = _mm_sub_epi8(_mm_or_si128(x, lower), a);
        const __m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(d, below_zero), _mm_cmplt_epi8(d, ten));
        const __m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(l, below_zero), _mm_cmplt_epi8(l, six));
        if (_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter)) != 0xffff) return false;
        const __m128i v = _mm_or_si128(_mm_and_si128(is_digit, d), _mm_and_si128(is_letter, _mm_add_epi8(l, ten)));
        // Each 16-bit lane holds a byte's two digits, the first one low.
        const __m128i bytes = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low_byte), 4), _mm_srli_epi16(v, 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(bytes, bytes));
    }
#endif
    uint8_t bad = 0;
    for (; i < n; ++i) {
        const uint8_t hi = kTables.value[in[2 * i]], lo = kTables.value[in[2 * i + 1]];
        bad |= hi | lo;
        out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
    }
    return (bad & 0x80) == 0;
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

// The digits after `out`, written once: the room they take is not filled
// with zeros first (an envelope's hex is twice its size). The size is the
// one asked for, not the one handed to the callback: GCC 12's library hands
// it the capacity it grew to instead.
void append_digits(std::string& out, const uint8_t* p, size_t n, bool upper) {
    const size_t at = out.size(), size = at + 2 * n;
    out.resize_and_overwrite(size, [&](char* buf, size_t) {
        put_digits(p, n, buf + at, upper);
        return size;
    });
}
}  // namespace

std::string encode(const uint8_t* p, size_t n) {
    std::string out;
    append_digits(out, p, n, false);
    return out;
}

void append(std::string& out, const uint8_t* p, size_t n) { append_digits(out, p, n, false); }

void append_upper(std::string& out, const uint8_t* p, size_t n) { append_digits(out, p, n, true); }

bool decode_bytes(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    out.resize(text.size() / 2);
    if (!take_digits(reinterpret_cast<const unsigned char*>(text.data()), out.size(),
                     reinterpret_cast<uint8_t*>(out.data()))) {
        out.clear();
        return false;
    }
    return true;
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    std::vector<uint8_t> out(text.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    // Only when there is a non-digit is the first one looked for, from the left.
    if (!take_digits(in, out.size(), out.data())) {
        for (size_t i = 0; i < text.size(); ++i)
            if (kTables.value[in[i]] == 0xff)
                return fail("Invalid character " + char_literal(in[i]) + " at position " + std::to_string(i));
    }
    return out;
}
}  // namespace hex
