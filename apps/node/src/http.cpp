/*
 * Parses a request head from the bytes received so far and builds the bytes of an answer.
 * parse_head keeps nothing between calls: while it reports Incomplete, the caller has to come back
 * with the data from its start plus whatever has arrived since.
 */
#include "http.h"

#include <QUrl>

namespace node {

HeadResult parse_head(const QByteArray& data) {
    HeadResult r;
    const qsizetype end = data.indexOf("\r\n\r\n");
    // Without a blank line the head is unfinished, which is no error until more than kMaxHeadBytes
    // have come in; this bounds what a caller has to gather.
    if (end < 0) {
        if (data.size() > kMaxHeadBytes) {
            r.status = HeadStatus::Invalid;
            r.problem = "request head too large";
        }
        return r;
    }
    auto invalid = [&r](const QString& problem) {
        r.status = HeadStatus::Invalid;
        r.problem = problem;
        return r;
    };
    // The blank line can arrive together with too much data, so the limit is checked again: an end
    // of 8188 makes 8192 bytes and passes, 8189 does not.
    if (end + 4 > kMaxHeadBytes) return invalid("request head too large");
    // Splitting at the line feed leaves a carriage return on the lines, which trimmed() takes off
    // below.
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) return invalid("not an HTTP/1 request");
    HttpRequest& q = r.request;
    q.method = QString::fromLatin1(start[0]);
    // The target is a path and a query (an upgrade's is "/"): read apart,
    // without parsing it as a whole address.
    const QByteArray& target = start[1];
    if (!target.startsWith('/') || target.contains('#')) return invalid("bad request target");
    const qsizetype mark = target.indexOf('?');
    // Decoding comes after the cut at the question mark, so an encoded "%3F" stays part of the
    // path.
    q.path = QUrl::fromPercentEncoding(mark < 0 ? target : target.left(mark));
    if (mark >= 0) q.query = QUrlQuery(QString::fromLatin1(target.mid(mark + 1)));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return invalid("bad header line");
        q.headers.insert(QString::fromLatin1(line.left(colon).trimmed()).toLower(),
                         QString::fromLatin1(line.mid(colon + 1).trimmed()));
    }
    q.head_bytes = end + 4;
    if (q.headers.contains("transfer-encoding")) return invalid("chunked bodies are not accepted");
    if (q.headers.contains("content-length")) {
        bool ok = false;
        q.content_length = q.headers.value("content-length").toLongLong(&ok);
        if (!ok || q.content_length < 0 || q.content_length > kMaxBodyBytes) return invalid("bad content-length");
    }
    // A missing header reads as an empty string and leaves this false.
    q.upgrade_websocket = q.headers.value("upgrade").toLower().contains("websocket");
    r.status = HeadStatus::Complete;
    return r;
}

namespace {
QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    default: return "Error";
    }
}
}  // namespace

// Content-Length is written even for an empty body, while Content-Type appears only with a body.
// The extra header lines go in unchanged, so each must bring its own CRLF.
QByteArray serialize(const HttpResponse& response) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    if (!response.body.isEmpty()) out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    // The app's page (its own custom origin) reads /health; nothing here is
    // private to a caller.
    out += "Access-Control-Allow-Origin: *\r\n";
    out += "Cache-Control: no-store\r\n";
    out += response.headers;
    out += "Connection: close\r\n\r\n";
    return out + response.body;
}

HttpResponse json_response(int status, const QByteArray& json) { return HttpResponse{status, json, "application/json", {}}; }

HttpResponse health_response(int peers) {
    return json_response(200, "{\"nodes\":1,\"peers\":" + QByteArray::number(peers) + "}");
}

}  // namespace node
