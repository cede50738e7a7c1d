#include "server.h"

#include "admin.h"
#include "auth.h"
#include "deflate.h"
#include "http.h"
#include "relay.h"
#include "websocket.h"

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>

#include <QHostAddress>
#include <QNetworkInterface>
#include <QStringDecoder>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <vector>

namespace node {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// A connection must finish its request head (and an HTTP body) within this time.
constexpr auto kHeadTimeout = 10s;
// An incoming WebSocket message above this size closes the socket: the
// largest frame a client sends is a signal of at most 64 Ki characters. The
// frame limit itself is checked per message, in characters, by the engine.
constexpr std::size_t kMaxIncomingBytes = 128 << 10;
// A socket whose unsent backlog grows past this does not read: it is closed
// rather than holding the node's memory.
constexpr qint64 kMaxBacklogBytes = 8 << 20;
// A socket being closed gets this long to take what was queued for it and
// answer the close.
constexpr auto kCloseTimeout = 5s;
// When the node stops, the sockets get this long to answer its close.
constexpr auto kStopTimeout = 1s;
constexpr std::size_t kReadChunk = 2048;
// What a WebSocket reads from its socket before the others get a turn.
constexpr std::size_t kReadTurnBytes = 256 << 10;
// Frames gathered into one write.
constexpr std::size_t kFramesPerWrite = 64;
// A frame shorter than this goes uncompressed: too little to gain.
constexpr qsizetype kDeflateMinBytes = 256;
// Sockets that get the map in one turn of the event loop: a broadcast to
// thousands goes in slices, with the sockets' own traffic between them.
constexpr int kMapSlice = 16;

qint64 steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QHostAddress listen_address(const QString& host) {
    if (host == "localhost") return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(host);
}

// An IPv4 peer of an IPv6 socket counts as the IPv4 address it is.
net::ip::address plain(const net::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    return a;
}

QString text_of(const net::ip::address& a) { return QString::fromStdString(a.to_string()); }

QString url_host(const QHostAddress& a) {
    return a.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(a.toString()) : a.toString();
}

// Sockets open by remote address, within the limits of the options.
struct SocketCounts {
    int total = 0;
    std::map<net::ip::address, int> by_address;
};

// One socket's place in the counts, given back when its owner goes.
class Slot {
public:
    Slot(std::shared_ptr<SocketCounts> counts, net::ip::address address) : counts_(std::move(counts)), address_(address) {
        ++counts_->total;
        ++counts_->by_address[address_];
    }
    Slot(Slot&& other) noexcept : counts_(std::move(other.counts_)), address_(other.address_) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (!counts_) return;
        --counts_->total;
        auto it = counts_->by_address.find(address_);
        if (--it->second == 0) counts_->by_address.erase(it);
    }
    const net::ip::address& address() const { return address_; }

private:
    std::shared_ptr<SocketCounts> counts_;
    net::ip::address address_;
};

}  // namespace

QString default_public_url(const QString& host, quint16 port) {
    const QHostAddress address = listen_address(host);
    QString name = host == "localhost" ? host : url_host(address);
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6) ||
        address == QHostAddress(QHostAddress::Any)) {
        name = QStringLiteral("127.0.0.1");
        for (const QHostAddress& a : QNetworkInterface::allAddresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) {
                name = a.toString();
                break;
            }
        }
    }
    return QStringLiteral("ws://%1:%2").arg(name).arg(port);
}

struct NodeServer::Impl {
    // First, so that it goes last: the handlers it still holds own the
    // connections, and those own nothing else of the server.
    net::io_context io{1};
    Options options;
    Logger log;
    tcp::acceptor acceptor{io};
    tcp::socket accepting{io};  // the next connection, and where it comes from
    tcp::endpoint remote;
    net::steady_timer ping_timer{io}, sweep_timer{io}, map_timer{io}, accept_timer{io};
    std::shared_ptr<SocketCounts> counts = std::make_shared<SocketCounts>();
    std::unique_ptr<Node> node;
    QString url;
    SessionId next_id = 1;
    qint64 last_map_ms = -1;  // when the last broadcast ended
    bool map_pending = false;  // a change waits for the next broadcast
    bool slicing = false;  // a broadcast is going out slice by slice
    qint64 refused = 0;  // connections over the limits since the last log line
    QString last_refused;
    // The WebSockets' one compressor and decompressor (each message is
    // compressed on its own), and the buffer every socket reads into.
    Deflater deflater;
    Inflater inflater;
    std::vector<char> read_buffer = std::vector<char>(64 << 10);
    std::thread thread;

    Impl(Options o, Logger l) : options(std::move(o)), log(std::move(l)) {}

    void accept();
    void accepted(tcp::socket socket, const tcp::endpoint& remote);
    void schedule_map();
    void arm_map_timer();
    void send_map_slices();
    void stop_when_closed(qint64 deadline_ms);
    void every(net::steady_timer& timer, std::chrono::milliseconds interval, std::function<void()> tick);
    HttpResponse answer_http(const HttpRequest& request, const QByteArray& body, const net::ip::address& from);
};

namespace {

// One WebSocket: the client's messages go to the engine, the engine's frames
// are queued here and written in order, several to a write. Readiness is
// awaited without a buffer; the bytes are read into the server's one buffer
// and only an unfinished frame is kept, so an idle socket holds no buffer.
class WsConn : public std::enable_shared_from_this<WsConn> {
public:
    WsConn(NodeServer::Impl& server, tcp::socket socket, Slot slot, bool deflate)
        : server_(server), socket_(std::move(socket)), slot_(std::move(slot)), deflate_(deflate),
          reader_(kMaxIncomingBytes, deflate) {}

    // `response`: the answer to the upgrade; `early`: what the client sent
    // after its request head.
    void start(const QByteArray& response, QByteArray early) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
        enqueue(Outgoing{{}, {response, {}, {}}, 0});
        open_ = true;
        id_ = server_.next_id++;
        std::weak_ptr<WsConn> weak = shared_from_this();
        server_.node->opened(id_, Sender{
                                      [weak](const Frame& f) {
                                          if (auto c = weak.lock()) c->send(f);
                                      },
                                      [weak](int code, const QString& reason) {
                                          if (auto c = weak.lock()) c->close(code, reason);
                                      },
                                  });
        in_ = std::move(early);
        take_frames();
        await_readable();
    }

    void send(const Frame& frame) {
        if (closing_ || !open_) return;
        const qsizetype plain = frame.parts[0].size() + frame.parts[1].size() + frame.parts[2].size();
        Outgoing o{{}, frame.parts, 0};
        if (deflate_ && plain >= kDeflateMinBytes) {
            Outgoing z{{}, {}, qsizetype(sizeof kDeflateTail)};
            for (size_t i = 0; i < 3; ++i) {
                if (frame.parts[i].isEmpty()) continue;
                z.parts[i] = frame.deflated[i].isEmpty() ? server_.deflater.piece(frame.parts[i]) : frame.deflated[i];
            }
            // Text that does not shrink goes as it is.
            if (payload_bytes(z) < plain) o = std::move(z);
        }
        o.head = frame_head(Opcode::Text, o.trim > 0, quint64(payload_bytes(o)));
        enqueue(std::move(o));
    }

    // What is queued goes first, then the close frame; the socket closes
    // when the client answers it, or after kCloseTimeout.
    void close(int code, const QString& reason) {
        if (closing_) return;
        closing_ = true;
        enqueue_control(Opcode::Close, close_payload(code, reason));
        arm_close_timer();
    }

private:
    // One frame on its way: its head and payload pieces, the last `trim`
    // bytes of the last piece left off (the tail of a compressed message).
    struct Outgoing {
        FrameHead head;
        std::array<QByteArray, 3> parts;
        qsizetype trim = 0;
    };

    static qsizetype payload_bytes(const Outgoing& o) {
        return o.parts[0].size() + o.parts[1].size() + o.parts[2].size() - o.trim;
    }
    static qint64 wire_bytes(const Outgoing& o) { return o.head.size + payload_bytes(o); }

    void enqueue_control(Opcode opcode, const QByteArray& payload) {
        Outgoing o{frame_head(opcode, false, quint64(payload.size())), {payload, {}, {}}, 0};
        enqueue(std::move(o));
    }

    void enqueue(Outgoing o) {
        const qint64 bytes = wire_bytes(o);
        if (queued_bytes_ + bytes > kMaxBacklogBytes) {
            server_.log.warn(QStringLiteral("session %1 does not read what it is sent: closing it").arg(id_));
            return abort();
        }
        queued_bytes_ += bytes;
        queue_.push_back(std::move(o));
        if (!writing_ && !reading_) write_next();
    }

    void write_next() {
        if (queue_.empty()) {
            writing_ = false;
            if (close_when_written_) abort();
            return;
        }
        writing_ = true;
        buffers_.clear();
        batch_ = 0;
        for (const Outgoing& o : queue_) {
            if (batch_ == kFramesPerWrite) break;
            ++batch_;
            if (o.head.size) buffers_.push_back(net::buffer(o.head.bytes.data(), size_t(o.head.size)));
            qsizetype last = 2;
            while (last > 0 && o.parts[size_t(last)].isEmpty()) --last;
            for (qsizetype i = 0; i <= last; ++i) {
                const QByteArray& p = o.parts[size_t(i)];
                const qsizetype n = p.size() - (i == last ? o.trim : 0);
                if (n > 0) buffers_.push_back(net::buffer(p.constData(), size_t(n)));
            }
        }
        net::async_write(socket_, buffers_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->abort();
            for (size_t i = 0; i < self->batch_; ++i) {
                self->queued_bytes_ -= wire_bytes(self->queue_.front());
                self->queue_.pop_front();
            }
            self->write_next();
        });
    }

    void await_readable() {
        if (!socket_.is_open()) return;
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) return self->gone();
            self->read_ready();
        });
    }

    // Reads what the socket holds, up to kReadTurnBytes in one turn of the
    // loop: the socket is drained before its next wait (readiness is told
    // once per arrival), and a fast sender yields to the others.
    void read_ready() {
        std::size_t taken = 0;
        for (;;) {
            error_code ec;
            const std::size_t n = socket_.read_some(net::buffer(server_.read_buffer), ec);
            if (ec == net::error::would_block) return await_readable();
            if (ec) return gone();
            in_.append(server_.read_buffer.data(), qsizetype(n));
            take_frames();
            if (!socket_.is_open()) return;
            taken += n;
            if (taken >= kReadTurnBytes) {
                net::post(socket_.get_executor(), [self = shared_from_this()] { self->read_ready(); });
                return;
            }
        }
    }

    // The answers to what the client sent go out together once it is all
    // taken (a registration's device list and map in one write).
    void take_frames() {
        qsizetype at = 0;
        reading_ = true;
        while (socket_.is_open()) {
            ReadEvent e = reader_.next(in_, at);
            if (e.kind == ReadEvent::NeedMore) break;
            if (!on_event(std::move(e))) break;
        }
        reading_ = false;
        if (!writing_ && !queue_.empty() && socket_.is_open()) write_next();
        // Whatever was taken goes; nothing is kept between frames.
        if (at >= in_.size()) in_ = QByteArray();
        else if (at > 0) in_ = in_.mid(at);
    }

    // False once nothing more is to be read.
    bool on_event(ReadEvent e) {
        switch (e.kind) {
        case ReadEvent::Message: return on_message(e);
        case ReadEvent::Ping:
            if (!closing_) enqueue_control(Opcode::Pong, e.payload);
            return true;
        case ReadEvent::Pong: return true;
        case ReadEvent::Close:
            if (closing_) {
                abort();  // the answer to the node's close
                return false;
            }
            // The client closes: the node answers with the same code and
            // then closes the socket.
            closing_ = true;
            close_when_written_ = true;
            enqueue_control(Opcode::Close, e.code == kCloseNoStatus ? QByteArray() : close_payload(e.code, {}));
            arm_close_timer();
            return false;
        case ReadEvent::Fail: fail(e.code, e.problem); return false;
        case ReadEvent::NeedMore: break;
        }
        return true;
    }

    bool on_message(const ReadEvent& e) {
        QByteArray bytes = e.payload;
        if (e.compressed) {
            Inflated out = server_.inflater.message(bytes, kMaxIncomingBytes);
            if (out.status == InflateStatus::TooLarge)
                return fail(kCloseTooBig, QStringLiteral("a message over %1 KiB").arg(kMaxIncomingBytes >> 10)), false;
            if (out.status == InflateStatus::Corrupt) return fail(kCloseBadText, "a message that does not decompress"), false;
            bytes = std::move(out.text);
        }
        if (closing_ || !open_) return true;
        if (e.opcode == Opcode::Binary) {
            server_.node->binary_received(id_, bytes.size());
            return true;
        }
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(bytes);
        if (utf8.hasError()) return fail(kCloseBadText, "text that is not UTF-8"), false;
        server_.node->text_received(id_, text);
        return true;
    }

    // The client broke the protocol: the engine forgets the session, the
    // client is told why, and the socket closes once that is written.
    void fail(int code, const QString& problem) {
        server_.log.warn(QStringLiteral("closed session %1: %2").arg(id_).arg(problem));
        forget();
        if (!closing_) {
            closing_ = true;
            enqueue_control(Opcode::Close, close_payload(code, problem));
        }
        close_when_written_ = true;
        if (!writing_ && queue_.empty()) abort();
        arm_close_timer();
    }

    void arm_close_timer() {
        if (close_timer_) return;
        close_timer_ = std::make_unique<net::steady_timer>(socket_.get_executor(), kCloseTimeout);
        close_timer_->async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->abort();
        });
    }

    // The socket goes at once; the waits on it then end.
    void abort() {
        error_code ignored;
        socket_.close(ignored);
        if (close_timer_) close_timer_->cancel();
        forget();
    }

    void gone() { abort(); }

    void forget() {
        if (!open_) return;
        open_ = false;
        server_.node->closed(id_);
    }

    NodeServer::Impl& server_;
    tcp::socket socket_;
    Slot slot_;
    const bool deflate_;  // the client takes and sends compressed messages
    FrameReader reader_;
    QByteArray in_;  // bytes of a frame not yet whole
    std::deque<Outgoing> queue_;
    std::vector<net::const_buffer> buffers_;  // of the write under way
    std::size_t batch_ = 0;                  // frames in it
    qint64 queued_bytes_ = 0;
    bool writing_ = false;
    bool reading_ = false;  // taking the client's frames: what they answer waits for the end
    bool open_ = false;     // the engine knows it
    bool closing_ = false;  // a close frame is queued: nothing else follows it
    bool close_when_written_ = false;
    SessionId id_ = 0;
    std::unique_ptr<net::steady_timer> close_timer_;
};

// A new connection until its request head is read: a WebSocket upgrade goes
// on as a WsConn, any other request is answered and closed.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
public:
    HttpConn(NodeServer::Impl& server, tcp::socket socket, Slot slot)
        : server_(server), socket_(std::move(socket)), slot_(std::move(slot)), timer_(socket_.get_executor(), kHeadTimeout) {}

    void start() {
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            error_code ignored;
            self->socket_.close(ignored);
        });
        read();
    }

private:
    void read() {
        const std::size_t had = data_.size();
        data_.resize(had + kReadChunk);
        socket_.async_read_some(net::buffer(data_.data() + had, kReadChunk),
                                [self = shared_from_this(), had](error_code ec, std::size_t n) {
                                    self->data_.resize(had + n);
                                    if (!ec) return self->on_data();
                                    self->timer_.cancel();
                                });
    }

    void on_data() {
        const HeadResult head = parse_head(QByteArray::fromRawData(data_.data(), qsizetype(data_.size())));
        if (head.status == HeadStatus::Incomplete) return read();
        if (head.status == HeadStatus::Invalid) {
            server_.log.warn(QStringLiteral("refused an HTTP request from %1: %2").arg(text_of(slot_.address()), head.problem));
            return reply(serialize(json_response(400, "{\"error\":\"bad request\"}")));
        }
        const HttpRequest& request = head.request;
        if (request.upgrade_websocket) {
            const Upgrade upgrade = websocket_upgrade(request);
            if (!upgrade.accepted) {
                server_.log.warn(
                    QStringLiteral("refused a WebSocket upgrade from %1: %2").arg(text_of(slot_.address()), upgrade.problem));
                return reply(upgrade.response);
            }
            timer_.cancel();
            std::make_shared<WsConn>(server_, std::move(socket_), std::move(slot_), upgrade.deflate)
                ->start(upgrade.response, QByteArray(data_.data() + request.head_bytes, qsizetype(data_.size()) - request.head_bytes));
            return;
        }
        if (qsizetype(data_.size()) < request.head_bytes + request.content_length) return read();
        const QByteArray body(data_.data() + request.head_bytes, request.content_length);
        reply(serialize(server_.answer_http(request, body, slot_.address())));
    }

    void reply(const QByteArray& answer) {
        auto bytes = std::make_shared<QByteArray>(answer);
        net::async_write(socket_, net::buffer(bytes->constData(), size_t(bytes->size())),
                         [self = shared_from_this(), bytes](error_code, std::size_t) {
                             error_code ignored;
                             self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                             self->socket_.close(ignored);
                             self->timer_.cancel();
                         });
    }

    NodeServer::Impl& server_;
    tcp::socket socket_;
    Slot slot_;
    net::steady_timer timer_;
    std::string data_;
};

}  // namespace

void NodeServer::Impl::accept() {
    acceptor.async_accept(accepting, remote, [this](error_code ec) {
        if (ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly instead of spinning.
            log.warn(QStringLiteral("cannot accept a connection: %1").arg(QString::fromStdString(ec.message())));
            accept_timer.expires_after(100ms);
            accept_timer.async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        accepted(std::move(accepting), remote);
        accepting = tcp::socket(io);
        accept();
    });
}

void NodeServer::Impl::accepted(tcp::socket socket, const tcp::endpoint& remote) {
    error_code ec;
    const net::ip::address from = plain(remote.address());
    QString over;
    if (counts->total >= options.max_sockets)
        over = QStringLiteral("%1 sockets in all").arg(options.max_sockets);
    else if (auto it = counts->by_address.find(from); it != counts->by_address.end() && it->second >= options.max_per_address)
        over = QStringLiteral("%1 sockets from this address").arg(options.max_per_address);
    if (!over.isEmpty()) {
        ++refused;
        last_refused = QStringLiteral("%1 (%2)").arg(text_of(from), over);
        return;  // the socket closes here
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<HttpConn>(*this, std::move(socket), Slot(counts, from))->start();
}

// The interval runs from the end of the last broadcast, so that no socket
// gets two maps within it however long the slices took.
void NodeServer::Impl::schedule_map() {
    if (map_pending) return;
    map_pending = true;
    if (!slicing) arm_map_timer();
}

void NodeServer::Impl::arm_map_timer() {
    map_timer.expires_after(std::chrono::milliseconds(map_delay_ms(last_map_ms, steady_ms())));
    map_timer.async_wait([this](error_code ec) {
        if (ec) return;
        map_pending = false;
        node->start_map_broadcast();
        send_map_slices();
    });
}

void NodeServer::Impl::send_map_slices() {
    slicing = node->send_map_slice(kMapSlice);
    if (slicing) {
        net::post(io, [this] { send_map_slices(); });
        return;
    }
    last_map_ms = steady_ms();
    if (map_pending) arm_map_timer();
}

void NodeServer::Impl::every(net::steady_timer& timer, std::chrono::milliseconds interval, std::function<void()> tick) {
    timer.expires_after(interval);
    timer.async_wait([this, &timer, interval, tick = std::move(tick)](error_code ec) {
        if (ec) return;
        tick();
        every(timer, interval, tick);
    });
}

HttpResponse NodeServer::Impl::answer_http(const HttpRequest& request, const QByteArray& body, const net::ip::address& from) {
    if (request.path == "/health")
        return request.method == "GET" ? health_response(node->peer_count()) : json_response(405, "{\"error\":\"use GET\"}");
    if (request.path.startsWith("/admin/") && options.test_controls) {
        if (from.is_loopback()) return handle_admin(request, body, *node);
        log.warn(QStringLiteral("refused a test control from %1").arg(text_of(from)));
        return json_response(403, "{\"error\":\"test controls answer loopback addresses only\"}");
    }
    return json_response(404, "{\"error\":\"not found\"}");
}

NodeServer::NodeServer(Options options, Logger log) : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

// Every socket is told the node is going away; the loop ends once all have
// closed, or after kStopTimeout.
NodeServer::~NodeServer() {
    Impl& s = *impl_;
    if (s.thread.joinable()) {
        net::post(s.io, [&s] {
            error_code ignored;
            s.acceptor.close(ignored);
            s.node->close_all(kCloseGoingAway, QStringLiteral("node stopping"));
            s.stop_when_closed(steady_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout).count());
        });
        s.thread.join();
    }
}

void NodeServer::Impl::stop_when_closed(qint64 deadline_ms) {
    if (counts->total == 0 || steady_ms() >= deadline_ms) return io.stop();
    sweep_timer.expires_after(10ms);
    sweep_timer.async_wait([this, deadline_ms](error_code) { stop_when_closed(deadline_ms); });
}

quint16 NodeServer::port() const {
    error_code ec;
    const tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
}

QString NodeServer::url() const { return impl_->url; }

bool NodeServer::listen(QString* error) {
    Impl& s = *impl_;
    error_code ec;
    const net::ip::address address = net::ip::make_address(listen_address(s.options.host).toString().toStdString(), ec);
    const tcp::endpoint endpoint(address, s.options.port);
    if (!ec) s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error) *error = QString::fromStdString(ec.message());
        error_code ignored;
        s.acceptor.close(ignored);
        return false;
    }
    s.url = s.options.public_url.isEmpty() ? default_public_url(s.options.host, port()) : s.options.public_url;
    Env env{steady_ms, [] { return random_nonce(); }, [&s] { s.schedule_map(); }, s.log};
    s.node = std::make_unique<Node>(NodeInfo{s.url, s.options.version, s.options.geo, s.options.listed_nodes},
                                    s.options.ice_servers, Controls{s.options.pinging, s.options.challenge}, std::move(env));
    s.every(s.ping_timer, std::chrono::milliseconds(s.options.ping_interval_ms), [&s] { s.node->ping_all(); });
    s.every(s.sweep_timer, 1s, [&s] {
        s.node->close_overdue();
        s.node->schedule_due_map();
        if (s.refused == 0) return;
        s.log.warn(QStringLiteral("refused %1 connection(s) over the socket limits, the last from %2").arg(s.refused).arg(s.last_refused));
        s.refused = 0;
    });
    s.accept();
    s.thread = std::thread([&s] { s.io.run(); });
    return true;
}

}  // namespace node
