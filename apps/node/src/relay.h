// The node's protocol engine: registration with its challenge, the relay of
// signalling and contact requests, the own-device lists, the network map and
// the heartbeat. It knows no sockets: the server hands it each socket's
// frames and a Sender per socket, so tests drive it with fake senders.
#pragma once

#include "deflate.h"
#include "log.h"
#include "options.h"
#include "protocol.h"
#include "registry.h"
#include "topology.h"

#include <functional>
#include <optional>

namespace node {

struct Env {
    std::function<qint64()> now_ms;
    std::function<QByteArray()> make_nonce;  // 32 random bytes
    std::function<void()> schedule_map;       // asks for broadcast_network_map() soon
    Logger log;
};

// A socket that has not registered this long after it opened is closed, and
// so is one that leaves a ping unanswered this long.
inline constexpr qint64 kRegistrationTimeoutMs = 10000;
inline constexpr qint64 kPingTimeoutMs = 40000;

struct Controls {
    bool pinging = true;
    ChallengeMode challenge = ChallengeMode::Normal;
};

class Node {
public:
    Node(NodeInfo info, QStringList ice_servers, Controls controls, Env env);

    void opened(SessionId id, Sender out);
    void text_received(SessionId id, const QString& text);
    void binary_received(SessionId id, qsizetype bytes);
    void closed(SessionId id);

    void ping_all();
    // Closes the sockets past their registration or ping time-out; the
    // server calls it every second or so.
    void close_overdue();
    // Asks for a map once a change of the peer count alone may go out; the
    // server calls it every second or so.
    void schedule_due_map();
    // Sends the current map to every registered socket whose last map
    // differs from it (the server paces it, see map_delay_ms).
    void broadcast_network_map();
    // The same in slices, so that a large node goes on relaying meanwhile:
    // send_map_slice sends to the next `count` sockets that need the map
    // and returns false once every socket has been looked at.
    void start_map_broadcast();
    bool send_map_slice(int count);
    int peer_count() const { return registry_.peer_count(); }

    Controls& controls() { return controls_; }
    // Sends text, unchecked, to the registered sessions of a peer (one device
    // or all); returns how many were reached.
    int inject(const QString& peer_id, const std::optional<QString>& device_id, const QString& text);
    // Closes the sockets of a peer's registered sessions; returns how many.
    int close_sessions(const QString& peer_id, const std::optional<QString>& device_id, int code);
    // Closes every socket, telling nobody of the others: the node stops.
    void close_all(int code, const QString& reason);

    const SessionRegistry& registry() const { return registry_; }

private:
    void send(Session& s, const QJsonObject& frame);
    void send(Session& s, const Frame& frame);
    void send_map(Session& to, const QByteArray& tail);
    void send_registration_map(Session& to);
    // Whether the socket's last map differs from the current one in what
    // may go now.
    bool map_due(const Session& s, const QByteArray& tail, bool count_due) const;
    // Rebuilds the map; returns the registered sessions, oldest first.
    std::vector<const Session*> rebuild_map();
    bool within_rate(Session& s);
    void handle(Session& s, const ClientMessage& m);
    void on_register(Session& s, const Register& m);
    void on_challenge_response(Session& s, const ChallengeResponse& m);
    void relay_signal(Session& s, const Signal& m);
    void relay_contact_request(Session& s, const ContactRequest& m);
    void answer_connect(Session& s, const ConnectToPeer& m);
    void send_self_devices(Session& to);
    // Forgets a session and tells the peer's other devices and the map.
    void drop(SessionId id, int code, const QString& reason);
    void departed(const Session& gone);

    NodeInfo info_;
    QStringList ice_servers_;
    Controls controls_;
    Env env_;
    SessionRegistry registry_;
    // The map as of the last broadcast.
    NetworkMap map_;
    bool map_built_ = false;
    Deflater deflater_;  // for the map's shared part
    // The broadcast under way: its tail and who is still to be looked at.
    QByteArray broadcast_tail_;
    bool broadcast_count_due_ = false;
    std::vector<SessionId> broadcast_to_;
    size_t broadcast_next_ = 0;
    // When maps last went out for a change of the peer count alone, and
    // whether a socket waits for one.
    qint64 last_count_map_ms_ = -1;
    bool count_waiting_ = false;
    const Frame ping_ = frame_of(ping_frame());
};

}  // namespace node
