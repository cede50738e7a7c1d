// The node on the network: one TCP port that answers HTTP (GET /health, the
// test controls) and hands WebSocket upgrades to the protocol engine. It
// runs on a thread of its own from listen() until it is destroyed, on epoll
// (Boost.Asio; the WebSocket framing is websocket.h's): the engine and the
// logger are called on that thread only.
#pragma once

#include "log.h"
#include "options.h"

#include <QString>

#include <memory>

namespace node {

class NodeServer {
public:
    NodeServer(Options options, Logger log);
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    // Binds the port and starts serving.
    bool listen(QString* error);
    quint16 port() const;
    // The address this node names for itself.
    QString url() const;

    struct Impl;  // server.cpp's, shared with its connections

private:
    std::unique_ptr<Impl> impl_;
};

// The address a node listening on host:port names for itself when no
// public address is given.
QString default_public_url(const QString& host, quint16 port);

}  // namespace node
