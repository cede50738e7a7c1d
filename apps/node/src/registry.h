// The node's sessions: one per open socket, keyed by a number the server
// hands out. A session becomes registered once its challenge is answered;
// registered sessions are indexed by peer id in registration order, and
// there is at most one per (peer id, device id).
#pragma once

#include "geo.h"
#include "protocol.h"
#include "rate_limit.h"
#include "topology.h"

#include <QHash>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace node {

using SessionId = quint64;

// How the node reaches one socket. close() may run the socket's own close
// handling at once, so the registry forgets a session before closing it.
struct Sender {
    std::function<void(const Frame& frame)> send;
    std::function<void(int code, const QString& reason)> close;
};

enum class Stage { Connected, Challenged, Registered };

// Frames a socket may send: a burst of 200, then 50 a second.
inline constexpr double kFrameBurst = 200;
inline constexpr double kFramesPerSecond = 50;
// "connect-to-peer" a socket may send; the client holds itself to 8 a minute.
inline constexpr int kConnectsPerWindow = 10;
inline constexpr qint64 kConnectWindowMs = 60000;

struct Session {
    SessionId id = 0;
    Sender out;
    Stage stage = Stage::Connected;
    qint64 opened_ms = 0;
    qint64 unanswered_ping_ms = -1;  // when the oldest ping without a pong went out
    QString peer_id;
    QString device_id;
    QString display_name;
    std::optional<Geo> geo;
    MapEntry map_entry;    // made at registration and at each geo-update
    QByteArray nonce;      // the bytes the open challenge asks to sign
    quint64 order = 0;     // registration sequence: higher is more recent
    TokenBucket frames{kFrameBurst, kFramesPerSecond};
    WindowLimit connects{kConnectsPerWindow, kConnectWindowMs};
    qint64 dropped = 0;          // frames refused by the rate limit since the last log line
    qint64 last_drop_log_ms = -1;
    // Where this session's signals to a peer go when they name no device:
    // target peer id -> device id (see Node::relay_signal).
    QHash<QString, QString> routes;
    // The last map sent here, to tell whether the next differs.
    std::optional<MapParts> map_sent;
};

class SessionRegistry {
public:
    Session& add(SessionId id, Sender out);
    Session* find(SessionId id);
    const Session* find(SessionId id) const;
    // Forgets the session and returns it (nothing when it was unknown).
    std::optional<Session> remove(SessionId id);

    // Marks a challenged session registered as the most recent device of its
    // peer. An older session of the same (peer, device) is removed and
    // returned, for the caller to close.
    std::optional<Session> register_session(SessionId id);

    // Registered sessions of one peer, oldest registration first.
    std::vector<Session*> devices_of(const QString& peer_id);
    Session* device(const QString& peer_id, const QString& device_id);
    // The peer's most recently registered session.
    const Session* latest_device(const QString& peer_id) const;

    // Every registered session, oldest registration first.
    std::vector<const Session*> registered() const;
    // Every session, registered or not.
    std::vector<Session*> all();

    int peer_count() const { return int(by_peer_.size()); }

private:
    void unindex(const Session& s);

    std::map<SessionId, Session> sessions_;
    QHash<QString, std::vector<SessionId>> by_peer_;  // registration order
    // Registered sessions by registration order (a map's nodes stay put).
    std::map<quint64, const Session*> by_order_;
    quint64 next_order_ = 1;
};

}  // namespace node
