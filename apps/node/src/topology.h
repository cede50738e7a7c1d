// The "network-map" frame: this node and the nodes it lists, and one entry
// per registered peer, kept within the frame limit.
#pragma once

#include "geo.h"

#include <QHash>
#include <QString>
#include <QStringList>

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

// The client refuses a map with more entries than this in either list.
inline constexpr qsizetype kMaxTopologyEntries = 5000;

// One map for every recipient. When the peers do not all fit in the frame
// limit (or the entry limit), the earliest ones that fit are shared by all,
// leaving room for one more entry, so that a recipient left out still finds
// its own entry (its marker on the globe) appended.
struct NetworkMap {
    QString servers;                     // JSON text of the server list
    std::vector<QString> entries;        // JSON text of every peer, in the order given
    QHash<QString, qsizetype> position;  // peer id -> index into entries
    qsizetype shared = 0;                // entries[0, shared) go to everyone
    QString shared_peers;                // those entries joined by commas
    QString shared_text;                 // the whole frame with them
};

// Peers in the order given (oldest registration first), one per identity.
NetworkMap build_network_map(const NodeInfo& info, const std::vector<MapPeer>& peers);

// The frame text for one recipient.
QString network_map_text(const NetworkMap& map, const QString& recipient_peer_id);

}  // namespace node
