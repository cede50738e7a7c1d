#include "topology.h"

#include "deflate.h"

#include "base/json_string.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace node {

qint64 map_delay_ms(qint64 last_sent_ms, qint64 now_ms) {
    if (last_sent_ms < 0) return kMapBatchMs;
    return std::max(kMapBatchMs, last_sent_ms + kMapIntervalMs - now_ms);
}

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

// The longest entry a registered peer can have: a display name of control
// characters (each written as six) and positions of the longest numbers.
qsizetype longest_entry_chars(const QString& server_url) {
    const double longest = -1.2345678901234567e-300;
    return map_entry(MapPeer{QString(64, 'f'), QString(kMaxDisplayNameChars, QChar(1)), Geo{longest, longest, {}, {}, {}}},
                     server_url)
        .chars;
}

// The frame's text is written out by hand, in the key order QJsonDocument
// uses, so that its parts can be shared.
const QByteArray kHeadStart = "{\"topology\":{\"peers\":[";

}  // namespace

namespace {

// The text as a JSON string, as QJsonDocument writes one.
QByteArray quoted(const QString& text) {
    std::string out;
    json_string::write(text.toStdString(), out);
    return QByteArray::fromStdString(out);
}

QByteArray json_number(double d) { return QByteArray::number(d, 'g', QLocale::FloatingPointShortest); }

}  // namespace

// Written by hand, in QJsonDocument's key order: every registration makes one.
MapEntry map_entry(const MapPeer& p, const QString& server_url) {
    QByteArray text = ",{\"displayName\":" + quoted(p.display_name) + ",\"fingerprint\":" +
                      quoted(p.peer_id.right(6)) + ",\"geo\":";
    text += p.geo ? "{\"lat\":" + json_number(p.geo->lat) + ",\"lng\":" + json_number(p.geo->lng) + "}" : QByteArray("null");
    text += ",\"peerId\":" + quoted(p.peer_id) + ",\"serverUrl\":" + quoted(server_url) + "}";
    MapEntry e{p.peer_id, text, 0};
    e.chars = utf16_length(e.text);
    return e;
}

QByteArray network_map_tail(const NodeInfo& info, int peer_count) {
    return "],\"servers\":" + QJsonDocument(server_list(info, peer_count)).toJson(QJsonDocument::Compact) +
           "},\"type\":\"network-map\"}";
}

NetworkMap build_network_map(const NodeInfo& info, std::vector<MapEntry> entries) {
    NetworkMap map;
    map.entries = std::move(entries);
    map.position.reserve(qsizetype(map.entries.size()));
    for (size_t i = 0; i < map.entries.size(); ++i) map.position.insert(map.entries[i].peer_id, qsizetype(i));
    // The tail's peer count may grow by a digit or two before a recipient
    // that registers later gets this map.
    const qsizetype fixed = utf16_length(kHeadStart) + utf16_length(network_map_tail(info, int(map.entries.size()))) + 4;
    qsizetype used = fixed;
    for (const MapEntry& e : map.entries) used += e.chars;
    qsizetype count = qsizetype(map.entries.size());
    if (used - 1 > kMaxFrameChars || count > kMaxTopologyEntries) {
        used = fixed + longest_entry_chars(info.url);
        count = 0;
        while (count < qsizetype(map.entries.size()) && count + 1 < kMaxTopologyEntries) {
            const qsizetype next = map.entries[size_t(count)].chars;
            if (used + next > kMaxFrameChars + 1) break;  // the first entry has no comma
            used += next;
            ++count;
        }
    }
    map.shared = count;
    map.head = kHeadStart;
    for (qsizetype i = 0; i < count; ++i) map.head += map.entries[size_t(i)].text;
    if (count > 0) map.head.remove(kHeadStart.size(), 1);
    map.head_chars = utf16_length(map.head);
    return map;
}

bool map_is_full(qsizetype entries, qsizetype chars) { return entries > kMaxTopologyEntries || chars > kMaxFrameChars; }

QByteArray own_part(const NetworkMap& map, const MapEntry& own) {
    const qsizetype at = map.position.value(own.peer_id, -1);
    if (at >= 0 && at < map.shared) return {};
    return map.shared == 0 ? own.text.mid(1) : own.text;
}

bool same_map_text(const MapParts& a, const MapParts& b) {
    const std::array<const QByteArray*, 3> x{&a.head, &a.own, &a.tail}, y{&b.head, &b.own, &b.tail};
    qsizetype total_x = 0, total_y = 0;
    for (int i = 0; i < 3; ++i) {
        total_x += x[i]->size();
        total_y += y[i]->size();
    }
    if (total_x != total_y) return false;
    // Walk both texts piece by piece; a shared head compares by identity.
    size_t i = 0, j = 0;
    qsizetype at_x = 0, at_y = 0;
    if (a.head.constData() == b.head.constData() && a.head.size() == b.head.size()) i = j = 1;
    while (i < 3 && j < 3) {
        const qsizetype n = std::min(x[i]->size() - at_x, y[j]->size() - at_y);
        if (std::memcmp(x[i]->constData() + at_x, y[j]->constData() + at_y, size_t(n)) != 0) return false;
        at_x += n;
        at_y += n;
        if (at_x == x[i]->size()) ++i, at_x = 0;
        if (at_y == y[j]->size()) ++j, at_y = 0;
    }
    return true;
}

MapParts registration_map_parts(const MapEntry& own, const QByteArray& tail) { return MapParts{kHeadStart, own.text.mid(1), tail}; }

Frame network_map_frame(const NetworkMap& map, const QByteArray& tail, const MapEntry& own) {
    Frame f;
    f.parts[0] = map.head;
    f.deflated[0] = map.head_deflated;
    f.chars = map.head_chars;
    f.parts[1] = own_part(map, own);
    f.chars += utf16_length(f.parts[1]);
    f.parts[2] = tail;
    f.chars += utf16_length(tail);
    // The recipient's entry and the tail are short: they go beside the
    // compressed head as they are, so that no socket's map is compressed.
    if (!f.parts[1].isEmpty()) f.deflated[1] = stored_piece(f.parts[1]);
    f.deflated[2] = stored_piece(tail);
    return f;
}

}  // namespace node
