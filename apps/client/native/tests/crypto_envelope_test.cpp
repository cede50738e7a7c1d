// The sealed formats: keyed envelopes, peer envelopes (current and legacy),
// the contact-data key, and their size edges and failure texts.
#include "base/hex.h"
#include "crypto/crypto.h"
#include "crypto/hkdf.h"
#include "identity/state.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <span>
#include <string>

namespace {
using crypto::Bytes;
using crypto::Key32;

Key32 key_of(uint8_t fill) {
    Key32 k;
    k.bytes.fill(fill);
    return k;
}
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Two identities from fixed seeds: no Argon2 run needed here.
struct Pair {
    Identity a = Identity::from_secret_bytes(key_of(0x11));
    Identity b = Identity::from_secret_bytes(key_of(0x22));
};

TEST(CryptoKeyedEnvelope, RoundTripsAndSizeEdges) {
    const Key32 key = key_of(7);
    for (size_t n : {size_t(0), size_t(1), size_t(1000)}) {
        Bytes plain(n, 0xab);
        auto env = crypto::encrypt_with_key(key, plain);
        ASSERT_TRUE(env.has_value());
        EXPECT_EQ(env->size(), n + 28);
        auto again = crypto::encrypt_with_key(key, plain);
        EXPECT_NE(*env, *again) << "fresh nonce per envelope";
        EXPECT_EQ(*crypto::decrypt_with_key(key, *env), plain);
        EXPECT_EQ(*crypto::decrypt_with_key(key, *again), plain);
    }
    EXPECT_EQ(crypto::decrypt_with_key(key, Bytes(11)).error(), "ciphertext too short (missing nonce)");
    EXPECT_EQ(crypto::decrypt_with_key(key, Bytes(0)).error(), "ciphertext too short (missing nonce)");
    for (size_t n : {size_t(12), size_t(27), size_t(28)})
        EXPECT_EQ(crypto::decrypt_with_key(key, Bytes(n)).error(), "decrypt failed: aead error") << n;

    auto env = *crypto::encrypt_with_key(key, bytes_of("secret"));
    for (size_t i : {size_t(0), size_t(11), size_t(12), env.size() - 1}) {
        Bytes bad = env;
        bad[i] ^= 0x01;
        EXPECT_EQ(crypto::decrypt_with_key(key, bad).error(), "decrypt failed: aead error") << i;
    }
    EXPECT_EQ(crypto::decrypt_with_key(key_of(8), env).error(), "decrypt failed: aead error");
}

TEST(CryptoPeerKey, OrderFreeAndCaseSensitive) {
    const Key32 shared = key_of(3);
    auto ab = crypto::derive_key(shared, "aaaa", "bbbb");
    auto ba = crypto::derive_key(shared, "bbbb", "aaaa");
    EXPECT_EQ(ab.bytes, ba.bytes);
    EXPECT_NE(crypto::derive_key(shared, "AAAA", "bbbb").bytes, ab.bytes);
    // The info is the prefix, the lower id, a colon and the higher id; a
    // prefix of an id sorts first.
    std::string info = std::string(crypto::kE2ePrefix) + "ab:abc";
    Key32 want;
    hkdf::sha256(nullptr, 0, shared.data(), 32, reinterpret_cast<const uint8_t*>(info.data()), info.size(),
                 want.data(), 32);
    EXPECT_EQ(crypto::derive_key(shared, "abc", "ab").bytes, want.bytes);
    // Bytes compare unsigned: 0xc3 sorts after 'z'.
    std::string info2 = std::string(crypto::kE2ePrefix) + "z:\xc3\xa9";
    hkdf::sha256(nullptr, 0, shared.data(), 32, reinterpret_cast<const uint8_t*>(info2.data()), info2.size(),
                 want.data(), 32);
    EXPECT_EQ(crypto::derive_key(shared, "\xc3\xa9", "z").bytes, want.bytes);
}

TEST(CryptoPeerEnvelope, BothDirectionsAndSelf) {
    Pair p;
    const std::string ida = p.a.peer_id(), idb = p.b.peer_id();
    auto env = crypto::encrypt(p.a.x25519_secret, p.b.x25519_public.data(), ida, idb, bytes_of("hello b"));
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->size(), 7 + 41);
    EXPECT_EQ((*env)[0], 0x01);
    EXPECT_EQ(text_of(*crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, *env)), "hello b");
    // The text form opens the same envelope to the same bytes, and refuses alike.
    EXPECT_EQ(*crypto::decrypt_text(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, *env), "hello b");
    EXPECT_EQ(crypto::decrypt_text(p.a.x25519_secret, p.a.x25519_public.data(), idb, ida, *env).error(),
              "decrypt failed: aead error");

    auto back = crypto::encrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, Bytes{});
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), 41u);
    EXPECT_TRUE(crypto::decrypt(p.a.x25519_secret, p.b.x25519_public.data(), ida, idb, *back)->empty());

    // Sealing to oneself uses the own id twice.
    auto self = crypto::encrypt(p.a.x25519_secret, p.a.x25519_public.data(), ida, ida, bytes_of("note"));
    EXPECT_EQ(text_of(*crypto::decrypt(p.a.x25519_secret, p.a.x25519_public.data(), ida, ida, *self)), "note");

    // A peer id in another letter case gives another key.
    std::string upper = idb;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), upper, ida, *env).error(),
              "decrypt failed: aead error");

    // A changed version byte opens as neither form.
    Bytes bad = *env;
    bad[0] = 0x02;
    EXPECT_EQ(crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, bad).error(),
              "decrypt failed: aead error");
}

// A tagged nonce is told only under the key it was made with, and by all of
// its bytes; an envelope sealed under it carries it where a random one
// stands, and opens as any other. The identity's key is one for all its
// devices; the profile keys of before differ by their salt.
TEST(CryptoPeerEnvelope, TaggedNonces) {
    Pair p;
    const Bytes salt(crypto::kNonceTagSaltSize, 0x5a), other_salt(crypto::kNonceTagSaltSize, 0x5b);
    const Key32 key = crypto::nonce_tag_key(p.a.x25519_secret);
    const crypto::PeerNonce nonce = crypto::tagged_nonce(key), next = crypto::tagged_nonce(key);
    EXPECT_TRUE(crypto::has_nonce_tag(key, nonce));
    EXPECT_TRUE(crypto::has_nonce_tag(key, next));
    EXPECT_FALSE(std::equal(nonce.begin(), nonce.begin() + 16, next.begin())) << "fresh random part per nonce";
    // Derived again from the same seed (on another device of the identity):
    // the same key.
    const Identity again = Identity::from_secret_bytes(key_of(0x11));
    EXPECT_TRUE(crypto::has_nonce_tag(crypto::nonce_tag_key(again.x25519_secret), nonce));

    // Another identity (another secret) and the profile keys each have a key
    // of their own.
    const Key32 profile = crypto::profile_nonce_tag_key(p.a.x25519_secret, salt);
    for (const Key32& other : {crypto::nonce_tag_key(p.b.x25519_secret), profile,
                               crypto::profile_nonce_tag_key(p.a.x25519_secret, other_salt),
                               crypto::profile_nonce_tag_key(p.b.x25519_secret, salt)})
        EXPECT_FALSE(crypto::has_nonce_tag(other, nonce));
    const crypto::PeerNonce by_profile = crypto::tagged_nonce(profile);
    EXPECT_TRUE(crypto::has_nonce_tag(profile, by_profile));
    for (const Key32& other : {key, crypto::profile_nonce_tag_key(p.a.x25519_secret, other_salt)})
        EXPECT_FALSE(crypto::has_nonce_tag(other, by_profile));
    for (size_t bit = 0; bit < 8 * nonce.size(); ++bit) {
        crypto::PeerNonce changed = nonce;
        changed[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(crypto::has_nonce_tag(key, changed)) << "bit " << bit;
    }
    EXPECT_FALSE(crypto::has_nonce_tag(key, std::span<const uint8_t>(nonce.data(), 23)));

    const std::string ida = p.a.peer_id(), idb = p.b.peer_id();
    auto env = crypto::encrypt(p.a.x25519_secret, p.b.x25519_public.data(), ida, idb, bytes_of("tagged"), nonce);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->size(), 6 + 41);
    EXPECT_EQ((*env)[0], 0x01);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), env->begin() + 1));
    EXPECT_EQ(text_of(*crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, *env)), "tagged");
}

TEST(CryptoPeerEnvelope, LegacyFormAndLengthEdges) {
    Pair p;
    const std::string ida = p.a.peer_id(), idb = p.b.peer_id();
    Key32 shared;
    ASSERT_EQ(crypto_scalarmult_curve25519(shared.data(), p.a.x25519_secret.data(), p.b.x25519_public.data()), 0);
    const Key32 peer_key = crypto::derive_key(shared, ida, idb);

    // 0 to 12 bytes of plaintext give legacy envelopes of 28 to 40 bytes,
    // tried as the legacy form only.
    for (size_t n : {size_t(0), size_t(12)}) {
        auto legacy = *crypto::encrypt_with_key(peer_key, Bytes(n, 'x'));
        EXPECT_EQ(*crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, legacy), Bytes(n, 'x'));
    }
    // A long legacy envelope whose nonce starts with 0x01 still opens after
    // the failed attempt as a current envelope.
    {
        Bytes legacy(12 + 20 + 16);
        randombytes_buf(legacy.data(), 12);
        legacy[0] = 0x01;
        const Bytes plain(20, 'y');
        unsigned long long len = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(legacy.data() + 12, &len, plain.data(), plain.size(), nullptr, 0,
                                                  nullptr, legacy.data(), peer_key.data());
        ASSERT_GE(legacy.size(), 41u);
        EXPECT_EQ(*crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, legacy), plain);
        EXPECT_EQ(*crypto::decrypt_text(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, legacy),
                  std::string(20, 'y'));
    }
    EXPECT_EQ(crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, Bytes(5)).error(),
              "ciphertext too short (missing nonce)");
    EXPECT_EQ(crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, Bytes(11)).error(),
              "ciphertext too short (missing nonce)");
    EXPECT_EQ(crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, Bytes(30, 7)).error(),
              "decrypt failed: aead error");
    Bytes versioned(41, 0);
    versioned[0] = 0x01;
    EXPECT_EQ(crypto::decrypt(p.b.x25519_secret, p.a.x25519_public.data(), idb, ida, versioned).error(),
              "decrypt failed: aead error");
}

TEST(CryptoPeerEnvelope, LowOrderRemoteKeysAreRefused) {
    // Remote keys whose X25519 result is all zeros: the "shared" key would be
    // computable by anyone, so both directions refuse.
    Pair p;
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* h : low_order) {
        auto remote = *hex::decode(h);
        EXPECT_EQ(crypto::encrypt(p.a.x25519_secret, remote.data(), "a", "b", bytes_of("x")).error(),
                  "encrypt failed: low-order remote public key")
            << h;
        EXPECT_EQ(crypto::decrypt(p.a.x25519_secret, remote.data(), "a", "b", Bytes(60)).error(),
                  "decrypt failed: low-order remote public key")
            << h;
    }
}

TEST(CryptoContactData, SameSeedOpensOtherSeedDoesNot) {
    const Key32 seed = key_of(0x42), other = key_of(0x43);
    const std::string doc = R"({"direction":"outgoing","display_name":"Bé","peer_id":"p","status":"accepted"})";
    auto env = crypto::encrypt_contact_data(seed, doc);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->size(), doc.size() + 28);
    EXPECT_EQ(*crypto::decrypt_contact_data(seed, *env), doc);
    EXPECT_EQ(crypto::decrypt_contact_data(other, *env).error(), "decrypt failed: aead error");

    // The contact-data key is HKDF(seed, label) and nothing else.
    Key32 key;
    hkdf::sha256(nullptr, 0, seed.data(), 32, reinterpret_cast<const uint8_t*>(crypto::kContactLabel.data()),
                 crypto::kContactLabel.size(), key.data(), 32);
    EXPECT_EQ(*crypto::decrypt_with_key(key, *env), bytes_of(doc));

    auto not_text = *crypto::encrypt_with_key(key, Bytes{0xff});
    EXPECT_EQ(crypto::decrypt_contact_data(seed, not_text).error(),
              "invalid UTF-8 in decrypted contact data: invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(crypto::decrypt_contact_data(seed, Bytes(3)).error(), "ciphertext too short (missing nonce)");
}

TEST(CryptoIdentity, KeysFollowTheSeed) {
    for (uint8_t fill : {uint8_t(0), uint8_t(0x5a), uint8_t(0xff)}) {
        Identity id = Identity::from_secret_bytes(key_of(fill));
        // x25519_public is the Montgomery form of the Ed25519 key.
        uint8_t mont[32];
        ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(mont, id.verifying_key.data()), 0);
        EXPECT_EQ(hex::encode(mont, 32), hex::encode(id.x25519_public.data(), 32));
        // The secret is kept exactly as SHA-512 gives it, unclamped.
        uint8_t digest[64];
        crypto_hash_sha512(digest, key_of(fill).data(), 32);
        EXPECT_EQ(hex::encode(digest, 32), hex::encode(id.x25519_secret.data(), 32));
        EXPECT_EQ(hex::encode(id.seed().data(), 32), hex::encode(key_of(fill).data(), 32));
        EXPECT_EQ(id.peer_id(), hex::encode(id.verifying_key.data(), 32));
    }
    // Some seed has an X25519 secret with its clamped bits set, which shows
    // the stored secret is not clamped.
    bool saw_unclamped = false;
    for (int i = 0; i < 16 && !saw_unclamped; ++i) {
        Identity id = Identity::from_secret_bytes(key_of(static_cast<uint8_t>(i)));
        saw_unclamped = (id.x25519_secret.bytes[0] & 7) != 0 || (id.x25519_secret.bytes[31] & 0x80) != 0;
    }
    EXPECT_TRUE(saw_unclamped);
}

TEST(CryptoIdentity, ReleasedIdentityIsWiped) {
    std::optional<Identity> held = Identity::from_secret_bytes(key_of(0x77));
    Identity moved = std::move(*held);
    // The moved-from value no longer holds the secrets.
    EXPECT_TRUE(sodium_is_zero(held->signing_key.data(), 64));
    EXPECT_TRUE(sodium_is_zero(held->x25519_secret.data(), 32));
    EXPECT_FALSE(sodium_is_zero(moved.x25519_secret.data(), 32));
    crypto::Key32 k = key_of(9);
    k.wipe();
    EXPECT_TRUE(sodium_is_zero(k.data(), 32));
}

}  // namespace
