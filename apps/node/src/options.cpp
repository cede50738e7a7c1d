/*
 * Turns the command line into Options in a single pass from left to right, and holds the help
 * text. parse_options recognises a flag, fetches its value and gives it to the small parser for
 * that kind of value. The first problem ends the pass with the error text set, so callers must
 * look at the error before they use the options. A repeated flag replaces the earlier value,
 * except for the listed nodes and ICE servers, which add up.
 */
#include "options.h"

#include <QHostAddress>
#include <QUrl>

namespace node {

// Shared by --challenge and /admin/challenge, so a mode added here is accepted by both. The match
// is exact, including case.
std::optional<ChallengeMode> challenge_mode_from(const QString& text) {
    if (text == "normal") return ChallengeMode::Normal;
    if (text == "never") return ChallengeMode::Never;
    if (text == "bad-nonce") return ChallengeMode::BadNonce;
    return std::nullopt;
}

namespace {

// HOST:PORT, with an IPv6 host in square brackets.
bool parse_listen(const QString& text, Options& o) {
    // The last colon divides host and port, since an IPv6 host has colons of its own: "[::1]:9000"
    // gives "[::1]" and "9000". An empty host, as in ":9000", is refused.
    const int colon = text.lastIndexOf(':');
    if (colon <= 0) return false;
    QString host = text.left(colon);
    // QHostAddress reads an IPv6 address without its brackets, so they come off before the check
    // below.
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    // The range is checked before the narrowing to quint16, where 70000 would wrap round to 4464.
    // Port 0 passes.
    if (!ok || port > 65535) return false;
    // Host names other than localhost are refused, as no name is looked up here.
    if (host != "localhost" && QHostAddress(host).isNull()) return false;
    // The options are written only after the checks have passed, so a refused text leaves host and
    // port as they were.
    o.host = host;
    o.port = quint16(port);
    return true;
}

std::optional<Geo> parse_geo(const QString& text) {
    const QStringList parts = text.split(',');
    // Either the coordinates alone or all five parts: "52.5,13.4,Berlin" has three and is refused.
    // Empty parts count, so "52.5,13.4,,,DE" is valid and leaves city and region empty.
    if (parts.size() != 2 && parts.size() != 5) return std::nullopt;
    bool ok_lat = false, ok_lng = false;
    Geo g{parts[0].trimmed().toDouble(&ok_lat), parts[1].trimmed().toDouble(&ok_lng), {}, {}, {}};
    if (!ok_lat || !ok_lng || g.lat < -90 || g.lat > 90 || g.lng < -180 || g.lng > 180) return std::nullopt;
    if (parts.size() == 5) {
        g.city = parts[2].trimmed();
        g.region = parts[3].trimmed();
        g.country = parts[4].trimmed();
    }
    return g;
}

bool is_node_url(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && (url.scheme() == "ws" || url.scheme() == "wss") && !url.host().isEmpty();
}

bool is_ice_url(const QString& text) {
    static const QStringList schemes{"stun:", "stuns:", "turn:", "turns:"};
    // Each prefix includes its colon, so "stuns:" is not taken for "stun:". Something must follow
    // the prefix, but what follows is not examined.
    for (const QString& s : schemes)
        if (text.startsWith(s) && text.size() > s.size()) return true;
    return false;
}

}  // namespace

ParsedOptions parse_options(const QStringList& args) {
    ParsedOptions r;
    Options& o = r.options;
    // Stores the text in r and returns a copy of r, so a branch can report and leave in one
    // statement.
    auto fail = [&r](const QString& text) {
        r.error = text;
        return r;
    };
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Takes the next argument by moving the loop's own index, so it is not read as an option
        // afterwards. Whatever comes next is taken, so "--version --help" sets the version to
        // "--help". When nothing is left, fail() has already set the error in r, and the branch
        // only has to return r.
        auto value = [&](QString& out) {
            if (i + 1 >= args.size()) {
                fail(QStringLiteral("%1 needs a value").arg(a));
                return false;
            }
            out = args[++i];
            return true;
        };
        QString v;
        if (a == "-h" || a == "--help") {
            // The pass goes on after this, so a wrong option later in the line still gives an
            // error, which main() reports ahead of the help.
            o.help = true;
        } else if (a == "--listen") {
            if (!value(v)) return r;
            if (!parse_listen(v, o)) return fail(QStringLiteral("--listen wants HOST:PORT, got \"%1\"").arg(v));
        } else if (a == "--public-url") {
            if (!value(v)) return r;
            if (!is_node_url(v)) return fail(QStringLiteral("--public-url wants a ws:// or wss:// address, got \"%1\"").arg(v));
            o.public_url = v;
        } else if (a == "--version") {
            if (!value(v)) return r;
            o.version = v;
        } else if (a == "--geo") {
            if (!value(v)) return r;
            o.geo = parse_geo(v);
            if (!o.geo) return fail(QStringLiteral("--geo wants LAT,LNG[,CITY,REGION,COUNTRY], got \"%1\"").arg(v));
        } else if (a == "--list-node") {
            if (!value(v)) return r;
            // URL[,LAT,LNG[,CITY,REGION,COUNTRY]]: a node address holds no comma.
            const qsizetype comma = v.indexOf(',');
            ListedNode listed{comma < 0 ? v : v.left(comma), std::nullopt};
            if (comma >= 0) listed.geo = parse_geo(v.mid(comma + 1));
            if (!is_node_url(listed.url) || (comma >= 0 && !listed.geo))
                return fail(QStringLiteral("--list-node wants a ws:// or wss:// address[,LAT,LNG[,CITY,REGION,COUNTRY]], got \"%1\"").arg(v));
            o.listed_nodes.push_back(listed);
        } else if (a == "--ice-server") {
            if (!value(v)) return r;
            if (!is_ice_url(v)) return fail(QStringLiteral("--ice-server wants a stun:, stuns:, turn: or turns: address, got \"%1\"").arg(v));
            o.ice_servers << v;
        } else if (a == "--ping-interval") {
            if (!value(v)) return r;
            bool ok = false;
            const int ms = v.toInt(&ok);
            // toInt reads the whole text or fails, so "30s" is refused, and so is 9.
            if (!ok || ms < 10) return fail(QStringLiteral("--ping-interval wants milliseconds (10 or more), got \"%1\"").arg(v));
            o.ping_interval_ms = ms;
        } else if (a == "--max-per-address" || a == "--max-sockets") {
            if (!value(v)) return r;
            bool ok = false;
            const int n = v.toInt(&ok);
            // The two limits share this branch, so the message takes the flag's name from the
            // argument.
            if (!ok || n < 1) return fail(QStringLiteral("%1 wants a number of sockets (1 or more), got \"%2\"").arg(a, v));
            (a == "--max-sockets" ? o.max_sockets : o.max_per_address) = n;
        } else if (a == "--test-controls") {
            o.test_controls = true;
        } else if (a == "--no-ping") {
            o.pinging = false;
        } else if (a == "--challenge") {
            if (!value(v)) return r;
            auto mode = challenge_mode_from(v);
            if (!mode) return fail(QStringLiteral("--challenge wants normal, never or bad-nonce, got \"%1\"").arg(v));
            o.challenge = *mode;
        } else {
            // Arguments that are not options end up here too, since no positional ones are taken.
            return fail(QStringLiteral("unknown option \"%1\" (see --help)").arg(a));
        }
    }
    return r;
}

QString help_text() {
    // The defaults and modes named in this text are plain copies. Changing one in the code, such
    // as the close code 4000 in handle_admin, means changing it here as well.
    return QStringLiteral(R"(Usage: tarnwick-node [--listen HOST:PORT] [options]

A small tarnwick discovery node: peers register with it (answering an Ed25519
challenge), and it relays their signalling and contact requests, tells each
identity which of its devices are online and publishes a network map.
WebSocket and HTTP share one port; GET /health answers {"nodes": 1, "peers": N}.

Options:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:9000); HOST may be
                         127.0.0.1, a LAN address, 0.0.0.0 or [::]
  --public-url URL       the address this node names for itself in "network-map"
                         (default ws://HOST:PORT; for 0.0.0.0 the first non-loopback
                         IPv4 address of this machine)
  --version TEXT         the node version named in "network-map"
  --geo LAT,LNG[,CITY,REGION,COUNTRY]
                         the node's position named in "network-map"
  --list-node URL[,LAT,LNG[,CITY,REGION,COUNTRY]]
                         a further node address named in "network-map", with its
                         position when given (repeatable)
  --ice-server URL       a STUN or TURN address sent in "ice-servers" after each
                         registration (repeatable; none by default)
  --ping-interval MS     how often every socket gets "ping" (default 30000); a
                         socket that leaves one unanswered for 40 s is closed, and
                         so is one that has not registered 10 s after it opened
  --max-per-address N    sockets open at once from one remote address (default 64)
  --max-sockets N        sockets open at once in all (default 20000); a connection
                         over either limit is closed at once
  -h, --help             this text

Test controls (for tests only; never needed to run a node):
  --no-ping              start without sending "ping"
  --challenge MODE       answer "register" normally (normal), never send
                         "challenge" (never), or send a nonce that cannot be
                         signed (bad-nonce)
  --test-controls        switch on the admin endpoints below. They answer only
                         connections from a loopback address, on the same port:
    POST /admin/ping?enabled=0|1           stop or resume pinging
    POST /admin/challenge?mode=MODE        as --challenge, for later registrations
    POST /admin/inject?peer=ID[&device=ID] send the request body, unchecked, as one
                                           text frame to the peer's sessions
    POST /admin/close?peer=ID[&device=ID][&code=N]
                                           close the peer's sockets (code 4000 by default)
  Each answers {"ok": true, "sessions": N}, N being how many sessions it reached,
  or {"error": TEXT} with status 400.
)");
}

}  // namespace node
