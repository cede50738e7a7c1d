#include "server.h"

#include "admin.h"
#include "auth.h"
#include "http.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpSocket>
#include <QWebSocket>

namespace node {

namespace {

// A connection must finish its request head within this time.
constexpr int kHeadTimeoutMs = 10000;
// Incoming WebSocket messages above this size close the socket (the frame
// limit itself is checked per message, in characters, by the engine).
constexpr quint64 kMaxIncomingBytes = 1 << 20;
// A socket whose unsent backlog grows past this does not read: it is closed
// rather than holding the node's memory.
constexpr qint64 kMaxBacklogBytes = 8 << 20;
// Registrations, closes and geo updates within this time share one map.
constexpr int kMapDelayMs = 200;

QHostAddress listen_address(const QString& host) {
    if (host == "localhost") return QHostAddress(QHostAddress::LocalHost);
    return QHostAddress(host);
}

bool is_loopback(QHostAddress a) {
    bool mapped = false;
    const quint32 v4 = a.toIPv4Address(&mapped);
    if (mapped) a = QHostAddress(v4);
    return a.isLoopback();
}

QString url_host(const QHostAddress& a) {
    return a.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(a.toString()) : a.toString();
}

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

NodeServer::NodeServer(Options options, Logger log, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      log_(std::move(log)),
      ws_(QStringLiteral("tarnwick-node"), QWebSocketServer::NonSecureMode) {
    connect(&tcp_, &QTcpServer::newConnection, this, &NodeServer::accept_tcp);
    connect(&ws_, &QWebSocketServer::newConnection, this, &NodeServer::accept_websockets);
    map_timer_.setSingleShot(true);
    map_timer_.setInterval(kMapDelayMs);
    ping_timer_.setInterval(options_.ping_interval_ms);
}

// The sockets go first, while the engine they report to still exists.
NodeServer::~NodeServer() {
    for (QWebSocket* ws : findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly)) {
        disconnect(ws, nullptr, this, nullptr);
        delete ws;
    }
}

bool NodeServer::listen(QString* error) {
    if (!tcp_.listen(listen_address(options_.host), options_.port)) {
        if (error) *error = tcp_.errorString();
        return false;
    }
    url_ = options_.public_url.isEmpty() ? default_public_url(options_.host, tcp_.serverPort()) : options_.public_url;
    Env env{
        [] { return QDateTime::currentMSecsSinceEpoch(); },
        [] { return random_nonce(); },
        [this] {
            if (!map_timer_.isActive()) map_timer_.start();
        },
        log_,
    };
    node_ = std::make_unique<Node>(NodeInfo{url_, options_.version, options_.geo, options_.listed_nodes},
                                   options_.ice_servers, Controls{options_.pinging, options_.challenge}, std::move(env));
    connect(&map_timer_, &QTimer::timeout, this, [this] { node_->broadcast_network_map(); });
    connect(&ping_timer_, &QTimer::timeout, this, [this] { node_->ping_all(); });
    ping_timer_.start();
    return true;
}

void NodeServer::accept_tcp() {
    while (QTcpSocket* socket = tcp_.nextPendingConnection()) {
        auto* timer = new QTimer(socket);
        timer->setObjectName(QStringLiteral("head-timeout"));
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
        timer->start(kHeadTimeoutMs);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_head(socket); });
    }
}

// Only peeks until the head is complete, so that a WebSocket upgrade reaches
// the WebSocket server with every byte the client sent.
void NodeServer::read_head(QTcpSocket* socket) {
    const QByteArray seen = socket->peek(kMaxHeadBytes + 1);
    HeadResult head = parse_head(seen);
    if (head.status == HeadStatus::Incomplete) return;
    if (head.status == HeadStatus::Invalid) {
        log_.warn(QStringLiteral("refused an HTTP request from %1: %2").arg(socket->peerAddress().toString(), head.problem));
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        socket->write(serialize(json_response(400, "{\"error\":\"bad request\"}")));
        socket->disconnectFromHost();
        return;
    }
    const HttpRequest& request = head.request;
    if (request.upgrade_websocket) {
        disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
        disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        delete socket->findChild<QTimer*>(QStringLiteral("head-timeout"));
        ws_.handleConnection(socket);
        return;
    }
    if (socket->bytesAvailable() < request.head_bytes + request.content_length) return;
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->read(request.head_bytes);
    const QByteArray body = socket->read(request.content_length);
    answer_http(socket, request, body);
}

void NodeServer::answer_http(QTcpSocket* socket, const HttpRequest& request, const QByteArray& body) {
    HttpResponse response = json_response(404, "{\"error\":\"not found\"}");
    if (request.path == "/health") {
        response = request.method == "GET" ? health_response(node_->peer_count())
                                           : json_response(405, "{\"error\":\"use GET\"}");
    } else if (request.path.startsWith("/admin/") && options_.test_controls) {
        if (is_loopback(socket->peerAddress())) {
            response = handle_admin(request, body, *node_);
        } else {
            log_.warn(QStringLiteral("refused a test control from %1").arg(socket->peerAddress().toString()));
            response = json_response(403, "{\"error\":\"test controls answer loopback addresses only\"}");
        }
    }
    socket->write(serialize(response));
    socket->disconnectFromHost();
}

void NodeServer::accept_websockets() {
    while (QWebSocket* ws = ws_.nextPendingConnection()) {
        ws->setParent(this);
        ws->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
        ws->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
        const SessionId id = next_id_++;
        QPointer<QWebSocket> socket(ws);
        Logger log = log_;
        Sender sender{
            [socket, log, id](const QString& text) {
                if (!socket) return;
                if (socket->bytesToWrite() > kMaxBacklogBytes) {
                    log.warn(QStringLiteral("session %1 does not read what it is sent: closing it").arg(id));
                    QMetaObject::invokeMethod(socket, [socket] { if (socket) socket->abort(); }, Qt::QueuedConnection);
                    return;
                }
                socket->sendTextMessage(text);
            },
            [socket](int code, const QString& reason) {
                if (socket) socket->close(QWebSocketProtocol::CloseCode(code), reason);
            },
        };
        node_->opened(id, std::move(sender));
        connect(ws, &QWebSocket::textMessageReceived, this, [this, id](const QString& text) { node_->text_received(id, text); });
        connect(ws, &QWebSocket::binaryMessageReceived, this,
                [this, id](const QByteArray& data) { node_->binary_received(id, data.size()); });
        connect(ws, &QWebSocket::disconnected, this, [this, id, ws] {
            node_->closed(id);
            ws->deleteLater();
        });
    }
}

}  // namespace node
