// The WebSocket protocol as the node speaks it, without the sockets: the
// answer to an upgrade request (with the compression it agrees to), the
// head of each frame it sends, and the frames a client sends, read from the
// bytes as they come.
#pragma once

#include "http.h"

#include <QByteArray>
#include <QString>

#include <array>

namespace node {

// Close codes of the framing: the node's going away, and faults of the
// client's frames.
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatus = 1005;  // a close frame without a code: never sent
inline constexpr int kCloseBadText = 1007;
inline constexpr int kCloseTooBig = 1009;

struct Upgrade {
    bool accepted = false;
    QByteArray response;  // the whole answer: the 101 head, or a refusal to send before closing
    // Compressed messages both ways, each on its own (permessage-deflate
    // without context takeover).
    bool deflate = false;
    QString problem;  // why it was refused
};

// The answer to a request whose Upgrade header names websocket. The node
// takes compression when the client offers permessage-deflate and lets the
// node use its full window; either side then starts every message afresh.
Upgrade websocket_upgrade(const HttpRequest& request);

enum class Opcode : quint8 { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The head of a whole, unmasked frame, as a server sends it.
struct FrameHead {
    std::array<char, 10> bytes{};
    int size = 0;
};
FrameHead frame_head(Opcode opcode, bool compressed, quint64 payload_bytes);

// The payload of a close frame: the code and at most 123 bytes of reason.
QByteArray close_payload(int code, const QString& reason);

struct ReadEvent {
    enum Kind { NeedMore, Message, Ping, Pong, Close, Fail };
    Kind kind = NeedMore;
    Opcode opcode = Opcode::Text;  // of a message: Text or Binary
    bool compressed = false;       // a message as it came, still compressed
    QByteArray payload;            // a message's, a ping's, or a close frame's reason
    int code = 0;                  // Close: the client's code (kCloseNoStatus when none); Fail: the code to close with
    QString problem;               // Fail
};

// A client's frames, one at a time, assembled into messages. A frame is
// taken as soon as its bytes are in; a message or frame announced over the
// limit fails at its head, before its bytes come.
class FrameReader {
public:
    FrameReader(qsizetype max_message_bytes, bool deflate) : max_(max_message_bytes), deflate_(deflate) {}

    // Reads on from `at` in `in` up to the next event and moves `at` past
    // what it took: the first frames of a message are kept here until its
    // last one is in, so NeedMore may leave `at` further on.
    ReadEvent next(const QByteArray& in, qsizetype& at);

private:
    qsizetype max_;
    bool deflate_;
    bool in_message_ = false;
    Opcode opcode_ = Opcode::Text;
    bool compressed_ = false;
    QByteArray message_;
};

}  // namespace node
