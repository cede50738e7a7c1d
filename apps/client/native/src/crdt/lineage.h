// Which row a row is, carried in its causal length. A table whose rows have
// an identity (a message: who wrote it, to whom, of which kind) may hold
// under one key rows that are not the same row at all: a peer that learnt
// the id of a message the user wrote elsewhere can send its own message
// under it. Every change of a row carries the row's causal length, so that
// is where the identity goes: its high bits name the row's lineage (a band,
// then a hash of the identity's values) and its low bits count the row's
// generations as before (odd while the row exists).
//
// Two rows under one key are the same row when their lineages are: the same
// hash in the same band, or in a band and the contacts' copies' one (a copy
// of the row). Only the same row merges generation by generation and column
// by column; of two different rows the higher lineage wins whole. So a
// change of another row (an edit, a deletion) never reaches a row it was not
// made on, on any device, and every database ends with the same row
// whatever order it sees them in.
//
// Bands, highest first: a row written on one of the user's devices in the
// user's own name; a row of anyone else written on one of them (received
// live); a contact's copy of its conversation, taken in by change sync. Of
// two rows of one lineage the higher band stays: a copy that meets its
// original becomes it.
//
// The hash is keyed with a key of the user's identity, which only the own
// devices hold: no peer can make a row whose lineage is one it chose.
//
// A causal length below every band (band 0) is one written before lineages
// existed, or while the key was not known: it is read as the lineage of the
// identity its row holds.
#pragma once

#include "crdt/packed_key.h"

#include <array>
#include <cstdint>
#include <vector>

namespace crdt {

inline constexpr int kGenerationBits = 15;
inline constexpr int kLineageHashBits = 36;
inline constexpr int kBandShift = kGenerationBits + kLineageHashBits;
inline constexpr int64_t kGenerationMask = (int64_t{1} << kGenerationBits) - 1;
inline constexpr int64_t kHashMask = ((int64_t{1} << kLineageHashBits) - 1) << kGenerationBits;

enum Band : int64_t { kUnnamed = 0, kContactsCopy = 1, kOthersRow = 2, kOwnersRow = 3 };

using LineageKey = std::array<uint8_t, 32>;

inline int64_t band_of(int64_t cl) { return cl > 0 ? cl >> kBandShift : 0; }
// The band and hash of a causal length (0 for one without a lineage).
inline int64_t lineage_of(int64_t cl) { return band_of(cl) == kUnnamed ? 0 : cl & ~kGenerationMask; }
// The generation a causal length counts (all of it, for one without a lineage).
inline int64_t generation_of(int64_t cl) { return band_of(cl) == kUnnamed ? cl : cl & kGenerationMask; }

// Whether two causal lengths are of the same row (see above); one without a
// lineage is read as the other's.
inline bool same_row(int64_t a, int64_t b) {
    const int64_t ba = band_of(a), bb = band_of(b);
    if (ba == kUnnamed || bb == kUnnamed) return true;
    if ((a & kHashMask) != (b & kHashMask)) return false;
    return ba == bb || ba == kContactsCopy || bb == kContactsCopy;
}

// The lineage of a row of the given identity values in `band`.
int64_t lineage(Band band, const std::vector<Value>& identity, const LineageKey& key);
// `lineage` at `generation`; a generation past what the bits hold stays at
// the last one of its parity. Lineage 0 gives the generation itself.
int64_t with_generation(int64_t lineage, int64_t generation);
// The causal length of one row at `generation` that both `a` and `b` name
// (same_row): the higher band with its hash.
int64_t joined(int64_t a, int64_t b, int64_t generation);

}  // namespace crdt
