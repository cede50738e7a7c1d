/*
 * Runs the node's side of discovery: it admits sockets by challenge, relays signals and contact
 * requests between registered sessions, and keeps their network maps current. A received text
 * frame passes the rate limit, the size check and the parser before handle() acts on its type and
 * the session's stage. Sessions live in registry_, and one that is to be closed is removed there
 * first, so a close that calls back into closed() finds nothing left to do. Maps go out in two
 * steps: start_map_broadcast() fixes the content and the recipients, then send_map_slice() is
 * repeated until it returns false.
 */
#include "relay.h"

#include "auth.h"

#include <QSet>

namespace node {

namespace {

QString who(const Session& s) {
    // Before a register frame the ids are empty, so the session number stands in. From Challenged
    // on they are filled, though only claimed until the signature is verified.
    if (s.stage == Stage::Connected) return QStringLiteral("session %1").arg(s.id);
    return QStringLiteral("peer %1 device %2").arg(short_id(s.peer_id), short_id(s.device_id));
}

// Joins one lambda per message type into a single visitor. std::visit does not compile if an
// alternative of ClientMessage has no lambda that takes it.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A nonce the client's signing command refuses: not hexadecimal.
const QString kUnsignableNonce = QString(64, QLatin1Char('z'));

// WebSocket leaves the close codes 4000 to 4999 to applications.
constexpr int kCloseReplaced = 4001;
constexpr int kCloseRegistrationTimeout = 4002;
constexpr int kCloseChallengeFailed = 4003;
constexpr int kClosePingTimeout = 4004;

}  // namespace

Node::Node(NodeInfo info, QStringList ice_servers, Controls controls, Env env)
    : info_(std::move(info)), ice_servers_(std::move(ice_servers)), controls_(controls), env_(std::move(env)) {}

void Node::send(Session& s, const QJsonObject& frame) { send(s, frame_of(frame)); }

void Node::send(Session& s, const Frame& frame) {
    // The frame is dropped with a log line only, and the caller is not told. relay_signal()
    // therefore checks the size itself, to be able to answer the sender.
    if (frame.chars > kMaxFrameChars) {
        env_.log.warn(QStringLiteral("not sending an oversized frame (%1 characters) to %2").arg(frame.chars).arg(who(s)));
        return;
    }
    s.out.send(frame);
}

// The time set here starts the registration deadline that close_overdue() checks. Frames for an id
// that has not been opened are ignored.
void Node::opened(SessionId id, Sender out) { registry_.add(id, std::move(out)).opened_ms = env_.now_ms(); }

bool Node::within_rate(Session& s) {
    const qint64 now = env_.now_ms();
    if (s.frames.take(now)) return true;
    // The first refusal is logged at once. If 299 more follow within the second and another comes
    // after it, that one logs 300. Refusals still uncounted when a flood ends wait for the next
    // refusal.
    ++s.dropped;
    // One line a second at most, however hard the flood.
    if (s.last_drop_log_ms < 0 || now - s.last_drop_log_ms >= 1000) {
        env_.log.warn(QStringLiteral("rate limit: dropped %1 frame(s) from %2").arg(s.dropped).arg(who(s)));
        s.dropped = 0;
        s.last_drop_log_ms = now;
    }
    return false;
}

void Node::text_received(SessionId id, const QString& text) {
    Session* s = registry_.find(id);
    // The rate is checked before the JSON is parsed, so a frame over the limit costs little. Text
    // and binary frames of every kind, pongs included, draw on the same bucket.
    if (!s || !within_rate(*s)) return;
    if (text.size() > kMaxFrameChars) {
        env_.log.warn(QStringLiteral("dropped an oversized frame (%1 characters) from %2").arg(text.size()).arg(who(*s)));
        return;
    }
    Parsed parsed = parse_client_frame(text);
    if (!parsed.message) {
        env_.log.warn(QStringLiteral("refused a frame from %1: %2").arg(who(*s), parsed.problem));
        send(*s, error_frame(parsed.problem));
        return;
    }
    handle(*s, *parsed.message);
}

void Node::binary_received(SessionId id, qsizetype bytes) {
    Session* s = registry_.find(id);
    if (!s || !within_rate(*s)) return;
    env_.log.warn(QStringLiteral("dropped a binary frame (%1 bytes) from %2").arg(bytes).arg(who(*s)));
}

void Node::handle(Session& s, const ClientMessage& message) {
    const bool registered = s.stage == Stage::Registered;
    auto refuse = [&](const QString& what, const QString& answer) {
        env_.log.warn(QStringLiteral("refused %1 from %2: %3").arg(what, who(s), answer));
        send(s, error_frame(answer));
    };
    std::visit(Overloaded{
                   [&](const Register& m) {
                       // Only a registered session is turned away. One that is merely challenged
                       // may register again, which replaces its ids and its nonce.
                       if (registered) return refuse("register", "already registered");
                       on_register(s, m);
                   },
                   [&](const ChallengeResponse& m) {
                       if (s.stage != Stage::Challenged) return refuse("challenge-response", "no challenge to answer");
                       on_challenge_response(s, m);
                   },
                   [&](const Pong&) { s.unanswered_ping_ms = -1; },
                   [&](const GeoUpdate& m) {
                       if (!registered) return refuse("geo-update", "not registered");
                       s.geo = m.geo;
                       // The entry is made now, because rebuild_map() reads the stored one and
                       // does not look at geo.
                       s.map_entry = map_entry(MapPeer{s.peer_id, s.display_name, s.geo}, info_.url);
                       env_.schedule_map();
                   },
                   [&](const ConnectToPeer& m) {
                       if (!registered) return refuse("connect-to-peer", "not registered");
                       answer_connect(s, m);
                   },
                   [&](const Signal& m) {
                       if (!registered) return refuse("signal", "not registered");
                       relay_signal(s, m);
                   },
                   [&](const ContactRequest& m) {
                       if (!registered) return refuse("contact-request", "not registered");
                       relay_contact_request(s, m);
                   },
                   [&](const UnknownType& m) {
                       // The type is the client's own text; cutting it at 64 characters keeps a
                       // long one from filling the log.
                       env_.log.warn(QStringLiteral("ignored a frame of unknown type \"%1\" from %2").arg(m.type.left(64), who(s)));
                   },
               },
               message);
}

void Node::on_register(Session& s, const Register& m) {
    s.peer_id = m.peer_id;
    s.device_id = m.device_id;
    s.display_name = m.display_name;
    s.geo = m.geo;
    s.stage = Stage::Challenged;
    // The two test modes return with the nonce still empty, so any answer to them fails in
    // on_challenge_response().
    s.nonce.clear();
    switch (controls_.challenge) {
    case ChallengeMode::Never:
        env_.log.info(QStringLiteral("register from %1: holding back the challenge (test control)").arg(who(s)));
        return;
    case ChallengeMode::BadNonce:
        env_.log.info(QStringLiteral("register from %1: sending a nonce that cannot be signed (test control)").arg(who(s)));
        send(s, challenge_frame(kUnsignableNonce));
        return;
    case ChallengeMode::Normal:
        break;
    }
    s.nonce = env_.make_nonce();
    if (s.nonce.size() != kNonceBytes) {
        env_.log.warn(QStringLiteral("cannot make a challenge nonce for %1").arg(who(s)));
        // The session stays in the Challenged stage without a nonce: an answer would fail and
        // close it, while a new register tries again.
        s.nonce.clear();
        send(s, error_frame("node cannot make a challenge"));
        return;
    }
    send(s, challenge_frame(QString::fromLatin1(s.nonce.toHex())));
}

void Node::on_challenge_response(Session& s, const ChallengeResponse& m) {
    const bool ok = !s.nonce.isEmpty() && verify_challenge(s.peer_id, s.nonce, m.signature);
    // A nonce serves for one answer, right or wrong.
    s.nonce.clear();
    if (!ok) {
        env_.log.warn(QStringLiteral("challenge failed for %1, closing").arg(who(s)));
        send(s, error_frame("challenge verification failed"));
        // drop() destroys the session that s refers to, so the log line and the error frame come
        // before it and nothing may touch s after it.
        drop(s.id, kCloseChallengeFailed, "challenge failed");
        return;
    }
    const SessionId id = s.id;
    // Counted before registering, while a session about to be replaced is still in the list. A
    // second device takes the count from 1 to 2 and both sockets get a new list; the same device
    // on a new socket leaves it at 1 and only that socket gets one.
    const qsizetype devices_before = registry_.devices_of(s.peer_id).size();
    std::optional<Session> replaced = registry_.register_session(id);
    Session& me = *registry_.find(id);
    // Has to be set before the maps below, which read it: this session is now its peer's latest
    // device.
    me.map_entry = map_entry(MapPeer{me.peer_id, me.display_name, me.geo}, info_.url);
    if (replaced) {
        env_.log.info(QStringLiteral("%1 registered again: closing its older socket").arg(who(me)));
        // The older session has already left the registry, so its closed() call returns early and
        // does not announce a departure.
        replaced->out.close(kCloseReplaced, "replaced by a newer session");
    }
    env_.log.info(QStringLiteral("registered %1 (%2 peer(s) online)").arg(who(me)).arg(registry_.peer_count()));
    // A replaced session leaves the set of devices as it was; the new socket
    // still needs its own list.
    if (qsizetype(registry_.devices_of(me.peer_id).size()) != devices_before) {
        for (Session* d : registry_.devices_of(me.peer_id)) send_self_devices(*d);
    } else {
        send_self_devices(me);
    }
    if (!ice_servers_.isEmpty()) send(me, ice_servers_frame(ice_servers_));
    // The new socket gets its own map at once; the rest of the map reaches
    // it, and the news of it the others, coalesced.
    send_registration_map(me);
    env_.schedule_map();
}

void Node::send_self_devices(Session& to) {
    QStringList others;
    for (const Session* d : registry_.devices_of(to.peer_id))
        if (d->id != to.id) others << d->device_id;
    // Sent even when the list is empty, which tells a device that it is now the only one.
    send(to, self_devices_frame(others));
}

// Which device of the target gets a signal. One that names a device goes to
// that device. One that names none goes to the device this session last
// exchanged signals with, while that device stays registered, so that an
// offer, its answer and their candidates stay between the same two devices;
// failing that, to the target's most recently registered device, the one
// most likely in use. A session never receives its own signal.
void Node::relay_signal(Session& s, const Signal& m) {
    Session* dest = nullptr;
    if (m.target_device) {
        // A named device that is not registered gets no substitute: the signal is dropped.
        dest = registry_.device(m.target, *m.target_device);
    } else {
        const QString pinned = s.routes.value(m.target);
        if (!pinned.isEmpty()) dest = registry_.device(m.target, pinned);
        // The remembered device may have left, or may be the sender itself when a peer signals its
        // own id.
        if (!dest || dest == &s) {
            dest = nullptr;
            const auto devices = registry_.devices_of(m.target);
            // The list runs from oldest to newest, so it is walked backwards. If a peer's devices
            // registered as A, B, C and C signals its own peer id, B gets it.
            for (auto it = devices.rbegin(); it != devices.rend() && !dest; ++it)
                if (*it != &s) dest = *it;
        }
    }
    // Catches a sender that named its own device, which the walk above does not cover.
    if (dest == &s) dest = nullptr;
    if (!dest) {
        env_.log.info(QStringLiteral("dropped a signal from %1 to %2: not online").arg(who(s), short_id(m.target)));
        return;
    }
    // The sender is named by its registration, never by what it wrote. Those
    // names can push a signal that fitted past the limit: its sender hears so.
    const Frame frame = frame_of(signal_frame(s.peer_id, s.device_id, m.payload));
    if (frame.chars > kMaxFrameChars) {
        const QString problem = QStringLiteral("signal too large to relay: %1 characters with the sender's ids, the limit is %2")
                                    .arg(frame.chars)
                                    .arg(kMaxFrameChars);
        env_.log.warn(QStringLiteral("refused a signal from %1 to %2: %3").arg(who(s), short_id(m.target), problem));
        send(s, error_frame(problem));
        return;
    }
    // Both ends remember the pair. If a laptop's signal reaches a phone, the phone's answer goes
    // back to that laptop, even if the laptop's owner has since registered a tablet. A signal that
    // names a device moves the route as well.
    s.routes.insert(m.target, dest->device_id);
    dest->routes.insert(s.peer_id, s.device_id);
    send(*dest, frame);
}

void Node::relay_contact_request(Session& s, const ContactRequest& m) {
    int reached = 0;
    for (Session* d : registry_.devices_of(m.target)) {
        if (d == &s) continue;
        // Every device of the target gets the request, with the name written in the request and
        // not the registered one.
        send(*d, contact_request_frame(s.peer_id, m.display_name));
        ++reached;
    }
    if (!reached)
        env_.log.info(QStringLiteral("dropped a contact-request from %1 to %2: not online").arg(who(s), short_id(m.target)));
}

void Node::answer_connect(Session& s, const ConnectToPeer& m) {
    // Charged before the lookup, so asking for an offline peer counts too. The eleventh request
    // within a minute is answered "rate-limited".
    if (!s.connects.take(env_.now_ms())) {
        env_.log.warn(QStringLiteral("connect-to-peer rate limit hit by %1").arg(who(s)));
        send(s, connect_result_frame(m.target, false, "rate-limited"));
        return;
    }
    bool online = false;
    // The asking session does not count, but another device of the same peer does.
    for (const Session* d : registry_.devices_of(m.target)) online = online || d != &s;
    send(s, connect_result_frame(m.target, online, online ? QString() : QStringLiteral("offline")));
}

// The order matters: removing first keeps the session out of the lists that departed() sends, and
// makes a closed() call triggered by close() do nothing. References to the session are invalid
// afterwards.
void Node::drop(SessionId id, int code, const QString& reason) {
    std::optional<Session> gone = registry_.remove(id);
    if (!gone) return;
    departed(*gone);
    gone->out.close(code, reason);
}

void Node::closed(SessionId id) {
    std::optional<Session> gone = registry_.remove(id);
    // Sessions the node closed itself end here, since they were removed before their socket was
    // closed.
    if (!gone) return;
    if (gone->stage == Stage::Registered) env_.log.info(QStringLiteral("%1 left").arg(who(*gone)));
    departed(*gone);
}

void Node::departed(const Session& gone) {
    // Expects the session to be out of the registry already. One that never registered was in no
    // device list and no map, so nobody needs to hear of it.
    if (gone.stage != Stage::Registered) return;
    for (Session* d : registry_.devices_of(gone.peer_id)) send_self_devices(*d);
    env_.schedule_map();
}

void Node::ping_all() {
    if (!controls_.pinging) return;
    const qint64 now = env_.now_ms();
    for (Session* s : registry_.all()) {
        // Only the first unanswered ping sets the time. Pings at 30000 and 60000 without a pong
        // leave 30000, so pinging again does not put off the timeout.
        if (s->unanswered_ping_ms < 0) s->unanswered_ping_ms = now;
        send(*s, ping_);
    }
}

void Node::close_overdue() {
    const qint64 now = env_.now_ms();
    // Ids are gathered first because drop() destroys the session that a pointer from all() refers
    // to.
    std::vector<std::pair<SessionId, bool>> overdue;  // and whether registration is what it missed
    for (const Session* s : registry_.all()) {
        // The deadline runs from the opening of the socket, so sending register again does not
        // extend it.
        if (s->stage != Stage::Registered && now - s->opened_ms >= kRegistrationTimeoutMs)
            overdue.emplace_back(s->id, true);
        else if (s->unanswered_ping_ms >= 0 && now - s->unanswered_ping_ms >= kPingTimeoutMs)
            overdue.emplace_back(s->id, false);
    }
    for (const auto& [id, registering] : overdue) {
        const QString why = registering ? QStringLiteral("registration timed out") : QStringLiteral("ping timed out");
        env_.log.info(QStringLiteral("closing %1: %2").arg(who(*registry_.find(id)), why));
        drop(id, registering ? kCloseRegistrationTimeout : kClosePingTimeout, why);
    }
}

std::vector<const Session*> Node::rebuild_map() {
    // The whole list is returned for use as recipients, even when the map fills up before its end.
    const std::vector<const Session*> sessions = registry_.registered();
    std::vector<MapEntry> entries;
    QSet<QString> seen;
    qsizetype chars = 0;
    // One entry per identity, in order of its first registered device; the
    // name and position are those of its latest device. Only as many as the
    // shared part can take are gathered.
    for (const Session* s : sessions) {
        if (map_is_full(qsizetype(entries.size()), chars)) break;
        // With sessions P phone, Q, P laptop the map lists P and then Q, and P's entry is the
        // laptop's.
        if (seen.contains(s->peer_id)) continue;
        seen.insert(s->peer_id);
        entries.push_back(registry_.latest_device(s->peer_id)->map_entry);
        chars += entries.back().chars;
    }
    NetworkMap map = build_network_map(info_, std::move(entries));
    // An unchanged head is kept as it was: the sockets that got it compare
    // it by identity, and it is not compressed again.
    if (map_built_ && map.head == map_.head) {
        map.head = map_.head;
        map.head_deflated = map_.head_deflated;
    } else {
        map.head_deflated = deflater_.piece(map.head);
    }
    map_ = std::move(map);
    map_built_ = true;
    return sessions;
}

void Node::send_map(Session& to, const QByteArray& tail) {
    // The session must be registered, or there is no latest device to read. map_due() picks the
    // same entry, so the record made below compares like with like.
    const MapEntry& own = registry_.latest_device(to.peer_id)->map_entry;
    const Frame frame = network_map_frame(map_, tail, own);
    to.map_sent = MapParts{map_.head, frame.parts[1], tail};
    send(to, frame);
}

void Node::send_registration_map(Session& to) {
    // Needs map_entry to be set already. The parts are also recorded separately, though sent as
    // one, so that map_due() can compare them with the next map.
    const MapParts parts = registration_map_parts(to.map_entry, network_map_tail(info_, registry_.peer_count()));
    to.map_sent = parts;
    // One piece: short, it is compressed (or not) as a whole.
    send(to, frame_of(parts.head + parts.own + parts.tail));
}

// The tail names the servers, which stay, and this node's peer count.
bool Node::map_due(const Session& s, const QByteArray& tail, bool count_due) const {
    const std::optional<MapParts>& last = s.map_sent;
    if (!last) return true;
    // The old tail is used on both sides, so this comparison sees changes in the head and the own
    // part only. If just the peer count went from 5 to 6, the map is due only when count_due is
    // set.
    const MapParts now{map_.head, own_part(map_, registry_.latest_device(s.peer_id)->map_entry), last->tail};
    if (!same_map_text(*last, now)) return true;
    return count_due && last->tail != tail;
}

void Node::broadcast_network_map() {
    start_map_broadcast();
    // A slice as large as the list reaches its end in one call. With no recipients the first call
    // returns false at once.
    while (send_map_slice(int(broadcast_to_.size()))) {
    }
}

// Encoded once: every recipient's frame shares the head, compressed once,
// and the tail.
void Node::start_map_broadcast() {
    broadcast_to_.clear();
    // Ids are kept, not pointers, because sessions may leave between two slices.
    for (const Session* s : rebuild_map()) broadcast_to_.push_back(s->id);
    broadcast_next_ = 0;
    broadcast_tail_ = network_map_tail(info_, registry_.peer_count());
    const qint64 now = env_.now_ms();
    // The first broadcast may carry a new count; after that, a changed count alone justifies a map
    // at most once per interval.
    broadcast_count_due_ = last_count_map_ms_ < 0 || now - last_count_map_ms_ >= kMapCountIntervalMs;
    if (broadcast_count_due_) last_count_map_ms_ = now;
}

// Sends to at most count sessions and returns true while recipients remain. With a count of 10 it
// looks at up to 160 sessions when none is due, and the allowance shrinks by 16 with each map
// sent. The count must be above zero, or a loop over this call makes no progress.
bool Node::send_map_slice(int count) {
    // Looking costs little beside sending: more are looked at.
    for (int looked = 0; count > 0 && looked < count * 16 && broadcast_next_ < broadcast_to_.size(); ++looked) {
        Session* s = registry_.find(broadcast_to_[broadcast_next_++]);
        if (!s || s->stage != Stage::Registered) continue;
        if (map_due(*s, broadcast_tail_, broadcast_count_due_)) {
            send_map(*s, broadcast_tail_);
            --count;
        } else if (s->map_sent->tail != broadcast_tail_) {
            // Only the count is out of date here and its interval has not passed, so
            // schedule_due_map() picks it up later. map_sent is set, since map_due() returns true
            // without it.
            count_waiting_ = true;
        }
    }
    if (broadcast_next_ < broadcast_to_.size()) return true;
    broadcast_to_.clear();
    broadcast_next_ = 0;
    return false;
}

void Node::schedule_due_map() {
    if (count_waiting_ && env_.now_ms() - last_count_map_ms_ >= kMapCountIntervalMs) {
        // Cleared first, so one waiting count schedules one map; a later broadcast sets it again
        // if needed.
        count_waiting_ = false;
        env_.schedule_map();
    }
}

int Node::inject(const QString& peer_id, const std::optional<QString>& device_id, const QString& text) {
    int reached = 0;
    for (Session* s : registry_.devices_of(peer_id.toLower())) {
        if (device_id && s->device_id != *device_id) continue;
        // Goes straight to the socket, past the size check in send(), and the text is not parsed,
        // so the client gets exactly what was given.
        s->out.send(frame_of(text.toUtf8()));
        ++reached;
    }
    return reached;
}

int Node::close_sessions(const QString& peer_id, const std::optional<QString>& device_id, int code) {
    std::vector<SessionId> ids;
    for (const Session* s : registry_.devices_of(peer_id.toLower()))
        if (!device_id || s->device_id == *device_id) ids.push_back(s->id);
    // Each session goes through drop(), so the peer's other devices and the map are updated as for
    // any departure.
    for (SessionId id : ids) {
        env_.log.info(QStringLiteral("closing %1 (test control)").arg(who(*registry_.find(id))));
        drop(id, code, "closed by a test control");
    }
    return int(ids.size());
}

void Node::close_all(int code, const QString& reason) {
    std::vector<SessionId> ids;
    for (const Session* s : registry_.all()) ids.push_back(s->id);
    for (SessionId id : ids)
        if (std::optional<Session> gone = registry_.remove(id)) gone->out.close(code, reason);
}

}  // namespace node
