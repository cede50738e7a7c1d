// The WebSocket compression the node speaks (permessage-deflate, without
// context takeover either way): every message is compressed on its own, so
// one compressor and one decompressor serve every socket, and a text that
// many sockets get is compressed once.
#pragma once

#include <QByteArray>

#include <memory>

struct z_stream_s;

namespace node {

// A compressed message ends in these four bytes (an empty stored block);
// they are left off on the wire and put back before decompressing.
inline constexpr char kDeflateTail[] = {'\x00', '\x00', '\xff', '\xff'};

class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // `text` compressed on its own, ending at a byte boundary in
    // kDeflateTail. Such pieces laid end to end decompress to their texts
    // end to end, so a frame's shared parts are compressed once.
    QByteArray piece(const QByteArray& text);

private:
    std::unique_ptr<z_stream_s> z_;
};

// `text` as a piece that is not compressed (stored blocks), ending like one
// that is: it costs a copy, where a small part beside a compressed one
// would cost more to compress than it saves.
QByteArray stored_piece(const QByteArray& text);

enum class InflateStatus { Ok, Corrupt, TooLarge };

struct Inflated {
    InflateStatus status = InflateStatus::Ok;
    QByteArray text;
};

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // One message's payload as it came (without kDeflateTail), decompressed
    // to at most max_bytes.
    Inflated message(const QByteArray& payload, qsizetype max_bytes);

private:
    std::unique_ptr<z_stream_s> z_;
};

}  // namespace node
