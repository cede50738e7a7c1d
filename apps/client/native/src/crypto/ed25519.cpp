/*
 * Decides whether 32 bytes name a curve point by doing the field arithmetic itself, and leaves
 * signature checking to libsodium. The y coordinate is split into five limbs, the two sides of the
 * fraction for x^2 are formed from it, and their product is raised to (p - 1) / 2 to see whether a
 * root exists. Sums, differences and products end in one carry step that keeps limbs small enough
 * for the next product; the unique form is computed only for comparisons.
 */
#include "crypto/ed25519.h"

#include <sodium.h>

namespace ed25519 {
namespace {
// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs.
using u64 = uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask = (u64(1) << 51) - 1;

struct Fe {
    // The value is the sum of v[i] * 2^(51 i). A limb may exceed 51 bits slightly between
    // operations, and equal elements can hold different limbs.
    u64 v[5];
};

Fe fe_small(u64 n) { return Fe{{n, 0, 0, 0, 0}}; }

u64 load64(const uint8_t* p) {
    u64 r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
    return r;
}

Fe fe_from_bytes(const uint8_t s[32]) {
    // The top bit carries the sign of x, not part of y, so it is dropped. A y of p or more is
    // accepted and stands for its residue.
    u64 w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24) & 0x7fffffffffffffffULL;
    return Fe{{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
               ((w2 >> 25) | (w3 << 39)) & kMask, (w3 >> 12) & kMask}};
}

Fe fe_carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe h;
    r1 += static_cast<u64>(r0 >> 51);
    h.v[0] = static_cast<u64>(r0) & kMask;
    r2 += static_cast<u64>(r1 >> 51);
    h.v[1] = static_cast<u64>(r1) & kMask;
    r3 += static_cast<u64>(r2 >> 51);
    h.v[2] = static_cast<u64>(r2) & kMask;
    r4 += static_cast<u64>(r3 >> 51);
    h.v[3] = static_cast<u64>(r3) & kMask;
    u64 c = static_cast<u64>(r4 >> 51);
    h.v[4] = static_cast<u64>(r4) & kMask;
    // 2^255 equals 19 modulo p, so the carry out of the top limb re-enters at the bottom times 19.
    // Limb 1 may end slightly above 51 bits, which fe_mul's 128-bit sums tolerate.
    h.v[0] += c * 19;
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= kMask;
    return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
    const u64 *x = a.v, *y = b.v;
    // Limb products with i + j >= 5 weigh 2^255 or more and fold back times 19: x[1] * y[4] lands
    // in r0 as 19 * x[1] * y[4].
    const u64 y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
    u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
    u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
    u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
    u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
    u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
    return fe_carry(r0, r1, r2, r3, r4);
}

Fe fe_add(const Fe& a, const Fe& b) {
    return fe_carry(a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]);
}

// a - b, adding 2p first so that no limb goes negative.
Fe fe_sub(const Fe& a, const Fe& b) {
    // These are the limbs of 2p, 2^52 - 38 and 2^52 - 2, so the residue stays the same.
    constexpr u64 k2p0 = 0xFFFFFFFFFFFDAULL, k2pi = 0xFFFFFFFFFFFFEULL;
    return fe_carry(a.v[0] + k2p0 - b.v[0], a.v[1] + k2pi - b.v[1], a.v[2] + k2pi - b.v[2], a.v[3] + k2pi - b.v[3],
                    a.v[4] + k2pi - b.v[4]);
}

// a^e, e given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const uint8_t e[32]) {
    Fe r = fe_small(1);
    for (int bit = 255; bit >= 0; --bit) {
        r = fe_mul(r, r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
    }
    return r;
}

// The unique representative below p.
void fe_canonical(Fe h, u64 out[5]) {
    h = fe_carry(h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]);
    // q becomes 1 exactly when h + 19 reaches 2^255, that is when h >= p. Adding 19 and dropping
    // bit 255 then subtracts p: for h = p the sum is 2^255 and the result 0.
    u64 q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask;
    }
    h.v[4] &= kMask;
    for (int i = 0; i < 5; ++i) out[i] = h.v[i];
}

bool fe_equals_small(const Fe& a, u64 n) {
    u64 c[5];
    fe_canonical(a, c);
    return c[0] == n && c[1] == 0 && c[2] == 0 && c[3] == 0 && c[4] == 0;
}

// p - 2 and (p - 1) / 2, little-endian.
constexpr uint8_t kPMinus2[32] = {0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr uint8_t kHalfPMinus1[32] = {0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

// d = -121665 / 121666.
const Fe& curve_d() {
    // Computed once, on first use; the inverse is the power p - 2, by Fermat's little theorem.
    static const Fe d = [] {
        Fe inv = fe_pow(fe_small(121666), kPMinus2);
        return fe_sub(fe_small(0), fe_mul(fe_small(121665), inv));
    }();
    return d;
}
}  // namespace

bool decompresses(const uint8_t pk[32]) {
    const Fe y = fe_from_bytes(pk);
    const Fe y2 = fe_mul(y, y);
    const Fe u = fe_sub(y2, fe_small(1));
    const Fe v = fe_add(fe_mul(curve_d(), y2), fe_small(1));
    // v is never 0 (d is not a square), so u/v is a square exactly when
    // u*v is; Euler's criterion gives 0 or 1 for squares.
    const Fe t = fe_pow(fe_mul(u, v), kHalfPMinus1);
    // 0 arises at y^2 = 1, where x is 0 and the point exists. A non-square gives p - 1, which
    // matches neither.
    return fe_equals_small(t, 0) || fe_equals_small(t, 1);
}

bool verify_strict(const uint8_t pk[32], const uint8_t* msg, size_t msg_len, const uint8_t sig[64]) {
    // libsodium's verification (1.0.18, built without ED25519_COMPAT)
    // refuses a non-canonical S, a small-order R or key, and compares the
    // encoding of [S]B - [k]A with R.
    return crypto_sign_ed25519_verify_detached(sig, msg, msg_len, pk) == 0;
}
}  // namespace ed25519
