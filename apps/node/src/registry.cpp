/*
 * Owns the sessions in one map by id and keeps two indexes of the registered ones: ids by peer,
 * and pointers by registration number. add() stores a session, register_session() enters it in
 * both indexes, and remove() takes it out of everything and hands it to the caller. The pointers
 * hold because a std::map does not move its elements, so a session has to leave by_order_ whenever
 * it leaves sessions_.
 */
#include "registry.h"

#include <algorithm>

namespace node {

Session& SessionRegistry::add(SessionId id, Sender out) {
    Session s;
    s.id = id;
    s.out = std::move(out);
    return sessions_.insert_or_assign(id, std::move(s)).first->second;
}

Session* SessionRegistry::find(SessionId id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

const Session* SessionRegistry::find(SessionId id) const {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

void SessionRegistry::unindex(const Session& s) {
    if (s.stage != Stage::Registered) return;
    // Erased by number, without following the stored pointer: remove() has already destroyed what
    // it pointed to.
    by_order_.erase(s.order);
    auto it = by_peer_.find(s.peer_id);
    if (it == by_peer_.end()) return;
    auto& ids = it.value();
    ids.erase(std::remove(ids.begin(), ids.end(), s.id), ids.end());
    // An empty list must go, because peer_count() counts the keys.
    if (ids.empty()) by_peer_.erase(it);
}

std::optional<Session> SessionRegistry::remove(SessionId id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    Session s = std::move(it->second);
    sessions_.erase(it);
    unindex(s);
    return s;
}

std::optional<Session> SessionRegistry::register_session(SessionId id) {
    Session* s = find(id);
    // Nothing is also returned when no older session was replaced, so the caller checks the stage
    // beforehand.
    if (!s || s->stage == Stage::Registered) return std::nullopt;
    std::optional<Session> replaced;
    if (Session* older = device(s->peer_id, s->device_id)) replaced = remove(older->id);
    s = find(id);
    s->stage = Stage::Registered;
    s->order = next_order_++;
    by_peer_[s->peer_id].push_back(id);
    by_order_.emplace(s->order, s);
    return replaced;
}

std::vector<Session*> SessionRegistry::devices_of(const QString& peer_id) {
    std::vector<Session*> out;
    auto it = by_peer_.constFind(peer_id);
    if (it == by_peer_.constEnd()) return out;
    for (SessionId id : it.value())
        if (Session* s = find(id)) out.push_back(s);
    return out;
}

Session* SessionRegistry::device(const QString& peer_id, const QString& device_id) {
    for (Session* s : devices_of(peer_id))
        if (s->device_id == device_id) return s;
    return nullptr;
}

const Session* SessionRegistry::latest_device(const QString& peer_id) const {
    auto it = by_peer_.constFind(peer_id);
    // New ids are appended, so the last is the most recent registration.
    return it == by_peer_.constEnd() || it.value().empty() ? nullptr : find(it.value().back());
}

std::vector<const Session*> SessionRegistry::registered() const {
    std::vector<const Session*> out;
    out.reserve(by_order_.size());
    for (const auto& [order, s] : by_order_) out.push_back(s);
    return out;
}

std::vector<Session*> SessionRegistry::all() {
    std::vector<Session*> out;
    for (auto& [id, s] : sessions_) out.push_back(&s);
    return out;
}

}  // namespace node
