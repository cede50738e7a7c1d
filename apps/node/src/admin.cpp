/*
 * Turns one POST under /admin into a changed control or an action on a peer's sessions. The path
 * picks the branch and the query string carries the arguments, which are checked before the node
 * is touched, so a refused request changes nothing.
 */
#include "admin.h"

namespace node {

namespace {

HttpResponse failed(const QString& problem) {
    return json_response(400, "{\"error\":\"" + problem.toUtf8() + "\"}");
}

// The ping and challenge branches pass 0, since they change a setting and address no session.
HttpResponse reached(int sessions) {
    return json_response(200, "{\"ok\":true,\"sessions\":" + QByteArray::number(sessions) + "}");
}

// An absent "device" gives nullopt, while "device=" gives an empty string; the node receives the
// two as different values.
std::optional<QString> device_of(const HttpRequest& r) {
    if (!r.query.hasQueryItem("device")) return std::nullopt;
    return r.query.queryItemValue("device", QUrl::FullyDecoded);
}

}  // namespace

HttpResponse handle_admin(const HttpRequest& r, const QByteArray& body, Node& node) {
    if (r.method != "POST") return json_response(405, "{\"error\":\"use POST\"}");
    const QString peer = r.query.queryItemValue("peer", QUrl::FullyDecoded);
    if (r.path == "/admin/ping") {
        const QString enabled = r.query.queryItemValue("enabled");
        if (enabled != "0" && enabled != "1") return failed("enabled must be 0 or 1");
        node.controls().pinging = enabled == "1";
        return reached(0);
    }
    if (r.path == "/admin/challenge") {
        auto mode = challenge_mode_from(r.query.queryItemValue("mode"));
        if (!mode) return failed("mode must be normal, never or bad-nonce");
        node.controls().challenge = *mode;
        return reached(0);
    }
    if (r.path == "/admin/inject") {
        if (!is_peer_id(peer)) return failed("peer must be a peer id");
        return reached(node.inject(peer, device_of(r), QString::fromUtf8(body)));
    }
    if (r.path == "/admin/close") {
        if (!is_peer_id(peer)) return failed("peer must be a peer id");
        // The default holds only when "code" is absent. A given code must parse and lie in 1000 to
        // 4999, so "abc" and "999" are refused rather than replaced by 4000.
        int code = 4000;
        if (r.query.hasQueryItem("code")) {
            bool ok = false;
            code = r.query.queryItemValue("code").toInt(&ok);
            if (!ok || code < 1000 || code > 4999) return failed("code must be a close code");
        }
        return reached(node.close_sessions(peer, device_of(r), code));
    }
    return json_response(404, "{\"error\":\"no such control\"}");
}

}  // namespace node
