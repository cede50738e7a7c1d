// What the node accepts from a client, frame by frame.
#include "protocol.h"

#include <gtest/gtest.h>

using namespace node;

namespace {
// 64 hex digits, the length of a 32-byte public key written in hex.
const QString kPeer(64, 'a');
}

// Each row is one frame as a client could send it, with the verdict and, when accepted, which
// alternative of ClientMessage it must become.
TEST(ParseClientFrame, AcceptsEachMessageAndRefusesBrokenOnes) {
    struct Case {
        QString text;
        bool accepted;
        // The rows fix the order of the alternatives: register 0, challenge-response 1, pong 2,
        // geo-update 3, connect-to-peer 4, signal 5, contact-request 6, and 7 for a type the node
        // does not know. Reordering the variant breaks them.
        size_t kind;  // index into ClientMessage when accepted
    };
    const QString peer = "\"" + kPeer + "\"";
    // Some rows sit on a border. A register may leave out protocolVersion but not name version 1,
    // and an unusable geo does not sink it, while a geo-update with one is refused. A signature is
    // 128 hex digits in either case, so 127 digits or a 'g' fail. An unknown or empty type is
    // accepted as kind 7, but an object without a type is not.
    const std::vector<Case> cases = {
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":\"n\",\"deviceId\":\"d\",\"protocolVersion\":2}", true, 0},
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":\"\",\"deviceId\":\"d\",\"geo\":{\"lat\":1,\"lng\":2}}", true, 0},
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":\"n\",\"deviceId\":\"d\",\"geo\":null}", true, 0},
        {"{\"type\":\"register\",\"peerId\":\"abc\",\"displayName\":\"n\",\"deviceId\":\"d\"}", false, 0},
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":\"n\",\"deviceId\":\"\"}", false, 0},
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":5,\"deviceId\":\"d\"}", false, 0},
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":\"n\",\"deviceId\":\"d\",\"protocolVersion\":1}", false, 0},
        {"{\"type\":\"register\",\"peerId\":" + peer + ",\"displayName\":\"n\",\"deviceId\":\"d\",\"geo\":{\"lat\":\"1\",\"lng\":2}}", true, 0},
        {"{\"type\":\"challenge-response\",\"signature\":\"" + QString(128, 'F') + "\"}", true, 1},
        {"{\"type\":\"challenge-response\",\"signature\":\"" + QString(127, 'f') + "\"}", false, 1},
        {"{\"type\":\"challenge-response\",\"signature\":\"" + QString(128, 'g') + "\"}", false, 1},
        {"{\"type\":\"pong\"}", true, 2},
        {"{\"type\":\"geo-update\",\"geo\":{\"lat\":-90,\"lng\":180}}", true, 3},
        {"{\"type\":\"geo-update\",\"geo\":{\"lat\":0,\"lng\":180.5}}", false, 3},
        {"{\"type\":\"geo-update\"}", false, 3},
        {"{\"type\":\"connect-to-peer\",\"targetPeerId\":" + peer + "}", true, 4},
        {"{\"type\":\"connect-to-peer\",\"targetPeerId\":7}", false, 4},
        {"{\"type\":\"signal\",\"targetPeerId\":" + peer + ",\"payload\":{\"type\":\"reconnect-request\"}}", true, 5},
        {"{\"type\":\"signal\",\"targetPeerId\":" + peer + ",\"payload\":{\"type\":\"offer\"},\"targetDeviceId\":\"x\"}", true, 5},
        {"{\"type\":\"signal\",\"targetPeerId\":" + peer + ",\"payload\":{\"type\":\"offer\"},\"targetDeviceId\":1}", false, 5},
        {"{\"type\":\"signal\",\"targetPeerId\":" + peer + ",\"payload\":{\"sdp\":\"x\"}}", false, 5},
        {"{\"type\":\"signal\",\"targetPeerId\":" + peer + "}", false, 5},
        {"{\"type\":\"contact-request\",\"targetPeerId\":" + peer + ",\"displayName\":\"n\"}", true, 6},
        {"{\"type\":\"contact-request\",\"targetPeerId\":" + peer + "}", false, 6},
        {"{\"type\":\"contact-request\",\"targetPeerId\":" + peer + ",\"displayName\":\"" + QString(257, 'n') + "\"}", false, 6},
        {"{\"type\":\"whatever\",\"x\":1}", true, 7},
        {"{\"type\":\"\"}", true, 7},
        {"{}", false, 0},
        {"null", false, 0},
        {"{\"type\":\"pong\"", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const Parsed p = parse_client_frame(c.text);
        EXPECT_EQ(p.message.has_value(), c.accepted) << c.text.toStdString() << " " << p.problem.toStdString();
        // The second condition keeps a wrongly refused row from dereferencing an empty message, so
        // the loop goes on to the rows after it.
        if (c.accepted && p.message) EXPECT_EQ(p.message->index(), c.kind) << c.text.toStdString();
        // A refusal has to say why.
        if (!c.accepted) EXPECT_FALSE(p.problem.isEmpty()) << c.text.toStdString();
    }
}

TEST(ParseClientFrame, ARegisterKeepsOnlyAUsablePosition) {
    // Left without its closing brace, so that geo_of can add a geo field, or nothing, before
    // closing the object.
    const QString head = "{\"type\":\"register\",\"peerId\":\"" + kPeer + "\",\"displayName\":\"n\",\"deviceId\":\"d\"";
    // Dereferences the message unchecked: the geo texts passed in must be ones that leave the
    // register itself accepted.
    auto geo_of = [&](const QString& geo) { return std::get<Register>(*parse_client_frame(head + geo + "}").message).geo; };
    const auto kept = geo_of(",\"geo\":{\"lat\":48.1,\"lng\":-11.5}");
    ASSERT_TRUE(kept);
    EXPECT_DOUBLE_EQ(kept->lng, -11.5);
    // A latitude over 90, a geo that is a string and a missing geo all end the same way:
    // registered without a position.
    EXPECT_FALSE(geo_of(",\"geo\":{\"lat\":91,\"lng\":0}"));
    EXPECT_FALSE(geo_of(",\"geo\":\"here\""));
    EXPECT_FALSE(geo_of(""));
}

// Only the peer id is folded to lower case; the device id "Dev" keeps its letters, so device ids
// differ by case.
TEST(ParseClientFrame, PeerIdsAreLowerCasedAndFieldsKept) {
    const Parsed p = parse_client_frame("{\"type\":\"signal\",\"targetPeerId\":\"" + QString(64, 'A') +
                                        "\",\"payload\":{\"type\":\"ice-candidate\",\"candidate\":\"c\",\"sdpMid\":null},"
                                        "\"targetDeviceId\":\"Dev\"}");
    ASSERT_TRUE(p.message);
    const auto& s = std::get<Signal>(*p.message);
    EXPECT_EQ(s.target, QString(64, 'a'));
    EXPECT_EQ(s.target_device, QString("Dev"));
    // A null inside the payload has to survive as a key with a null value, not vanish, since the
    // payload is passed on for the other client to read.
    EXPECT_TRUE(s.payload.contains("sdpMid"));
    EXPECT_TRUE(s.payload.value("sdpMid").isNull());
}

TEST(NodeFrames, CarryTheProtocolFields) {
    // QJsonObject keeps its keys sorted, which is why the expected texts list the fields
    // alphabetically and can be compared as whole strings.
    EXPECT_EQ(frame_text(connect_result_frame(kPeer, false, "offline")),
              "{\"connected\":false,\"reason\":\"offline\",\"targetPeerId\":\"" + kPeer + "\",\"type\":\"connect-result\"}");
    // An empty reason leaves the field out altogether.
    EXPECT_EQ(frame_text(connect_result_frame(kPeer, true, {})),
              "{\"connected\":true,\"targetPeerId\":\"" + kPeer + "\",\"type\":\"connect-result\"}");
    EXPECT_EQ(frame_text(self_devices_frame({"a", "b"})), "{\"deviceIds\":[\"a\",\"b\"],\"type\":\"self-devices\"}");
    EXPECT_EQ(frame_text(ping_frame()), "{\"type\":\"ping\"}");
}
