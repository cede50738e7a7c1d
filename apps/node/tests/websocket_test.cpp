// The node's WebSocket side without sockets: the upgrade answer with its
// compression, and the client's frames read from bytes as they come.
#include "deflate.h"
#include "websocket.h"

#include <gtest/gtest.h>

using namespace node;

namespace {

// Builds a request that is accepted as it stands, so a test that changes one header sees a refusal
// caused by that header alone. With no extensions given the header is left out altogether, which
// stands for a client that offers no compression.
HttpRequest upgrade_request(const QString& extensions = {}) {
    HttpRequest r;
    r.method = "GET";
    r.path = "/";
    r.upgrade_websocket = true;
    // The connection value is a list, so the upgrade token has to be found among others and in any
    // letter case.
    r.headers = {{"host", "127.0.0.1"},
                 {"upgrade", "websocket"},
                 {"connection", "keep-alive, Upgrade"},
                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"sec-websocket-version", "13"}};
    if (!extensions.isEmpty()) r.headers.insert("sec-websocket-extensions", extensions);
    return r;
}

// A frame as a client sends it: masked with a key that changes every byte.
QByteArray client_frame(int first_byte, const QByteArray& payload) {
    QByteArray f;
    f += char(first_byte);
    const qsizetype n = payload.size();
    // The length takes the shortest of three forms, and the high bit of the second byte says the
    // frame is masked. Up to 125 goes into that byte itself, 126 there announces two more bytes
    // and 127 eight, high byte first. A payload of 300 gives fe 01 2c.
    if (n < 126) {
        f += char(0x80 | n);
    } else if (n <= 0xffff) {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(0x80 | 127);
        // The size is widened to 64 bits first, since the top byte is reached by a shift of 56.
        // 70000 becomes 00 00 00 00 00 01 11 70.
        for (int i = 7; i >= 0; --i) f += char((quint64(n) >> (8 * i)) & 0xff);
    }
    const QByteArray mask("\x12\x34\x56\x78", 4);
    f += mask;
    // The key repeats every four bytes. XOR undoes itself, so the reader gets the payload back by
    // the same step.
    for (qsizetype i = 0; i < n; ++i) f += char(payload[i] ^ mask[i & 3]);
    return f;
}

// Both bits are joined with an opcode to make a frame's first byte: kFin marks the last frame of a
// message, kRsv1 a compressed message. The opcodes used below are 0 continuation, 1 text, 2
// binary, 8 close, 9 ping and 10 pong.
constexpr int kFin = 0x80, kRsv1 = 0x40;

}  // namespace

TEST(WebSocketUpgrade, AnswersTheKeyAndRefusesWhatIsNotAnUpgrade) {
    const Upgrade ok = websocket_upgrade(upgrade_request());
    ASSERT_TRUE(ok.accepted);
    // The example of the WebSocket standard.
    EXPECT_TRUE(ok.response.startsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_TRUE(ok.response.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    EXPECT_TRUE(ok.response.endsWith("\r\n\r\n"));
    EXPECT_FALSE(ok.deflate);
    EXPECT_FALSE(ok.response.contains("Sec-WebSocket-Extensions"));

    struct Case {
        const char* header;
        QString value;  // empty: the header is left out
        QByteArray status;
    };
    const std::vector<Case> refused = {
        {"sec-websocket-version", "8", "HTTP/1.1 426"},
        {"sec-websocket-key", "", "HTTP/1.1 400"},
        {"sec-websocket-key", "c2hvcnQ=", "HTTP/1.1 400"},
        {"connection", "keep-alive", "HTTP/1.1 400"},
        {"host", "", "HTTP/1.1 400"},
    };
    for (const Case& c : refused) {
        // Each case starts from a fresh request, so one case's change never carries into the next.
        HttpRequest r = upgrade_request();
        if (c.value.isEmpty()) r.headers.remove(c.header);
        else r.headers.insert(c.header, c.value);
        const Upgrade u = websocket_upgrade(r);
        EXPECT_FALSE(u.accepted) << c.header;
        EXPECT_TRUE(u.response.startsWith(c.status)) << c.header << ": " << u.response.toStdString();
        EXPECT_FALSE(u.problem.isEmpty());
    }
    // A refusal over the version must also name the version the node speaks, so that the client
    // can try again with it.
    EXPECT_TRUE(websocket_upgrade([] {
                    HttpRequest r = upgrade_request();
                    r.headers.insert("sec-websocket-version", "8");
                    return r;
                }())
                    .response.contains("\r\nSec-WebSocket-Version: 13\r\n"));
    // Only the method differs here: complete upgrade headers do not make up for it.
    HttpRequest post = upgrade_request();
    post.method = "POST";
    EXPECT_FALSE(websocket_upgrade(post).accepted);
}

TEST(WebSocketUpgrade, TakesTheFirstCompressionOfferItCanKeep) {
    // The answer when the client's window is not limited. Both no_context_takeover parameters are
    // in it even if the offer named neither, because each message is compressed on its own.
    const QByteArray plain = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
    struct Case {
        QString offer;
        QByteArray answer;  // empty: no compression
    };
    // Offers are separated by commas and tried in order. A client window is repeated in the answer
    // only when the offer gives it a value, quoted or not. An offer falls as a whole if a window
    // is out of range (7 or 16), a parameter is unknown or repeated, a flag has a value, or
    // server_max_window_bits has none.
    const std::vector<Case> cases = {
        {"permessage-deflate; client_max_window_bits", plain},  // as the app's web view offers it
        {"permessage-deflate", plain},
        {"permessage-deflate; client_max_window_bits=10", plain + "; client_max_window_bits=10"},
        {"permessage-deflate; client_max_window_bits=\"9\"", plain + "; client_max_window_bits=9"},
        {"Permessage-Deflate; Server_No_Context_Takeover; client_no_context_takeover", plain},
        {"permessage-deflate; server_max_window_bits=15", plain},
        // The node compresses with the full window: a smaller one for it is declined.
        {"permessage-deflate; server_max_window_bits=10", {}},
        {"permessage-deflate; server_max_window_bits=10, permessage-deflate", plain},
        {"x-webkit-deflate-frame, permessage-deflate; client_max_window_bits=12", plain + "; client_max_window_bits=12"},
        {"permessage-deflate; client_max_window_bits=16", {}},
        {"permessage-deflate; client_max_window_bits=7", {}},
        {"permessage-deflate; server_max_window_bits", {}},
        {"permessage-deflate; server_no_context_takeover=1", {}},
        {"permessage-deflate; client_max_window_bits; client_max_window_bits", {}},
        {"permessage-deflate; mystery", {}},
        {"x-webkit-deflate-frame", {}},
    };
    for (const Case& c : cases) {
        const Upgrade u = websocket_upgrade(upgrade_request(c.offer));
        // An offer that cannot be kept costs only the compression; the connection is still
        // accepted.
        ASSERT_TRUE(u.accepted) << c.offer.toStdString();
        EXPECT_EQ(u.deflate, !c.answer.isEmpty()) << c.offer.toStdString();
        if (!c.answer.isEmpty())
            EXPECT_TRUE(u.response.contains("\r\nSec-WebSocket-Extensions: " + c.answer + "\r\n"))
                << c.offer.toStdString() << "\n" << u.response.toStdString();
        else
            EXPECT_FALSE(u.response.contains("Sec-WebSocket-Extensions")) << c.offer.toStdString();
    }
}

TEST(WebSocketFrames, HeadsOfEachLengthAndCloseReasonsCutAtACharacter) {
    struct Case {
        quint64 length;
        QByteArray head;
    };
    // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. The
    // second byte's high bit stays clear, since a server does not mask its frames.
    const std::vector<Case> cases = {
        {0, QByteArray("\x81\x00", 2)},
        {125, QByteArray("\x81\x7d", 2)},
        {126, QByteArray("\x81\x7e\x00\x7e", 4)},
        {65535, QByteArray("\x81\x7e\xff\xff", 4)},
        {65536, QByteArray("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        const FrameHead h = frame_head(Opcode::Text, false, c.length);
        // The size is passed along because a head may contain zero bytes, at which a plain C
        // string would end.
        EXPECT_EQ(QByteArray(h.bytes.data(), h.size), c.head) << c.length;
    }
    // 0xC1 is the final bit 0x80, the compression bit 0x40 and opcode 1. Without the cast a signed
    // char would compare as a negative number.
    EXPECT_EQ(uchar(frame_head(Opcode::Text, true, 5).bytes[0]), 0xC1);
    EXPECT_EQ(uchar(frame_head(Opcode::Close, false, 2).bytes[0]), 0x88);

    // The code comes first as two bytes, high byte first: 4001 is 0x0fa1.
    EXPECT_EQ(close_payload(4001, "gone"), QByteArray("\x0f\xa1gone", 6));
    // 62 two-byte characters are 124 bytes: the last whole one that fits in 123 ends at 122.
    const QByteArray cut = close_payload(1000, QString(62, QChar(0x00e9)));
    // A control frame carries at most 125 bytes, and the code takes two of them.
    EXPECT_EQ(cut.size(), 2 + 122);
    // A cut inside a character would decode to the replacement character.
    EXPECT_FALSE(QString::fromUtf8(cut.mid(2)).contains(QChar::ReplacementCharacter));
}

TEST(WebSocketFrames, ReadsMessagesControlFramesAndRefusesBrokenFraming) {
    struct Case {
        const char* what;
        QByteArray bytes;
        bool deflate;
        std::vector<ReadEvent::Kind> kinds;  // the events, in order
        int code;                            // the last event's code (close or fail)
        QByteArray payload;                  // the last event's payload
    };
    // Too long for a two-byte length, yet under the reader's limit of 100000.
    const QByteArray big(70000, 'b');
    // Most rows break a single rule. The fragments over the limit are each small enough alone, but
    // 60000 + 40001 is one byte too many. In the last row the length is 2^64 - 2; added to the 3
    // bytes already held it would wrap to 1 and pass a check made on the sum. The close code
    // 0x03ed is 1005, which the standard reserves for local use and forbids in a frame.
    const std::vector<Case> cases = {
        {"text", client_frame(kFin | 1, "hello"), false, {ReadEvent::Message}, 0, "hello"},
        {"two-byte length", client_frame(kFin | 1, QByteArray(300, 'x')), false, {ReadEvent::Message}, 0, QByteArray(300, 'x')},
        {"eight-byte length", client_frame(kFin | 2, big), false, {ReadEvent::Message}, 0, big},
        {"fragments around a ping",
         client_frame(1, "he") + client_frame(kFin | 9, "p") + client_frame(0, "l") + client_frame(kFin | 0, "lo"),
         false,
         {ReadEvent::Ping, ReadEvent::Message},
         0,
         "hello"},
        {"compressed", client_frame(kFin | kRsv1 | 1, "zz"), true, {ReadEvent::Message}, 0, "zz"},
        {"pong then close", client_frame(kFin | 10, "") + client_frame(kFin | 8, QByteArray("\x03\xe8" "bye", 5)), false,
         {ReadEvent::Pong, ReadEvent::Close}, 1000, "bye"},
        {"close without a code", client_frame(kFin | 8, ""), false, {ReadEvent::Close}, kCloseNoStatus, ""},
        {"close with one byte", client_frame(kFin | 8, "x"), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"close with a code not to be sent", client_frame(kFin | 8, QByteArray("\x03\xed", 2)), false, {ReadEvent::Fail},
         kCloseProtocolError, ""},
        {"unmasked", QByteArray("\x81\x02hi", 4), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"reserved bit", client_frame(kFin | 0x20 | 1, "x"), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"compressed without compression", client_frame(kFin | kRsv1 | 1, "x"), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"compressed continuation", client_frame(1, "x") + client_frame(kFin | kRsv1, "y"), true, {ReadEvent::Fail},
         kCloseProtocolError, ""},
        {"compressed ping", client_frame(kFin | kRsv1 | 9, ""), true, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"continuation first", client_frame(kFin | 0, "x"), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"message inside a message", client_frame(1, "x") + client_frame(kFin | 1, "y"), false, {ReadEvent::Fail},
         kCloseProtocolError, ""},
        {"fragmented ping", client_frame(9, "x"), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"long ping", client_frame(kFin | 9, QByteArray(126, 'p')), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        {"unknown opcode", client_frame(kFin | 3, "x"), false, {ReadEvent::Fail}, kCloseProtocolError, ""},
        // Refused at its head, before the rest is sent.
        {"announced over the limit", client_frame(kFin | 1, QByteArray(100001, 'x')).left(20), false, {ReadEvent::Fail},
         kCloseTooBig, ""},
        {"fragments over the limit", client_frame(1, QByteArray(60000, 'x')) + client_frame(kFin, QByteArray(40001, 'x')),
         false, {ReadEvent::Fail}, kCloseTooBig, ""},
        // A length that, added to what the message holds, would wrap to a
        // small number.
        {"a continuation whose length wraps", client_frame(1, "abc") + QByteArray("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xfe" "mask", 14) + "xx",
         false, {ReadEvent::Fail}, kCloseTooBig, ""},
    };
    for (const Case& c : cases) {
        // The reader remembers a message begun in fragments, so each case needs its own.
        FrameReader reader(100000, c.deflate);
        qsizetype at = 0;
        std::vector<ReadEvent::Kind> kinds;
        ReadEvent last;
        // A control frame between fragments comes out as its own event, before the message it
        // interrupts. The loop ends when the bytes run out, or at a failure, after which the
        // framing can no longer be followed.
        for (;;) {
            ReadEvent e = reader.next(c.bytes, at);
            if (e.kind == ReadEvent::NeedMore) break;
            kinds.push_back(e.kind);
            last = e;
            if (e.kind == ReadEvent::Fail) break;
        }
        EXPECT_EQ(kinds, c.kinds) << c.what;
        EXPECT_EQ(last.code, c.code) << c.what;
        if (last.kind == ReadEvent::Fail) {
            EXPECT_FALSE(last.problem.isEmpty()) << c.what;
        } else {
            EXPECT_EQ(last.payload, c.payload) << c.what;
            // The position must have passed every byte, so no part of a frame is left unread.
            EXPECT_EQ(at, c.bytes.size()) << c.what;
        }
        // The reader only reports the compression; the payload compared above is still the bytes
        // as sent.
        if (c.deflate && last.kind == ReadEvent::Message) EXPECT_TRUE(last.compressed) << c.what;
    }
}

// Bytes arrive in any pieces: a frame is taken only once it is whole, and
// the bytes read so far stay where they are until then.
TEST(WebSocketFrames, AFrameInPiecesIsTakenWhenWhole) {
    // The first frame is 308 bytes with a two-byte length, so the byte-by-byte feed splits its
    // head, its mask and its payload.
    const QByteArray bytes = client_frame(kFin | 1, QByteArray(300, 'a')) + client_frame(kFin | 1, "b");
    FrameReader reader(100000, false);
    QByteArray in;
    qsizetype at = 0;
    QList<QByteArray> messages;
    for (char c : bytes) {
        in += c;
        // The reader is asked again until it needs more, as one added byte could complete a frame.
        // The buffer is never trimmed, so the position counts from its start.
        for (ReadEvent e = reader.next(in, at); e.kind != ReadEvent::NeedMore; e = reader.next(in, at)) {
            ASSERT_EQ(e.kind, ReadEvent::Message);
            messages << e.payload;
        }
    }
    EXPECT_EQ(messages, (QList<QByteArray>{QByteArray(300, 'a'), "b"}));
    EXPECT_EQ(at, bytes.size());
}

TEST(Deflate, PiecesEndToEndDecompressToTheirTexts) {
    Deflater deflater;
    Inflater inflater;
    const QByteArray head = "{\"topology\":{\"peers\":[" + QByteArray(5000, 'p') + "\"x\"", tail = "]},\"type\":\"network-map\"}";
    const QByteArray large(70000, 'L');  // more than one stored block holds
    // Compressed and stored pieces are mixed on purpose: both kinds must join into one stream.
    const QByteArray a = deflater.piece(head), b = stored_piece(","), c = stored_piece(large), d = deflater.piece(tail);
    for (const QByteArray& piece : {a, b, c, d}) EXPECT_TRUE(piece.endsWith(QByteArray(kDeflateTail, 4)));
    EXPECT_LT(a.size(), 200);
    // Only the last piece loses its four-byte tail, as permessage-deflate asks of a message. The
    // tails inside stay, since they end each piece on a whole byte where the next can begin.
    const QByteArray wire = (a + b + c + d).chopped(4);
    const Inflated out = inflater.message(wire, 1 << 20);
    ASSERT_EQ(out.status, InflateStatus::Ok);
    EXPECT_EQ(out.text, head + "," + large + tail);
    // A message may end in a stored piece.
    EXPECT_EQ(inflater.message((a + b).chopped(4), 1 << 20).text, head + ",");

    // One message's state never reaches the next.
    EXPECT_EQ(inflater.message(deflater.piece("again").chopped(4), 100).text, "again");
    // The limit counts decompressed bytes: the head alone would fit, the whole text does not.
    EXPECT_EQ(inflater.message(wire, head.size()).status, InflateStatus::TooLarge);
    // The first byte selects a block type that deflate reserves, so decoding fails at once.
    EXPECT_EQ(inflater.message("\xff\xff\xff\xff", 100).status, InflateStatus::Corrupt);
    // The same inflater has just failed twice, and an empty message must still give an empty text.
    EXPECT_EQ(inflater.message({}, 100).text, QByteArray());
}
