/*
 * Builds and combines causal lengths: lineage sets a band above a keyed hash and leaves the
 * generation bits zero, with_generation fills those bits, and joined takes one of two lineages and
 * fills it again.
 */
#include "crdt/lineage.h"

#include <sodium.h>

namespace crdt {

int64_t lineage(Band band, const std::vector<Value>& identity, const LineageKey& key) {
    const std::string packed = pack_key(identity);
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), key.data(),
                       key.size());
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits = (bits << 8) | digest[k];
    const int64_t hash = static_cast<int64_t>(bits >> (64 - kLineageHashBits));
    return (static_cast<int64_t>(band) << kBandShift) | (hash << kGenerationBits);
}

int64_t with_generation(int64_t lineage, int64_t generation) {
    if (lineage == 0) return generation;
    // The clamp keeps the parity, since odd means the row exists: 40000 is held at 32766 and 40001
    // at 32767.
    if (generation > kGenerationMask) generation = kGenerationMask - ((generation & 1) == 0 ? 1 : 0);
    if (generation < 0) generation = 0;
    return lineage | generation;
}

int64_t joined(int64_t a, int64_t b, int64_t generation) {
    const int64_t la = lineage_of(a), lb = lineage_of(b);
    return with_generation(band_of(a) >= band_of(b) ? (la ? la : lb) : (lb ? lb : la), generation);
}

}  // namespace crdt
