// Included before every C++ source of the fuzz build: what libc++ 16, the
// only standard library with <expected> that clang 16 takes here, gets wrong
// or lacks beside the GNU library the product is built with.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 180000
// std::expected<T, E> keeps its has-a-value flag in the tail padding of T
// (its union is [[no_unique_address]]), and constructing the T copies the
// whole object over it: a Result of a record with tail padding (a message
// row: its last member an int32 after an int64) then reads as a value or an
// error by whatever bytes the padding held. Without the attribute the flag
// follows the union. Every source of the build sees the same layouts, and
// the library's compiled part takes or gives none of these templates.
#undef _LIBCPP_NO_UNIQUE_ADDRESS
#define _LIBCPP_NO_UNIQUE_ADDRESS

#include <expected>
#include <string>

namespace libcxx16_compat {
// Larger than the error, with tail padding that a member may reuse (not a
// plain C struct: its members have defaults): the flag must lie past it.
struct TailPadded {
    long long words[4] = {};
    int last = 0;
};
static_assert(sizeof(std::expected<TailPadded, std::string>) > sizeof(TailPadded),
              "the flag of std::expected lies in its value's tail padding");
}  // namespace libcxx16_compat
#endif

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
// No std::from_chars for double, which the argument reader uses for a
// number with a fraction or an exponent. This reads the same text with
// strtod in the "C" locale. The reader has checked the JSON number grammar
// before it asks, so the two agree on every text they are given.
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>

namespace std {
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    const string text(first, last);
    char* end = nullptr;
    errno = 0;
    const double read = strtod_l(text.c_str(), &end, c_locale);
    const char* stop = first + (end - text.c_str());
    if (end == text.c_str()) return {first, errc::invalid_argument};
    if (errno == ERANGE) return {stop, errc::result_out_of_range};
    value = read;
    return {stop, errc{}};
}
}  // namespace std
#endif
