// The node on a real loopback port: HTTP and WebSocket on one port, the
// test controls, and sockets that misbehave.
#include "deflate.h"
#include "identity.h"
#include "server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

// Boost 1.74's Asio uses std::exchange without including <utility> under C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <mutex>

namespace {

// Runs the test thread's Qt event loop until the condition holds, so Qt sockets make progress only
// inside such waits. The condition is tested before the clock, so it runs at least once, and it
// may run many times. The deadline is checked between calls, so a condition that waits itself can
// overrun it.
bool wait_for(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A node listening on a loopback port, with its log collected and small HTTP helpers. The log
// callbacks capture this object, so it has to stay where it was built; the mutex already rules out
// copying and moving.
struct Node {
    // The node logs from its own thread.
    std::mutex mu;
    // Guarded by mu: add_line() runs on the node's thread while tests read on theirs.
    QStringList lines_;
    // Declared last so that it is destroyed first, while the mutex and the list its log callbacks
    // use still exist.
    std::unique_ptr<node::NodeServer> server;

    explicit Node(bool test_controls = true) : Node(options(test_controls)) {}
    explicit Node(node::Options o) {
        server = std::make_unique<node::NodeServer>(
            o, node::Logger{[this](const QString& t) { add_line(t); }, [this](const QString& t) { add_line(t); }});
        QString error;
        // A constructor cannot use the ASSERT macros, which return a value-less result, so a
        // failed listen is recorded here and the test body still runs.
        if (!server->listen(&error)) ADD_FAILURE() << error.toStdString();
    }
    static node::Options options(bool test_controls = true) {
        node::Options o;
        // Port 0 lets the system pick a free one; port() tells which, once listen() has succeeded.
        o.port = 0;
        o.test_controls = test_controls;
        return o;
    }
    quint16 port() const { return server->port(); }
    void add_line(const QString& t) {
        std::lock_guard lock(mu);
        lines_ << t;
    }
    // Hands out a copy taken under the lock, so a caller can filter it while the node goes on
    // logging.
    QStringList lines() {
        std::lock_guard lock(mu);
        return lines_;
    }

    // One HTTP exchange: the whole answer, as read until the node closes.
    QByteArray http(const QByteArray& request, int pause_after = -1) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port());
        // No connection gives an empty answer, which fails a test's check of the status line.
        if (!wait_for([&] { return s.state() == QAbstractSocket::ConnectedState; })) return {};
        // A positive pause_after cuts the request there: 10 splits "GET /health" after "GET
        // /healt", inside the path. The default -1 sends it whole.
        if (pause_after > 0) {
            s.write(request.left(pause_after));
            // A condition that is never true makes this a plain 200 ms pause that still runs the
            // event loop, which Qt needs to send the first part before the second is written.
            wait_for([] { return false; }, 200);
            s.write(request.mid(pause_after));
        } else {
            s.write(request);
        }
        QByteArray answer;
        // The end of the answer is the node closing the connection; Content-Length is not looked
        // at. If the node never closes, whatever came within the ten seconds is returned.
        wait_for([&] {
            answer += s.readAll();
            return s.state() == QAbstractSocket::UnconnectedState;
        });
        return answer + s.readAll();
    }
    // The target may carry a query string. Content-Length is sent for an empty body too, as 0.
    QByteArray post(const QByteArray& target, const QByteArray& body = {}) {
        return http("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\n\r\n" + body);
    }
    // Gives -1 when the answer is not a sound health report, so that a failed request is not
    // mistaken for a node with 0 peers.
    int health_peers() {
        const QByteArray answer = http("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
        // Without a blank line indexOf gives -1 and the text from byte 3 on is parsed; an empty
        // answer then yields an empty object, "nodes" reads as 0 and the result is -1.
        const QJsonObject o = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
        return o.value("nodes").toInt() == 1 ? o.value("peers").toInt(-1) : -1;
    }
};

// A TCP connection from a chosen loopback address that sends nothing yet.
std::unique_ptr<QTcpSocket> connect_from(quint16 port, const char* from) {
    auto s = std::make_unique<QTcpSocket>();
    s->bind(QHostAddress(QString::fromLatin1(from)), 0);
    s->connectToHost(QHostAddress::LocalHost, port);
    // A refused one may connect and close within one turn of the loop.
    wait_for([&] { return s->state() != QAbstractSocket::HostLookupState && s->state() != QAbstractSocket::ConnectingState; });
    return s;
}

// Whether the node answers GET /health on the connection: a refused one is
// closed without a word.
bool answers(QTcpSocket& s) {
    // Uses the connection up, since the wait ends when it is closed. On a socket the node has
    // already closed, the state is unconnected at once and the result is false.
    s.write("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray answer;
    wait_for([&] {
        answer += s.readAll();
        return s.state() == QAbstractSocket::UnconnectedState;
    });
    return (answer + s.readAll()).startsWith("HTTP/1.1 200");
}

// A WebSocket opened by hand, to send what no client library would.
struct RawWebSocket {
    QTcpSocket s;
    // Everything received after the upgrade's head. frames() and close_code() append to it and
    // parse it from the start, and neither removes what it has read.
    QByteArray in;

    QByteArray response;  // the head of the node's answer to the upgrade

    bool open(quint16 port, const QByteArray& extensions = {}) {
        s.connectToHost(QHostAddress::LocalHost, port);
        if (!wait_for([&] { return s.state() == QAbstractSocket::ConnectedState; })) return false;
        // The key is a fixed one and the node's accept value is not compared; the status line
        // alone decides. The extensions line is left out when none are offered.
        s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                (extensions.isEmpty() ? QByteArray() : "Sec-WebSocket-Extensions: " + extensions + "\r\n") + "\r\n");
        if (!wait_for([&] {
                in += s.readAll();
                return in.contains("\r\n\r\n");
            }))
            return false;
        // The blank line stays with the head, so a test can match a header together with its line
        // end. Bytes behind it may already be frames and are kept in the buffer.
        response = in.left(in.indexOf("\r\n\r\n") + 4);
        in = in.mid(response.size());
        return response.startsWith("HTTP/1.1 101");
    }
    // A whole text message, uncompressed, masked with a zero key.
    void send_text(const QByteArray& text) {
        // Clients must mask their frames, but masking is an XOR, so a zero key leaves the payload
        // as it is and it can be written directly.
        send_head(quint64(text.size()));
        s.write(text);
    }
    // The node's frames so far, whole ones only: first byte and payload.
    std::vector<std::pair<int, QByteArray>> frames() {
        in += s.readAll();
        // Each call returns all whole frames since the upgrade again, not just new ones, so a
        // caller can poll and take the first.
        std::vector<std::pair<int, QByteArray>> out;
        for (qsizetype at = 0; at + 2 <= in.size();) {
            // The low seven bits are the length itself up to 125; 126 and 127 announce a longer
            // field. Frames from a server carry no mask key, so the payload follows the length
            // directly.
            qsizetype length = uchar(in[at + 1]) & 0x7f, start = at + 2;
            if (length == 126) {
                if (at + 4 > in.size()) break;
                // Two bytes, high one first: 0x01 0x2c gives 300, and the payload starts four
                // bytes into the frame.
                length = (uchar(in[at + 2]) << 8) | uchar(in[at + 3]);
                start += 2;
            } else if (length == 127) {
                // The eight-byte length makes the head ten bytes long, so fewer than that means
                // waiting for more.
                if (at + 10 > in.size()) break;
                length = 0;
                for (int i = 0; i < 8; ++i) length = (length << 8) | uchar(in[at + 2 + i]);
                start += 8;
            }
            // A frame cut short stays in the buffer and is returned by a later call, once the rest
            // has arrived.
            if (start + length > in.size()) break;
            // The first byte is kept whole because it also holds the final and compression bits:
            // 0x81 is a complete plain text message, 0xC1 a complete compressed one.
            out.emplace_back(uchar(in[at]), in.mid(start, length));
            at = start + length;
        }
        return out;
    }
    // The head of a text message of `length` bytes, masked with a zero key.
    void send_head(quint64 length) {
        // 0x81 is a final text frame; 0xff is the mask bit plus 127, the eight-byte length form,
        // used here for any size. The explicit 2 is the number of head bytes.
        QByteArray head("\x81\xff", 2);
        // High byte first: 1 << 20 is sent as 00 00 00 00 00 10 00 00.
        for (int i = 7; i >= 0; --i) head += char((length >> (8 * i)) & 0xff);
        head += QByteArray(4, '\0');
        s.write(head);
    }
    // The code of the node's close frame, once the node has closed the socket.
    int close_code() {
        // Waits up to 20 seconds, longer than the default, because a caller may be waiting for the
        // node's registration time to run out.
        wait_for(
            [&] {
                in += s.readAll();
                return s.state() == QAbstractSocket::UnconnectedState;
            },
            20000);
        in += s.readAll();
        for (qsizetype at = 0; at + 2 <= in.size();) {
            const int opcode = uchar(in[at]) & 0x0f;
            qsizetype length = uchar(in[at + 1]) & 0x7f, start = at + 2;
            if (length == 126) {
                length = (uchar(in[at + 2]) << 8) | uchar(in[at + 3]);
                start += 2;
            }
            // The payload of a close frame starts with the code, high byte first: 0x03 0xf1 is
            // 1009.
            if (opcode == 8 && length >= 2) return (uchar(in[start]) << 8) | uchar(in[start + 1]);
            at = start + length;
        }
        // No close frame with a code was found, for example when the socket was dropped without
        // one.
        return -1;
    }
};

// A well-behaved client on Qt's WebSocket. Incoming messages pile up in order as the event loop
// runs, and tests search that history instead of reading messages one by one.
struct Client {
    QWebSocket ws;
    std::vector<QJsonObject> frames;
    QStringList raw;
    bool closed = false;

    explicit Client(quint16 port) {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [this](const QString& t) {
            raw << t;
            // Text that is not a JSON object is stored as an empty one, which matches no type.
            frames.push_back(QJsonDocument::fromJson(t.toUtf8()).object());
        });
        QObject::connect(&ws, &QWebSocket::disconnected, [this] { closed = true; });
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        wait_for([this] { return ws.state() == QAbstractSocket::ConnectedState; });
    }
    // Counts from the start of the connection, so a message that came before the call satisfies it
    // at once. To wait for a further one of the same type, pass a higher count.
    bool wait_type(const QString& type, size_t count = 1) {
        return wait_for([&] {
            size_t n = 0;
            for (const auto& f : frames) n += f.value("type").toString() == type;
            return n >= count;
        });
    }
    // Searches from the newest back. With no match the object is empty, and values read from it
    // come out as empty strings or zeros.
    QJsonObject last(const QString& type) const {
        for (auto it = frames.rbegin(); it != frames.rend(); ++it)
            if (it->value("type").toString() == type) return *it;
        return {};
    }
    void send(const QJsonObject& o) { ws.sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact))); }
    // Registers, signs the nonce of the node's challenge and takes the "self-devices" message as
    // the sign of being admitted. False means one of the two replies did not come in time.
    bool join(const TestIdentity& who, const QString& device) {
        send({{"type", "register"}, {"peerId", who.peer_id()}, {"displayName", "n"}, {"deviceId", device}, {"protocolVersion", 2}});
        if (!wait_type("challenge")) return false;
        send({{"type", "challenge-response"}, {"signature", who.sign_nonce(last("challenge").value("nonce").toString())}});
        return wait_type("self-devices");
    }
};

}  // namespace

TEST(NodeServer, HealthAndWebSocketShareOnePort) {
    Node n;
    const QByteArray health = n.http("GET /health HTTP/1.1\r\nHost: x\r\nOrigin: tarnwick://localhost\r\n\r\n");
    EXPECT_TRUE(health.startsWith("HTTP/1.1 200 OK")) << health.toStdString();
    EXPECT_TRUE(health.contains("Access-Control-Allow-Origin: *"));
    EXPECT_TRUE(health.endsWith("{\"nodes\":1,\"peers\":0}")) << health.toStdString();

    TestIdentity alice;
    Client a(n.port());
    ASSERT_TRUE(a.join(alice, "dev-a"));
    // Counted after the join, since a connection that has not registered is no peer.
    EXPECT_EQ(n.health_peers(), 1);
    EXPECT_TRUE(a.wait_type("network-map"));

    EXPECT_TRUE(n.http("GET /nothing HTTP/1.1\r\n\r\n").startsWith("HTTP/1.1 404"));
    EXPECT_TRUE(n.http("POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n").startsWith("HTTP/1.1 405"));
    // The request line has no HTTP version, so it is malformed and gets 400, whereas the two
    // before it are well-formed requests for an unknown path and a wrong method.
    EXPECT_TRUE(n.http("BREW /health\r\n\r\n").startsWith("HTTP/1.1 400"));
    // A head that arrives in pieces is still answered.
    EXPECT_TRUE(n.http("GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 10).startsWith("HTTP/1.1 200"));

    a.ws.close();
    // The node learns of the close in its own time, so the count is asked for repeatedly, one HTTP
    // request each time.
    EXPECT_TRUE(wait_for([&] { return n.health_peers() == 0; }));
}

TEST(NodeServer, TestControlsOverHttp) {
    Node n;
    TestIdentity alice;
    Client a(n.port());
    ASSERT_TRUE(a.join(alice, "dev-a"));
    const QByteArray peer = alice.peer_id().toLatin1();

    // The body goes to the peer's sessions as a message, and the answer counts the sessions
    // reached. A device that does not match is no error: it gives ok with 0, while a bad peer id
    // gives 400.
    EXPECT_TRUE(n.post("/admin/inject?peer=" + peer, "{\"type\":\"injected\"}").endsWith("{\"ok\":true,\"sessions\":1}"));
    EXPECT_TRUE(a.wait_type("injected"));
    EXPECT_TRUE(n.post("/admin/inject?peer=" + peer + "&device=other", "x").endsWith("{\"ok\":true,\"sessions\":0}"));
    EXPECT_TRUE(n.post("/admin/inject?peer=nope", "x").startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(n.post("/admin/challenge?mode=sometimes").startsWith("HTTP/1.1 400"));

    EXPECT_TRUE(n.post("/admin/challenge?mode=never").startsWith("HTTP/1.1 200"));
    TestIdentity bob;
    Client b(n.port());
    // Sent by hand because join() would spend its full ten seconds waiting for a challenge that is
    // held back.
    b.send({{"type", "register"}, {"peerId", bob.peer_id()}, {"displayName", "b"}, {"deviceId", "d"}});
    // Absence can only be shown by waiting: the loop runs for 300 ms so that a challenge, had one
    // been sent, would be received.
    wait_for([] { return false; }, 300);
    EXPECT_TRUE(b.frames.empty());
    EXPECT_TRUE(n.post("/admin/challenge?mode=normal").startsWith("HTTP/1.1 200"));

    EXPECT_TRUE(n.post("/admin/close?peer=" + peer + "&code=4100").endsWith("{\"ok\":true,\"sessions\":1}"));
    EXPECT_TRUE(wait_for([&] { return a.closed; }));
    // Codes from 4000 to 4999 are left to applications, so 4100 arriving here shows the requested
    // code was passed through.
    EXPECT_EQ(int(a.ws.closeCode()), 4100);
    EXPECT_EQ(n.health_peers(), 0);
}

TEST(NodeServer, StoppingTellsEverySocketTheNodeIsGoingAway) {
    auto n = std::make_unique<Node>();
    TestIdentity alice;
    // The second client never registers, so the test covers sockets that are connected but are not
    // yet peers.
    Client a(n->port()), waiting(n->port());
    ASSERT_TRUE(a.join(alice, "dev-a"));
    // Destroys the server while both clients live on. Their close frames are handled in the wait
    // that follows.
    n.reset();
    EXPECT_TRUE(wait_for([&] { return a.closed && waiting.closed; }));
    EXPECT_EQ(a.ws.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
    EXPECT_EQ(waiting.ws.closeCode(), QWebSocketProtocol::CloseCodeGoingAway);
}

TEST(NodeServer, TestControlsAreOffUnlessAsked) {
    Node n(false);
    // With the controls off the path is answered like an unknown one, with 404.
    EXPECT_TRUE(n.post("/admin/ping?enabled=0").startsWith("HTTP/1.1 404"));
}

TEST(NodeServer, OneBadClientDoesNotDisturbAnother) {
    Node n;
    TestIdentity alice, bob;
    Client a(n.port()), b(n.port());
    ASSERT_TRUE(a.join(alice, "dev-a"));
    ASSERT_TRUE(b.join(bob, "dev-b"));

    // Too long for the protocol: dropped, the socket stays.
    b.ws.sendTextMessage(QString(70000, 'x'));
    b.ws.sendBinaryMessage(QByteArray(10, '\0'));
    b.ws.sendTextMessage("{nope");
    EXPECT_TRUE(b.wait_type("error"));
    EXPECT_FALSE(b.closed);
    // Far too long for any frame: only that socket is closed.
    b.ws.sendTextMessage(QString(2 << 20, 'x'));
    EXPECT_TRUE(wait_for([&] { return b.closed; }));

    // A newcomer is admitted after the bad client is gone, and its signal reaches the client that
    // was there before, so both old and new connections are still served.
    Client c(n.port());
    TestIdentity carol;
    ASSERT_TRUE(c.join(carol, "dev-c"));
    c.send({{"type", "signal"}, {"targetPeerId", alice.peer_id()}, {"payload", QJsonObject{{"type", "reconnect-request"}}}});
    ASSERT_TRUE(a.wait_type("signal"));
    // The sender did not put this field in its message; the node adds it from the registered
    // identity.
    EXPECT_EQ(a.last("signal").value("fromPeerId").toString(), carol.peer_id());
    EXPECT_FALSE(a.closed);
    EXPECT_TRUE(n.lines().filter("oversized frame").size() >= 1);
}

TEST(NodeServer, SocketsOverTheLimitsAreClosedAtOnce) {
    node::Options o = Node::options();
    o.max_per_address = 3;
    o.max_sockets = 5;
    Node n(o);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_from(n.port(), "127.0.0.1"));
    EXPECT_FALSE(answers(*connect_from(n.port(), "127.0.0.1")));
    for (int i = 0; i < 2; ++i) held.push_back(connect_from(n.port(), "127.0.0.2"));
    EXPECT_FALSE(answers(*connect_from(n.port(), "127.0.0.3")));
    // Refusing the extra sockets must not cost the earlier ones their connection.
    for (const auto& s : held) EXPECT_EQ(s->state(), QAbstractSocket::ConnectedState);

    // A socket that goes gives its place back.
    held.front()->abort();
    // The node may notice the abort a little later, so new connections are tried until one is
    // answered. The freed place lowers both counts, to 2 for the address and 4 in total.
    EXPECT_TRUE(wait_for([&] { return answers(*connect_from(n.port(), "127.0.0.1")); }));
}

// A socket may not hold the node's memory with a message it never finishes:
// one announced over the cap is refused at its head, one within it lasts
// until the registration time runs out.
TEST(NodeServer, LargeAndUnfinishedMessagesCloseTheSocket) {
    Node n;
    RawWebSocket large, unfinished;
    ASSERT_TRUE(large.open(n.port()));
    ASSERT_TRUE(unfinished.open(n.port()));
    // Announces 1 MiB but sends 1000 bytes, so the refusal can rest only on the announced length.
    large.send_head(1 << 20);
    large.s.write(QByteArray(1000, 'x'));
    // Announces 100 KiB, which is within the cap, and stops halfway.
    unfinished.send_head(100 << 10);
    unfinished.s.write(QByteArray(50 << 10, 'x'));
    // 1009 is the standard code for a message too big; the 4002 below is the node's own code for
    // the registration time running out.
    EXPECT_EQ(large.close_code(), 1009);
    EXPECT_EQ(unfinished.close_code(), 4002);
    EXPECT_EQ(n.health_peers(), 0);
}

// A client that offers compression gets the map compressed, and small
// frames as they are; one that offers none gets every frame as it is.
TEST(NodeServer, CompressedFramesGoToAClientThatOffersCompression) {
    Node n;
    TestIdentity alice;
    RawWebSocket a;
    ASSERT_TRUE(a.open(n.port(), "permessage-deflate; client_max_window_bits"));
    EXPECT_TRUE(a.response.contains(
        "\r\nSec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; client_no_context_takeover\r\n"));
    // The 200 equal letters in the name come back in the network map, making it large and easy to
    // compress.
    a.send_text(QJsonDocument(QJsonObject{{"type", "register"},
                                          {"peerId", alice.peer_id()},
                                          {"displayName", QString(200, 'a')},
                                          {"deviceId", "dev-a"},
                                          {"protocolVersion", 2}})
                    .toJson(QJsonDocument::Compact));
    ASSERT_TRUE(wait_for([&] { return !a.frames().empty(); }));
    const auto [challenge_head, challenge] = a.frames().front();
    EXPECT_EQ(challenge_head, 0x81);  // small: not compressed
    const QString nonce = QJsonDocument::fromJson(challenge).object().value("nonce").toString();
    a.send_text("{\"type\":\"challenge-response\",\"signature\":\"" + alice.sign_nonce(nonce).toLatin1() + "\"}");
    // The polling below sees earlier frames again and may inflate one several times. That fits the
    // agreed server_no_context_takeover, under which each message is compressed without reference
    // to those before it.
    node::Inflater inflater;
    QJsonObject map;
    ASSERT_TRUE(wait_for([&] {
        for (const auto& [head, payload] : a.frames()) {
            // 0x40 is the bit that marks a compressed message; without it the payload is already
            // the text.
            const QByteArray text = head & 0x40 ? inflater.message(payload, 1 << 20).text : payload;
            const QJsonObject o = QJsonDocument::fromJson(text).object();
            if (o.value("type") == "network-map") {
                EXPECT_EQ(head, 0xC1);
                EXPECT_LT(payload.size(), text.size());
                map = o;
            }
        }
        return !map.isEmpty();
    }));
    const QJsonArray peers = map.value("topology").toObject().value("peers").toArray();
    ASSERT_EQ(peers.size(), 1);
    EXPECT_EQ(peers[0].toObject().value("displayName").toString(), QString(200, 'a'));

    RawWebSocket plain;
    ASSERT_TRUE(plain.open(n.port()));
    // An extension may be named in the answer only if the client offered it.
    EXPECT_FALSE(plain.response.contains("Sec-WebSocket-Extensions"));
}

namespace {

// Beast's client, with compression: another implementation of both sides
// of it. Each call waits a few seconds at most.
struct BeastClient {
    // Declared before the stream, which is built on it and must be destroyed first.
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};

    explicit BeastClient(quint16 port) {
        namespace websocket = boost::beast::websocket;
        websocket::permessage_deflate pmd;
        pmd.client_enable = true;
        // Has to be set before the handshake, because the offer of compression is part of the
        // upgrade request.
        ws.set_option(pmd);
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", "/");
    }
    void send(const QJsonObject& o) {
        const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
        ws.text(true);
        ws.write(boost::asio::buffer(text.constData(), size_t(text.size())));
    }
    // The next message of the type, skipping others; empty when none comes.
    QJsonObject next(const QString& type) {
        // Messages of other types are dropped for good, so ask for types in the order they arrive.
        // The five seconds apply to each message read, not to the whole call.
        for (;;) {
            boost::beast::flat_buffer b;
            bool read = false;
            ws.async_read(b, [&](boost::system::error_code ec, std::size_t) { read = !ec; });
            // A context that has run out of work stays stopped, and without the restart the next
            // run_for() would return at once.
            io.restart();
            // Returns as soon as the read completes, as nothing else is pending; the five seconds
            // are spent only when no message comes.
            io.run_for(std::chrono::seconds(5));
            if (!read) return {};
            const QJsonObject o =
                QJsonDocument::fromJson(QByteArray(static_cast<const char*>(b.data().data()), qsizetype(b.size()))).object();
            if (o.value("type") == type) return o;
        }
    }
};

}  // namespace

TEST(NodeServer, AClientThatCompressesIsUnderstoodAndAnsweredCompressed) {
    Node n;
    TestIdentity alice, bob;
    Client a(n.port());
    ASSERT_TRUE(a.join(alice, "dev-a"));
    BeastClient b(n.port());
    b.send({{"type", "register"}, {"peerId", bob.peer_id()}, {"displayName", "b"}, {"deviceId", "dev-b"}, {"protocolVersion", 2}});
    const QString nonce = b.next("challenge").value("nonce").toString();
    b.send({{"type", "challenge-response"}, {"signature", bob.sign_nonce(nonce)}});
    // Its own map at once, then the broadcast's, whose shared part was
    // compressed once for every socket.
    EXPECT_EQ(b.next("network-map").value("topology").toObject().value("peers").toArray().size(), 1);
    // The second map lists both peers where the first had one, which tells the broadcast from the
    // reply to the join.
    const QJsonObject map = b.next("network-map");
    EXPECT_EQ(map.value("topology").toObject().value("peers").toArray().size(), 2);

    // 16 characters repeated 200 times make 3200, long and repetitive enough to compress well.
    const QString sdp = QString("v=0 a=candidate ").repeated(200);
    b.send({{"type", "signal"}, {"targetPeerId", alice.peer_id()}, {"payload", QJsonObject{{"type", "offer"}, {"sdp", sdp}}}});
    ASSERT_TRUE(a.wait_type("signal"));
    EXPECT_EQ(a.last("signal").value("payload").toObject().value("sdp").toString(), sdp);
    // The added "!" makes the answer differ from the offer, so getting the offer's text back would
    // not pass.
    a.send({{"type", "signal"}, {"targetPeerId", bob.peer_id()}, {"payload", QJsonObject{{"type", "answer"}, {"sdp", sdp + "!"}}}});
    a.ws.flush();  // Qt writes from its event loop, which waits while Beast reads
    const QJsonObject answer = b.next("signal");
    EXPECT_EQ(answer.value("fromPeerId").toString(), alice.peer_id());
    EXPECT_EQ(answer.value("payload").toObject().value("sdp").toString(), sdp + "!");
}
