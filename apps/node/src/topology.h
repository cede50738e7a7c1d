// The "network-map" frame: this node and the nodes it lists, and one entry
// per registered peer, kept within the frame limit and encoded once for all
// recipients.
#pragma once

#include "geo.h"
#include "protocol.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>
#include <vector>

namespace node {

// A further node named in the map: its address, and its position when told.
struct ListedNode {
    QString url;
    std::optional<Geo> geo;
};

struct NodeInfo {
    QString url;  // the address this node names for itself
    QString version;
    std::optional<Geo> geo;
    std::vector<ListedNode> listed_nodes;
};

struct MapPeer {
    QString peer_id;
    QString display_name;
    std::optional<Geo> geo;
};

// One peer's entry in the map: its text after a comma, in UTF-8, made when
// the peer registers or moves rather than for every map.
struct MapEntry {
    QString peer_id;
    QByteArray text;
    qsizetype chars = 0;  // UTF-16 code units
};

MapEntry map_entry(const MapPeer& peer, const QString& server_url);

// The client refuses a map with more entries than this in either list.
inline constexpr qsizetype kMaxTopologyEntries = 5000;

// Changes to the map reach the registered sockets coalesced: the map goes
// out kMapBatchMs after the change that asks for it, and never sooner than
// kMapIntervalMs after the last one. A socket that registers gets one at once
// that names no peer but its own identity (registration_map_parts); the
// others follow with the next broadcast, its map then differing.
// After that a socket gets a map only when its text differs from the one
// it last got; one that differs in the peer count alone (on a node whose
// map cannot name every peer) waits until kMapCountIntervalMs after the
// last broadcast that sent such maps.
inline constexpr qint64 kMapBatchMs = 200;
inline constexpr qint64 kMapIntervalMs = 5000;
inline constexpr qint64 kMapCountIntervalMs = 60000;

// How long after now the next map goes out; last_sent_ms < 0 when none went yet.
qint64 map_delay_ms(qint64 last_sent_ms, qint64 now_ms);

// The peers' part of the frame. When the peers do not all fit in the frame
// limit (or the entry limit), the earliest ones that fit are shared by all,
// leaving room for one more entry of any size, so that a recipient left out
// still finds its own entry (its marker on the globe) appended.
struct NetworkMap {
    QByteArray head;  // UTF-8 text up to and with the shared entries
    qsizetype head_chars = 0;
    QByteArray head_deflated;            // the head compressed once for every socket that takes it
    std::vector<MapEntry> entries;       // in the order given
    QHash<QString, qsizetype> position;  // peer id -> index into entries
    qsizetype shared = 0;                // entries[0, shared) are in head
};

// Entries in the order given (oldest registration first), one per identity.
// Those past the frame limit may be left out: they are never shared.
NetworkMap build_network_map(const NodeInfo& info, std::vector<MapEntry> entries);

// Whether entries of these lengths (UTF-16 code units) so far are enough
// for the shared part of a map: the rest need not be gathered.
bool map_is_full(qsizetype entries, qsizetype chars);

// The end of the frame: the server list, naming peer_count peers here.
QByteArray network_map_tail(const NodeInfo& info, int peer_count);

// The recipient's entry as its frame carries it: empty when the head has it.
QByteArray own_part(const NetworkMap& map, const MapEntry& own);

// One recipient's map text in its three parts, as it was sent.
struct MapParts {
    QByteArray head, own, tail;
};
// Whether two maps have the same text, however it is divided.
bool same_map_text(const MapParts& a, const MapParts& b);

// The map a registering socket gets at once: the node and the nodes it
// lists with this node's count, and of the peers only the socket's own
// identity. That is all a client needs as it registers (the count, the
// nodes to fall back on, its own place); a full map (a frame of up to 64 Ki
// characters on a larger node) for each registration would make joining
// cost the node and the joining client far more than a relay's answer.
MapParts registration_map_parts(const MapEntry& own, const QByteArray& tail);

// The frame for one recipient: the shared head, the recipient's identity's
// entry `own` when the head lacks it, and the tail.
Frame network_map_frame(const NetworkMap& map, const QByteArray& tail, const MapEntry& own);

}  // namespace node
