// libFuzzer target for the page parser: any bytes as a page (repaired to
// UTF-8 the way the command does), against a fixed page URL. Checks that
// parsing ends and that what comes out keeps its limits.
#include "base/utf8.h"
#include "link_preview/parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::size_t scalar_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

void check_text(const std::optional<std::string>& field) {
    if (field && scalar_count(*field) > link_preview::PREVIEW_TEXT_LIMIT) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string page = utf8::lossy(bytes);
    if (utf8::lossy(page) != page) std::abort();
    link_preview::ParsedOg og = link_preview::parse_og(page, "https://example.com/dir/page?q=1");
    check_text(og.title);
    check_text(og.description);
    check_text(og.site_name);
    // Raw bytes go in too: the parser repairs them itself.
    link_preview::parse_og(bytes, "https://example.com/");
    return 0;
}
