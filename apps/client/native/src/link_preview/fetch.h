// The guarded page fetcher: the only way link previews reach the network.
// A GET whose redirects are followed by hand, every hop vetted before any
// connection (scheme, port, host, addresses), the HTTP client pinned to the
// vetted addresses, and the body cut off at the caller's cap.
#pragma once

#include "base/result.h"
#include "link_preview/address.h"
#include "link_preview/url.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace link_preview {

constexpr const char* kUserAgent = "tarnwick-linkpreview/1.0";
// Requests per fetch: the first and at most 4 redirects.
constexpr int kMaxRequests = 5;

struct GuardedResponse {
    std::string final_url;
    std::string body;
    // The Content-Type value; empty when absent or holding a byte that is
    // neither a tab nor visible ASCII.
    std::string content_type;
};


// Which addresses and ports a fetch may use, and how names are resolved.
// Production uses `default_fetch_options()`; the tests swap in a policy that
// lets them reach their own servers on 127.0.0.1.
struct AddressPolicy {
    std::function<bool(const IpAddress&)> blocked;
    std::vector<unsigned> ports;
    // The addresses of (host, port), or the resolver's error text.
    std::function<Result<std::vector<IpAddress>>(const std::string& host, unsigned port, std::chrono::milliseconds timeout)> resolve;
};

struct Timeouts {
    std::chrono::milliseconds dns{5000};
    std::chrono::milliseconds connect{5000};
    // The whole of one request, connection to last body byte.
    std::chrono::milliseconds hop{10000};
    // A hop slower than this many bytes a second for `low_speed_time` ends.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{5};
};

struct FetchOptions {
    AddressPolicy policy;
    Timeouts timeouts;
};

const FetchOptions& default_fetch_options();

// The system resolver (getaddrinfo), given up after `timeout`.
Result<std::vector<IpAddress>> system_resolve(const std::string& host, unsigned port, std::chrono::milliseconds timeout);

// The vetted addresses of a domain name: all of them, or an error when it
// does not resolve or any one of them is blocked.
Result<std::vector<IpAddress>> resolve_public(const std::string& host, unsigned port,
                        const FetchOptions& options = default_fetch_options());

// Whether a socket the HTTP client is about to connect may go to `ip`: only
// to an address vetted for this hop, and never to a blocked one.
bool connect_allowed(const IpAddress& ip, const std::vector<IpAddress>& vetted, const AddressPolicy& policy);

// Fetches `url` (userinfo is dropped first) and its redirects, at most `cap`
// bytes of body. Blocks the calling worker thread.
Result<GuardedResponse> fetch_guarded(const Url& url, std::size_t cap,
                                                          const FetchOptions& options = default_fetch_options());

}  // namespace link_preview
