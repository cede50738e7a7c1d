#include "base/json_string.h"

#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json_string {

size_t plain_run(const char* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // Signed: below 0x20 takes the control characters and every byte >= 0x80.
        const __m128i stop = _mm_or_si128(_mm_cmpgt_epi8(space, x),
                                          _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return i;
}

void write(std::string_view s, std::string& out) {
    const size_t start = out.size();
    // Room for the quotes and for what closes the answer after a long text
    // (a reply's "}"), so that it is not copied once more for that.
    out.reserve(out.size() + s.size() + 16);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const size_t run = plain_run(s.data() + i, s.size() - i);
        out.append(s.data() + i, run);
        i += run;
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const size_t n = utf8::sequence_length(s, i);
            if (n == 0) {
                // Ill-formed: the whole string again, repaired.
                out.resize(start);
                write(utf8::lossy(s), out);
                return;
            }
            out.append(s.data() + i, n);
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static const char* digits = "0123456789abcdef";
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
            }
        }
        ++i;
    }
    out += '"';
}

}  // namespace json_string
