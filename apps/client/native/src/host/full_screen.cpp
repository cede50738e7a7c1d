/*
 * Builds a list of origins from the page's policy text, and later matches the origin of a
 * requesting document against that list. Both sides go through the same lower-casing helper, so
 * the final test is plain string equality. The application's own address passes without consulting
 * the list.
 */
#include "host/full_screen.h"

#include "host/scheme.h"

#include <algorithm>

namespace host {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// "https://host" or "https://host:port", and nothing more.
bool is_plain_origin(std::string_view source) {
    auto sep = source.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    std::string_view rest = source.substr(sep + 3);
    return !rest.empty() && rest.find_first_of("/*?#") == std::string_view::npos;
}

}  // namespace

std::vector<std::string> policy_frame_sources(std::string_view html) {
    std::vector<std::string> out;
    const std::string text = lower(html);
    const auto at = text.find("frame-src");
    if (at == std::string::npos) return out;
    // The list ends at the next semicolon, or at the double quote that closes the attribute.
    const auto end = text.find_first_of(";\"", at);
    std::string_view list = std::string_view(text).substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9);
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && is_space(list[i])) ++i;
        size_t j = i;
        while (j < list.size() && !is_space(list[j])) ++j;
        if (j > i && is_plain_origin(list.substr(i, j - i))) out.emplace_back(list.substr(i, j - i));
        i = j;
    }
    return out;
}

bool full_screen_allowed(const QUrl& origin, const std::vector<std::string>& frame_sources) {
    if (is_app_url(origin)) return true;
    if (!origin.isValid() || origin.host().isEmpty()) return false;
    std::string name = origin.scheme().toStdString() + "://" + origin.host().toStdString();
    if (origin.port() != -1) name += ":" + std::to_string(origin.port());
    return std::find(frame_sources.begin(), frame_sources.end(), lower(name)) != frame_sources.end();
}

}  // namespace host
