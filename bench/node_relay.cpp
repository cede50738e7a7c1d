// bench-node-relay: the least a discovery relay does, for bench-node to set
// the node beside. It answers "register" with a challenge, checks the
// signature, confirms with an empty "self-devices" and relays "signal"
// between registered peers, naming the sender. No network map, no pings, no
// limits, one thread. The same JSON reader and signature check as the node.
//
// Usage: bench-node-relay [PORT]; prints "listening on PORT" once it listens.
#include "crypto/ed25519.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Conn;
// Keyed by the lower-case peer id; the pointers own nothing. An entry goes in once a signature has
// passed and is taken out by ~Conn.
std::unordered_map<std::string, Conn*> g_peers;

std::string json_text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

// A connection lives as long as a pending handler holds its shared_ptr. When a read fails and no
// write is outstanding, the last reference goes and the destructor runs.
struct Conn : std::enable_shared_from_this<Conn> {
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    std::deque<std::string> out;
    bool writing = false;
    std::string peer;
    QString device;
    std::array<uint8_t, 32> nonce{};
    bool challenged = false;
    bool registered = false;

    explicit Conn(tcp::socket s) : ws(std::move(s)) {}

    // A second connection registering the same peer id overwrites the entry, so the older one must
    // erase it only while it still points to itself.
    ~Conn() {
        auto it = g_peers.find(peer);
        if (registered && it != g_peers.end() && it->second == this) g_peers.erase(it);
    }

    void start() {
        ws.auto_fragment(false);
        ws.async_accept([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->read();
        });
    }

    void read() {
        ws.async_read(in, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            const std::string text = beast::buffers_to_string(self->in.data());
            // async_read appends to the buffer; left unconsumed, this message would be prefixed to
            // the next.
            self->in.consume(self->in.size());
            self->on_frame(text);
            self->read();
        });
    }

    // A stream allows one async_write at a time, so text queues here while a write is in flight.
    // The string being sent stays at the front until its handler pops it, and push_back on a deque
    // does not move it.
    void send(std::string text) {
        out.push_back(std::move(text));
        if (!writing) write_next();
    }

    void write_next() {
        if (out.empty()) {
            writing = false;
            return;
        }
        writing = true;
        ws.async_write(net::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return;
            self->out.pop_front();
            self->write_next();
        });
    }

    void on_frame(const std::string& text) {
        // Text that is not a JSON object yields an empty one, whose type matches no branch, so the
        // frame is ignored.
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        const QString type = o.value("type").toString();
        if (type == "register" && !registered) {
            // Lower-cased here and in the signal lookup, so that ids differing only in case meet.
            // Once registered, the peer cannot change, which the destructor's lookup relies on.
            peer = o.value("peerId").toString().toLower().toStdString();
            device = o.value("deviceId").toString();
            randombytes_buf(nonce.data(), nonce.size());
            challenged = true;
            send(json_text({{"type", "challenge"},
                            {"nonce", QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(nonce.data()), 32).toHex())}}));
        } else if (type == "challenge-response" && challenged) {
            // Cleared before the check, so a nonce serves a single attempt.
            challenged = false;
            const QByteArray pk = QByteArray::fromHex(QByteArray::fromStdString(peer));
            const QByteArray sig = QByteArray::fromHex(o.value("signature").toString().toLatin1());
            // Sizes come first because the check reads through bare pointers: 64 hex digits give
            // the 32-byte key, 128 the 64-byte signature.
            if (pk.size() != 32 || sig.size() != 64 ||
                !ed25519::verify_strict(reinterpret_cast<const uint8_t*>(pk.constData()), nonce.data(), nonce.size(),
                                        reinterpret_cast<const uint8_t*>(sig.constData()))) {
                // The read() that follows on_frame then fails on the closed socket and lets go of
                // the connection.
                ws.next_layer().close();
                return;
            }
            registered = true;
            g_peers[peer] = this;
            send(R"({"deviceIds":[],"type":"self-devices"})");
        } else if (type == "signal" && registered) {
            auto it = g_peers.find(o.value("targetPeerId").toString().toLower().toStdString());
            // A signal to an absent peer is dropped without telling the sender.
            if (it == g_peers.end()) return;
            it->second->send(json_text({{"type", "signal"},
                                        {"fromPeerId", QString::fromStdString(peer)},
                                        {"fromDeviceId", device},
                                        {"payload", o.value("payload")}}));
        }
    }
};

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);  // as the node does
            // start() calls shared_from_this, which needs an owning shared_ptr to exist already.
            std::make_shared<Conn>(std::move(socket))->start();
        }
        // Accepting again even after an error keeps io.run() supplied with work.
        accept(acceptor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    net::io_context io(1);
    // Without an argument, port 0 lets the system pick a free one, so the line printed below reads
    // it back from the acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), argc > 1 ? std::atoi(argv[1]) : 0));
    std::printf("listening on %u\n", unsigned(acceptor.local_endpoint().port()));
    // Into a pipe stdout is block-buffered, and the line would sit unsent while io.run() blocks.
    std::fflush(stdout);
    accept(acceptor);
    io.run();
}
