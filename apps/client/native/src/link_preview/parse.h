// The page side of a link preview: the few meta tags and the title read out
// of a page's text with three patterns, and the clean-up of what they found.
// Kept free of Result so that the fuzz target (built with clang, whose
// standard library here has no std::expected) can use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace link_preview {

// Longest title, description or site name kept, in Unicode scalar values.
constexpr std::size_t PREVIEW_TEXT_LIMIT = 500;

// The three patterns (PCRE2, UTF and Unicode properties on). They find
// exactly the matches of the plain forms
//     (?is)<meta\b[^>]*>
//     (?is)([\w:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')
//     (?is)<title\b[^>]*>(.*?)</title>
// but in linear time: the plain forms backtrack quadratically on a long run
// of name characters inside a tag, or on many title tags with no end tag
// (minutes of work for one 512 KiB page). Possessive repeats give up nothing
// (what follows each can never match what it gave back); an attribute match
// can only begin where a name begins, so the look-behind only skips starts
// that would fail; and once a title start tag matched, a missing end tag
// means no later start tag can have one either.
inline constexpr const char* kTagPattern = R"re((?is)<meta\b[^>]*+>)re";
inline constexpr const char* kAttributePattern =
    R"re((?is)(?<![\w:-])([\w:-]++)\s*+=\s*+(?:"([^"]*+)"|'([^']*+)'))re";
inline constexpr const char* kTitlePattern = R"re((?is)<title\b[^>]*+>(*COMMIT)(.*?)</title>)re";

struct ParsedOg {
    std::optional<std::string> title;
    std::optional<std::string> description;
    // Absolute URL text.
    std::optional<std::string> image;
    std::optional<std::string> site_name;
};

// Reads the Open Graph, Twitter-card and description meta tags (the first
// tag for each field wins), falling back to the title element for the title.
// `page_text` must be valid UTF-8; `page_url` is the absolute URL relative
// image references resolve against.
ParsedOg parse_og(std::string_view page_text, std::string_view page_url);

// decode_entities, white space trimmed, cut to PREVIEW_TEXT_LIMIT.
std::string clean(std::string_view text);

// Decodes &amp; &lt; &gt; &quot; &#39; &#x27; &apos; (one pass each, in
// that order) and nothing else.
std::string decode_entities(std::string_view text);

}  // namespace link_preview
