/*
 * Fetches a page or image over HTTP by walking a URL through a loop of single GETs in
 * `fetch_guarded`. Each pass strips credentials, checks scheme, port and host, settles the list of
 * vetted addresses, then hands a fresh `Hop` to `perform`. While libcurl runs, its socket, header
 * and body callbacks write into that `Hop`, and any of them can end the transfer by leaving a flag
 * there. `perform` turns the flags into an error or a normal return, and the loop then reads the
 * status. A redirect goes back to the top, so the new target passes through the same checks as the
 * first URL.
 */
#include "link_preview/fetch.h"

#include "base/os_error.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace link_preview {

// The static is built once, on first use, and callers on several threads may share the returned
// reference for the life of the process.
const FetchOptions& default_fetch_options() {
    static const FetchOptions options{
        AddressPolicy{is_blocked_ip, {80, 443}, system_resolve},
        Timeouts{},
    };
    return options;
}

// ---- name resolution -------------------------------------------------------

namespace {

// Blocks for as long as the system lookup takes, which is why `system_resolve` calls it from a
// separate thread.
Result<std::vector<IpAddress>> getaddrinfo_now(const std::string& host, unsigned port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        // For EAI_SYSTEM the real cause is in errno, which has to be read before another call
        // overwrites it.
        if (rc == EAI_SYSTEM) return fail(os_error(errno));
        return fail(std::string(::gai_strerror(rc)));
    }
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        auto ip = ip_of_sockaddr(p->ai_addr);
        // Entries that give no IP are skipped, so the list can be empty although the lookup
        // succeeded; `resolve_public` turns that into an error.
        if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace

Result<std::vector<IpAddress>> system_resolve(const std::string& host, unsigned port, std::chrono::milliseconds timeout) {
    // getaddrinfo has no time-out of its own: it runs on a thread of its own,
    // which is left to finish alone if it takes too long.
    struct Pending {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::vector<IpAddress>>> result;
    };
    // Shared ownership keeps the mutex and result alive for whichever side finishes last. The
    // thread also takes its own copies of host and port, since the caller's may be gone by the
    // time a slow lookup ends.
    auto pending = std::make_shared<Pending>();
    std::thread([pending, host, port] {
        Result<std::vector<IpAddress>> r = getaddrinfo_now(host, port);
        std::lock_guard lk(pending->mu);
        pending->result = std::move(r);
        pending->cv.notify_all();
    }).detach();
    std::unique_lock lk(pending->mu);
    // The predicate is tested before sleeping, so a lookup that finished before this wait began is
    // picked up at once and its notification is not missed.
    if (!pending->cv.wait_for(lk, timeout, [&] { return pending->result.has_value(); }))
        return fail("name resolution timed out");
    return std::move(*pending->result);
}

Result<std::vector<IpAddress>> resolve_public(const std::string& host, unsigned port, const FetchOptions& options) {
    Result<std::vector<IpAddress>> r = options.policy.resolve(host, port, options.timeouts.dns);
    if (!r) return fail("dns failed: " + r.error());
    if (r->empty()) return fail("host did not resolve");
    // One blocked address rejects the whole name: a host with one allowed and one blocked address
    // gives an error, not a list of one.
    for (const auto& ip : *r)
        if (options.policy.blocked(ip)) return fail("blocked address");
    return r;
}

// Both tests must pass. The policy is asked again at connect time, so being on the vetted list is
// not enough by itself.
bool connect_allowed(const IpAddress& ip, const std::vector<IpAddress>& vetted, const AddressPolicy& policy) {
    if (policy.blocked(ip)) return false;
    return std::find(vetted.begin(), vetted.end(), ip) != vetted.end();
}

// ---- one request -----------------------------------------------------------

namespace {

void init_curl_once() {
    // Concurrent first callers wait inside call_once until the global set-up has finished, so no
    // handle is created before it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasy {
    CURL* h = curl_easy_init();
    ~CurlEasy() {
        if (h) curl_easy_cleanup(h);
    }
};
struct CurlList {
    curl_slist* l = nullptr;
    ~CurlList() {
        if (l) curl_slist_free_all(l);
    }
    bool add(const std::string& s) {
        // On failure curl_slist_append returns null and leaves the old list intact. Keeping `l`
        // unchanged lets the destructor still free it.
        curl_slist* n = curl_slist_append(l, s.c_str());
        if (!n) return false;
        l = n;
        return true;
    }
};

// A tab or visible ASCII (0x20-0x7E) throughout.
bool is_visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Line ends are removed only at the back, because libcurl passes header lines with their CR LF.
// For example " text/html\r\n" becomes "text/html".
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What one request collects while it runs.
struct Hop {
    // Borrowed pointers: the address list and policy must outlive the transfer, as the socket
    // callback reads them.
    const std::vector<IpAddress>* vetted = nullptr;
    const AddressPolicy* policy = nullptr;
    unsigned port = 0;
    // Largest body size in bytes; `body` never grows past it.
    std::size_t cap = 0;

    bool refused_connect = false;
    bool too_large = false;
    // Headers of a final non-2xx answer are complete; its body is not read.
    bool stopped_after_headers = false;

    long status = 0;
    // Raw header values of the current response, names lower-cased; the first
    // of each name wins.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

// Returning `n` accepts the line; any other count makes libcurl end the transfer with
// CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response (after a 1xx, or the first): start afresh.
        hop->headers.clear();
        hop->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // Reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404. The
            // bound on `code` stops a long run of digits after four at most, before it could
            // overflow. A line with no space leaves the status at 0.
            long code = 0;
            size_t i = sp + 1;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000) code = code * 10 + (line[i++] - '0');
            hop->status = code;
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line ends the headers. Informational and 2xx answers carry on, while redirects
        // and errors stop here with their headers already collected.
        if (hop->status >= 300) {
            hop->stopped_after_headers = true;
            return 0;  // ends the transfer: only 2xx bodies are read
        }
        return n;
    }
    // A folded line is dropped, so a header value is what stood on its first line.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return n;  // folded continuation
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!hop->header(name)) hop->headers.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t n = size * count;
    // Also catches a body that arrives while the status is still 0 because the status line could
    // not be read.
    if (hop->status < 200 || hop->status > 299) {
        hop->stopped_after_headers = true;
        return 0;
    }
    // The subtraction cannot wrap, since `body` never exceeds `cap`. With a cap of 524288 and
    // 520000 bytes held, 4288 more fit; a chunk of 4289 is refused whole and the request fails
    // instead of yielding a cut body.
    if (n > hop->cap - hop->body.size()) {
        hop->too_large = true;
        return 0;
    }
    hop->body.append(data, n);
    return n;
}

// Every socket the client opens is checked against the vetted addresses and
// port of this hop, so no other resolution path can get past the pin.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* hop = static_cast<Hop*>(user);
    // A socket wanted for anything but an outgoing IP connection has no address here and is
    // refused below.
    auto ip = purpose == CURLSOCKTYPE_IPCXN ? ip_of_sockaddr(&addr->addr) : std::nullopt;
    unsigned port = 0;
    // The port is stored in network byte order, so it is converted before being compared with
    // `hop->port`.
    if (addr->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_port);
    else if (addr->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_port);
    if (!ip || port != hop->port || !connect_allowed(*ip, *hop->vetted, *hop->policy)) {
        // Lets `perform` report a blocked address instead of libcurl's general connection error.
        // The flag is not reset, so one refused socket fails the request.
        hop->refused_connect = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts. A failed
    // call returns -1, which libcurl takes as no socket.
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Builds one CURLOPT_RESOLVE entry in the form host:port:address,address. IPv6 addresses go in
// brackets because their colons would otherwise blend with the separators.
std::string resolve_entry(const std::string& host, unsigned port, const std::vector<IpAddress>& addrs) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (size_t i = 0; i < addrs.size(); ++i) {
        if (i) entry += ",";
        entry += addrs[i].v6 ? "[" + ip_text(addrs[i]) + "]" : ip_text(addrs[i]);
    }
    return entry;
}

std::string curl_text(CURLcode rc, const char* errbuf) {
    // The buffer holds detail about this transfer; the fixed text for the code is used when
    // libcurl wrote nothing there.
    if (errbuf && *errbuf) return errbuf;
    return curl_easy_strerror(rc);
}

// Sends GET `url` to one of the vetted addresses; fills `hop`. Returns the
// client library's error text on failure.
Result<void> perform(const Url& url, const std::string& host, const std::vector<IpAddress>& vetted,
                                         const FetchOptions& options, Hop& hop) {
    init_curl_once();
    CurlEasy easy;
    if (!easy.h) return fail(std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    CURL* h = easy.h;
    char errbuf[CURL_ERROR_SIZE] = {};
    // libcurl keeps a pointer to this list and does not copy it, so it has to live until the
    // transfer is over.
    CurlList pins;
    // A domain name is pinned to its vetted addresses (the name with and
    // without a trailing dot, as the client may look up either).
    if (!host.starts_with("[") && !parse_ip(host)) {
        // For the host "a.test." two entries are added, "a.test." and "a.test". A host made only
        // of dots leaves nothing here and gets no second entry.
        std::string bare = host;
        while (!bare.empty() && bare.back() == '.') bare.pop_back();
        if (!pins.add(resolve_entry(host, hop.port, vetted))) return fail("out of memory");
        if (bare != host && !bare.empty() && !pins.add(resolve_entry(bare, hop.port, vetted)))
            return fail("out of memory");
    }
    const auto& t = options.timeouts;
    CURLcode rc = CURLE_OK;
    // Keeps the first error and skips the options after it, so no request is sent with only part
    // of its settings. curl_easy_setopt is variadic and reads numeric options as long, hence the L
    // suffixes and casts below.
    auto set = [&](auto opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_CURLU, url.handle());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_MAXREDIRS, 0L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // A literal address needs no lookup and so has no entry; `on_open_socket` still checks where
    // it connects.
    if (pins.l) set(CURLOPT_RESOLVE, pins.l);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(t.hop.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, t.low_speed_bytes);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.low_speed_time.count()));
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &hop);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &hop);
    set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, &hop);
    if (rc != CURLE_OK) return fail(curl_text(rc, errbuf));

    rc = curl_easy_perform(h);
    // The flags come before `rc`, because a callback that stops the transfer leaves only a general
    // error code behind.
    if (hop.refused_connect) return fail("blocked address");
    if (hop.too_large) return fail("response too large");
    // A deliberate stop after the headers counts as success: the caller goes on to read `status`
    // and the location header.
    if (rc == CURLE_WRITE_ERROR && hop.stopped_after_headers) return {};
    if (rc != CURLE_OK) return fail(curl_text(rc, errbuf));
    return {};
}

// The host text of a URL as an address literal, if it is one.
std::optional<IpAddress> literal_host(const std::string& host) {
    // Brackets mark an IPv6 literal. Outside brackets only IPv4 is accepted, and other text is
    // treated as a name to resolve. The size test keeps the subtraction from wrapping.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return parse_ip(host.substr(1, host.size() - 2));
    auto ip = parse_ip(host);
    if (ip && !ip->v6) return ip;
    return std::nullopt;
}

}  // namespace

Result<GuardedResponse> fetch_guarded(const Url& url, std::size_t cap, const FetchOptions& options) {
    const AddressPolicy& policy = options.policy;
    Url current = url;
    for (int requests = 0;; ++requests) {
        // Passes 0 to 4 send requests. If the fifth answer is also a redirect, the next pass fails
        // here before anything is sent.
        if (requests == kMaxRequests) return fail("too many redirects");
        // Credentials in a link are never sent anywhere.
        current.strip_userinfo();

        // Checked on each pass, as a redirect can lead to a different scheme, port or host.
        std::string scheme = current.scheme();
        if (scheme != "http" && scheme != "https") return fail("unsupported scheme");
        if (auto p = current.explicit_port();
            p && std::find(policy.ports.begin(), policy.ports.end(), *p) == policy.ports.end())
            return fail("non-standard port");
        std::string host = current.host();
        if (host.empty()) return fail("missing host");
        auto port = current.port();
        if (!port) return fail("missing port");

        std::vector<IpAddress> vetted;
        if (auto literal = literal_host(host)) {
            // A literal never goes through `resolve_public`, so the policy is applied to it here.
            if (policy.blocked(*literal)) return fail("blocked address");
            vetted.push_back(*literal);
        } else {
            auto resolved = resolve_public(host, *port, options);
            if (!resolved) return fail(resolved.error());
            vetted = std::move(*resolved);
        }

        // A new `Hop` for each request keeps headers, flags and body bytes of the previous answer
        // out of this one.
        Hop hop;
        hop.vetted = &vetted;
        hop.policy = &policy;
        hop.port = *port;
        hop.cap = cap;
        if (auto r = perform(current, host, vetted, options, hop); !r) return fail(r.error());

        // Any 3xx is handled as a redirect, so one without a usable Location, such as a 304, is an
        // error.
        if (hop.status >= 300 && hop.status <= 399) {
            auto location = hop.header("location");
            if (!location || !is_visible_ascii(*location)) return fail("redirect without location");
            std::string error;
            auto next = current.join(*location, &error);
            if (!next) {
                // When the join fails, the scheme in the header picks the message: a target with a
                // scheme other than http or https is reported as unsupported, anything else with
                // the error from `join`.
                const std::string scheme = scheme_of(*location);
                if (!scheme.empty() && scheme != "http" && scheme != "https") return fail("unsupported scheme");
                return fail(error);
            }
            current = std::move(*next);
            continue;
        }
        if (hop.status >= 200 && hop.status <= 299) {
            GuardedResponse out;
            current.strip_userinfo();
            out.final_url = current.text();
            out.body = std::move(hop.body);
            auto ct = hop.header("content-type");
            if (ct && is_visible_ascii(*ct)) out.content_type = *ct;
            return out;
        }
        // Error answers such as 404 end up here, since `perform` returns normally after stopping
        // at their headers.
        return fail("http status " + std::to_string(hop.status));
    }
}

}  // namespace link_preview
