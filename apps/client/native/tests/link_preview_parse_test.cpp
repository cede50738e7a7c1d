/*
 * Runs the link preview parser on fixed pages and checks which title, description, image and site
 * name come out, then tests its two text helpers, entity decoding and trimming with a length cut,
 * on their own. Large pages that almost match check that parsing ends without inventing a result.
 * The last test compares the parser's exported patterns with simpler reference patterns on
 * pseudo-random texts, through a small PCRE2 wrapper that reports group positions. The tests share
 * only constants, so they can run in any order.
 */
#include "link_preview/parse.h"

// Must come before pcre2.h: the header maps unsuffixed names such as pcre2_compile to the 8-bit
// library according to this value, so subjects are bytes and offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace link_preview;

namespace {

using Opt = std::optional<std::string>;
// An absent value, distinct from an empty one: the case with an empty og:title expects "" and
// would fail if the parser gave nothing instead.
const Opt none = std::nullopt;

// One row of the table: a page and the four values it must give. The label is printed when a check
// fails, since the rows share the same assertions.
struct PageCase {
    const char* what;
    std::string html;
    Opt title, description, image, site_name;
};

// The base for relative image addresses. Its path and query both matter: "/img/a.png" resolves to
// the host's root, while "img/b.png" replaces "page?x=1" and lands under /dir/.
constexpr const char* kPageUrl = "https://example.com/dir/page?x=1";

TEST(LinkPreviewParse, PagesTable) {
    const std::string long_text(600, 'd');
    // Each é takes two bytes, so this is 600 characters in 1200 bytes. Cut to 500 characters it
    // keeps 1000 bytes; a cut by bytes would keep only 250 of them.
    std::string long_accented;
    for (int i = 0; i < 600; ++i) long_accented += "\xc3\xa9";  // é
    const PageCase cases[] = {
        {"all four from Open Graph",
         R"(<head><meta property="og:title" content="T"><meta property="og:description" content="D">)"
         R"(<meta property="og:image" content="/img/a.png"><meta property="og:site_name" content="S"></head>)",
         "T", "D", "https://example.com/img/a.png", "S"},
        {"twitter title first wins over og:title",
         R"(<meta name="twitter:title" content="Tw"><meta property="og:title" content="Og">)", "Tw", none, none,
         none},
        {"keys and attribute names compared lower-cased",
         R"(<META PROPERTY="OG:TITLE" CONTENT="Up"><Meta Name="Description" Content="Desc">)", "Up", "Desc", none,
         none},
        {"the later of name and property counts: property",
         R"(<meta name="description" property="og:title" content="X"><title>Fallback</title>)", "X", none, none,
         none},
        {"the later of name and property counts: name",
         R"(<meta property="og:title" name="description" content="X"><title>Fallback</title>)", "Fallback", "X",
         none, none},
        {"content before the key, later content replaces earlier",
         R"(<meta content="first" property="og:site_name" content="second">)", none, none, none, "second"},
        {"empty og:title is a title and stops the fallback",
         R"(<meta property="og:title" content=""><title>Not used</title>)", "", none, none, none},
        {"first description tag wins whatever its key",
         R"(<meta name="description" content="plain"><meta property="og:description" content="og">)"
         R"(<meta name="twitter:description" content="tw">)",
         none, "plain", none, none},
        {"image keys: og:image:secure_url, then others ignored",
         R"(<meta property="og:image:secure_url" content="https://cdn.example/s.png">)"
         R"(<meta property="og:image" content="/ignored.png"><meta name="twitter:image" content="/tw.png">)",
         none, none, "https://cdn.example/s.png", none},
        {"twitter:image resolved against the directory",
         R"(<meta name="twitter:image" content="img/b.png">)", none, none, "https://example.com/dir/img/b.png",
         none},
        {"og:image:url with entities and white space",
         "<meta property=\"og:image:url\" content=\"  /i?a=1&amp;b=2\n\">", none, none,
         "https://example.com/i?a=1&b=2", none},
        {"image of another scheme kept for the fetcher to refuse",
         R"(<meta property="og:image" content="ftp://files.example/a.png">)", none, none, "ftp://files.example/a.png",
         none},
        {"image that is no URL gives none", R"(<meta property="og:image" content="data:image/png;base64,AAAA">)",
         none, none, none, none},
        {"a key without content is skipped",
         R"(<meta property="og:title"><meta property="og:title" content="Second">)", "Second", none, none, none},
        {"unquoted values are not recognised",
         R"(<meta property=og:title content=Bare><title>From title</title>)", "From title", none, none, none},
        {"single quotes are recognised", R"(<meta property='og:title' content='Single "quoted"'>)",
         "Single \"quoted\"", none, none, none},
        {"tags and values across lines", "<meta\nproperty=\"og:title\"\ncontent=\"Line\nBreak\">", "Line\nBreak",
         none, none, none},
        {"metadata is not a meta tag", R"(<metadata property="og:title" content="no"><title>yes</title>)", "yes",
         none, none, none},
        {"other attributes are ignored",
         R"(<meta data-x="1" itemprop="og:title" property="og:title" charset='u' content="ok">)", "ok", none, none,
         none},
        {"title element with attributes, any case", "<TITLE lang=\"en\">\n  Hello &amp; bye\t</TITLE>",
         "Hello & bye", none, none, none},
        {"titles is not a title element", "<titles>no</titles>", none, none, none, none},
        {"title without its end tag gives none", "<title>open", none, none, none, none},
        {"the first title element", "<title>one</title><title>two</title>", "one", none, none, none},
        {"entities decoded in order, others kept", "<title>&amp;lt;b&amp;gt; &nbsp; &#60;</title>",
         "<b> &nbsp; &#60;", none, none, none},
        {"quote entities",
         R"(<meta property="og:title" content="&quot;a&#39;b&#x27;c&apos;d&quot;">)", "\"a'b'c'd\"", none, none,
         none},
        {"description cut to 500 after trimming",
         "<meta name=\"description\" content=\"   " + long_text + "\">", none, std::string(500, 'd'), none, none},
        {"the cut counts characters, not bytes",
         "<meta name=\"description\" content=\"" + long_accented + "\">", none, long_accented.substr(0, 1000), none,
         none},
        {"Unicode white space trimmed",
         "<meta property=\"og:site_name\" content=\"\xc2\xa0 Site\xe3\x80\x80\">", none, none, none, "Site"},
        {"nothing usable", "<html><body><p>plain page</p></body></html>", none, none, none, none},
        {"empty page", "", none, none, none, none},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the results of the rows after
    // it.
    for (const auto& c : cases) {
        ParsedOg og = parse_og(c.html, kPageUrl);
        EXPECT_EQ(og.title, c.title) << c.what;
        EXPECT_EQ(og.description, c.description) << c.what;
        EXPECT_EQ(og.image, c.image) << c.what;
        EXPECT_EQ(og.site_name, c.site_name) << c.what;
    }
}

// The byte e9 opens a three-byte sequence but a space follows, and ff never occurs in UTF-8. Each
// becomes one U+FFFD (ef bf bd), and the space after e9 must survive rather than be swallowed with
// it.
TEST(LinkPreviewParse, InvalidUtf8IsParsedWithReplacements) {
    ParsedOg og = parse_og("<title>caf\xe9 \xff ok</title>", kPageUrl);
    EXPECT_EQ(og.title, "caf\xef\xbf\xbd \xef\xbf\xbd ok");
}

// Pages made to make the patterns slow or deep still end, with no match.
TEST(LinkPreviewParse, LargePagesWithoutMatches) {
    const std::size_t size = 512 * 1024;
    // These pages hold the start of a match without its end, or a complete tag with nothing usable
    // in it. The second, for example, is a well-formed meta tag with a huge attribute name but no
    // property or name.
    const std::string pages[] = {
        std::string(size, 'a'),
        "<meta " + std::string(size - 16, 'a') + " x=\"1\">",
        "<meta " + std::string(size - 8, '-'),
        [&] {
            // Many title openers with no end tag: a pattern that searched to the end of the page
            // from each one would take quadratic time.
            std::string s;
            while (s.size() < size) s += "<title>";
            return s;
        }(),
        [&] {
            // No ">" ever appears, so none of these openers becomes a tag, although each offers a
            // new place to start.
            std::string s;
            while (s.size() < size) s += "<meta a=\"";
            return s;
        }(),
        [&] {
            // One closed tag full of names and equals signs but no quoted value, so it is the
            // attribute pattern that has to fail again and again here.
            std::string s = "<meta ";
            while (s.size() < size) s += "a= ";
            return s + ">";
        }(),
    };
    for (const auto& page : pages) {
        ParsedOg og = parse_og(page, kPageUrl);
        EXPECT_FALSE(og.title);
        EXPECT_FALSE(og.description);
        EXPECT_FALSE(og.image);
        EXPECT_FALSE(og.site_name);
    }
    // A real match after a large preamble is still found.
    ParsedOg late = parse_og(std::string(size - 100, ' ') + "<meta property=\"og:title\" content=\"late\">", kPageUrl);
    EXPECT_EQ(late.title, "late");
}

// The order of decoding shows in two rows: "&amp;lt;" first becomes "&lt;" and then "<", while
// "&amp;amp;" stops at "&amp;" because the text produced by a replacement is not scanned again for
// the same entity.
TEST(LinkPreviewParse, DecodeEntities) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a &amp; b", "a & b"},
        {"&lt;&gt;&quot;&#39;&#x27;&apos;", "<>\"'''"},
        {"&amp;amp;", "&amp;"},
        {"&amp;lt;", "<"},
        {"&nbsp;&copy;&#169;&#xA9;&AMP;", "&nbsp;&copy;&#169;&#xA9;&AMP;"},
        {"&amp", "&amp"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(decode_entities(in), out) << in;
}

TEST(LinkPreviewParse, Clean) {
    EXPECT_EQ(clean("  \t\n text \r\n"), "text");
    EXPECT_EQ(clean("&amp;  "), "&");
    // White space alone cleans to an empty string, including the em space, which a test for ASCII
    // spaces would leave behind.
    EXPECT_EQ(clean(" \xe2\x80\x83 "), "");  // only an em space
    EXPECT_EQ(clean(std::string(500, 'x')), std::string(500, 'x'));
    // With the line before it this pins the limit: 500 characters stay whole and the 501st is
    // dropped.
    EXPECT_EQ(clean(std::string(501, 'x')), std::string(500, 'x'));
    std::string emoji;
    // Four bytes each, and two UTF-16 units: keeping 2000 bytes means 500 code points were
    // counted, not bytes or UTF-16 units.
    for (int i = 0; i < 501; ++i) emoji += "\xf0\x9f\x98\x80";
    EXPECT_EQ(clean(emoji), emoji.substr(0, 2000));
}

// The linear patterns against the plain ones on many small random texts:
// the same matches, groups included, iterated the way the parser does.
class Re {
public:
    // A pattern that does not compile leaves code_ null, so ok() has to be checked before
    // matching. PCRE2_UTF makes a character a code point, and PCRE2_UCP gives \w, \s and \b their
    // Unicode meaning: é counts as a word character and a no-break space as white space, and both
    // are among the random tokens.
    explicit Re(const char* text) {
        int err = 0;
        PCRE2_SIZE at = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                              &at, nullptr);
        // Room for eight offset pairs. match() reads four: the whole match and up to three groups,
        // as many as the plain attribute pattern has.
        data_ = pcre2_match_data_create(8, nullptr);
    }
    ~Re() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    bool ok() const { return code_ != nullptr; }
    // Every group's (start, end) of the match at or after `from`; empty if none.
    std::vector<std::pair<long, long>> match(const std::string& s, std::size_t from) const {
        // The whole text is passed with a start offset, not a substring, so \b at the start still
        // sees the character before it and the positions count from the start of the text.
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, 0, data_, nullptr);
        std::vector<std::pair<long, long>> out;
        if (rc <= 0) return out;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
        for (int i = 0; i < 4; ++i) {
            // The return code is one more than the highest group that took part, so later groups
            // are not read. For x="y" it is 3 and group 3 reports (-1, -1); for x='y' it is 4 and
            // group 2 is the unset one. An empty value differs from both, with equal start and
            // end.
            bool set = i < rc && ov[2 * i] != PCRE2_UNSET;
            out.emplace_back(set ? long(ov[2 * i]) : -1, set ? long(ov[2 * i + 1]) : -1);
        }
        return out;
    }
    // Collects matches that do not overlap, left to right, each search starting where the last
    // match ended. Stopping at an empty match matters because the offset would not advance and the
    // loop would never end.
    std::vector<std::vector<std::pair<long, long>>> all(const std::string& s) const {
        std::vector<std::vector<std::pair<long, long>>> out;
        std::size_t at = 0;
        while (true) {
            auto m = match(s, at);
            if (m.empty()) break;
            out.push_back(m);
            if (m[0].second == m[0].first) break;  // no pattern here matches empty
            at = m[0].second;
        }
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

TEST(LinkPreviewParse, LinearPatternsMatchLikeThePlainOnes) {
    const Re plain_tag(R"re((?is)<meta\b[^>]*>)re"), tag(kTagPattern);
    const Re plain_attr(R"re((?is)([\w:-]+)\s*=\s*(?:"([^"]*)"|'([^']*)'))re"), attr(kAttributePattern);
    const Re plain_title(R"re((?is)<title\b[^>]*>(.*?)</title>)re"), title(kTitlePattern);
    // ASSERT, because matching with a pattern that failed to compile would use a null code.
    ASSERT_TRUE(plain_tag.ok() && tag.ok() && plain_attr.ok() && attr.ok() && plain_title.ok() && title.ok());
    // Pieces chosen to form near misses as well as matches: "<metadata" tests the word boundary,
    // and "</TITLE >" is not an end tag for the plain pattern because of its space.
    const std::vector<std::string> tokens = {
        "<meta", "<META", "<metadata", "<title", "<TiTlE", "</title>", "</TITLE >", "<", ">", "=", "\"", "'",
        " ", "\n", "\t", "a", "Z9", "_", ":", "-", "og:title", "content", "\xc3\xa9", "\xc2\xa0", "/", "x=\"y\"",
    };
    // A fixed seed repeats the same texts on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1), len(0, 24);
    int tags = 0, attrs = 0, titles = 0;
    for (int round = 0; round < 30000; ++round) {
        std::string s;
        for (std::size_t n = len(rng); n > 0; --n) s += tokens[pick(rng)];
        auto t = tag.all(s), a = attr.all(s);
        // Only the first title is compared, as the parser uses no later one; tags and attributes
        // are compared over the whole text.
        auto ti = title.match(s, 0);
        ASSERT_EQ(plain_tag.all(s), t) << s;
        ASSERT_EQ(plain_attr.all(s), a) << s;
        ASSERT_EQ(plain_title.match(s, 0), ti) << s;
        // Adds 0 or 1 per text, so these count texts with at least one match, not matches.
        tags += !t.empty(), attrs += !a.empty(), titles += !ti.empty();
    }
    // The texts exercise every pattern, not only their failures.
    EXPECT_GT(tags, 1000);
    EXPECT_GT(attrs, 1000);
    // A lower bar than the others, since a title needs an opener, a ">" and an exact end tag in
    // that order.
    EXPECT_GT(titles, 300);
}

}  // namespace
