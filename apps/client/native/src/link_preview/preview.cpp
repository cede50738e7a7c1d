/*
 * Turns a link into a small JSON preview with text fields and an optional inlined image.
 * `fetch_preview` checks the URL, waits for one of a fixed number of slots, fetches the page,
 * accepts it only as HTML and passes the text to `parse_og`. If that yields an image URL, a second
 * fetch runs while the slot is still held. Page failures are returned as errors, whereas image
 * failures only leave the image out.
 */
#include "link_preview/preview.h"

#include "base/base64.h"
#include "base/utf8.h"
#include "link_preview/parse.h"

#include <array>
#include <semaphore>

namespace link_preview {
namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_ascii_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Media types compare without regard to case.
bool is_html(std::string_view content_type) {
    std::string ct = ascii_lower(content_type);
    // Searches within the value, so "text/html; charset=utf-8" passes; a page with no content type
    // does not.
    return ct.find("text/html") != std::string::npos || ct.find("application/xhtml") != std::string::npos;
}

// Raster formats a web view draws as an image; SVG (which can carry script)
// and everything else give no image.
constexpr std::array<std::string_view, 7> kRasterTypes = {
    "image/png", "image/jpeg", "image/gif", "image/webp", "image/avif", "image/bmp", "image/x-icon",
};

std::optional<std::string> raster_mime(std::string_view content_type) {
    // Cuts off parameters: "Image/PNG ; q=1" becomes "image/png". Without a semicolon, `find`
    // gives npos and the whole value is kept.
    std::string_view mime = content_type.substr(0, content_type.find(';'));
    std::string lower = ascii_lower(trim_ascii_space(mime));
    for (auto t : kRasterTypes)
        if (lower == t) return lower;
    return std::nullopt;
}

std::counting_semaphore<kConcurrentPreviews>& preview_slots() {
    // One semaphore for the whole process, created on first use.
    static std::counting_semaphore<kConcurrentPreviews> slots(kConcurrentPreviews);
    return slots;
}

// Blocks until a slot is free and gives it back on every way out of the scope, including early
// error returns.
struct SlotGuard {
    SlotGuard() { preview_slots().acquire(); }
    ~SlotGuard() { preview_slots().release(); }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;
};

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Result<Json> fetch_link_preview(std::string url) {
    TRY(preview, fetch_preview(url));
    return to_json(preview);
}

}  // namespace

Json to_json(const LinkPreview& p) {
    // All five keys are always present; a missing value is null, not left out.
    Json j = Json::object();
    j["url"] = p.url;
    j["title"] = text_or_null(p.title);
    j["description"] = text_or_null(p.description);
    j["imageDataUrl"] = text_or_null(p.image_data_url);
    j["siteName"] = text_or_null(p.site_name);
    return j;
}

// Takes no slot of its own. `fetch_preview` already holds one when it calls this, and if each
// running preview waited for a second, all of them could wait forever.
std::optional<std::string> fetch_image_data_url(const std::string& image_url, const FetchOptions& options) {
    auto url = Url::parse(image_url);
    if (!url) return std::nullopt;
    std::string scheme = url->scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto response = fetch_guarded(*url, PREVIEW_IMAGE_LIMIT, options);
    if (!response) return std::nullopt;
    auto mime = raster_mime(response->content_type);
    // The type comes from the response header alone; the bytes are not examined.
    if (!mime) return std::nullopt;
    // Base64 turns 3 bytes into 4 characters, so a body at the limit of 3145728 bytes becomes
    // 4194304 characters plus the prefix.
    return "data:" + *mime + ";base64," + base64::encode(response->body);
}

Result<LinkPreview> fetch_preview(const std::string& url_text, const FetchOptions& options) {
    auto url = Url::parse(url_text);
    if (!url) {
        // Separates a link with a foreign scheme that does not parse from text that is not a URL
        // at all.
        const std::string scheme = scheme_of(url_text);
        if (!scheme.empty() && scheme != "http" && scheme != "https") return fail("unsupported scheme");
        return fail("invalid url");
    }
    std::string scheme = url->scheme();
    if (scheme != "http" && scheme != "https") return fail("unsupported scheme");

    // Taken after the URL checks, so a bad link fails at once without waiting behind running
    // fetches.
    SlotGuard slot;
    auto page = fetch_guarded(*url, PREVIEW_PAGE_LIMIT, options);
    if (!page) return fail(page.error());
    if (!is_html(page->content_type)) return fail("not an html page");
    // The body is read as UTF-8 whatever charset the page declares, and `parse_og` needs valid
    // UTF-8.
    std::string text = utf8::lossy(page->body);
    // Relative image references resolve against the address reached after redirects, not the one
    // that was asked for.
    ParsedOg og = parse_og(text, page->final_url);

    LinkPreview out;
    out.url = page->final_url;
    out.title = std::move(og.title);
    out.description = std::move(og.description);
    if (og.image) out.image_data_url = fetch_image_data_url(*og.image, options);
    out.site_name = std::move(og.site_name);
    return out;
}

std::vector<Command> commands() {
    return {
        command("fetch_link_preview", Mode::Async, fetch_link_preview, in::str("url")),
    };
}

}  // namespace link_preview
