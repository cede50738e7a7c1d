// The requests the bridge's relay hands over when the host takes them (see
// bridge/relay.js): a script's result in the relay's world, a list of
// pairs [request text, chunk text or null].
#pragma once

#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace host {

struct TakenRequest {
    QString text;
    std::optional<QString> chunk;  // a chunk command's chunk text
};

// The script the host runs in the relay's world to take them.
inline constexpr const char* kTakeRequestsScript = "__tarnwickTakeRequests()";

// The requests in the order they were made; an entry of any other shape is
// left out (and nothing at all comes of a result that is not a list).
std::vector<TakenRequest> read_taken_requests(const QVariant& taken);

}  // namespace host
