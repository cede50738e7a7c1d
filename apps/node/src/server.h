// The node on the network: one TCP port that answers HTTP (GET /health, the
// test controls) and hands WebSocket upgrades to the protocol engine.
#pragma once

#include "http.h"
#include "log.h"
#include "options.h"
#include "relay.h"

#include <QObject>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>

#include <memory>

class QTcpSocket;

namespace node {

class NodeServer : public QObject {
    Q_OBJECT
public:
    NodeServer(Options options, Logger log, QObject* parent = nullptr);
    ~NodeServer() override;

    bool listen(QString* error);
    quint16 port() const { return tcp_.serverPort(); }
    // The address this node names for itself.
    QString url() const { return url_; }
    Node& node() { return *node_; }

private:
    void accept_tcp();
    void read_head(QTcpSocket* socket);
    void answer_http(QTcpSocket* socket, const HttpRequest& request, const QByteArray& body);
    void accept_websockets();

    Options options_;
    Logger log_;
    QTcpServer tcp_;
    QWebSocketServer ws_;
    QTimer ping_timer_;
    QTimer map_timer_;
    std::unique_ptr<Node> node_;
    QString url_;
    SessionId next_id_ = 1;
};

// The address a node listening on host:port names for itself when no
// public address is given.
QString default_public_url(const QString& host, quint16 port);

}  // namespace node
