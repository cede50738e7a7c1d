/*
 * Wraps one libcurl URL handle per Url value. Both parse and join end in the private with, which
 * gives libcurl the text to set on the handle and moves the handle out only on success. The
 * getters go through part, which turns libcurl's allocated text into a std::string. The handle may
 * be null after a move or a failed allocation, so code that uses it checks first.
 */
#include "link_preview/url.h"

#include <curl/curl.h>

#include <utility>

namespace link_preview {
namespace {

// Any scheme parses (the fetcher refuses the ones it does not speak, with its
// own text); a relative reference needs a base.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// A part that is absent and a null handle both give an empty string, so callers can't tell them
// apart. The text belongs to libcurl and is released with curl_free once copied.
std::string part(CURLU* h, CURLUPart which, unsigned flags = 0) {
    if (!h) return {};
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// Callers may pass null when they don't want the text.
void set_error(std::string* error, CURLUcode rc) {
    if (error) *error = curl_url_strerror(rc);
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Any other character before the first colon ends the search: "MailTo:x" gives "mailto", "a/b:c"
// gives nothing, and "host:80" gives "host".
std::string scheme_of(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return {};
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            std::string scheme(text.substr(0, i));
            for (char& s : scheme)
                if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
            return scheme;
        }
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

// The copy gets its own handle. It is null when the source is null or the duplication fails, which
// join checks for.
Url::Url(const Url& other) : h_(other.h_ ? curl_url_dup(other.h_) : nullptr) {}
Url& Url::operator=(const Url& other) {
    if (this != &other) {
        // Duplicate first, then swap, so the old handle is released when the local copy goes out
        // of scope.
        Url copy(other);
        std::swap(h_, copy.h_);
    }
    return *this;
}
Url::Url(Url&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
Url& Url::operator=(Url&& other) noexcept {
    // The old handle goes to the source, whose destructor releases it.
    if (this != &other) std::swap(h_, other.h_);
    return *this;
}
Url::~Url() {
    if (h_) curl_url_cleanup(h_);
}

std::optional<Url> Url::with(std::string_view text, std::string* error) && {
    if (!h_) {
        set_error(error, CURLUE_OUT_OF_MEMORY);
        return std::nullopt;
    }
    std::string s(text);
    // c_str() would end at an embedded NUL and libcurl would parse only the text before it, so
    // such input is refused.
    if (s.find('\0') != std::string::npos) {
        set_error(error, CURLUE_MALFORMED_INPUT);
        return std::nullopt;
    }
    if (CURLUcode rc = curl_url_set(h_, CURLUPART_URL, s.c_str(), kParseFlags); rc != CURLUE_OK) {
        set_error(error, rc);
        return std::nullopt;
    }
    return std::move(*this);
}

std::optional<Url> Url::parse(std::string_view text, std::string* error) { return Url(curl_url()).with(text, error); }

std::optional<Url> Url::join(std::string_view reference, std::string* error) const {
    // Works on a duplicate, since setting a reference changes the handle and the base must stay as
    // it is.
    Url u(*this);
    if (!u.h_) {
        set_error(error, CURLUE_OUT_OF_MEMORY);
        return std::nullopt;
    }
    // An empty reference is the base itself, without its fragment.
    if (reference.empty()) {
        curl_url_set(u.h_, CURLUPART_FRAGMENT, nullptr, 0);
        return u;
    }
    return std::move(u).with(reference, error);
}

std::string Url::text() const { return part(h_, CURLUPART_URL, CURLU_NO_DEFAULT_PORT); }
std::string Url::scheme() const { return part(h_, CURLUPART_SCHEME); }
std::string Url::host() const { return part(h_, CURLUPART_HOST); }

std::optional<unsigned> Url::explicit_port() const {
    std::string p = part(h_, CURLUPART_PORT);
    if (p.empty()) return std::nullopt;
    // libcurl accepts only a numeric port up to 65535, so stoul has digits to read and the cast
    // loses nothing.
    return static_cast<unsigned>(std::stoul(p));
}

std::optional<unsigned> Url::port() const {
    // For an https URL with no port written, this gives 443 where explicit_port gives none.
    std::string p = part(h_, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (p.empty()) return std::nullopt;
    return static_cast<unsigned>(std::stoul(p));
}

void Url::strip_userinfo() {
    if (!h_) return;
    curl_url_set(h_, CURLUPART_USER, nullptr, 0);
    curl_url_set(h_, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h_, CURLUPART_OPTIONS, nullptr, 0);
}

}  // namespace link_preview
