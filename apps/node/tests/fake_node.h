// The protocol engine with fake sockets, a hand-moved clock and collected
// log lines.
#pragma once

#include "auth.h"
#include "identity.h"
#include "protocol.h"
#include "relay.h"

#include <QJsonDocument>

#include <map>
#include <vector>

// Keeps what the node does to one client socket: the frames it writes, as text in the order sent,
// and how it closes the socket. Tests read it after a call returns, since the node runs inside
// that call.
struct FakeSocket {
    std::vector<QString> raw;
    // Empty until the node closes the socket; a second close would overwrite the first.
    std::optional<int> close_code;
    QString close_reason;

    // Parsed on demand: a large map is slow to parse and rarely looked at.
    std::vector<QJsonObject> frames() const {
        std::vector<QJsonObject> out;
        // Text that is not a JSON object parses to an empty one, so an injected "not json at all"
        // has no type and of_type passes over it.
        for (const QString& t : raw) out.push_back(QJsonDocument::fromJson(t.toUtf8()).object());
        return out;
    }
    std::vector<QJsonObject> of_type(const QString& type) const {
        std::vector<QJsonObject> out;
        for (const auto& f : frames())
            if (f.value("type").toString() == type) out.push_back(f);
        return out;
    }
    // Gives an empty object when no such frame was sent, so chained value() calls yield empty
    // values and a missing frame shows as a failed comparison, not a crash.
    QJsonObject last(const QString& type) const {
        auto all = of_type(type);
        return all.empty() ? QJsonObject{} : all.back();
    }
    // Forgets the frames only; a recorded close stays.
    void clear() { raw.clear(); }
};

// Runs a node::Node on one thread, without timers: time moves when a test adds to `now`, and a
// requested map is only counted, so the test must call the broadcast itself.
struct FakeNode {
    qint64 now = 1'000'000;
    int map_requests = 0;
    QStringList infos, warns;
    std::map<node::SessionId, FakeSocket> sockets;
    node::SessionId next_id = 1;
    // Declared last, so the clock, logs and sockets its callbacks use are built before it and
    // destroyed after it.
    node::Node node;

    // The callbacks hold `this`, so a FakeNode has to stay where it was built.
    explicit FakeNode(node::Controls controls = {}, QStringList ice = {},
                      node::NodeInfo info = {"ws://127.0.0.1:9000", "1.2.3", node::Geo{52.5, 13.4, "Berlin", "BE", "DE"},
                                             {{"wss://other.example", std::nullopt}, {"wss://far.example", node::Geo{-33.9, 151.2, {}, {}, {}}}}})
        : node(std::move(info), std::move(ice), controls,
               node::Env{[this] { return now; }, [] { return node::random_nonce(); }, [this] { ++map_requests; },
                         node::Logger{[this](const QString& t) { infos << t; }, [this](const QString& t) { warns << t; }}}) {}

    node::SessionId open() {
        const node::SessionId id = next_id++;
        sockets[id];
        // The callbacks outlive this call, so they take the id by value.
        node.opened(id, node::Sender{[this, id](const node::Frame& frame) {
                                         sockets[id].raw.push_back(frame.text());
                                     },
                                     [this, id](int code, const QString& reason) {
                                         sockets[id].close_code = code;
                                         sockets[id].close_reason = reason;
                                     }});
        return id;
    }

    void send(node::SessionId id, const QJsonObject& frame) { node.text_received(id, node::frame_text(frame)); }
    void send_text(node::SessionId id, const QString& text) { node.text_received(id, text); }

    void send_register(node::SessionId id, const QString& peer_id, const QString& device, const QString& name = "name") {
        send(id, {{"type", "register"}, {"peerId", peer_id}, {"displayName", name}, {"deviceId", device}, {"protocolVersion", 2}});
    }

    // Opens a socket and registers it the way the app does.
    node::SessionId join(const TestIdentity& who, const QString& device, const QString& name = "name") {
        const node::SessionId id = open();
        send_register(id, who.peer_id(), device, name);
        // The challenge is already recorded here, because the node answers within send_register.
        const QString nonce = sockets[id].last("challenge").value("nonce").toString();
        send(id, {{"type", "challenge-response"}, {"signature", who.sign_nonce(nonce)}});
        return id;
    }

    // A closed session is no longer found, which counts as not registered.
    bool registered(node::SessionId id) const {
        const node::Session* s = node.registry().find(id);
        return s && s->stage == node::Stage::Registered;
    }

    static QJsonObject offer(const QString& target, const QString& sdp = "v=0") {
        return {{"type", "signal"}, {"targetPeerId", target}, {"payload", QJsonObject{{"type", "offer"}, {"sdp", sdp}}}};
    }
};
