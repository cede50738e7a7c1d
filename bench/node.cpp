// bench-node: the discovery node under load, beside a minimal relay
// (bench-node-relay: challenge, relay, no map) started in the same run.
// Clients on loopback, each registering with its own Ed25519 key, at 100,
// 1,000 and 10,000 connected. For each server and size it measures:
//   - registrations a second: every client connects, registers and answers
//     its challenge, 64 at a time per client thread; and the server's CPU
//     time a registration, which a busy machine disturbs less;
//   - the signal round trip between two registered clients (median, p99),
//     once the maps that registering set off have gone out, and again while
//     others join and leave (10 a second each way, the node sending maps);
//   - the network-map bytes the connected clients receive while they
//     register, and while others join and leave, counted on the wire (frame
//     heads and compressed payloads): bytes a second, maps a socket, the
//     shortest gap between two maps to one socket after the one it got on
//     registering;
//   - the map text and wire bytes each client that joins for a while
//     receives, and how many maps;
//   - the server's resident memory per connected client.
// The clients offer compression (permessage-deflate) as the app's web view
// does; the relay, like any server, may decline it, and does.
// Each figure is the median of several runs; the node and the relay take
// turns. The clients connect from many loopback addresses (32 from each),
// so the node runs with its own limits per address.
//
// Usage: bench-node NODE_BINARY RELAY_BINARY [CLIENTS...]
// Environment: BENCH_NODE_RUNS (default 3).
#include "measure.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using bench::Clock;

namespace {

constexpr int kThreads = 4;           // client threads: the server under test has one core, and a client inflates each map it gets
constexpr int kWindow = 32;           // registrations in flight per client thread (128 in all)
constexpr int kPerSource = 32;        // clients per loopback source address
constexpr int kPairs = 20;            // round-trip pairs
constexpr int kTripsPerPair = 100;    // within the node's burst of frames a socket may send
constexpr int kWarmupTrips = 5;
constexpr double kChurnSeconds = 11;  // two map intervals and a little more
constexpr int kChurnLive = 10;        // churn clients online at once
constexpr double kRegisterTimeoutS = 120;
constexpr size_t kKeptMessageBytes = 8192;  // messages the clients read whole

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench-node: %s\n", what.c_str());
    std::exit(1);
}

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::string hex(const uint8_t* p, size_t n) {
    std::string out(n * 2, '\0');
    sodium_bin2hex(out.data(), out.size() + 1, p, n);
    return out;
}

struct Key {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    std::string peer_id;
};

std::vector<Key> make_keys(size_t n) {
    std::vector<Key> keys(n);
    for (Key& k : keys) {
        crypto_sign_keypair(k.pk, k.sk);
        k.peer_id = hex(k.pk, sizeof k.pk);
    }
    return keys;
}

// 127.<net>.x.y, kPerSource clients on each.
net::ip::address_v4 source_of(int net_byte, int index) {
    const uint32_t a = uint32_t(index / kPerSource) + 1;
    return net::ip::address_v4((127u << 24) | (uint32_t(net_byte) << 16) | (a & 0xffff));
}

// A client's TCP socket, telling the size on the wire of each frame that
// comes in: past the answer to the upgrade, it follows the frame heads in
// the bytes as they are read. Server frames are unmasked: a head is 2, 4 or
// 10 bytes.
class WireSocket {
public:
    using executor_type = tcp::socket::executor_type;
    explicit WireSocket(net::io_context& io) : socket_(io) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        socket_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](beast::error_code ec, size_t n) mutable {
            size_t left = n;
            for (auto it = net::buffer_sequence_begin(buffers); left > 0 && it != net::buffer_sequence_end(buffers); ++it) {
                const net::const_buffer b = *it;
                const size_t take = std::min(left, b.size());
                follow(static_cast<const uint8_t*>(b.data()), take);
                left -= take;
            }
            std::move(h)(ec, n);
        });
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }

    // The wire size of the next whole data message read, its frames'
    // heads included; control frames between are passed over.
    size_t take_message_bytes() {
        size_t total = 0;
        while (!frames_.empty()) {
            const FrameSeen f = frames_.front();
            frames_.pop_front();
            if (f.control) continue;
            total += f.bytes;
            if (f.fin) break;
        }
        return total;
    }

private:
    struct FrameSeen {
        size_t bytes;
        bool fin, control;
    };

    void follow(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n;) {
            // The answer to the upgrade comes first, up to its blank line.
            if (http_tail_ < 4) {
                http_tail_ = p[i++] == "\r\n\r\n"[http_tail_] ? http_tail_ + 1 : p[i - 1] == '\r' ? 1 : 0;
                continue;
            }
            if (payload_left_ > 0) {
                const size_t take = std::min<uint64_t>(payload_left_, n - i);
                payload_left_ -= take;
                i += take;
                if (payload_left_ == 0) frames_.push_back(current_);
                continue;
            }
            head_[head_size_++] = p[i++];
            const size_t need = head_size_ < 2 ? 2 : (head_[1] & 0x7f) == 126 ? 4 : (head_[1] & 0x7f) == 127 ? 10 : 2;
            if (head_size_ < need) continue;
            uint64_t length = head_[1] & 0x7f;
            if (need > 2) {
                length = 0;
                for (size_t k = 2; k < need; ++k) length = (length << 8) | head_[k];
            }
            current_ = FrameSeen{need + length, (head_[0] & 0x80) != 0, (head_[0] & 0x0f) >= 8};
            head_size_ = 0;
            payload_left_ = length;
            if (length == 0) frames_.push_back(current_);
        }
    }

    tcp::socket socket_;
    size_t http_tail_ = 0;  // bytes of "\r\n\r\n" matched so far
    std::array<uint8_t, 10> head_{};
    size_t head_size_ = 0;
    uint64_t payload_left_ = 0;
    FrameSeen current_{};
    std::deque<FrameSeen> frames_;
};

template <class Handler>
void async_teardown(beast::role_type role, WireSocket& s, Handler&& handler) {
    websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// ---- the server process ------------------------------------------------

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::thread drain;
    std::mutex mu;
    std::deque<std::string> tail;  // its last lines, for a failure report

    ~Server() { stop(); }

    void start(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe(fds) != 0) die("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        std::promise<int> listening;
        auto got_port = listening.get_future();
        // Reads every line, so that a chatty server never blocks on its pipe.
        drain = std::thread([this, fd = fds[0], p = std::move(listening)]() mutable {
            std::string line;
            bool told = false;
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] != '\n') {
                        line += buf[i];
                        continue;
                    }
                    const size_t at = line.find("listening on ");
                    if (!told && at != std::string::npos) {
                        std::string word = line.substr(at + 13);
                        word = word.substr(0, word.find(' '));
                        word = word.substr(word.rfind(':') + 1);
                        p.set_value(std::atoi(word.c_str()));
                        told = true;
                    }
                    std::lock_guard lock(mu);
                    tail.push_back(line);
                    if (tail.size() > 20) tail.pop_front();
                    line.clear();
                }
            }
            if (!told) p.set_value(0);
            ::close(fd);
        });
        if (got_port.wait_for(std::chrono::seconds(15)) != std::future_status::ready || (port = got_port.get()) == 0)
            die(argv[0] + " did not start:\n" + last_lines());
    }

    std::string last_lines() {
        std::lock_guard lock(mu);
        std::string out;
        for (const std::string& l : tail) out += "  " + l + "\n";
        return out;
    }

    // Resident memory in KiB.
    double rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string word;
        while (in >> word)
            if (word == "VmRSS:") {
                double kib = 0;
                in >> kib;
                return kib;
            }
        return 0;
    }

    // Seconds the process has run on a CPU, all its threads together.
    double cpu_s() const {
        double ns = 0;
        const std::string task = "/proc/" + std::to_string(pid) + "/task";
        for (const auto& t : std::filesystem::directory_iterator(task)) {
            std::ifstream in(t.path() / "schedstat");
            double thread_ns = 0;
            in >> thread_ns;
            ns += thread_ns;
        }
        return ns / 1e9;
    }

    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        if (drain.joinable()) drain.join();
    }
};

// ---- one client --------------------------------------------------------

struct Run;
class Client;

// One client thread and the standing clients it runs, started kWindow at a time.
struct Lane {
    net::io_context io{1};
    std::vector<std::shared_ptr<Client>> clients;
    size_t next = 0;
    int in_flight = 0;
    std::thread thread;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // A client of no lane joins for a while and is not counted.
    Client(Run& run, Lane& lane, const Key& key, net::ip::address_v4 source, bool standing)
        : run_(run), ws_(lane.io), key_(key), source_(source), lane_(standing ? &lane : nullptr) {
        // Offered as the app's web view offers it. The client's own window
        // is kept small (the node reads any), so that 10,000 of them fit in
        // this process.
        websocket::permessage_deflate pmd;
        pmd.client_enable = true;
        pmd.client_max_window_bits = 9;
        pmd.memLevel = 1;
        pmd.compLevel = 6;
        ws_.set_option(pmd);
    }

    void start();
    void close() {
        closing_ = true;
        beast::error_code ec;
        ws_.next_layer().next_layer().close(ec);
    }
    void send(std::string text) {
        out_.push_back(std::move(text));
        if (!writing_) write_next();
    }
    // Sends `count` signals to `to`, one at a time, each after the answer to
    // the last; the first `warmup` are not timed.
    void start_trips(const std::string& to, int count, int warmup, std::function<void()> done) {
        trip_to_ = to;
        trips_done_ = std::move(done);
        trips_left_ = count + warmup;
        trips_timed_ = count;
        send_trip();
    }

    const std::string& peer_id() const { return key_.peer_id; }
    std::vector<double> trip_ms;
    double min_map_gap = std::numeric_limits<double>::infinity();
    bool dropped = false;  // closed by the server

private:
    void fail();
    void read();
    void write_next();
    void on_message();
    void send_trip() {
        trip_sent_ = Clock::now();
        send(json{{"type", "signal"}, {"targetPeerId", trip_to_}, {"payload", {{"type", "offer"}, {"sdp", "trip"}}}}.dump());
    }

    Run& run_;
    websocket::stream<WireSocket> ws_;
    std::array<char, 4096> chunk_;
    std::string message_;  // the message so far, or the last bytes of a large one
    size_t message_bytes_ = 0;       // of its text
    size_t message_wire_bytes_ = 0;  // on the wire
    std::deque<std::string> out_;
    bool writing_ = false;
    const Key& key_;
    net::ip::address_v4 source_;
    Lane* lane_;
    bool registered_ = false;
    bool reported_ = false;
    bool closing_ = false;
    double last_map_ = -1;
    int maps_seen_ = 0;
    std::string trip_to_;
    int trips_left_ = 0;
    int trips_timed_ = 0;
    Clock::time_point trip_sent_;
    std::function<void()> trips_done_;
};

// One server, one size: the clients and the threads that run them.
struct Run {
    tcp::endpoint server;
    std::atomic<int> registered{0}, failed{0};
    std::atomic<uint64_t> map_bytes{0}, map_text_bytes{0}, map_frames{0};
    // What the clients that join and leave got: they run on one lane.
    uint64_t joiner_map_bytes = 0, joiner_map_text_bytes = 0, joiner_map_frames = 0;
    std::mutex mu;
    std::condition_variable cv;

    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<std::shared_ptr<Client>> standing;  // in key order

    // The standing clients' lanes, then one of its own for those that join
    // and leave: their registrations and maps take no time from the lanes
    // that time round trips.
    Run(int port, const std::vector<Key>& keys, size_t n) : server(net::ip::make_address("127.0.0.1"), port) {
        for (int t = 0; t <= kThreads; ++t) lanes.push_back(std::make_unique<Lane>());
        for (size_t i = 0; i < n; ++i) {
            Lane& lane = *lanes[i % kThreads];
            auto c = std::make_shared<Client>(*this, lane, keys[i], source_of(1, int(i)), true);
            lane.clients.push_back(c);
            standing.push_back(c);
        }
        for (auto& lane : lanes) {
            lane->thread = std::thread([l = lane.get()] {
                auto guard = net::make_work_guard(l->io);
                l->io.run();
            });
        }
    }

    ~Run() {
        for (auto& lane : lanes) lane->io.stop();
        for (auto& lane : lanes) lane->thread.join();
    }

    // Runs fn on a lane's thread and waits for it.
    void on_lane(Lane& lane, const std::function<void()>& fn) {
        std::promise<void> done;
        net::post(lane.io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    void feed(Lane& lane) {
        while (lane.in_flight < kWindow && lane.next < lane.clients.size()) {
            ++lane.in_flight;
            lane.clients[lane.next++]->start();
        }
    }

    void finished_registering(Lane& lane, bool ok) {
        (ok ? registered : failed).fetch_add(1);
        --lane.in_flight;
        feed(lane);
        std::lock_guard lock(mu);
        cv.notify_all();
    }

    // Seconds until every client registered or failed; -1 past the time-out.
    double register_all() {
        const auto t0 = Clock::now();
        for (auto& lane : lanes) net::post(lane->io, [this, l = lane.get()] { feed(*l); });
        std::unique_lock lock(mu);
        const bool all = cv.wait_for(lock, std::chrono::duration<double>(kRegisterTimeoutS), [&] {
            return size_t(registered + failed) == standing.size();
        });
        return all ? bench::seconds_since(t0) : -1;
    }
};

void Client::start() {
    auto self = shared_from_this();
    beast::error_code ec;
    auto& sock = ws_.next_layer().next_layer();
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(source_, 0), ec);
    if (ec) return fail();
    sock.async_connect(run_.server, [self](beast::error_code ec) {
        if (ec) return self->fail();
        self->ws_.next_layer().next_layer().set_option(tcp::no_delay(true));
        self->ws_.async_handshake("127.0.0.1:" + std::to_string(self->run_.server.port()), "/", [self](beast::error_code ec) {
            if (ec) return self->fail();
            self->send(json{{"type", "register"}, {"peerId", self->key_.peer_id}, {"displayName", "bench"},
                            {"deviceId", "bench-" + self->key_.peer_id.substr(0, 8)}, {"protocolVersion", 2}}
                           .dump());
            self->read();
        });
    });
}

void Client::fail() {
    if (registered_ && !closing_) dropped = true;
    if (!reported_ && lane_) {
        reported_ = true;
        run_.finished_registering(*lane_, false);
    }
}

// A message is read in pieces: a small one is kept whole for on_frame, a
// large one (a map) only by its size and its last bytes, so that thousands
// of clients neither hold nor copy the maps they get.
void Client::read() {
    ws_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t n) {
        if (ec) return self->fail();
        self->message_bytes_ += n;
        if (self->message_bytes_ <= kKeptMessageBytes) {
            self->message_.append(self->chunk_.data(), n);
        } else {
            self->message_.append(self->chunk_.data(), n);
            if (self->message_.size() > 64) self->message_.erase(0, self->message_.size() - 64);
        }
        if (self->ws_.is_message_done()) {
            self->message_wire_bytes_ = self->ws_.next_layer().take_message_bytes();
            self->on_message();
            self->message_.clear();
            if (self->message_.capacity() > kKeptMessageBytes) self->message_.shrink_to_fit();
            self->message_bytes_ = 0;
        }
        self->read();
    });
}

void Client::write_next() {
    if (out_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->out_.pop_front();
        self->write_next();
    });
}

bool ends_with(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

void Client::on_message() {
    const std::string& text = message_;
    // A map is the only large frame; it is told by its type alone, unparsed.
    if (ends_with(text, "\"type\":\"network-map\"}")) {
        if (!lane_) {
            run_.joiner_map_bytes += message_wire_bytes_;
            run_.joiner_map_text_bytes += message_bytes_;
            run_.joiner_map_frames += 1;
            return;
        }
        // The first map comes with the registration; the gaps that count are
        // those between the coalesced ones after it.
        const double t = now_s();
        if (++maps_seen_ >= 3) min_map_gap = std::min(min_map_gap, t - last_map_);
        last_map_ = t;
        run_.map_bytes += message_wire_bytes_;
        run_.map_text_bytes += message_bytes_;
        run_.map_frames += 1;
        return;
    }
    if (message_bytes_ > kKeptMessageBytes) return;
    const json frame = json::parse(text, nullptr, false);
    if (!frame.is_object() || !frame.contains("type") || !frame["type"].is_string()) return;
    const std::string type = frame["type"];
    if (type == "challenge") {
        const std::string nonce_hex = frame.value("nonce", "");
        uint8_t nonce[32], sig[crypto_sign_BYTES];
        size_t len = 0;
        if (sodium_hex2bin(nonce, sizeof nonce, nonce_hex.c_str(), nonce_hex.size(), nullptr, &len, nullptr) != 0 || len != 32)
            return fail();
        crypto_sign_detached(sig, nullptr, nonce, sizeof nonce, key_.sk);
        send(json{{"type", "challenge-response"}, {"signature", hex(sig, sizeof sig)}}.dump());
    } else if (type == "self-devices" && !registered_) {
        registered_ = true;
        if (lane_ && !reported_) run_.finished_registering(*lane_, true);
        reported_ = true;
    } else if (type == "ping") {
        send(R"({"type":"pong"})");
    } else if (type == "signal" && frame.contains("payload") && frame["payload"].is_object()) {
        const json& p = frame["payload"];
        const std::string from = frame.value("fromPeerId", "");
        if (p.value("type", "") == "offer") {
            send(json{{"type", "signal"}, {"targetPeerId", from}, {"payload", {{"type", "answer"}, {"sdp", "trip"}}}}.dump());
        } else if (p.value("type", "") == "answer" && trips_left_ > 0) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - trip_sent_).count();
            if (trips_left_-- <= trips_timed_) trip_ms.push_back(ms);
            if (trips_left_ > 0) {
                send_trip();
            } else if (trips_done_) {
                trips_done_();
            }
        }
    }
}

// ---- one measured run ---------------------------------------------------

struct Figures {
    double reg_per_s = 0;  // 0 when registration did not complete
    double cpu_us_per_reg = 0;
    double registered = 0;
    double rtt_median_ms = 0, rtt_p99_ms = 0;
    double churn_rtt_median_ms = 0, churn_rtt_p99_ms = 0;
    double map_bytes_registering = 0, map_text_bytes_registering = 0;
    double churn_map_bytes_per_s = 0, churn_maps_per_socket = 0, min_map_gap_s = 0;
    double joiner_map_bytes = 0, joiner_map_text_bytes = 0, joiner_maps = 0;  // a joining client's
    double kib_per_client = 0;
    double held = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - 1)];
}

// The lane standing client i runs on: the clients are dealt out in turn.
Lane& lane_of(Run& run, size_t i) { return *run.lanes[i % kThreads]; }

// `count` round trips from the first client of pair p to the second, on
// the first one's lane.
void trips_of_pair(Run& run, size_t p, int count, int warmup) {
    auto& a = run.standing[2 * p];
    auto& b = run.standing[2 * p + 1];
    std::promise<void> done;
    auto finished = done.get_future();
    net::post(lane_of(run, 2 * p).io, [&] { a->start_trips(b->peer_id(), count, warmup, [&done] { done.set_value(); }); });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) die("round trips did not finish");
}

size_t pairs_of(const Run& run) { return std::min<size_t>(kPairs, run.standing.size() / 2); }

// The samples the pairs took, cleared for the next phase.
std::vector<double> take_trips(Run& run) {
    std::vector<double> all;
    for (size_t p = 0; p < pairs_of(run); ++p)
        run.on_lane(lane_of(run, 2 * p), [&] {
            auto& a = run.standing[2 * p];
            all.insert(all.end(), a->trip_ms.begin(), a->trip_ms.end());
            a->trip_ms.clear();
        });
    return all;
}

// Round trips between pairs of standing clients, one pair at a time.
std::vector<double> round_trips(Run& run) {
    for (size_t p = 0; p < pairs_of(run); ++p) trips_of_pair(run, p, kTripsPerPair, kWarmupTrips);
    return take_trips(run);
}

// Waits until the maps that registering set off have gone out: past one
// map interval, and then none for half a second.
void settle(Run& run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    for (int i = 0; i < 60; ++i) {
        const uint64_t before = run.map_frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (run.map_frames == before) return;
    }
}

struct Churned {
    double map_bytes_per_s = 0;   // to the standing sockets
    double maps_per_socket = 0;   // a standing socket's, in the window
    double joiner_map_bytes = 0, joiner_map_text_bytes = 0, joiner_maps = 0;  // a joining client's
};

// Others join and leave while the standing clients stay, and one round trip
// goes every 5 ms, pair after pair.
Churned churn(Run& run, const std::vector<Key>& churn_keys) {
    Lane& lane = *run.lanes.back();
    std::atomic<bool> churning{true};
    std::thread trips([&] {
        for (size_t k = 0; churning; ++k) {
            const auto next = Clock::now() + std::chrono::milliseconds(5);
            trips_of_pair(run, k % pairs_of(run), 1, 0);
            std::this_thread::sleep_until(next);
        }
    });
    std::deque<std::shared_ptr<Client>> live;
    const uint64_t bytes0 = run.map_bytes, frames0 = run.map_frames;
    const auto t0 = Clock::now();
    size_t next = 0;
    while (bench::seconds_since(t0) < kChurnSeconds && next < churn_keys.size()) {
        run.on_lane(lane, [&] {
            auto c = std::make_shared<Client>(run, lane, churn_keys[next], source_of(2, int(next)), false);
            ++next;
            c->start();
            live.push_back(c);
            if (live.size() > size_t(kChurnLive)) {
                live.front()->close();
                live.pop_front();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = bench::seconds_since(t0);
    churning = false;
    trips.join();
    Churned out;
    run.on_lane(lane, [&] {
        for (auto& c : live) c->close();
        live.clear();
        const double joined = double(std::max<size_t>(next, 1));
        out.joiner_map_bytes = double(run.joiner_map_bytes) / joined;
        out.joiner_map_text_bytes = double(run.joiner_map_text_bytes) / joined;
        out.joiner_maps = double(run.joiner_map_frames) / joined;
    });
    out.map_bytes_per_s = double(run.map_bytes - bytes0) / seconds;
    out.maps_per_socket = double(run.map_frames - frames0) / double(run.standing.size());
    return out;
}

Figures measure(Server& server, const std::vector<Key>& keys, const std::vector<Key>& churn_keys, size_t n) {
    Figures f;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double base_kib = server.rss_kib();
    Run run(server.port, keys, n);
    const double cpu0 = server.cpu_s();
    const double seconds = run.register_all();
    f.cpu_us_per_reg = (server.cpu_s() - cpu0) / double(n) * 1e6;
    f.registered = run.registered;
    if (seconds < 0 || run.registered < int(n)) {
        std::fprintf(stderr, "bench-node: %d of %zu registered, %d failed\n%s", int(run.registered), n, int(run.failed),
                     server.last_lines().c_str());
        f.map_bytes_registering = double(run.map_bytes);
        return f;
    }
    f.reg_per_s = double(n) / seconds;
    f.map_bytes_registering = double(run.map_bytes);
    f.map_text_bytes_registering = double(run.map_text_bytes);
    settle(run);
    const std::vector<double> trips = round_trips(run);
    f.rtt_median_ms = percentile(trips, 0.5);
    f.rtt_p99_ms = percentile(trips, 0.99);
    const Churned churned = churn(run, churn_keys);
    f.churn_map_bytes_per_s = churned.map_bytes_per_s;
    f.churn_maps_per_socket = churned.maps_per_socket;
    f.joiner_map_bytes = churned.joiner_map_bytes;
    f.joiner_map_text_bytes = churned.joiner_map_text_bytes;
    f.joiner_maps = churned.joiner_maps;
    const std::vector<double> churn_trips = take_trips(run);
    f.churn_rtt_median_ms = percentile(churn_trips, 0.5);
    f.churn_rtt_p99_ms = percentile(churn_trips, 0.99);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.kib_per_client = (server.rss_kib() - base_kib) / double(n);
    double gap = std::numeric_limits<double>::infinity();
    int held = 0;
    for (auto& lane : run.lanes)
        run.on_lane(*lane, [&] {
            for (size_t i = 0; i < lane->clients.size(); ++i) {
                const auto& c = lane->clients[i];
                gap = std::min(gap, c->min_map_gap);
                held += !c->dropped;
            }
        });
    f.min_map_gap_s = std::isinf(gap) ? 0 : gap;
    f.held = held;
    return f;
}

double median_of(const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.*field);
    return bench::median(v);
}

std::string bytes_text(double b) {
    char buf[64];
    if (b >= 1e6) std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
    else std::snprintf(buf, sizeof buf, "%.1f KB", b / 1e3);
    return buf;
}

std::string load_text() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 3) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: bench-node NODE_BINARY RELAY_BINARY [CLIENTS...]");
    if (sodium_init() < 0) die("libsodium");
    ::signal(SIGPIPE, SIG_IGN);
    const std::string node_bin = argv[1], relay_bin = argv[2];
    std::vector<size_t> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(size_t(std::atol(argv[i])));
    if (sizes.empty()) sizes = {100, 1000, 10000};
    const int runs = std::max(1, std::atoi(std::getenv("BENCH_NODE_RUNS") ? std::getenv("BENCH_NODE_RUNS") : "3"));
    const std::vector<Key> keys = make_keys(*std::max_element(sizes.begin(), sizes.end()));
    const std::vector<Key> churn_keys = make_keys(size_t(kChurnSeconds * 10) + 20);

    std::printf("bench node: clients on loopback, each with its own Ed25519 key; median of %d runs, the node beside a "
                "minimal relay (challenge, relay, no map); load average %s\n",
                runs, load_text().c_str());
    for (size_t n : sizes) {
        std::vector<Figures> node_runs, relay_runs;
        for (int r = 0; r < runs; ++r) {
            {
                Server s;
                s.start({node_bin, "--listen", "127.0.0.1:0"});
                node_runs.push_back(measure(s, keys, churn_keys, n));
            }
            {
                Server s;
                s.start({relay_bin});
                relay_runs.push_back(measure(s, keys, churn_keys, n));
            }
        }
        const double node_reg = median_of(node_runs, &Figures::reg_per_s), relay_reg = median_of(relay_runs, &Figures::reg_per_s);
        const double node_med = median_of(node_runs, &Figures::rtt_median_ms), relay_med = median_of(relay_runs, &Figures::rtt_median_ms);
        const double node_p99 = median_of(node_runs, &Figures::rtt_p99_ms), relay_p99 = median_of(relay_runs, &Figures::rtt_p99_ms);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("  %zu clients (load average %s)\n", n, load_text().c_str());
        if (node_reg == 0) {
            std::printf("    node: registration did not complete within %.0f s (%d of %zu registered)\n", kRegisterTimeoutS,
                        int(median_of(node_runs, &Figures::registered)), n);
            continue;
        }
        std::printf("    registrations a second   node %8.0f   relay %8.0f   relay/node %.2f (goal <= 1.30 at 10,000)\n", node_reg, relay_reg,
                    ratio(relay_reg, node_reg));
        const double node_cpu = median_of(node_runs, &Figures::cpu_us_per_reg), relay_cpu = median_of(relay_runs, &Figures::cpu_us_per_reg);
        std::printf("      server CPU a registration node %6.0f us relay %6.0f us node/relay %.2f\n", node_cpu, relay_cpu,
                    ratio(node_cpu, relay_cpu));
        std::printf("    signal round trip median node %8.3f ms relay %8.3f ms node/relay %.2f (goal <= 1.50)\n", node_med,
                    relay_med, ratio(node_med, relay_med));
        std::printf("    signal round trip p99    node %8.3f ms relay %8.3f ms node/relay %.2f (goal <= 1.50)\n", node_p99,
                    relay_p99, ratio(node_p99, relay_p99));
        const double node_cmed = median_of(node_runs, &Figures::churn_rtt_median_ms);
        const double relay_cmed = median_of(relay_runs, &Figures::churn_rtt_median_ms);
        const double node_cp99 = median_of(node_runs, &Figures::churn_rtt_p99_ms);
        const double relay_cp99 = median_of(relay_runs, &Figures::churn_rtt_p99_ms);
        std::printf("    while others join and leave (and the node sends its maps):\n");
        std::printf("    signal round trip median node %8.3f ms relay %8.3f ms node/relay %.2f\n", node_cmed, relay_cmed,
                    ratio(node_cmed, relay_cmed));
        std::printf("    signal round trip p99    node %8.3f ms relay %8.3f ms node/relay %.2f (goal <= 2.00 at 10,000)\n", node_cp99, relay_cp99,
                    ratio(node_cp99, relay_cp99));
        const double reg_bytes = median_of(node_runs, &Figures::map_bytes_registering);
        std::printf("    network map while they register, on the wire: node %s (%s a registration; %s as text), relay %s\n",
                    bytes_text(reg_bytes).c_str(), bytes_text(reg_bytes / double(n)).c_str(),
                    bytes_text(median_of(node_runs, &Figures::map_text_bytes_registering)).c_str(),
                    bytes_text(median_of(relay_runs, &Figures::map_bytes_registering)).c_str());
        const double gap = median_of(node_runs, &Figures::min_map_gap_s);
        char gap_text[64];
        if (gap > 0) std::snprintf(gap_text, sizeof gap_text, "%.2f s", gap);
        else std::snprintf(gap_text, sizeof gap_text, "none (no socket got two)");
        std::printf("    network map while others join and leave, on the wire: node %s a second (%s a second per client, goal < 1 KB), "
                    "%.1f maps a socket in %.0f s, shortest gap between two maps to one socket after its first %s (goal >= 5)\n",
                    bytes_text(median_of(node_runs, &Figures::churn_map_bytes_per_s)).c_str(),
                    bytes_text(median_of(node_runs, &Figures::churn_map_bytes_per_s) / double(n)).c_str(),
                    median_of(node_runs, &Figures::churn_maps_per_socket), kChurnSeconds, gap_text);
        std::printf("    network map to each client that joins for a while: node %s as text, %s on the wire, %.2f maps; relay %s\n",
                    bytes_text(median_of(node_runs, &Figures::joiner_map_text_bytes)).c_str(),
                    bytes_text(median_of(node_runs, &Figures::joiner_map_bytes)).c_str(), median_of(node_runs, &Figures::joiner_maps),
                    bytes_text(median_of(relay_runs, &Figures::joiner_map_text_bytes)).c_str());
        std::printf("    resident memory a client node %6.1f KiB   relay %6.1f KiB (goal node <= 20)\n",
                    median_of(node_runs, &Figures::kib_per_client), median_of(relay_runs, &Figures::kib_per_client));
        std::printf("    clients held to the end  node %d of %zu   relay %d of %zu\n", int(median_of(node_runs, &Figures::held)), n,
                    int(median_of(relay_runs, &Figures::held)), n);
        std::fflush(stdout);
    }
}
