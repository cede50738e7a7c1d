/*
 * Decides whether an HTTP request may become a WebSocket, builds the reply either way, and then
 * encodes and decodes the frames that follow. A refused request yields a finished HTTP error, an
 * accepted one the 101 reply, which may agree on permessage-deflate. Outgoing data gets its header
 * from a stateless function, while incoming bytes go through a reader that keeps the partly
 * received message between calls. Compressed messages are only flagged here: their payload is
 * handed on still deflated.
 */
#include "websocket.h"

#include <QCryptographicHash>
#include <QStringList>

#include <optional>

namespace node {

namespace {

// Compares whole list items, so "keep-alive, Upgrade" matches "upgrade" but "upgraded" does not.
bool has_token(const QString& header, const QString& token) {
    for (const QString& part : header.split(',', Qt::SkipEmptyParts))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// `headers` is passed on as raw header text, so the caller supplies complete lines with their
// CRLF.
Upgrade refuse(int status, const QString& problem, const QByteArray& headers = {}) {
    HttpResponse r = json_response(status, "{\"error\":\"" + problem.toLatin1() + "\"}");
    r.headers = headers;
    return Upgrade{false, serialize(r), false, problem};
}

// A window size of an offer, 8 to 15 bits.
std::optional<int> window_bits(const QString& value) {
    bool ok = false;
    const int bits = value.toInt(&ok);
    if (!ok || bits < 8 || bits > 15) return std::nullopt;
    return bits;
}

// The extension line that accepts one permessage-deflate offer (its
// parameters after the name), or nothing when the node cannot take it: a
// parameter it does not know or that comes twice, or a limit on the node's
// window below what it compresses with.
std::optional<QByteArray> accept_deflate(const QStringList& params) {
    QStringList seen;
    QByteArray client_bits;
    for (const QString& param : params) {
        const qsizetype eq = param.indexOf('=');
        // Without '=' `eq` is -1, and left(-1) returns the whole string, so a bare parameter still
        // gets its name.
        const QString name = param.left(eq).trimmed().toLower();
        QString value = eq < 0 ? QString() : param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
        // The name is recorded before its value is looked at, so a repeat refuses the offer even
        // when both values agree.
        if (seen.contains(name)) return std::nullopt;
        seen << name;
        if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
            if (eq >= 0) return std::nullopt;
        } else if (name == "server_max_window_bits") {
            // An absent or malformed value gives nullopt, which also differs from 15, so those
            // refuse the offer just as a smaller window does.
            if (window_bits(value) != 15) return std::nullopt;
        } else if (name == "client_max_window_bits") {
            // The client's own limit, told back so that it keeps no larger
            // window than it asked for; the node reads any.
            if (eq < 0) continue;
            const auto bits = window_bits(value);
            if (!bits) return std::nullopt;
            client_bits = "; client_max_window_bits=" + QByteArray::number(*bits);
        } else {
            return std::nullopt;
        }
    }
    // Both no_context_takeover terms are stated even if the offer lacked them. Every message is
    // then compressed without reference to earlier ones, which is what lets one compressed piece
    // serve many sockets.
    return "permessage-deflate; server_no_context_takeover; client_no_context_takeover" + client_bits;
}

// The first offer of permessage-deflate the node can take.
std::optional<QByteArray> negotiate_deflate(const QString& offers) {
    for (const QString& offer : offers.split(',', Qt::SkipEmptyParts)) {
        QStringList params = offer.split(';');
        // split() keeps empty parts here, so the list has at least one element for takeFirst(),
        // and what remains is the parameters alone.
        if (params.takeFirst().trimmed().compare("permessage-deflate", Qt::CaseInsensitive) != 0) continue;
        if (auto line = accept_deflate(params)) return line;
    }
    return std::nullopt;
}

// The caller makes sure that `bytes` bytes exist from `at`. The uchar cast stops bytes from 0x80
// up being sign-extended: 0x01 0x2C gives 300.
quint64 big_endian(const QByteArray& in, qsizetype at, int bytes) {
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | uchar(in[at + i]);
    return v;
}

// Leaves out codes that must not appear in a close frame, such as 1005 and 1006, which only report
// a missing status or a lost connection locally.
bool valid_close_code(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

ReadEvent fail(int code, const QString& problem) { return ReadEvent{ReadEvent::Fail, Opcode::Text, false, {}, code, problem}; }

}  // namespace

Upgrade websocket_upgrade(const HttpRequest& request) {
    const auto& h = request.headers;
    if (request.method != "GET") return refuse(400, "a WebSocket upgrade must be a GET");
    if (!h.contains("host")) return refuse(400, "no Host header");
    if (!has_token(h.value("connection"), "upgrade")) return refuse(400, "Connection does not name upgrade");
    if (h.value("sec-websocket-version") != "13")
        return refuse(426, "WebSocket version 13 only", "Sec-WebSocket-Version: 13\r\n");
    const QByteArray key = h.value("sec-websocket-key").toLatin1();
    // The key must decode to 16 bytes, but the accept hash below is taken over its base64 text,
    // not the decoded bytes.
    if (QByteArray::fromBase64(key, QByteArray::AbortOnBase64DecodingErrors).size() != 16)
        return refuse(400, "bad Sec-WebSocket-Key");
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    Upgrade u;
    u.accepted = true;
    u.response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                 accept + "\r\n";
    if (const auto deflate = negotiate_deflate(h.value("sec-websocket-extensions"))) {
        u.deflate = true;
        u.response += "Sec-WebSocket-Extensions: " + *deflate + "\r\n";
    }
    u.response += "\r\n";
    return u;
}

// Sets the final bit every time, so each header announces a whole message, and no mask bit, as a
// server's frames go unmasked. The length takes the shortest form: 125 fits in the second byte,
// 300 becomes 126, 0x01, 0x2C, and 65536 needs the eight-byte form.
FrameHead frame_head(Opcode opcode, bool compressed, quint64 payload_bytes) {
    FrameHead h;
    h.bytes[0] = char(0x80 | (compressed ? 0x40 : 0) | int(opcode));
    if (payload_bytes < 126) {
        h.bytes[1] = char(payload_bytes);
        h.size = 2;
    } else if (payload_bytes <= 0xffff) {
        h.bytes[1] = char(126);
        h.bytes[2] = char(payload_bytes >> 8);
        h.bytes[3] = char(payload_bytes);
        h.size = 4;
    } else {
        h.bytes[1] = char(127);
        for (int i = 0; i < 8; ++i) h.bytes[2 + i] = char(payload_bytes >> (8 * (7 - i)));
        h.size = 10;
    }
    return h;
}

// A control frame holds at most 125 bytes, and the code takes two, which leaves 123 for the
// reason.
QByteArray close_payload(int code, const QString& reason) {
    QByteArray out;
    out += char(code >> 8);
    out += char(code & 0xff);
    QByteArray text = reason.toUtf8();
    // Cut at a character, so that the reason stays valid UTF-8.
    while (text.size() > 123) {
        text.chop(1);
        while (!text.isEmpty() && (uchar(text.back()) & 0xC0) == 0x80) text.chop(1);
        if (!text.isEmpty() && uchar(text.back()) >= 0xC0) text.chop(1);
    }
    return out + text;
}

// Returns a default event when `in` holds no complete frame from `at`; the caller keeps the bytes
// from there and calls again with more. `at` moves past each frame taken, even when the message is
// unfinished, since its fragments are then held in the members.
ReadEvent FrameReader::next(const QByteArray& in, qsizetype& at) {
    // A message's frames are taken one after the other until its last; a
    // control frame may come between them.
    for (;;) {
        const qsizetype avail = in.size() - at;
        if (avail < 2) return {};
        const uchar b0 = uchar(in[at]), b1 = uchar(in[at + 1]);
        const bool fin = b0 & 0x80, rsv1 = b0 & 0x40;
        const int op = b0 & 0x0f;
        const bool control = op >= 8;
        if (b0 & 0x30) return fail(kCloseProtocolError, "reserved bits set");
        if (!(b1 & 0x80)) return fail(kCloseProtocolError, "an unmasked client frame");
        if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return fail(kCloseProtocolError, "unknown opcode");
        if (control && (!fin || (b1 & 0x7f) > 125)) return fail(kCloseProtocolError, "a fragmented or long control frame");
        if (rsv1 && (!deflate_ || control || op == 0)) return fail(kCloseProtocolError, "a compressed frame where none may be");
        if (op == 0 && !in_message_) return fail(kCloseProtocolError, "a continuation without a message");
        if ((op == 1 || op == 2) && in_message_) return fail(kCloseProtocolError, "a new message inside another");

        qsizetype head = 2;
        quint64 length = b1 & 0x7f;
        if (length == 126) {
            if (avail < 4) return {};
            length = big_endian(in, at + 2, 2);
            head = 4;
        } else if (length == 127) {
            if (avail < 10) return {};
            length = big_endian(in, at + 2, 8);
            head = 10;
        }
        // Compared with the room left, not added to what is held: a length
        // near 2^64 would wrap the sum.
        if (!control && length > quint64(max_) - quint64(message_.size()))
            return fail(kCloseTooBig, QStringLiteral("a message over %1 KiB").arg(max_ >> 10));
        // Control lengths are at most 125 and data lengths were just bounded by max_, so this sum
        // cannot wrap. The 4 is the mask key, which sits between the header and the payload.
        if (quint64(avail) < quint64(head) + 4 + length) return {};
        const char* mask = in.constData() + at + head;
        QByteArray payload(in.constData() + at + head + 4, qsizetype(length));
        for (qsizetype i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ mask[i & 3]);
        at += head + 4 + qsizetype(length);

        // Control frames return without touching the message state, so a ping between two
        // fragments leaves the message to be resumed by the next call.
        switch (Opcode(op)) {
        case Opcode::Ping: return ReadEvent{ReadEvent::Ping, Opcode::Ping, false, payload, 0, {}};
        case Opcode::Pong: return ReadEvent{ReadEvent::Pong, Opcode::Pong, false, {}, 0, {}};
        case Opcode::Close: {
            if (payload.isEmpty()) return ReadEvent{ReadEvent::Close, Opcode::Close, false, {}, kCloseNoStatus, {}};
            // A one-byte payload cannot hold a code; it becomes 0, which the check below rejects.
            const int code = payload.size() >= 2 ? int(big_endian(payload, 0, 2)) : 0;
            if (!valid_close_code(code)) return fail(kCloseProtocolError, "a close frame with a bad code");
            return ReadEvent{ReadEvent::Close, Opcode::Close, false, payload.mid(2), code, {}};
        }
        default: break;
        }
        // The first frame fixes the type and the compression flag for the whole message, as
        // continuations carry neither.
        if (op != 0) {
            in_message_ = true;
            opcode_ = Opcode(op);
            compressed_ = rsv1;
            message_ = std::move(payload);
        } else {
            message_ += payload;
        }
        if (!fin) continue;
        in_message_ = false;
        ReadEvent e{ReadEvent::Message, opcode_, compressed_, std::move(message_), 0, {}};
        // A moved-from array has no promised content, and the size limit counts what message_
        // holds, so it is emptied explicitly for the next message.
        message_ = QByteArray();
        return e;
    }
}

}  // namespace node
