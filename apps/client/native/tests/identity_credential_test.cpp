// The derivation of the identity from user name and password, and the
// password-encrypted key file. Argon2id runs with its real parameters, so
// each case keeps the number of derivations small.
#include "base/hex.h"
#include "identity/credential.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sodium.h>

using testing_support::seed_of;

namespace {

TEST(IdentityCredential, KnownIdentityOfAlice) {
    // Computed independently of this code.
    auto id = credential::derive_identity("alice", "correct horse");
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->peer_id(), "f272a4cff5a02611e1fc6ae4f34eb9460bf3396ea0ca959210af5b8049439e69");
    EXPECT_EQ(hex::encode(id->x25519_public.data(), 32),
              "8d919e5263a9d7f8ba9855881da8ab3bdc04393eb3325a36ec96140ea676254f");
}

TEST(IdentityCredential, NamesAndPasswordsAreTakenExactly) {
    const std::string alice = "f272a4cff5a02611e1fc6ae4f34eb9460bf3396ea0ca959210af5b8049439e69";
    struct Case {
        const char *user, *password;
    };
    const Case differ[] = {{"Alice", "correct horse"}, {" alice", "correct horse"}, {"alice", "correct horse "}};
    for (const auto& c : differ) {
        auto id = credential::derive_identity(c.user, c.password);
        ASSERT_TRUE(id.has_value());
        EXPECT_NE(id->peer_id(), alice) << "'" << c.user << "' / '" << c.password << "'";
    }
    // Empty user name (the salt is the nine-byte prefix alone) and empty
    // password are accepted.
    auto empty = credential::derive_identity("", "");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->peer_id().size(), 64u);
}

TEST(IdentityCredential, KeyFileRoundTripAndDamage) {
    const auto seed = seed_of(0x3c);
    auto blob1 = credential::encrypt_key(seed, "pw");
    auto blob2 = credential::encrypt_key(seed, "pw");
    ASSERT_TRUE(blob1 && blob2);
    EXPECT_EQ(blob1->size(), 76u);
    EXPECT_NE(*blob1, *blob2) << "fresh salt and nonce";
    EXPECT_EQ(credential::decrypt_key(*blob1, "pw")->bytes, seed.bytes);
    EXPECT_EQ(credential::decrypt_key(*blob2, "pw")->bytes, seed.bytes);

    EXPECT_EQ(credential::decrypt_key(*blob1, "wrong").error(), "wrong password or corrupted key file");
    // One changed bit in the salt (another cipher key) or in the tag.
    for (size_t at : {size_t(3), size_t(75)}) {
        auto bad = *blob1;
        bad[at] ^= 0x10;
        EXPECT_EQ(credential::decrypt_key(bad, "pw").error(), "wrong password or corrupted key file") << at;
    }
}

TEST(IdentityCredential, KeyFileLengthEdges) {
    EXPECT_EQ(credential::decrypt_key(std::vector<uint8_t>(27), "pw").error(), "encrypted key blob too short");
    EXPECT_EQ(credential::decrypt_key(std::vector<uint8_t>(28), "pw").error(), "wrong password or corrupted key file");

    // A well-formed blob of the scheme whose plaintext is 31 bytes.
    std::vector<uint8_t> blob(16 + 12 + 31 + 16);
    randombytes_buf(blob.data(), 28);
    auto key = credential::argon2id("pw", blob.data(), 16);
    ASSERT_TRUE(key.has_value());
    std::vector<uint8_t> plain(31, 1);
    unsigned long long len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(blob.data() + 28, &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              blob.data() + 16, key->data());
    EXPECT_EQ(credential::decrypt_key(blob, "pw").error(), "decrypted key has wrong length");
}

}  // namespace
