// The primitives under the envelopes and signatures, against published
// vectors: HKDF-SHA256 (RFC 5869), Ed25519 (RFC 8032), Argon2id (RFC 9106).
#include "base/hex.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace {

// Feeds fixed inputs to the project's HKDF and Ed25519 helpers, and to libsodium and the Argon2
// library directly, and compares the resulting bytes as hex. For Ed25519, libsodium makes the keys
// and signatures, and the project's decompresses and verify_strict are then judged against them.
// Beside the vectors, the tests probe the edges: output one byte too long, encodings that are no
// curve point, a small-order key and a scalar that is not reduced. The tests share only the two
// helpers here, and unhex dereferences the decoded value unchecked, so it must be given valid hex.
std::vector<uint8_t> unhex(const std::string& s) { return *hex::decode(s); }
// The range is half-open: range(0xf0, 0xfa) gives the ten bytes f0 to f9. The bounds are int
// because an end of 0x100, needed to include ff, does not fit in a uint8_t.
std::vector<uint8_t> range(int from, int to) {
    std::vector<uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
    return v;
}

TEST(CryptoHkdf, Rfc5869Vectors) {
    struct Case {
        std::vector<uint8_t> ikm, salt, info;
        size_t len;
        const char* okm;
    };
    // The lengths matter as much as the bytes. HKDF expands in 32-byte blocks, so 42 bytes take
    // one block and 10 bytes of a second, and 82 take two blocks and 18 bytes of a third, which
    // tests both the chaining and the cut at the end.
    const Case cases[] = {
        {std::vector<uint8_t>(22, 0x0b), range(0, 13), range(0xf0, 0xfa), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
         "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        // No salt and no info: the salt defaults to 32 zero bytes.
        {std::vector<uint8_t>(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(c.len);
        // An empty vector's data() may or may not be null, so the case without a salt passes
        // nullptr explicitly.
        ASSERT_TRUE(hkdf::sha256(c.salt.empty() ? nullptr : c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(),
                                 c.info.data(), c.info.size(), out.data(), out.size()));
        EXPECT_EQ(hex::encode(out), c.okm);
    }
    // An explicit salt of 32 zero bytes is the same as none.
    std::vector<uint8_t> zero(32, 0), a(42), b(42);
    std::vector<uint8_t> ikm(22, 0x0b);
    hkdf::sha256(zero.data(), zero.size(), ikm.data(), ikm.size(), nullptr, 0, a.data(), a.size());
    hkdf::sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, b.data(), b.size());
    // HMAC pads a key shorter than its 64-byte block with zeros, so an empty salt and 32 zero
    // bytes become the same key.
    EXPECT_EQ(a, b);
    // HKDF numbers its blocks with a single byte, so 255 * 32 = 8160 bytes is the most it can
    // give. This asks for 8161 and must be refused.
    std::vector<uint8_t> too_long(255 * 32 + 1);
    EXPECT_FALSE(hkdf::sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, too_long.data(), too_long.size()));
}

TEST(CryptoEd25519, Rfc8032VectorsSignAndVerify) {
    struct Case {
        const char *seed, *pk, *msg, *sig;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
         "28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        auto seed = unhex(c.seed), msg = unhex(c.msg), want_sig = unhex(c.sig);
        uint8_t pk[32], sk[64], sig[64];
        // libsodium's 64-byte secret key is the seed followed by the public key, hence the size of
        // sk.
        crypto_sign_ed25519_seed_keypair(pk, sk, seed.data());
        EXPECT_EQ(hex::encode(pk, 32), c.pk);
        crypto_sign_ed25519_detached(sig, nullptr, msg.data(), msg.size(), sk);
        // Ed25519 signing is deterministic, so the signature can be compared byte for byte and not
        // merely verified.
        EXPECT_EQ(hex::encode(sig, 64), c.sig);
        EXPECT_TRUE(ed25519::decompresses(pk));
        EXPECT_TRUE(ed25519::verify_strict(pk, msg.data(), msg.size(), want_sig.data()));
        // Byte 10 lies in R, the first half of the signature. S stays as it was, so the refusal
        // comes from the changed point and not from the range of the scalar.
        want_sig[10] ^= 1;
        EXPECT_FALSE(ed25519::verify_strict(pk, msg.data(), msg.size(), want_sig.data()));
    }
}

TEST(CryptoEd25519, DecompressionTellsPointsFromOtherValues) {
    // y values below were checked with Euler's criterion on (y^2-1)/(d y^2+1).
    struct Case {
        const char* bytes;
        bool point;
    };
    // An encoding is y in little-endian order, with the sign of x in the top bit of the last byte.
    // The prime p = 2^255 - 19 therefore starts with ed, which makes p + 2 start with ef and p + 3
    // with f0.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", true},   // y = 0, order 4
        {"0100000000000000000000000000000000000000000000000000000000000000", true},   // the neutral point
        {"0200000000000000000000000000000000000000000000000000000000000000", false},  // y = 2
        {"0200000000000000000000000000000000000000000000000000000000000080", false},  // y = 2, sign bit set
        {"0300000000000000000000000000000000000000000000000000000000000000", true},
        {"0700000000000000000000000000000000000000000000000000000000000000", false},
        {"0b00000000000000000000000000000000000000000000000000000000000000", false},
        // y = p + 3 (non-canonical) reduces to 3; y = p + 2 to 2.
        {"f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        // The base point.
        {"5866666666666666666666666666666666666666666666666666666666666666", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519::decompresses(unhex(c.bytes).data()), c.point) << c.bytes;
    // Every real public key decompresses.
    for (int i = 0; i < 64; ++i) {
        uint8_t seed[32], pk[32], sk[64];
        randombytes_buf(seed, sizeof seed);
        crypto_sign_ed25519_seed_keypair(pk, sk, seed);
        // Only about half of all y values belong to a point, so a check that rejects valid points
        // is very unlikely to get through 64 random keys.
        ASSERT_TRUE(ed25519::decompresses(pk));
    }
}

TEST(CryptoEd25519, StrictVerificationRefusesSmallOrderAndMalleableForms) {
    // With the neutral point as the key, R = [S]B satisfies a lax
    // equation for every message; strict verification refuses the key.
    auto neutral = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    // The first half is R, the base point B, and the second is S = 1. With the neutral point as
    // key, [1]B = R + [h]A holds whatever the hash h is.
    auto sig = unhex(
        "5866666666666666666666666666666666666666666666666666666666666666"
        "0100000000000000000000000000000000000000000000000000000000000000");
    const uint8_t msg[] = {'h', 'i'};
    EXPECT_FALSE(ed25519::verify_strict(neutral.data(), msg, sizeof msg, sig.data()));

    // S + L (the same signature with a non-reduced scalar) is refused.
    uint8_t seed[32] = {7}, pk[32], sk[64], good[64];
    crypto_sign_ed25519_seed_keypair(pk, sk, seed);
    crypto_sign_ed25519_detached(good, nullptr, msg, sizeof msg, sk);
    // The unchanged signature must pass first, so that the refusal below can only be due to the
    // changed S.
    ASSERT_TRUE(ed25519::verify_strict(pk, msg, sizeof msg, good));
    // L is the order of the base point, in little-endian order like S itself.
    static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    uint8_t bumped[64];
    std::copy(good, good + 64, bumped);
    unsigned carry = 0;
    // Adds L to S, which is bytes 32 to 63, one byte at a time from the lowest. A sum of 0x20 +
    // 0xed = 0x10d stores 0x0d and carries 1. S is below L, so S + L stays under 2^254 and nothing
    // is carried out of the last byte.
    for (int i = 0; i < 32; ++i) {
        unsigned v = bumped[32 + i] + L[i] + carry;
        bumped[32 + i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
    // [L]B is the neutral point, so S + L satisfies the same equation as S. Only a range check on
    // S can tell the two apart.
    EXPECT_FALSE(ed25519::verify_strict(pk, msg, sizeof msg, bumped));
}

TEST(CryptoArgon2, Rfc9106Argon2idVector) {
    std::vector<uint8_t> pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
    // Zeroing the context leaves the allocation callbacks null, which selects the library's own
    // allocator. The pointers set below are borrowed, so the vectors must outlive the call.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<uint32_t>(out.size());
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<uint32_t>(salt.size());
    // The vector uses a secret and associated data, which the library's simpler hash functions do
    // not take. That is why the test fills in a context.
    ctx.secret = secret.data();
    ctx.secretlen = static_cast<uint32_t>(secret.size());
    ctx.ad = ad.data();
    ctx.adlen = static_cast<uint32_t>(ad.size());
    ctx.t_cost = 3;
    // The memory is in KiB, and 32 is the least allowed for four lanes, at 8 per lane. The number
    // of lanes changes the result, while the number of threads only sets how many run at once.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2id_ctx(&ctx), ARGON2_OK);
    EXPECT_EQ(hex::encode(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

}  // namespace
