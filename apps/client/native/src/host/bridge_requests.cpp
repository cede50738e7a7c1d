/*
 * Turns the untyped result of the relay's script into typed requests, keeping their order and
 * skipping malformed entries.
 */
#include "host/bridge_requests.h"

#include <QVariantList>

namespace host {

std::vector<TakenRequest> read_taken_requests(const QVariant& taken) {
    std::vector<TakenRequest> out;
    if (taken.typeId() != QMetaType::QVariantList) return out;
    const QVariantList list = taken.toList();
    out.reserve(size_t(list.size()));
    for (const QVariant& entry : list) {
        if (entry.typeId() != QMetaType::QVariantList) continue;
        const QVariantList pair = entry.toList();
        // Size is tested first, so the indexing that follows stays in range.
        if (pair.size() != 2 || pair[0].typeId() != QMetaType::QString) continue;
        // A null from the page comes as no value at all.
        if (!pair[1].isValid()) {
            // No chunk differs from an empty one: "" is kept as a present, empty chunk and still
            // makes the request a chunk call.
            out.push_back({pair[0].toString(), std::nullopt});
        } else if (pair[1].typeId() == QMetaType::QString) {
            out.push_back({pair[0].toString(), pair[1].toString()});
        }
    }
    return out;
}

}  // namespace host
