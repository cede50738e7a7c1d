// The HTTP side of the node's one port: a request head read from the bytes
// a connection sent first, WebSocket upgrades told apart from plain
// requests, and the answers to GET /health.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrlQuery>

#include <optional>

namespace node {

inline constexpr qsizetype kMaxHeadBytes = 8192;
inline constexpr qsizetype kMaxBodyBytes = 1 << 20;

struct HttpRequest {
    QString method;
    QString path;
    QUrlQuery query;
    QHash<QString, QString> headers;  // names in lower case
    qsizetype head_bytes = 0;          // request line and headers with the blank line
    qsizetype content_length = 0;
    bool upgrade_websocket = false;
};

enum class HeadStatus { Incomplete, Complete, Invalid };

struct HeadResult {
    HeadStatus status = HeadStatus::Incomplete;
    HttpRequest request;
    QString problem;
};

// Reads the request head from the start of `data`.
HeadResult parse_head(const QByteArray& data);

struct HttpResponse {
    int status = 200;
    QByteArray body;
    QByteArray content_type = "application/json";
    QByteArray headers;  // further header lines, each ending in CRLF
};

// The answer's bytes, with the headers the app page needs to read it.
QByteArray serialize(const HttpResponse& response);

HttpResponse json_response(int status, const QByteArray& json);

// GET /health: {"nodes": 1, "peers": N}.
HttpResponse health_response(int peers);

}  // namespace node
