// Included before every source of the fuzz build's core: libc++ 16 has no
// std::from_chars for double, which the argument reader uses for a number
// with a fraction or an exponent. This reads the same text with strtod in
// the "C" locale. The reader has checked the JSON number grammar before it
// asks, so the two agree on every text they are given.
#pragma once

#include <charconv>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000
#include <cerrno>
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
