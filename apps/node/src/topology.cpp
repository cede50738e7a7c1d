#include "topology.h"

#include "protocol.h"

#include <QJsonDocument>

#include <algorithm>

namespace node {

namespace {

QJsonValue geo_or_null(const std::optional<Geo>& geo) { return geo ? QJsonValue(geo_to_json(*geo)) : QJsonValue(QJsonValue::Null); }

QJsonArray server_list(const NodeInfo& info, int peer_count) {
    QJsonObject self{{"url", info.url}, {"peerCount", peer_count}, {"geo", geo_or_null(info.geo)}};
    if (!info.version.isEmpty()) self.insert("version", info.version);
    QJsonArray out{self};
    for (const ListedNode& listed : info.listed_nodes) {
        if (listed.url == info.url) continue;
        // Nothing is known of a listed node but what the options say.
        out.append(QJsonObject{{"url", listed.url}, {"peerCount", 0}, {"geo", geo_or_null(listed.geo)}});
    }
    return out;
}

QJsonObject peer_entry(const MapPeer& p, const QString& server_url) {
    std::optional<Geo> position;
    if (p.geo) position = Geo{p.geo->lat, p.geo->lng, {}, {}, {}};
    return {{"peerId", p.peer_id},
            {"displayName", p.display_name},
            {"fingerprint", p.peer_id.right(6)},
            {"serverUrl", server_url},
            {"geo", geo_or_null(position)}};
}

// The frame's text written out by hand, in the key order QJsonDocument uses,
// so that a recipient's own entry is appended without serialising the
// shared entries again.
QString frame(const QString& servers, const QString& peers) {
    return QStringLiteral("{\"topology\":{\"peers\":[%1],\"servers\":%2},\"type\":\"network-map\"}").arg(peers, servers);
}

}  // namespace

NetworkMap build_network_map(const NodeInfo& info, const std::vector<MapPeer>& peers) {
    NetworkMap map;
    map.servers = QString::fromUtf8(QJsonDocument(server_list(info, int(peers.size()))).toJson(QJsonDocument::Compact));
    qsizetype largest = 0;
    for (const MapPeer& p : peers) {
        map.position.insert(p.peer_id, qsizetype(map.entries.size()));
        map.entries.push_back(frame_text(peer_entry(p, info.url)));
        largest = std::max(largest, map.entries.back().size() + 1);  // and a comma
    }
    qsizetype used = frame(map.servers, {}).size();
    qsizetype total = used;
    for (const QString& e : map.entries) total += e.size() + 1;
    qsizetype count = qsizetype(map.entries.size());
    if (total > kMaxFrameChars || count > kMaxTopologyEntries) {
        used += largest;
        count = 0;
        while (count < qsizetype(map.entries.size()) && count + 1 < kMaxTopologyEntries &&
               used + map.entries[size_t(count)].size() + 1 <= kMaxFrameChars)
            used += map.entries[size_t(count++)].size() + 1;
    }
    map.shared = count;
    QStringList shared(map.entries.begin(), map.entries.begin() + count);
    map.shared_peers = shared.join(',');
    map.shared_text = frame(map.servers, map.shared_peers);
    return map;
}

QString network_map_text(const NetworkMap& map, const QString& recipient_peer_id) {
    const qsizetype at = map.position.value(recipient_peer_id, -1);
    if (at < 0 || at < map.shared) return map.shared_text;
    const QString& own = map.entries[size_t(at)];
    return frame(map.servers, map.shared_peers.isEmpty() ? own : map.shared_peers + ',' + own);
}

}  // namespace node
