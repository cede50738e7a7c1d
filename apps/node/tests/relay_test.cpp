// The protocol engine driven through fake sockets.
#include "fake_node.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using node::SessionId;

namespace {

// Keeps the order of the frame, so comparisons check the order too. A missing frame gives the same
// empty list as one that names no devices.
QStringList device_ids(const QJsonObject& self_devices) {
    QStringList out;
    for (const auto& v : self_devices.value("deviceIds").toArray()) out << v.toString();
    return out;
}

}  // namespace

// Walks the handshake step by step, where other tests use join: a register is answered with a
// challenge, and only the signed nonce makes the session count as a peer.
TEST(Registration, GoodSignatureRegistersAndAnswersWithTheDeviceList) {
    FakeNode f;
    TestIdentity alice;
    const SessionId a = f.open();
    f.send_register(a, alice.peer_id(), "dev-a");
    const QString nonce = f.sockets[a].last("challenge").value("nonce").toString();
    ASSERT_EQ(nonce.size(), 64);
    EXPECT_EQ(nonce, nonce.toLower());
    // fromHex skips characters that are not hex digits, so a nonce with several of them would
    // decode to fewer than 32 bytes.
    EXPECT_EQ(QByteArray::fromHex(nonce.toLatin1()).size(), 32);
    // Claiming a peer id is not enough: until the signature arrives the session is neither
    // registered nor counted.
    EXPECT_FALSE(f.registered(a));
    EXPECT_EQ(f.node.peer_count(), 0);

    // The signature covers the 32 bytes the nonce stands for, not its 64 characters of text.
    f.send(a, {{"type", "challenge-response"}, {"signature", alice.sign_nonce(nonce)}});
    EXPECT_TRUE(f.registered(a));
    EXPECT_EQ(f.node.peer_count(), 1);
    EXPECT_EQ(device_ids(f.sockets[a].last("self-devices")), QStringList{});
    // A new peer changes the network map, so the node has asked for a broadcast; here that only
    // raises the counter.
    EXPECT_GE(f.map_requests, 1);
    EXPECT_TRUE(f.sockets[a].of_type("ice-servers").empty());  // none named by default
    EXPECT_FALSE(f.sockets[a].close_code);
}

TEST(Registration, NoncesDifferBetweenRegistrations) {
    FakeNode f;
    TestIdentity alice;
    // Both sockets claim the same identity and are challenged side by side; neither challenge
    // cancels the other.
    const SessionId a = f.open(), b = f.open();
    f.send_register(a, alice.peer_id(), "dev-a");
    f.send_register(b, alice.peer_id(), "dev-b");
    EXPECT_NE(f.sockets[a].last("challenge").value("nonce"), f.sockets[b].last("challenge").value("nonce"));
}

TEST(Registration, BadAnswersAreRefusedAndTheSocketClosed) {
    TestIdentity alice, mallory;
    struct Case {
        const char* name;
        std::function<QString(const QString& nonce)> signature;
    };
    // Each answer is 128 hex digits long, so it passes the parsing of the frame and has to fail at
    // the check of the signature itself.
    const std::vector<Case> cases = {
        {"signed by another key", [&](const QString& n) { return mallory.sign_nonce(n); }},
        {"signed the nonce text instead of its bytes", [&](const QString& n) { return alice.sign(n.toLatin1()); }},
        {"signature of another nonce", [&](const QString&) { return alice.sign(QByteArray(32, '\x01')); }},
        {"all zeros", [&](const QString&) { return QString(128, '0'); }},
    };
    for (const Case& c : cases) {
        // A fresh node for each case, so that one refusal cannot affect the next.
        FakeNode f;
        const SessionId a = f.open();
        f.send_register(a, alice.peer_id(), "dev-a");
        const QString nonce = f.sockets[a].last("challenge").value("nonce").toString();
        f.send(a, {{"type", "challenge-response"}, {"signature", c.signature(nonce)}});
        EXPECT_FALSE(f.registered(a)) << c.name;
        EXPECT_EQ(f.node.peer_count(), 0) << c.name;
        // The client gets both: an error frame that says what went wrong, then the close with code
        // 4003.
        EXPECT_EQ(f.sockets[a].last("error").value("message").toString(), "challenge verification failed") << c.name;
        EXPECT_EQ(f.sockets[a].close_code, 4003) << c.name;
        EXPECT_TRUE(f.sockets[a].of_type("self-devices").empty()) << c.name;
    }
}

// The signature is well formed and made with a real key, but no register came before it, so the
// node has no nonce to hold it against. The error text differs from that of a failed check.
TEST(Registration, AnAnswerWithoutAChallengeIsRefused) {
    FakeNode f;
    TestIdentity alice;
    const SessionId a = f.open();
    f.send(a, {{"type", "challenge-response"}, {"signature", alice.sign(QByteArray(32, '\0'))}});
    EXPECT_EQ(f.sockets[a].last("error").value("message").toString(), "no challenge to answer");
    EXPECT_FALSE(f.registered(a));
}

// A session is known by peer id and device id together: a second registration of the same pair
// closes the first with 4001 instead of adding a device.
TEST(Registration, ASecondSocketOfTheSameDeviceReplacesTheFirst) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId old_socket = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    const SessionId new_socket = f.join(alice, "dev-a");
    EXPECT_EQ(f.sockets[old_socket].close_code, 4001);
    EXPECT_FALSE(f.registered(old_socket));
    EXPECT_TRUE(f.registered(new_socket));
    // Alice's two sockets count as one peer, and bob is the other.
    EXPECT_EQ(f.node.peer_count(), 2);
    // The replaced socket must not appear as another device of alice.
    EXPECT_EQ(device_ids(f.sockets[new_socket].last("self-devices")), QStringList{});

    // The old socket's late close changes nothing, and signals reach the new one.
    f.node.closed(old_socket);
    // The close of a replaced socket is reported after its successor registered. If closing looked
    // up the device and not the session id, it would take the new socket down with it.
    EXPECT_TRUE(f.registered(new_socket));
    f.send(b, FakeNode::offer(alice.peer_id()));
    EXPECT_EQ(f.sockets[new_socket].of_type("signal").size(), 1u);
    EXPECT_TRUE(f.sockets[old_socket].of_type("signal").empty());
}

// A session that was challenged but has not answered is treated as unregistered: each of its three
// requests earns one error, and nothing reaches bob.
TEST(Registration, NothingButRegisteringIsAnsweredBeforeTheChallenge) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId b = f.join(bob, "dev-b");
    const SessionId a = f.open();
    f.send_register(a, alice.peer_id(), "dev-a");  // challenged, never answers
    f.send(a, FakeNode::offer(bob.peer_id()));
    f.send(a, {{"type", "contact-request"}, {"targetPeerId", bob.peer_id()}, {"displayName", "alice"}});
    f.send(a, {{"type", "connect-to-peer"}, {"targetPeerId", bob.peer_id()}});
    EXPECT_EQ(f.sockets[a].of_type("error").size(), 3u);
    EXPECT_EQ(f.sockets[a].last("error").value("message").toString(), "not registered");
    EXPECT_TRUE(f.sockets[b].of_type("signal").empty());
    EXPECT_TRUE(f.sockets[b].of_type("contact-request").empty());
    EXPECT_TRUE(f.sockets[a].of_type("connect-result").empty());
}

TEST(ChallengeControls, NeverAndBadNonce) {
    TestIdentity alice;
    {
        FakeNode f(node::Controls{true, node::ChallengeMode::Never});
        const SessionId a = f.open();
        f.send_register(a, alice.peer_id(), "dev-a");
        // The register is taken in silence: neither a challenge nor an error comes back.
        EXPECT_TRUE(f.sockets[a].raw.empty());
    }
    {
        FakeNode f(node::Controls{true, node::ChallengeMode::BadNonce});
        const SessionId a = f.open();
        f.send_register(a, alice.peer_id(), "dev-a");
        const QString nonce = f.sockets[a].last("challenge").value("nonce").toString();
        // 'z' is not a hex digit, so a client cannot decode this nonce to bytes.
        EXPECT_EQ(nonce, QString(64, 'z'));
        // Signs the first 32 characters of the text as if they were the nonce. Even this valid
        // signature over part of the bad nonce must not register anyone.
        f.send(a, {{"type", "challenge-response"}, {"signature", alice.sign(nonce.toLatin1().left(32))}});
        EXPECT_FALSE(f.registered(a));
        EXPECT_EQ(f.sockets[a].close_code, 4003);
    }
}

// Who a signal is from comes from the sender's session, never from the frame, so a client cannot
// speak for another peer.
TEST(Signal, TheRelayNamesTheRegisteredSenderNeverWhatItWrote) {
    FakeNode f;
    TestIdentity alice, bob, carol;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    QJsonObject forged = FakeNode::offer(bob.peer_id(), "sdp-text");
    // Fields that only the node may fill in, here naming a third peer and its device.
    forged.insert("fromPeerId", carol.peer_id());
    forged.insert("fromDeviceId", "dev-c");
    f.send(a, forged);
    const auto got = f.sockets[b].of_type("signal");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value("fromPeerId").toString(), alice.peer_id());
    EXPECT_EQ(got[0].value("fromDeviceId").toString(), "dev-a");
    // The payload is passed on unchanged; only the envelope around it is rebuilt.
    EXPECT_EQ(got[0].value("payload").toObject(), (QJsonObject{{"type", "offer"}, {"sdp", "sdp-text"}}));
    EXPECT_FALSE(got[0].contains("targetPeerId"));
}

TEST(Signal, PeerIdsAreMatchedInEitherLetterCase) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    // peer_id() is lower-case hex, so this finds bob only if the node folds the target to the same
    // case.
    f.send(a, FakeNode::offer(bob.peer_id().toUpper()));
    ASSERT_EQ(f.sockets[b].of_type("signal").size(), 1u);
}

// Follows one sender through the choice of a device: the one it names, then the one it last
// exchanged signals with, then the newest one.
TEST(Signal, DeviceTargeting) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b1 = f.join(bob, "bob-1");
    const SessionId b2 = f.join(bob, "bob-2");

    // Named device.
    QJsonObject to_b1 = FakeNode::offer(bob.peer_id(), "to-b1");
    to_b1.insert("targetDeviceId", "bob-1");
    f.send(a, to_b1);
    ASSERT_EQ(f.sockets[b1].of_type("signal").size(), 1u);
    EXPECT_TRUE(f.sockets[b2].of_type("signal").empty());

    // Without a device: the device this sender last exchanged signals with.
    f.send(a, FakeNode::offer(bob.peer_id(), "follow-up"));
    // bob-2 registered later and would be the choice for a sender without a history; the earlier
    // exchange with bob-1 wins.
    EXPECT_EQ(f.sockets[b1].of_type("signal").size(), 2u);
    EXPECT_TRUE(f.sockets[b2].of_type("signal").empty());

    // Once that device has gone: the most recently registered one.
    f.node.closed(b1);
    f.send(a, FakeNode::offer(bob.peer_id(), "after-close"));
    // The remembered device is gone, so the node falls back on bob-2 and does not drop the signal.
    ASSERT_EQ(f.sockets[b2].of_type("signal").size(), 1u);
    EXPECT_EQ(f.sockets[b2].last("signal").value("payload").toObject().value("sdp").toString(), "after-close");

    // A device that is not registered gets nothing, and the sender no error.
    QJsonObject to_gone = FakeNode::offer(bob.peer_id());
    to_gone.insert("targetDeviceId", "bob-1");
    // Drops the frames recorded so far, so that an empty list below speaks for this signal alone.
    f.sockets[a].clear();
    f.send(a, to_gone);
    // A device named outright has no fallback: bob-2 still holds only the one signal from before.
    EXPECT_EQ(f.sockets[b2].of_type("signal").size(), 1u);
    EXPECT_TRUE(f.sockets[a].raw.empty());
}

TEST(Signal, WithoutADeviceTheNewestDeviceGetsItAndItsAnswerIsFollowed) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b1 = f.join(bob, "bob-1");
    const SessionId b2 = f.join(bob, "bob-2");
    // bob-1 offers first: alice's answers go back to bob-1, not to the newer bob-2.
    f.send(b1, FakeNode::offer(alice.peer_id()));
    // Receiving counts as an exchange as well: alice has sent nothing yet, but bob-1's offer
    // already ties her next signals to it.
    ASSERT_EQ(f.sockets[a].of_type("signal").size(), 1u);
    f.send(a, FakeNode::offer(bob.peer_id(), "answer"));
    EXPECT_EQ(f.sockets[b1].of_type("signal").size(), 1u);
    EXPECT_TRUE(f.sockets[b2].of_type("signal").empty());

    // A fresh sender with no exchange yet reaches the newest device.
    TestIdentity carol;
    const SessionId c = f.join(carol, "dev-c");
    f.send(c, FakeNode::offer(bob.peer_id()));
    // This is bob-2's first signal: the tie to bob-1 belongs to alice's session and does not steer
    // carol's.
    EXPECT_EQ(f.sockets[b2].of_type("signal").size(), 1u);
}

// The target may be the sender's own peer id, which is how two devices of one identity find each
// other. Only the sending session itself is left out.
TEST(Signal, OwnDevicesReachEachOtherAndASessionNeverGetsItsOwnSignal) {
    FakeNode f;
    TestIdentity alice;
    const SessionId a1 = f.join(alice, "a-1");
    const SessionId a2 = f.join(alice, "a-2");
    QJsonObject to_a2 = FakeNode::offer(alice.peer_id());
    to_a2.insert("targetDeviceId", "a-2");
    f.send(a1, to_a2);
    ASSERT_EQ(f.sockets[a2].of_type("signal").size(), 1u);
    EXPECT_EQ(f.sockets[a2].last("signal").value("fromDeviceId").toString(), "a-1");

    QJsonObject to_self = FakeNode::offer(alice.peer_id());
    to_self.insert("targetDeviceId", "a-1");
    f.send(a1, to_self);
    // Naming its own device brings nothing back: the signal is dropped, not echoed.
    EXPECT_TRUE(f.sockets[a1].of_type("signal").empty());
}

TEST(Signal, ToAnUnknownPeerIsDroppedWithALogLine) {
    FakeNode f;
    TestIdentity alice, nobody;
    const SessionId a = f.join(alice, "dev-a");
    // Removes the frames of the handshake, so any answer to the signal would show.
    f.sockets[a].clear();
    f.send(a, FakeNode::offer(nobody.peer_id()));
    EXPECT_TRUE(f.sockets[a].raw.empty());
    // Logged as information, not as a warning: a peer that has left is ordinary.
    EXPECT_TRUE(f.infos.last().contains("dropped a signal")) << f.infos.last().toStdString();
    EXPECT_TRUE(f.registered(a));
}

TEST(Signal, OneThatTheSendersIdsWouldPushPastTheLimitIsRefusedToItsSender) {
    FakeNode f;
    TestIdentity alice, bob;
    // The longest device id allowed makes the envelope of the relayed frame as large as it can get
    // for this sender.
    const QString device(node::kMaxDeviceIdChars, 'd');
    const SessionId a = f.join(alice, device);
    const SessionId b = f.join(bob, "dev-b");
    // The relayed frame names the sender and its device in place of the
    // target: an sdp that makes it exactly the limit passes, one more fails.
    const QJsonObject empty_payload{{"type", "offer"}, {"sdp", ""}};
    // What the limit leaves for the sdp once the envelope is written. An 's' needs no escaping, so
    // each one adds exactly one character to the frame.
    const qsizetype room = node::kMaxFrameChars - node::frame_text(node::signal_frame(alice.peer_id(), device, empty_payload)).size();
    for (const qsizetype extra : {0, 1}) {
        f.sockets[a].clear();
        f.sockets[b].clear();
        const QJsonObject signal = FakeNode::offer(bob.peer_id(), QString(room + extra, 's'));
        // The offer carries no device id, so it is shorter than the frame made from it. This shows
        // that the refusal comes from the size of the outgoing frame and not from the incoming
        // one.
        ASSERT_LT(node::frame_text(signal).size(), node::kMaxFrameChars);  // it fits as sent
        f.send(a, signal);
        if (extra == 0) {
            ASSERT_EQ(f.sockets[b].raw.size(), 1u);
            // Exactly at the limit still passes.
            EXPECT_EQ(f.sockets[b].raw[0].size(), node::kMaxFrameChars);
            EXPECT_TRUE(f.sockets[a].raw.empty());
        } else {
            EXPECT_TRUE(f.sockets[b].raw.empty());
            // The sender is told, unlike with an unknown target, and bob gets nothing, not even a
            // shortened signal.
            const QString problem = f.sockets[a].last("error").value("message").toString();
            EXPECT_TRUE(problem.startsWith("signal too large to relay")) << problem.toStdString();
        }
    }
    EXPECT_TRUE(f.registered(a));
}

// Each device is told of the others of its identity, never of itself, and is told again whenever
// one joins or leaves.
TEST(SelfDevices, EveryDeviceHearsWhenTheSetChanges) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a1 = f.join(alice, "a-1");
    const SessionId b = f.join(bob, "dev-b");
    EXPECT_EQ(device_ids(f.sockets[a1].last("self-devices")), QStringList{});

    const SessionId a2 = f.join(alice, "a-2");
    EXPECT_EQ(device_ids(f.sockets[a1].last("self-devices")), QStringList{"a-2"});
    EXPECT_EQ(device_ids(f.sockets[a2].last("self-devices")), QStringList{"a-1"});
    const SessionId a3 = f.join(alice, "a-3");
    // The list names the others in a fixed order, which these comparisons rely on.
    EXPECT_EQ(device_ids(f.sockets[a1].last("self-devices")), (QStringList{"a-2", "a-3"}));
    EXPECT_EQ(device_ids(f.sockets[a3].last("self-devices")), (QStringList{"a-1", "a-2"}));

    f.node.closed(a2);
    EXPECT_EQ(device_ids(f.sockets[a1].last("self-devices")), QStringList{"a-3"});
    EXPECT_EQ(device_ids(f.sockets[a3].last("self-devices")), QStringList{"a-1"});
    // Another identity hears nothing of it.
    EXPECT_EQ(f.sockets[b].of_type("self-devices").size(), 1u);
}

// Unlike a signal, which goes to one device, a contact request goes to all devices of the target.
// The fromPeerId the sender wrote is replaced by its registered id.
TEST(ContactRequest, ReachesEveryDeviceOfTheTargetFromTheRegisteredSender) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b1 = f.join(bob, "bob-1");
    const SessionId b2 = f.join(bob, "bob-2");
    f.send(a, {{"type", "contact-request"}, {"targetPeerId", bob.peer_id()}, {"displayName", "Alice"},
               {"fromPeerId", bob.peer_id()}});
    for (SessionId b : {b1, b2}) {
        const QJsonObject got = f.sockets[b].last("contact-request");
        EXPECT_EQ(got.value("fromPeerId").toString(), alice.peer_id());
        EXPECT_EQ(got.value("displayName").toString(), "Alice");
    }
}

// The reason is present only when the answer is no, and tells an absent peer from a sender who
// asks too often.
TEST(ConnectToPeer, AnswersOnlineOfflineAndItsRateLimit) {
    FakeNode f;
    TestIdentity alice, bob, nobody;
    const SessionId a = f.join(alice, "dev-a");
    f.join(bob, "dev-b");
    f.send(a, {{"type", "connect-to-peer"}, {"targetPeerId", bob.peer_id()}});
    QJsonObject r = f.sockets[a].last("connect-result");
    EXPECT_EQ(r.value("targetPeerId").toString(), bob.peer_id());
    EXPECT_EQ(r.value("connected").toBool(), true);
    EXPECT_FALSE(r.contains("reason"));

    f.send(a, {{"type", "connect-to-peer"}, {"targetPeerId", nobody.peer_id()}});
    r = f.sockets[a].last("connect-result");
    EXPECT_EQ(r.value("connected").toBool(), false);
    EXPECT_EQ(r.value("reason").toString(), "offline");

    // With the two requests above these make ten at the same clock time. The eleventh, on the next
    // line, is refused although bob is online.
    for (int i = 0; i < 8; ++i) f.send(a, {{"type", "connect-to-peer"}, {"targetPeerId", bob.peer_id()}});
    f.send(a, {{"type", "connect-to-peer"}, {"targetPeerId", bob.peer_id()}});
    r = f.sockets[a].last("connect-result");
    EXPECT_EQ(r.value("connected").toBool(), false);
    EXPECT_EQ(r.value("reason").toString(), "rate-limited");
    // A minute later the earlier requests no longer count against the sender.
    f.now += 60000;
    f.send(a, {{"type", "connect-to-peer"}, {"targetPeerId", bob.peer_id()}});
    EXPECT_EQ(f.sockets[a].last("connect-result").value("connected").toBool(), true);
}

TEST(OutsideInput, BadFramesAreAnsweredOrDroppedAndTheSessionLives) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    // 5000 opening brackets that are never closed: the parser has to turn them down, not follow
    // them down until the stack runs out.
    QString deep;
    for (int i = 0; i < 5000; ++i) deep += '[';
    struct Case {
        QString text;
        bool answered;  // with an "error" frame; otherwise dropped with a log line only
    };
    // Two rows get no answer, only a log line: the text of 65537 characters, dropped for its
    // length before its content matters, and the type the node does not know. The last row is a
    // valid register, refused because this session is already registered.
    const std::vector<Case> cases = {
        {QString(65537, 'x'), false},
        {"{not json", true},
        {"[1,2]", true},
        {"\"register\"", true},
        {"{\"type\":3}", true},
        {deep, true},
        {"{\"type\":\"no-such-type\"}", false},
        {"{\"type\":\"signal\",\"targetPeerId\":\"short\",\"payload\":{\"type\":\"offer\"}}", true},
        {"{\"type\":\"signal\",\"targetPeerId\":\"" + bob.peer_id() + "\",\"payload\":\"offer\"}", true},
        {"{\"type\":\"geo-update\",\"geo\":{\"lat\":91,\"lng\":0}}", true},
        {"{\"type\":\"register\",\"peerId\":\"" + alice.peer_id() + "\",\"displayName\":\"x\",\"deviceId\":\"d\"}", true},
    };
    for (const Case& c : cases) {
        f.sockets[a].clear();
        // Each row has to add a warning of its own, so the count is taken anew each time.
        const qsizetype warns = f.warns.size();
        f.send_text(a, c.text);
        EXPECT_GT(f.warns.size(), warns) << c.text.left(80).toStdString();
        EXPECT_EQ(f.sockets[a].of_type("error").size(), c.answered ? 1u : 0u) << c.text.left(80).toStdString();
        // Nothing but error frames may have been sent.
        EXPECT_EQ(f.sockets[a].raw.size(), f.sockets[a].of_type("error").size());
    }
    // Only text frames carry the protocol; a binary one is logged and otherwise ignored.
    f.node.binary_received(a, 10);
    EXPECT_TRUE(f.warns.last().contains("binary")) << f.warns.last().toStdString();

    // Still registered, and relaying both ways.
    EXPECT_TRUE(f.registered(a));
    f.send(a, FakeNode::offer(bob.peer_id()));
    f.send(b, FakeNode::offer(alice.peer_id()));
    EXPECT_EQ(f.sockets[b].of_type("signal").size(), 1u);
    EXPECT_EQ(f.sockets[a].of_type("signal").size(), 1u);
}

// The limit is inclusive: a frame of kMaxFrameChars characters is handled, one more is dropped.
TEST(OutsideInput, AFrameOfExactlyTheLimitIsProcessed) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    // The node ignores the unknown field "pad", but its characters count towards the length.
    QJsonObject request{{"type", "contact-request"}, {"targetPeerId", bob.peer_id()}, {"displayName", "Alice"}, {"pad", ""}};
    // Measured with an empty pad, so filling it with this many plain letters lands exactly on the
    // limit.
    const qsizetype room = node::kMaxFrameChars - node::frame_text(request).size();
    request.insert("pad", QString(room, 'p'));
    ASSERT_EQ(node::frame_text(request).size(), node::kMaxFrameChars);
    f.send(a, request);
    EXPECT_EQ(f.sockets[b].of_type("contact-request").size(), 1u);

    request.insert("pad", QString(room + 1, 'p'));
    f.send(a, request);
    // Still one: the frame that is a character longer never reached bob.
    EXPECT_EQ(f.sockets[b].of_type("contact-request").size(), 1u);
}

TEST(OutsideInput, AFloodIsCutToTheRateAndDisturbsNoOneElse) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    f.now += 10000;  // the bucket refills to its burst
    const QJsonObject request{{"type", "contact-request"}, {"targetPeerId", bob.peer_id()}, {"displayName", "Alice"}};
    const qsizetype warns = f.warns.size();
    for (int i = 0; i < 1000; ++i) f.send(a, request);
    // The clock stands still during the loop, so no allowance comes back: exactly the burst gets
    // through and the rest is dropped.
    EXPECT_EQ(f.sockets[b].of_type("contact-request").size(), size_t(node::kFrameBurst));
    EXPECT_EQ(f.warns.size() - warns, 1);  // one line, not one per frame
    EXPECT_TRUE(f.warns.last().startsWith("rate limit: dropped 1 frame(s)")) << f.warns.last().toStdString();

    // One second gives back kFramesPerSecond frames, and the second flood gets just those through.
    f.now += 1000;
    for (int i = 0; i < 1000; ++i) f.send(a, request);
    EXPECT_EQ(f.sockets[b].of_type("contact-request").size(), size_t(node::kFrameBurst + node::kFramesPerSecond));
    // The first line reported a single frame because it was written at the first drop. Later drops
    // are summed in silence until the next line, hence a count of 800 here.
    EXPECT_TRUE(f.warns.last().startsWith("rate limit: dropped 800 frame(s)")) << f.warns.last().toStdString();

    // Bob's own socket is untouched by Alice's flood.
    f.send(b, FakeNode::offer(alice.peer_id()));
    EXPECT_EQ(f.sockets[a].of_type("signal").size(), 1u);
    EXPECT_TRUE(f.registered(a));
}

TEST(GeoAndMap, TheMapNamesThisNodeListedNodesAndEveryPeer) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a", "Alice");
    const SessionId b1 = f.join(bob, "bob-1", "Bob");
    f.join(bob, "bob-2", "Bob two");
    f.send(a, {{"type", "geo-update"}, {"geo", QJsonObject{{"lat", 48.1}, {"lng", 11.6}}}});
    const int requests = f.map_requests;
    // Each of the three joins changes the map and may ask for a broadcast; the test sends one
    // itself.
    EXPECT_GE(requests, 3);
    f.node.broadcast_network_map();
    const QJsonObject topology = f.sockets[b1].last("network-map").value("topology").toObject();
    const QJsonArray servers = topology.value("servers").toArray();
    ASSERT_EQ(servers.size(), 3);
    // peerCount is 2 with three sockets registered, since bob's two devices are one peer.
    EXPECT_EQ(servers[0].toObject(),
              (QJsonObject{{"url", "ws://127.0.0.1:9000"}, {"peerCount", 2}, {"version", "1.2.3"},
                           {"geo", QJsonObject{{"lat", 52.5}, {"lng", 13.4}, {"city", "Berlin"}, {"region", "BE"}, {"country", "DE"}}}}));
    // Of listed nodes only the configured address and position are known: the count is 0, there is
    // no version, and an absent position is written as null.
    EXPECT_EQ(servers[1].toObject(), (QJsonObject{{"url", "wss://other.example"}, {"peerCount", 0}, {"geo", QJsonValue::Null}}));
    // The empty city, region and country are left out of the geo object, not sent as empty
    // strings.
    EXPECT_EQ(servers[2].toObject(),
              (QJsonObject{{"url", "wss://far.example"}, {"peerCount", 0}, {"geo", QJsonObject{{"lat", -33.9}, {"lng", 151.2}}}}));
    const QJsonArray peers = topology.value("peers").toArray();
    ASSERT_EQ(peers.size(), 2);
    // The fingerprint is the last six characters of the peer id. A position set by geo-update
    // shows up in the entry.
    EXPECT_EQ(peers[0].toObject(), (QJsonObject{{"peerId", alice.peer_id()}, {"displayName", "Alice"},
                                                {"fingerprint", alice.peer_id().right(6)}, {"serverUrl", "ws://127.0.0.1:9000"},
                                                {"geo", QJsonObject{{"lat", 48.1}, {"lng", 11.6}}}}));
    // One entry stands for both of bob's devices and takes its name from the one registered last.
    EXPECT_EQ(peers[1].toObject().value("displayName").toString(), "Bob two");
    EXPECT_TRUE(peers[1].toObject().value("geo").isNull());
    EXPECT_FALSE(f.sockets[a].of_type("network-map").empty());

    f.node.closed(a);
    // A peer that leaves changes the map as well.
    EXPECT_GT(f.map_requests, requests);
}

TEST(GeoAndMap, ALargeMapStaysWithinTheFrameLimitAndKeepsTheRecipient) {
    FakeNode f;
    // Enough peers that their entries cannot all fit in one frame.
    std::vector<TestIdentity> crowd(700);
    std::vector<SessionId> ids;
    for (size_t i = 0; i < crowd.size(); ++i) {
        // The clock runs on for 700 seconds, but no session is closed for it, because deadlines
        // are only looked at in close_overdue, which this test does not call.
        f.now += 1000;  // keep each join inside the rate limit
        ids.push_back(f.join(crowd[i], "device", QString(40, QChar(char16_t(u'a' + i % 26)))));
    }
    f.node.broadcast_network_map();
    // The first and the last to join: one lies within the part that all maps share, the other past
    // the point where the list is cut.
    for (SessionId id : {ids.front(), ids.back()}) {
        const QString text = f.sockets[id].raw.back();
        ASSERT_TRUE(text.contains("\"network-map\""));
        EXPECT_LE(text.size(), node::kMaxFrameChars);
        const QJsonObject topology = QJsonDocument::fromJson(text.toUtf8()).object().value("topology").toObject();
        // The count stays true when the list is cut: it says 700 although fewer peers are named.
        EXPECT_EQ(topology.value("servers").toArray()[0].toObject().value("peerCount").toInt(), 700);
        const QJsonArray peers = topology.value("peers").toArray();
        EXPECT_LT(peers.size(), 700);
        EXPECT_GT(peers.size(), 200);
        const QString own = f.node.registry().find(id)->peer_id;
        bool found = false;
        for (const auto& p : peers) found = found || p.toObject().value("peerId").toString() == own;
        // The recipient finds itself in its own map even when the shared list ended before it.
        EXPECT_TRUE(found);
    }
}

// The map a socket gets as it registers names the nodes, with the count,
// and of the peers only its own identity, however many are registered: a
// joining socket costs the node no frame of the others. The others come
// with the next broadcast.
TEST(GeoAndMap, ANewSocketGetsItsOwnMapAtOnceAndTheOthersAtTheNextBroadcast) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a = f.join(alice, "dev-a", "Alice");
    ASSERT_EQ(f.sockets[a].of_type("network-map").size(), 1u);
    f.node.broadcast_network_map();
    // With one peer registered the broadcast would repeat the same map, so it is not sent.
    EXPECT_EQ(f.sockets[a].of_type("network-map").size(), 1u);  // its own map was the whole map
    const SessionId b = f.join(bob, "dev-b", "Bob");
    const auto listed = [&](SessionId id) {
        QStringList ids;
        for (const auto& p : f.sockets[id].last("network-map").value("topology").toObject().value("peers").toArray())
            ids << p.toObject().value("peerId").toString();
        return ids;
    };
    const QJsonObject own = f.sockets[b].last("network-map").value("topology").toObject();
    EXPECT_EQ(listed(b), QStringList{bob.peer_id()});
    EXPECT_EQ(own.value("peers").toArray()[0].toObject(),
              (QJsonObject{{"peerId", bob.peer_id()}, {"displayName", "Bob"}, {"fingerprint", bob.peer_id().right(6)},
                           {"serverUrl", "ws://127.0.0.1:9000"}, {"geo", QJsonValue::Null}}));
    const QJsonArray servers = own.value("servers").toArray();
    ASSERT_EQ(servers.size(), 3);
    // The count already includes alice, though her entry is not in this first map.
    EXPECT_EQ(servers[0].toObject().value("peerCount").toInt(), 2);
    EXPECT_EQ(servers[2].toObject().value("url").toString(), "wss://far.example");
    // Bob's joining sent alice nothing by itself; she learns of him at the broadcast below.
    EXPECT_EQ(f.sockets[a].of_type("network-map").size(), 1u);
    f.node.broadcast_network_map();
    EXPECT_EQ(listed(a), (QStringList{alice.peer_id(), bob.peer_id()}));
    EXPECT_EQ(listed(b), (QStringList{alice.peer_id(), bob.peer_id()}));
    EXPECT_EQ(f.sockets[b].of_type("network-map").size(), 2u);
    // What a client reads of the first map, the node list and its own entry,
    // is what the whole map says; the first lacks only the other peers.
    const QJsonObject whole = f.sockets[b].last("network-map").value("topology").toObject();
    // Same keys in both maps, so a client can read either with the same code. Bob is entry 0 in
    // his own map and entry 1 in the whole one, after alice.
    EXPECT_EQ(own.keys(), whole.keys());
    EXPECT_EQ(own.value("servers"), whole.value("servers"));
    EXPECT_EQ(own.value("peers").toArray()[0], whole.value("peers").toArray()[1]);

    // Sliced, a broadcast reaches every socket once, and one that leaves
    // meanwhile is skipped. (Carol's move changes every socket's map.)
    TestIdentity carol;
    const SessionId c = f.join(carol, "dev-c");
    f.send(c, {{"type", "geo-update"}, {"geo", QJsonObject{{"lat", 1.0}, {"lng", 2.0}}}});
    for (SessionId id : {a, b, c}) f.sockets[id].clear();
    f.node.start_map_broadcast();
    // start_map_broadcast sets the work up and send_map_slice does at most this many sockets of
    // it. True means some are still to come, so the caller has to call again.
    EXPECT_TRUE(f.node.send_map_slice(1));
    f.node.closed(b);
    // A slice larger than what is left ends the broadcast and returns false; bob's closed session
    // is passed over.
    EXPECT_FALSE(f.node.send_map_slice(5));
    EXPECT_EQ(f.sockets[a].of_type("network-map").size(), 1u);
    EXPECT_TRUE(f.sockets[b].raw.empty());
    EXPECT_EQ(f.sockets[c].of_type("network-map").size(), 1u);

    // On a node whose map is a whole frame, the joining socket's is a line.
    std::vector<TestIdentity> crowd(400);
    for (size_t i = 0; i < crowd.size(); ++i) {
        f.now += 1000;  // keep each join inside the rate limit
        // Names of 200 characters make 400 entries overflow a frame, so the map is cut.
        f.join(crowd[i], "device", QString(200, QChar(char16_t(u'a' + i % 26))));
    }
    f.node.broadcast_network_map();
    ASSERT_GT(f.sockets[a].raw.back().size(), 60000);
    TestIdentity late;
    const SessionId l = f.join(late, "device");
    // Under 1000 characters against more than 60000 for the broadcast map: the cost of a join does
    // not grow with the number of peers.
    EXPECT_LT(f.sockets[l].raw.back().size(), 1000);
    EXPECT_EQ(listed(l), QStringList{late.peer_id()});
    f.node.broadcast_network_map();
    EXPECT_GT(f.sockets[l].raw.back().size(), 60000);
    // The late peer lies past the shared part, so its entry is added at the end of its own map.
    EXPECT_EQ(listed(l).back(), late.peer_id());
}

// A broadcast passes over every socket whose map would come out the same.
TEST(GeoAndMap, ASocketGetsAMapOnlyWhenItsMapChanged) {
    FakeNode f;
    TestIdentity alice, bob, carol;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId b = f.join(bob, "dev-b");
    // Counts from the start of the socket, so the map sent at registration is number one.
    const auto maps = [&](SessionId id) { return f.sockets[id].of_type("network-map").size(); };
    f.node.broadcast_network_map();
    EXPECT_EQ(maps(a), 2u);  // now naming bob
    EXPECT_EQ(maps(b), 2u);  // now naming alice
    f.node.broadcast_network_map();
    // Nothing changed between the two broadcasts, so the second sends neither socket anything.
    EXPECT_EQ(maps(a), 2u);
    EXPECT_EQ(maps(b), 2u);

    f.send(b, {{"type", "geo-update"}, {"geo", QJsonObject{{"lat", 1.5}, {"lng", 2.5}}}});
    f.node.broadcast_network_map();
    EXPECT_EQ(maps(a), 3u);
    EXPECT_EQ(maps(b), 3u);

    // A second device of bob changes bob's entry (its name) and the count of
    // nobody; carol leaving changes both lists.
    const SessionId c = f.join(carol, "dev-c");
    f.join(bob, "dev-b2", "Bob again");
    f.node.broadcast_network_map();
    // Carol's arrival and bob's new name are both in this one map: changes between broadcasts are
    // gathered, not sent singly.
    EXPECT_EQ(maps(a), 4u);
    // Her own map at registration and the broadcast.
    EXPECT_EQ(maps(c), 2u);
    f.node.closed(c);
    f.node.broadcast_network_map();
    // Carol's entry is gone, which changes the map of those who remain.
    EXPECT_EQ(maps(a), 5u);
    const QJsonArray peers = f.sockets[a].last("network-map").value("topology").toObject().value("peers").toArray();
    ASSERT_EQ(peers.size(), 2);
    EXPECT_EQ(peers[1].toObject().value("displayName").toString(), "Bob again");
}

// On a node whose map cannot name every peer, a peer joining past the
// shared part changes only the count: that reaches the others at most once
// a minute. A change of the shared part, or of the socket's own entry, goes
// at the next broadcast.
TEST(GeoAndMap, AChangeOfTheCountAloneWaitsForTheCountInterval) {
    FakeNode f;
    std::vector<TestIdentity> crowd(400);
    std::vector<SessionId> ids;
    for (size_t i = 0; i < crowd.size(); ++i) {
        f.now += 1000;  // keep each join inside the rate limit
        // 400 entries with names this long do not fit in a frame, so the last peers to join lie
        // past the shared part.
        ids.push_back(f.join(crowd[i], "device", QString(200, QChar(char16_t(u'a' + i % 26)))));
    }
    f.node.broadcast_network_map();
    const SessionId first = ids.front(), last = ids.back();
    const auto maps = [&](SessionId id) { return f.sockets[id].of_type("network-map").size(); };
    const auto count_in = [&](SessionId id) {
        return f.sockets[id].last("network-map").value("topology").toObject().value("servers").toArray()[0].toObject().value(
            "peerCount").toInt();
    };
    // One map from registration and one from the broadcast, for the first peer and the last alike.
    ASSERT_EQ(maps(first), 2u);
    ASSERT_EQ(maps(last), 2u);
    ASSERT_EQ(count_in(last), 400);

    TestIdentity newcomer, other;
    f.now += 5000;
    const SessionId n = f.join(newcomer, "device");
    // The map at registration is made fresh, so the newcomer sees the new count at once.
    EXPECT_EQ(count_in(n), 401);
    f.node.broadcast_network_map();
    // The others still hold 400. Only the count differs for them, and that alone is not worth a
    // map yet.
    EXPECT_EQ(maps(first), 2u);
    EXPECT_EQ(maps(last), 2u);
    EXPECT_EQ(maps(n), 2u);  // the shared part, which its own map lacked

    // Its own entry past the shared part: only that socket gets a map, with
    // the count as it is by then.
    f.send(last, {{"type", "geo-update"}, {"geo", QJsonObject{{"lat", 3.0}, {"lng", 4.0}}}});
    f.now += 5000;
    f.node.broadcast_network_map();
    EXPECT_EQ(maps(first), 2u);
    EXPECT_EQ(maps(last), 3u);
    EXPECT_EQ(count_in(last), 401);

    const int requests = f.map_requests;
    // 10000 ms have passed since the first broadcast. Adding the interval less 20000 leaves the
    // clock 10000 ms short of it, so nothing is asked for; the 20000 below take it 10000 ms past,
    // and one request follows.
    f.now += node::kMapCountIntervalMs - 20000;
    f.node.schedule_due_map();
    EXPECT_EQ(f.map_requests, requests);
    f.now += 20000;
    f.node.schedule_due_map();
    EXPECT_EQ(f.map_requests, requests + 1);
    f.node.broadcast_network_map();
    // The first peer now gets the count of 401. The last one and the newcomer already have it, so
    // they are passed over.
    EXPECT_EQ(maps(first), 3u);
    EXPECT_EQ(count_in(first), 401);
    EXPECT_EQ(maps(last), 3u);
    EXPECT_EQ(maps(n), 2u);
    f.node.schedule_due_map();
    // With the count delivered nothing is outstanding, so asking again brings no further request.
    EXPECT_EQ(f.map_requests, requests + 1);

    // A shared peer leaving changes the shared part: everyone hears at once.
    f.node.closed(first);
    f.now += 5000;
    f.node.broadcast_network_map();
    // Registration, first broadcast, count, and now the changed list. It comes only 5000 ms after
    // the count, since a change of the shared part does not wait for the count interval.
    EXPECT_EQ(maps(ids[1]), 4u);
    EXPECT_EQ(maps(n), 3u);
    // Back to 400: the newcomer joined and one of the crowd left.
    EXPECT_EQ(count_in(n), 400);
}

// The delay is what remains of the interval since the last map, but at least the batch delay.
TEST(GeoAndMap, MapsAreSpacedByTheInterval) {
    struct Case {
        qint64 last, now, delay;
    };
    // A last time of -1 means no map was sent yet. A map at 1000 makes the next due at 6000, so at
    // 1100 there are 4900 left. At 5900 only 100 are left, less than the batch delay, which then
    // applies.
    const std::vector<Case> cases = {
        {-1, 1000, node::kMapBatchMs},        // the first map soon after the first change
        {1000, 1100, 4900},                   // then not within the interval of the last
        {1000, 5900, node::kMapBatchMs},      // and never sooner than the batch delay
        {1000, 100000, node::kMapBatchMs},
    };
    for (const Case& c : cases) EXPECT_EQ(node::map_delay_ms(c.last, c.now), c.delay) << c.last << " " << c.now;
}

// An entry is written by hand: it must read exactly as Qt's JSON writer
// would have written it, whatever the name holds.
TEST(GeoAndMap, AnEntryIsTheTextQtsWriterMakes) {
    const QString url = "ws://127.0.0.1:9000";
    // The names cover what a JSON writer has to treat specially: quotes, the backslash, control
    // characters with and without a short escape, and text outside ASCII. The positions cover
    // whole numbers, fractions and a very small exponent.
    const std::vector<node::MapPeer> peers = {
        {QString(64, 'a'), "Alice", std::nullopt},
        {QString(64, 'b'), "say \"hi\" \\ back\n\t\r\b\f" + QString(QChar(1)) + QChar(0x1f), node::Geo{52.5, -13.25, {}, {}, {}}},
        {QString(64, 'c'), QString::fromUtf8("Zoë 🦊 東京") + QChar(0x7f), node::Geo{-90, 180, {}, {}, {}}},
        {QString(64, 'd'), "", node::Geo{0.1, -1.2345678901234567e-300, {}, {}, {}}},
    };
    for (const node::MapPeer& p : peers) {
        const QJsonObject expected{{"peerId", p.peer_id},
                                   {"displayName", p.display_name},
                                   {"fingerprint", p.peer_id.right(6)},
                                   {"serverUrl", url},
                                   {"geo", p.geo ? QJsonValue(QJsonObject{{"lat", p.geo->lat}, {"lng", p.geo->lng}})
                                                 : QJsonValue(QJsonValue::Null)}};
        const node::MapEntry e = node::map_entry(p, url);
        // An entry starts with its comma, so entries can be strung together. The fields have to
        // follow the sorted order of QJsonObject, or the texts differ.
        EXPECT_EQ(e.text, ',' + QJsonDocument(expected).toJson(QJsonDocument::Compact)) << p.display_name.toStdString();
        // Lengths are counted as QString counts them, in UTF-16 units, not in bytes: the fox takes
        // four bytes in UTF-8 but two units.
        EXPECT_EQ(e.chars, QString::fromUtf8(e.text).size());
    }
}

// A frame has three parts: the head with the shared entries, the recipient's own entry if the head
// lacks it, and the tail. Head and tail are encoded once and used for all recipients.
TEST(GeoAndMap, EveryRecipientSharesOneEncoding) {
    const node::NodeInfo info{"ws://127.0.0.1:9000", {}, std::nullopt, {}};
    std::vector<node::MapEntry> entries;
    for (int i = 0; i < 700; ++i)
        entries.push_back(node::map_entry({QString::number(i).rightJustified(64, '0'), QString(40, 'n'), std::nullopt}, info.url));
    const node::NetworkMap map = node::build_network_map(info, entries);
    // The list has to be cut for the test to mean anything, or no entry would lie past the shared
    // part.
    ASSERT_GT(map.shared, 200);
    ASSERT_LT(map.shared, 700);
    const QByteArray tail = node::network_map_tail(info, 701);
    // In the shared part, past it, and not in the map at all with the
    // longest entry a peer can have.
    const node::MapEntry newcomer = node::map_entry({QString(64, 'f'), QString(node::kMaxDisplayNameChars, QChar(1)), node::Geo{-1e-300, -1e-300, {}, {}, {}}}, info.url);
    // Control characters are escaped as six characters each, so this name grows to six times its
    // length. The frame must stay within the limit even then, so the shared part has to leave room
    // for such an entry.
    std::vector<node::Frame> frames;
    for (const node::MapEntry* own : std::vector<const node::MapEntry*>{&entries.front(), &entries.back(), &newcomer})
        frames.push_back(node::network_map_frame(map, tail, *own));
    for (size_t i = 0; i < frames.size(); ++i) {
        const node::Frame& fr = frames[i];
        // Compares addresses, not contents: the frame must point at the same bytes as the map,
        // since a copy for each recipient would multiply the memory of a large map.
        EXPECT_EQ(fr.parts[0].constData(), map.head.constData()) << i;
        EXPECT_EQ(fr.parts[2].constData(), tail.constData()) << i;
        const QString text = fr.text();
        EXPECT_EQ(fr.chars, text.size()) << i;
        EXPECT_LE(text.size(), node::kMaxFrameChars) << i;
        const QJsonArray peers = QJsonDocument::fromJson(text.toUtf8()).object().value("topology").toObject().value("peers").toArray();
        // Frame 0 belongs to a peer in the shared part, which is not named twice; the other two
        // carry one entry more.
        EXPECT_EQ(peers.size(), i == 0 ? map.shared : map.shared + 1) << i;
    }
    EXPECT_TRUE(frames[0].parts[1].isEmpty());
    // The own entry is shared with the list it came from as well.
    EXPECT_EQ(frames[1].parts[1].constData(), entries.back().text.constData());
}

TEST(Deadlines, SocketsThatDoNotRegisterOrAnswerPingsAreClosed) {
    FakeNode f;
    TestIdentity alice, bob, carol;
    const SessionId idle = f.open();  // never registers
    const SessionId challenged = f.open();
    f.send_register(challenged, bob.peer_id(), "dev-b");  // never answers its challenge
    const SessionId a = f.join(alice, "dev-a");
    const SessionId silent = f.join(carol, "dev-c");  // registered, then answers no ping

    // The clock has not moved since the sockets opened, so this is one millisecond before the
    // registration deadline.
    f.now += node::kRegistrationTimeoutMs - 1;
    f.node.close_overdue();
    for (SessionId id : {idle, challenged, a, silent}) EXPECT_FALSE(f.sockets[id].close_code) << id;
    f.now += 1;
    f.node.close_overdue();
    EXPECT_EQ(f.sockets[idle].close_code, 4002);
    // A challenge left unanswered does not extend the deadline, which is the same as for a socket
    // that sent nothing.
    EXPECT_EQ(f.sockets[challenged].close_code, 4002);
    EXPECT_FALSE(f.sockets[a].close_code);

    const qint64 pinged = f.now;
    f.node.ping_all();
    f.send(a, {{"type", "pong"}});
    // If the second ping restarted the wait, the silent socket would live 30000 ms longer. Its
    // time runs from the first ping it left unanswered.
    f.now = pinged + 30000;
    f.node.ping_all();  // a second ping restarts nothing for the silent one
    f.send(a, {{"type", "pong"}});
    f.now = pinged + node::kPingTimeoutMs - 1;
    f.node.close_overdue();
    EXPECT_FALSE(f.sockets[silent].close_code);
    // The deadline itself is already too late: one millisecond earlier the socket was still open.
    f.now = pinged + node::kPingTimeoutMs;
    f.node.close_overdue();
    EXPECT_EQ(f.sockets[silent].close_code, 4004);
    EXPECT_FALSE(f.sockets[a].close_code);
    // The node counts carol out as it closes her socket, without waiting for closed() to be
    // called.
    EXPECT_EQ(f.node.peer_count(), 1);

    // Without pings nobody owes an answer.
    f.node.controls().pinging = false;
    f.node.ping_all();
    f.now += 10 * node::kPingTimeoutMs;
    f.node.close_overdue();
    EXPECT_FALSE(f.sockets[a].close_code);
}

// A socket that has not registered is pinged too. Turning pinging off makes ping_all do nothing,
// and it takes effect on a running node.
TEST(Heartbeat, PingsEverySocketUnlessStopped) {
    FakeNode f;
    TestIdentity alice;
    const SessionId a = f.join(alice, "dev-a");
    const SessionId waiting = f.open();
    f.node.ping_all();
    EXPECT_EQ(f.sockets[a].of_type("ping").size(), 1u);
    EXPECT_EQ(f.sockets[waiting].of_type("ping").size(), 1u);
    f.send(a, {{"type", "pong"}});
    f.node.controls().pinging = false;
    f.node.ping_all();
    EXPECT_EQ(f.sockets[a].of_type("ping").size(), 1u);
}

TEST(IceServers, SentAfterRegistrationOnlyWhenNamed) {
    FakeNode f(node::Controls{}, QStringList{"stun:10.200.0.1:3478"});
    TestIdentity alice;
    const SessionId a = f.join(alice, "dev-a");
    const QJsonObject frame = f.sockets[a].last("ice-servers");
    // Each configured address becomes an object of its own with the address under "urls", the
    // shape WebRTC takes for an ICE server.
    EXPECT_EQ(frame.value("servers").toArray(), (QJsonArray{QJsonObject{{"urls", "stun:10.200.0.1:3478"}}}));
}

TEST(TestControls, InjectAndClose) {
    FakeNode f;
    TestIdentity alice, bob;
    const SessionId a1 = f.join(alice, "a-1");
    const SessionId a2 = f.join(alice, "a-2");
    const SessionId b = f.join(bob, "dev-b");
    // The text goes out as it is, valid JSON or not, and the result is the number of sockets it
    // went to: both devices when none is named.
    EXPECT_EQ(f.node.inject(alice.peer_id(), std::nullopt, "not json at all"), 2);
    EXPECT_EQ(f.sockets[a1].raw.back(), "not json at all");
    // The peer id is matched in either letter case here too, and naming a device narrows it to one
    // socket.
    EXPECT_EQ(f.node.inject(alice.peer_id().toUpper(), QString("a-2"), "{}"), 1);
    EXPECT_EQ(f.sockets[a2].raw.back(), "{}");

    // Returns how many sessions it closed, and passes the given code to the client.
    EXPECT_EQ(f.node.close_sessions(alice.peer_id(), QString("a-1"), 4000), 1);
    EXPECT_EQ(f.sockets[a1].close_code, 4000);
    // The session is gone at once, though closed() was never called, and alice's other device has
    // already been told.
    EXPECT_FALSE(f.registered(a1));
    EXPECT_EQ(device_ids(f.sockets[a2].last("self-devices")), QStringList{});
    EXPECT_EQ(f.node.close_sessions(bob.peer_id(), std::nullopt, 4005), 1);
    EXPECT_EQ(f.sockets[b].close_code, 4005);
    // Alice's second device is the one session left.
    EXPECT_EQ(f.node.peer_count(), 1);
}
