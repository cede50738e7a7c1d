// A small HTTP/1.1 server on 127.0.0.1 for the link-preview tests: one thread
// accepts, one thread per connection answers through a handler. Every wait in
// it is bounded and it stops by itself after `kLifetime` at the latest.
#pragma once

#include "link_preview/fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lp_test {

using namespace std::chrono_literals;

// The head of one request as parse() splits it: the request line without its version, then the
// header lines up to the blank line. A request body is not kept.
struct HttpRequest {
    std::string method;
    std::string target;
    // Names lower-cased.
    std::vector<std::pair<std::string, std::string>> headers;
    // `name` must be given in lower case to match. The first of repeated headers wins; an absent
    // header and an empty one both give "", which has_header() tells apart.
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return {};
    }
    bool has_header(const std::string& name) const {
        return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    }
};

struct HttpReply {
    int status = 200;
    // Raw header lines' name and value, sent as given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When false, and no such header is given by hand, the close of the connection is what marks
    // the end of the body.
    bool content_length = true;
    // Wait before anything is sent.
    std::chrono::milliseconds delay{0};
    // Wait between the headers and the body.
    std::chrono::milliseconds stall{0};
    // When set, the body goes out in pieces of this size, `gap` apart.
    std::size_t piece = 0;
    std::chrono::milliseconds gap{0};
};

inline HttpReply status_only(int status) {
    HttpReply r;
    r.status = status;
    return r;
}
inline HttpReply html(std::string body, std::string type = "text/html; charset=utf-8") {
    HttpReply r;
    r.headers = {{"Content-Type", std::move(type)}};
    r.body = std::move(body);
    return r;
}
inline HttpReply redirect(int status, std::string location) {
    HttpReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// The handler runs on the connection threads, several at once when clients overlap, so whatever it
// captures must bear concurrent calls and outlive the server.
class LocalHttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;
    static constexpr auto kLifetime = 60s;

    // The socket listens and the port is known when the constructor returns, so a test can connect
    // at once. The thread starts last, in the body, after the members it reads have their values.
    explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, which getsockname() then reads back.
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind/listen failed");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        deadline_ = std::chrono::steady_clock::now() + kLifetime;
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The acceptor is joined first so that no further worker can appear, then the workers; the
    // listening socket is closed last because accept_loop() polls it.
    ~LocalHttpServer() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            // The threads are moved out and joined without the lock: a worker may still have to
            // take `mu_` to record its request, and joining while holding it would deadlock.
            std::lock_guard lk(mu_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        ::close(fd_);
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    unsigned port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }
    // Counts connections being served, including ones that have not sent a request yet.
    int max_concurrent() const { return max_active_; }
    std::vector<HttpRequest> seen() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    bool stopping() const { return stop_ || std::chrono::steady_clock::now() > deadline_; }

    // Sleeps up to `d`, waking early when the server stops.
    void wait(std::chrono::milliseconds d) const {
        auto until = std::chrono::steady_clock::now() + d;
        while (!stopping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }

    void accept_loop() {
        while (!stopping()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lk(mu_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    bool send_all(int c, std::string_view data) const {
        while (!data.empty()) {
            // send() may take only part of the data, so the loop drops what went out and goes on.
            // MSG_NOSIGNAL turns a client that has gone into an error result instead of a SIGPIPE
            // that would end the test process.
            ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void serve(int c) {
        int now = ++active_;
        int prev = max_active_;
        // Raises the maximum without a lock. A failed exchange reloads `prev`: with `now` 3 and
        // `prev` 2, if another thread has stored 4 meanwhile, `prev` becomes 4 and the loop ends.
        while (now > prev && !max_active_.compare_exchange_weak(prev, now)) {
        }
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        char buf[4096];
        // The whole buffer is searched each time, so a blank line split over two reads is found. A
        // head still incomplete at the size cap, after two seconds of silence or at a stop is
        // closed without a reply and not counted.
        while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536 && !stopping()) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        if (in.find("\r\n\r\n") != std::string::npos) {
            HttpRequest req = parse(in);
            ++requests_;
            {
                // The lock ends before the handler runs, so a slow handler does not hold up other
                // connections and may itself call seen().
                std::lock_guard lk(mu_);
                seen_.push_back(req);
            }
            respond(c, handler_(req));
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
        --active_;
    }

    static HttpRequest parse(const std::string& in) {
        HttpRequest req;
        size_t eol = in.find("\r\n");
        std::string first = in.substr(0, eol);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "GET" and "/a". With a single
        // space both indices are equal, the length wraps to npos and the target is the rest of the
        // line.
        size_t a = first.find(' '), b = first.rfind(' ');
        req.method = first.substr(0, a);
        req.target = a == std::string::npos ? "" : first.substr(a + 1, b - a - 1);
        size_t pos = eol + 2;
        while (pos < in.size()) {
            size_t e = in.find("\r\n", pos);
            if (e == std::string::npos || e == pos) break;
            std::string line = in.substr(pos, e - pos);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                req.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
            }
            pos = e + 2;
        }
        return req;
    }

    void respond(int c, const HttpReply& r) {
        wait(r.delay);
        if (stopping()) return;
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
        // A Content-Length among these goes out beside the computed one unless `content_length` is
        // false.
        for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
        if (r.content_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!send_all(c, head)) return;
        wait(r.stall);
        if (stopping()) return;
        if (r.piece == 0) {
            send_all(c, r.body);
            return;
        }
        // substr() shortens the last piece: 10 bytes with `piece` 4 go out as 4, 4 and 2, with a
        // wait after each.
        for (size_t at = 0; at < r.body.size() && !stopping(); at += r.piece) {
            if (!send_all(c, std::string_view(r.body).substr(at, r.piece))) return;
            wait(r.gap);
        }
    }

    Handler handler_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<HttpRequest> seen_;
    std::atomic<int> requests_{0};
    std::atomic<int> active_{0};
    std::atomic<int> max_active_{0};
};

// The production rules with one exception, 127.0.0.1, so that the fetcher can
// reach the servers above; the server's port is allowed beside 80 and 443.
// Names: "site.test" is 127.0.0.1, "mixed.test" 127.0.0.1 and 10.0.0.1,
// "empty.test" has no address; every other name fails to resolve.
inline link_preview::FetchOptions local_options(unsigned port) {
    using namespace link_preview;
    FetchOptions o = default_fetch_options();
    const IpAddress loopback = *parse_ip("127.0.0.1");
    o.policy.blocked = [loopback](const IpAddress& ip) { return ip != loopback && is_blocked_ip(ip); };
    o.policy.ports = {80, 443, port};
    o.policy.resolve = [](const std::string& host, unsigned, std::chrono::milliseconds) -> Result<std::vector<IpAddress>> {
        static const std::map<std::string, std::vector<std::string>> names = {
            {"site.test", {"127.0.0.1"}},
            {"mixed.test", {"127.0.0.1", "10.0.0.1"}},
            {"empty.test", {}},
        };
        auto it = names.find(host);
        if (it == names.end()) return fail("Name or service not known");
        // "empty.test" succeeds with an empty list, a different outcome from the failure of an
        // unknown name.
        std::vector<IpAddress> out;
        for (const auto& t : it->second) out.push_back(*parse_ip(t));
        return out;
    };
    o.timeouts.dns = 2s;
    o.timeouts.connect = 2s;
    o.timeouts.hop = 3s;
    o.timeouts.low_speed_bytes = 1024;
    o.timeouts.low_speed_time = 1s;
    return o;
}

}  // namespace lp_test
