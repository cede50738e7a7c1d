// Absolute URLs through libcurl's URL parser: parsing, relative joins and
// the parts the fetcher checks. Kept free of Result so that the parser fuzz
// target (built with clang) can use it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct Curl_URL CURLU;

namespace link_preview {

// The scheme that begins `text` (letters, digits, "+", "-" and "." after a
// first letter, then ":"), lower-cased; empty when the text has none. It
// tells a reference in a scheme the parser cannot take (mailto:,
// javascript:, data:, which have no host) from one that is no URL at all.
std::string scheme_of(std::string_view text);

class Url {
public:
    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&& other) noexcept;
    Url& operator=(Url&& other) noexcept;
    ~Url();

    // Parses an absolute URL of any scheme; on failure gives the parser's text.
    static std::optional<Url> parse(std::string_view text, std::string* error = nullptr);
    // Resolves a reference (relative or absolute) against this URL.
    std::optional<Url> join(std::string_view reference, std::string* error = nullptr) const;

    // The normalised text (a scheme's default port left out).
    std::string text() const;
    std::string scheme() const;
    // The host as written in the URL, IPv6 literals in brackets; empty if none.
    std::string host() const;
    // The port written in the URL, if one was.
    std::optional<unsigned> explicit_port() const;
    // The written port, else the scheme's default; none if neither.
    std::optional<unsigned> port() const;
    // Drops user name, password and login options.
    void strip_userinfo();

    CURLU* handle() const { return h_; }

private:
    explicit Url(CURLU* h) : h_(h) {}
    // This handle with its URL set from `text`, absolute or relative to the
    // URL it holds.
    std::optional<Url> with(std::string_view text, std::string* error) &&;
    CURLU* h_ = nullptr;
};

}  // namespace link_preview
