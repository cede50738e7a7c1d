// Command-line options of tarnwick-node.
#pragma once

#include "geo.h"
#include "topology.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace node {

enum class ChallengeMode { Normal, Never, BadNonce };

struct Options {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 9000;
    QString public_url;                    // empty: derived from the listening address
    QString version;                       // empty: no "version" in the network map
    std::optional<Geo> geo;
    std::vector<ListedNode> listed_nodes;  // further nodes named in the network map
    QStringList ice_servers;               // none by default: the node names no STUN or TURN server
    int ping_interval_ms = 30000;
    int max_per_address = 64;  // sockets open at once from one remote address
    int max_sockets = 20000;   // and in all
    bool test_controls = false;
    bool pinging = true;
    ChallengeMode challenge = ChallengeMode::Normal;
    bool help = false;
};

struct ParsedOptions {
    Options options;
    QString error;  // empty when the arguments were understood
};

// Parses the arguments after the program name.
ParsedOptions parse_options(const QStringList& args);

QString help_text();

std::optional<ChallengeMode> challenge_mode_from(const QString& text);

}  // namespace node
