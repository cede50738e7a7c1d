/*
 * Builds the sort keys for listings: a name is made valid UTF-8, decoded to code points,
 * lower-cased one by one and encoded again, then compared as bytes behind the folder flag. Case
 * data comes from one process-wide locale handle; without it simple_lower returns code points
 * beyond ASCII unchanged.
 */
#include "files/name_order.h"

#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

namespace files {
namespace {

// Case mappings come from the C library's UTF-8 locale, independent of the
// process's own locale.
locale_t utf8_locale() {
    // Made once, on first use, and never freed; a null result is kept too, so callers test for it.
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

std::vector<uint32_t> decode(std::string_view valid) {
    std::vector<uint32_t> out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size();) {
        char32_t cp;
        i += utf8::decode_at(valid, i, cp);
        out.push_back(cp);
    }
    return out;
}

uint32_t simple_lower(uint32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    locale_t loc = utf8_locale();
    if (!loc) return cp;
    return static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
}

bool is_cased_letter(uint32_t cp) {
    locale_t loc = utf8_locale();
    // Setting bit 32 folds ASCII capitals onto small letters: 'A' is 65, and 65 | 32 is 97, 'a'.
    if (cp < 0x80) return (cp | 32) >= 'a' && (cp | 32) <= 'z';
    return loc && ::iswalpha_l(static_cast<wint_t>(cp), loc) &&
           (::towlower_l(static_cast<wint_t>(cp), loc) != static_cast<wint_t>(cp) ||
            ::towupper_l(static_cast<wint_t>(cp), loc) != static_cast<wint_t>(cp));
}
}  // namespace

std::string lower_case(std::string_view text) {
    std::string valid = utf8::lossy(text);
    std::vector<uint32_t> cps = decode(valid);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < cps.size(); ++i) {
        uint32_t cp = cps[i];
        if (cp == 0x130) {  // İ lower-cases to i followed by a combining dot
            out += 'i';
            utf8::append(out, 0x307);
        } else if (cp == 0x3A3) {  // Σ at the end of a word is ς
            // Only the direct neighbours count: in "ΑΣ" the sigma follows a letter and ends the
            // text, giving ς, while a lone "Σ" has no letter before it and gives σ.
            bool after_letter = i > 0 && is_cased_letter(cps[i - 1]);
            bool before_letter = i + 1 < cps.size() && is_cased_letter(cps[i + 1]);
            utf8::append(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
        } else {
            utf8::append(out, simple_lower(cp));
        }
    }
    return out;
}

OrderKey order_key(bool is_dir, std::string_view name) { return {is_dir, lower_case(name)}; }

bool key_before(const OrderKey& a, const OrderKey& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.lower < b.lower;
}

bool listed_before(bool a_dir, const std::string& a_name, bool b_dir, const std::string& b_name) {
    return key_before(order_key(a_dir, a_name), order_key(b_dir, b_name));
}

}  // namespace files
