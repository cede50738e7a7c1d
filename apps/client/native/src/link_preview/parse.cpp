// Pulls preview fields out of page text with three compiled patterns instead of an HTML parser.
// `parse_og` steps through the meta tags with one `Matcher`, through the attributes inside each
// tag with a second, and stores the first value found for each field. Only when no meta tag gave a
// title does it search for a title element. The raw values are then decoded, trimmed and cut, and
// the image reference is made absolute. The code unit width must be defined before pcre2.h is
// included, because it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "link_preview/parse.h"

#include "base/utf8.h"
#include "link_preview/url.h"

#include <pcre2.h>

#include <cstdint>
#include <memory>

namespace link_preview {
namespace {

// ---- the three patterns ----------------------------------------------------

struct Pattern {
    pcre2_code* code = nullptr;
};

// Returns null if the pattern does not compile; `Matcher` accepts that and then finds nothing.
// PCRE2_UCP makes \w, \s and \b follow Unicode properties, not just ASCII.
pcre2_code* compile(const char* text) {
    int err = 0;
    PCRE2_SIZE at = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err, &at,
                         nullptr);
}

// Built once, shared read-only by every task.
const pcre2_code* tag_pattern() {
    static pcre2_code* code = compile(kTagPattern);
    return code;
}
const pcre2_code* attribute_pattern() {
    static pcre2_code* code = compile(kAttributePattern);
    return code;
}
const pcre2_code* title_pattern() {
    static pcre2_code* code = compile(kTitlePattern);
    return code;
}

// Bounds on one match attempt, so that no page can make a scan run away; a
// scan that hits one simply ends, as if nothing more matched.
constexpr uint32_t kMatchLimit = 10'000'000;
// Limits how deeply backtracking may nest within one match attempt.
constexpr uint32_t kDepthLimit = 10'000;
// Counted in KiB, so 64 * 1024 allows 64 MiB of heap for a match.
constexpr PCRE2_SIZE kHeapLimitKiB = 64 * 1024;

// Owns the scratch memory for one pattern and holds just the latest match: `group` and `end` may
// be used only after `next` returned true, and the following `next` overwrites them.
struct Matcher {
    pcre2_match_context* ctx = nullptr;
    pcre2_match_data* data = nullptr;
    explicit Matcher(const pcre2_code* code) {
        ctx = pcre2_match_context_create(nullptr);
        // A failed allocation leaves a null pointer here, which makes `next` return false.
        if (ctx) {
            pcre2_set_match_limit(ctx, kMatchLimit);
            pcre2_set_depth_limit(ctx, kDepthLimit);
            pcre2_set_heap_limit(ctx, kHeapLimitKiB);
        }
        data = code ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
    }
    ~Matcher() {
        if (data) pcre2_match_data_free(data);
        if (ctx) pcre2_match_context_free(ctx);
    }
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Finds the next match at or after `from`; the subject is valid UTF-8.
    bool next(const pcre2_code* code, std::string_view subject, std::size_t from) {
        if (!code || !ctx || !data || from > subject.size()) return false;
        // PCRE2_NO_UTF_CHECK skips validation, and matching invalid UTF-8 that way is undefined.
        // The caller must therefore pass valid text and a `from` that does not fall inside a
        // character.
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                             PCRE2_NO_UTF_CHECK, data, ctx);
        // Negative codes cover both no match and a limit being reached, so the two look the same
        // to the caller.
        return rc > 0;
    }
    // Group `i` of the last match, if it took part.
    std::optional<std::string_view> group(std::string_view subject, uint32_t i) const {
        if (i >= pcre2_get_ovector_count(data)) return std::nullopt;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        // An unset group differs from an empty one: content="" gives an empty view, while the
        // alternative that was not used gives nothing.
        if (ov[2 * i] == PCRE2_UNSET) return std::nullopt;
        return subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    std::size_t end() const { return pcre2_get_ovector_pointer(data)[1]; }
};

// ---- text helpers ----------------------------------------------------------

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes outside A to Z are left alone, so multi-byte UTF-8 characters survive.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Works in one pass and never rescans its own output: "&amp;amp;" becomes "&amp;". `from` must not
// be empty, or `pos` would not advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    // No hit was found, so the string stays as it is.
    if (pos == 0) return;
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// Which field a meta key fills.
enum class Field { None, Title, Description, Image, SiteName };

// Expects a lower-cased key. Keys that map to the same field have no ranking among themselves; the
// one that comes first in the page is used.
Field field_of(const std::string& key) {
    if (key == "og:title" || key == "twitter:title") return Field::Title;
    if (key == "og:description" || key == "description" || key == "twitter:description") return Field::Description;
    if (key == "og:image" || key == "og:image:url" || key == "og:image:secure_url" || key == "twitter:image")
        return Field::Image;
    if (key == "og:site_name") return Field::SiteName;
    return Field::None;
}

}  // namespace

std::string decode_entities(std::string_view text) {
    std::string s(text);
    // Because this runs first, doubly escaped text is decoded fully: "&amp;lt;" turns into "&lt;"
    // here and into "<" in the next step.
    replace_all(s, "&amp;", "&");
    replace_all(s, "&lt;", "<");
    replace_all(s, "&gt;", ">");
    replace_all(s, "&quot;", "\"");
    replace_all(s, "&#39;", "'");
    replace_all(s, "&#x27;", "'");
    replace_all(s, "&apos;", "'");
    return s;
}

std::string clean(std::string_view text) {
    std::string decoded = decode_entities(text);
    // `t` points into `decoded`, which must stay alive until the result is copied out.
    std::string_view t = utf8::trim(decoded);
    std::size_t i = 0, count = 0;
    // Advances by whole characters, so the cut never splits one. For 600 characters of two bytes
    // each it stops at a count of 500 with `i` at 1000.
    while (i < t.size() && count < PREVIEW_TEXT_LIMIT) {
        char32_t cp;
        i += utf8::decode_at(t, i, cp);
        ++count;
    }
    return std::string(t.substr(0, i));
}

ParsedOg parse_og(std::string_view page_text, std::string_view page_url) {
    // Declared at function level because `page_text` may be pointed at it for the rest of the
    // call.
    std::string repaired;
    if (!utf8::is_valid(page_text)) {
        repaired = utf8::lossy(page_text);
        page_text = repaired;
    }

    std::optional<std::string> title, description, image, site_name;
    Matcher tags(tag_pattern());
    Matcher attrs(attribute_pattern());
    std::size_t at = 0;
    while (tags.next(tag_pattern(), page_text, at)) {
        std::string_view tag = *tags.group(page_text, 0);
        at = tags.end();
        std::optional<std::string> key;
        std::optional<std::string_view> content;
        std::size_t in = 0;
        while (attrs.next(attribute_pattern(), tag, in)) {
            in = attrs.end();
            std::string name = ascii_lower(*attrs.group(tag, 1));
            auto dq = attrs.group(tag, 2);
            // Group 2 is the double-quoted value and group 3 the single-quoted one; only one of
            // them takes part in a match.
            std::string_view value = dq ? *dq : attrs.group(tag, 3).value_or(std::string_view());
            if (name == "property" || name == "name") key = ascii_lower(value);
            else if (name == "content") content = value;
        }
        // Checked after all attributes are read, so content may stand before or after the key in
        // the tag.
        if (!key || !content) continue;
        std::optional<std::string>* slot = nullptr;
        switch (field_of(*key)) {
            case Field::Title: slot = &title; break;
            case Field::Description: slot = &description; break;
            case Field::Image: slot = &image; break;
            case Field::SiteName: slot = &site_name; break;
            case Field::None: break;
        }
        // An empty value also fills the slot. A tag with og:title and content="" therefore blocks
        // later title tags and the title element.
        if (slot && !slot->has_value()) *slot = std::string(*content);
    }
    if (!title) {
        Matcher t(title_pattern());
        if (t.next(title_pattern(), page_text, 0)) title = std::string(t.group(page_text, 1).value_or(""));
    }

    ParsedOg out;
    if (title) out.title = clean(*title);
    if (description) out.description = clean(*description);
    if (site_name) out.site_name = clean(*site_name);
    if (image) {
        // URLs in attributes are escaped too: "/i?a=1&amp;b=2" must become "/i?a=1&b=2" before it
        // is joined. If the page URL or the join fails, the image is left out.
        std::string decoded = decode_entities(*image);
        auto base = Url::parse(page_url);
        if (base) {
            auto joined = base->join(utf8::trim(decoded));
            if (joined) out.image = joined->text();
        }
    }
    return out;
}

}  // namespace link_preview
