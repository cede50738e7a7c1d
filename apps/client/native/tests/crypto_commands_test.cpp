// The cryptographic commands through the dispatcher, with identities put
// straight into the managed state (the derivation has its own tests).
#include "base/hex.h"
#include "crypto/crypto.h"
#include "identity/state.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sodium.h>

using testing_support::seed_of;

namespace {
using testing_support::TestApp;

// Replaces whatever identity the app holds, so one test can switch identities by calling this
// again. The guard lives only until the return, so the lock is free again when the next command
// runs.
void hold(TestApp& t, const crypto::Key32& seed) {
    auto lock = t.states().try_get<IdentityState>()->inner.lock();
    **lock = Identity::from_secret_bytes(seed);
}

// Works on its own copy, so the caller's text stays as it was. The cast to unsigned char is needed
// because toupper has undefined behaviour for negative values, which a plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
// Changes exactly one digit and leaves the length alone, so the result still decodes as hex and
// differs in one byte: '0' becomes '1', and any other digit becomes '0'. The index must lie inside
// the string.
std::string flip_digit(std::string s, size_t at) {
    s[at] = s[at] == '0' ? '1' : '0';
    return s;
}

constexpr const char* kNoIdentity = "No identity loaded";
// 64 digits decode to 32 bytes of 0xaa, so this passes both the hex and the length checks wherever
// a 32-byte value is wanted.
const std::string kKey32 = std::string(64, 'a');

// No identity is put into the app here, so the state stays locked for the whole test.
TEST(CryptoCommands, IdentityCommandsNeedAnUnlockedIdentity) {
    TestApp t;
    EXPECT_EQ(t.err("get_x25519_public_key"), kNoIdentity);
    EXPECT_EQ(t.err("sign_key_exchange", {{"x25519PublicHex", kKey32}}), kNoIdentity);
    // The identity check comes before the argument is decoded.
    EXPECT_EQ(t.err("sign_key_exchange", {{"x25519PublicHex", "zz"}}), kNoIdentity);
    EXPECT_EQ(t.err("encrypt_at_rest", {{"plaintextHex", ""}}), kNoIdentity);
    // An empty ciphertext would be too short to hold a nonce. Getting the identity error instead
    // shows that the identity is looked up before the envelope is examined.
    EXPECT_EQ(t.err("decrypt_at_rest", {{"ciphertextHex", ""}}), kNoIdentity);
    EXPECT_EQ(t.err("sign_owner_claim", {{"agentPeerId", "a"}, {"nonce", "n"}}), kNoIdentity);
    EXPECT_EQ(t.err("encrypt_for_peer", {{"remoteX25519PublicHex", kKey32}, {"remotePeerId", "p"}, {"plaintext", ""}}),
              kNoIdentity);
    EXPECT_EQ(t.err("decrypt_from_peer",
                    {{"remoteX25519PublicHex", kKey32}, {"remotePeerId", "p"}, {"ciphertextHex", ""}}),
              kNoIdentity);
    // A missing argument is refused by the bridge first.
    EXPECT_EQ(t.err("encrypt_for_peer", {{"remoteX25519PublicHex", kKey32}, {"remotePeerId", "p"}}),
              "invalid args `plaintext` for command `encrypt_for_peer`: command encrypt_for_peer missing required key "
              "plaintext");
    // The stateless three work while locked.
    auto env = t.ok("encrypt_group_message", {{"keyHex", kKey32}, {"plaintext", "hi"}});
    // The envelope goes back in as the JSON value the first command returned, and the same key
    // opens it without any identity in the state.
    EXPECT_EQ(t.ok("decrypt_group_message", {{"keyHex", kKey32}, {"ciphertextHex", env}}), "hi");
}

TEST(CryptoCommands, KeyExchangeSignatures) {
    TestApp t;
    hold(t, seed_of(0x51));
    // Built from the same seed as the held identity, so expected keys and signatures can be
    // computed without going through the dispatcher.
    const Identity me = Identity::from_secret_bytes(seed_of(0x51));
    const std::string peer = me.peer_id();
    const std::string x_pub = t.ok("get_x25519_public_key");
    EXPECT_EQ(x_pub, hex::encode(me.x25519_public.data(), 32));

    const std::string sig = t.ok("sign_key_exchange", {{"x25519PublicHex", x_pub}});
    // An Ed25519 signature is 64 bytes, hence 128 hex digits.
    EXPECT_EQ(sig.size(), 128u);
    // The signature covers the decoded bytes, not the hex text, so letter case makes no
    // difference. Ed25519 signing is deterministic, which is why whole signatures can be compared
    // here and on the next line.
    EXPECT_EQ(t.ok("sign_key_exchange", {{"x25519PublicHex", upper(x_pub)}}), sig);
    EXPECT_EQ(t.ok("sign_key_exchange", {{"x25519PublicHex", x_pub}}), sig);
    // Dropping two digits leaves 62, which decode to 31 bytes and fail the length check. Dropping
    // one digit, as below, leaves 63 and already fails in the decoder.
    EXPECT_EQ(t.err("sign_key_exchange", {{"x25519PublicHex", x_pub.substr(2)}}), "x25519 public key must be 32 bytes");
    EXPECT_EQ(t.err("sign_key_exchange", {{"x25519PublicHex", x_pub.substr(1)}}),
              "invalid x25519 public key hex: Odd number of digits");
    // A discovery node's challenge nonce is signed the same way: 32 raw bytes.
    auto nonce = *hex::decode(kKey32);
    EXPECT_EQ(t.ok("sign_key_exchange", {{"x25519PublicHex", kKey32}}),
              hex::encode(me.sign(nonce.data(), nonce.size()).data(), 64));

    // Returns the raw result rather than unwrapping it, because the cases below tell two outcomes
    // apart: input that cannot be used is an error, while a well-formed signature that does not
    // match is the value false.
    auto verify = [&](const std::string& pk, const std::string& msg, const std::string& s) {
        return t.call("verify_key_exchange", {{"senderEd25519PubHex", pk}, {"x25519PublicHex", msg}, {"signatureHex", s}});
    };
    EXPECT_EQ(*verify(peer, x_pub, sig), true);
    EXPECT_EQ(*verify(upper(peer), upper(x_pub), upper(sig)), true);
    // Digit 5 is the low half of byte 2 of the message. The changed text is still 32 bytes of
    // valid hex, so the answer comes from the signature check and not from decoding.
    EXPECT_EQ(*verify(peer, flip_digit(x_pub, 5), sig), false);
    // Digit 100 falls in byte 50, in the second half of the signature, so here the message is
    // intact and only the signature is wrong.
    EXPECT_EQ(*verify(peer, x_pub, flip_digit(sig, 100)), false);
    EXPECT_EQ(verify(peer, x_pub, sig.substr(2)).error(), "signature must be 64 bytes");
    // The bad character replaces a digit instead of being added, which keeps the count even. With
    // an odd count the length error would be reported instead of the position.
    EXPECT_EQ(verify(peer, x_pub, "x" + sig.substr(1)).error(), "invalid signature hex: Invalid character 'x' at position 0");
    EXPECT_EQ(verify(peer, "0", sig).error(), "invalid x25519 public key hex: Odd number of digits");
    EXPECT_EQ(verify(peer.substr(2), x_pub, sig).error(), "ed25519 public key must be 32 bytes");
    // The position in the message counts hex digits from zero, not bytes: 'g' is the second digit
    // of the first byte.
    EXPECT_EQ(verify("0g" + peer.substr(2), x_pub, sig).error(),
              "invalid ed25519 public key hex: Invalid character 'g' at position 1");
    // The message may be empty.
    const std::string empty_sig = hex::encode(me.sign("").data(), 64);
    // Unlike signing, which insists on 32 bytes, verification puts no length rule on the message,
    // so the signature over zero bytes made directly by the identity is accepted.
    EXPECT_EQ(*verify(peer, "", empty_sig), true);

    // 32 bytes that are no curve point: an error, not false.
    EXPECT_EQ(verify("02" + std::string(62, '0'), x_pub, sig).error(),
              "invalid ed25519 public key: signature error: Cannot decompress Edwards point");
    // A small-order key (the neutral point) with a signature that a lax
    // check would accept for any message: false.
    EXPECT_EQ(*verify("01" + std::string(62, '0'), x_pub,
                      "5866666666666666666666666666666666666666666666666666666666666666"
                      "0100000000000000000000000000000000000000000000000000000000000000"),
              false);
}

TEST(CryptoCommands, X25519KeyOfAPeerIdIsTheOneItsIdentityUses) {
    TestApp t;
    // Each pass replaces the identity in the same app, so the command has to follow the current
    // state and not an earlier key.
    for (uint8_t fill : {0x01, 0x51, 0x7f, 0xfe}) {
        hold(t, seed_of(fill));
        const std::string peer = Identity::from_secret_bytes(seed_of(fill)).peer_id();
        const std::string own = t.ok("get_x25519_public_key");
        EXPECT_EQ(t.ok("x25519_public_key_of_peer", {{"peerId", peer}}), own);
        // Upper-case input, lower-case answer.
        EXPECT_EQ(t.ok("x25519_public_key_of_peer", {{"peerId", upper(peer)}}), own);
    }
    // Needs no identity: the key of any peer id.
    TestApp locked;
    const std::string other = Identity::from_secret_bytes(seed_of(0x33)).peer_id();
    // The answer is taken out as a string so that size() counts its digits: 64 for a 32-byte key.
    EXPECT_EQ(locked.ok("x25519_public_key_of_peer", {{"peerId", other}}).get<std::string>().size(), 64u);
    EXPECT_EQ(locked.err("x25519_public_key_of_peer", {{"peerId", other.substr(2)}}), "ed25519 public key must be 32 bytes");
    EXPECT_EQ(locked.err("x25519_public_key_of_peer", {{"peerId", "zz"}}),
              "invalid ed25519 public key hex: Invalid character 'z' at position 0");
    // The neutral point has small order: it has no usable Montgomery form.
    EXPECT_EQ(locked.err("x25519_public_key_of_peer", {{"peerId", "01" + std::string(62, '0')}}),
              "invalid ed25519 public key: no Montgomery form");
}

TEST(CryptoCommands, PeerMessagesBothWays) {
    // Two apps with separate states stand for the two ends of the conversation.
    TestApp a, b;
    hold(a, seed_of(0x61));
    hold(b, seed_of(0x62));
    const Identity ia = Identity::from_secret_bytes(seed_of(0x61));
    const Identity ib = Identity::from_secret_bytes(seed_of(0x62));
    const std::string xa = a.ok("get_x25519_public_key"), xb = b.ok("get_x25519_public_key");

    // Both helpers hand back the result itself, so the same call serves the successful cases and
    // the ones that check an error text.
    auto seal = [](TestApp& t, const std::string& remote_x, const std::string& remote_id, const std::string& text) {
        return t.call("encrypt_for_peer",
                      {{"remoteX25519PublicHex", remote_x}, {"remotePeerId", remote_id}, {"plaintext", text}});
    };
    auto open = [](TestApp& t, const std::string& remote_x, const std::string& remote_id, const std::string& env) {
        return t.call("decrypt_from_peer",
                      {{"remoteX25519PublicHex", remote_x}, {"remotePeerId", remote_id}, {"ciphertextHex", env}});
    };
    const std::string to_b = *seal(a, xb, ib.peer_id(), "hello, b ✓");
    // An envelope adds 41 bytes to the text: one version byte, a 24-byte nonce and a 16-byte tag.
    // The check mark takes three bytes in UTF-8, so the text has 12 bytes and the envelope (41 +
    // 12) * 2 = 106 hex digits.
    EXPECT_EQ(to_b.size(), 2 * (41 + std::string("hello, b ✓").size()));
    EXPECT_EQ(*open(b, xa, ia.peer_id(), to_b), "hello, b ✓");
    EXPECT_EQ(*open(b, xa, ia.peer_id(), upper(to_b)), "hello, b ✓");
    const std::string to_a = *seal(b, xa, ia.peer_id(), "");
    // An empty text still gives a full envelope of 41 bytes, or 82 digits, and opens to an empty
    // string rather than an error.
    EXPECT_EQ(to_a.size(), 82u);
    EXPECT_EQ(*open(a, xb, ib.peer_id(), to_a), "");

    // Peer ids enter the key derivation as text, so another letter case gives another key and the
    // tag no longer matches. The hex arguments are decoded first, which is why an upper-case
    // envelope opened above.
    EXPECT_EQ(open(b, xa, upper(ia.peer_id()), to_b).error(), "decrypt failed: aead error");
    // Ten digits are five bytes, fewer than the 12-byte nonce of even the shorter legacy form.
    EXPECT_EQ(open(b, xa, ia.peer_id(), to_b.substr(0, 10)).error(), "ciphertext too short (missing nonce)");
    EXPECT_EQ(open(b, xa, ia.peer_id(), "zz").error(), "invalid ciphertext hex: Invalid character 'z' at position 0");
    EXPECT_EQ(seal(a, xb.substr(1), "p", "x").error(), "invalid remote public key hex: Odd number of digits");
    EXPECT_EQ(seal(a, xb.substr(2), "p", "x").error(), "remote public key must be 32 bytes");
    EXPECT_EQ(open(a, xb.substr(2), "p", to_a).error(), "remote public key must be 32 bytes");
    // A low-order remote key would give an all-zero shared secret.
    EXPECT_EQ(seal(a, std::string(64, '0'), ib.peer_id(), "x").error(), "encrypt failed: low-order remote public key");
    EXPECT_EQ(open(a, std::string(64, '0'), ib.peer_id(), to_a).error(), "decrypt failed: low-order remote public key");

    // A sealed body that is not UTF-8 opens but is refused as text.
    auto raw = crypto::encrypt(ia.x25519_secret, ib.x25519_public.data(), ia.peer_id(), ib.peer_id(),
                               crypto::Bytes{'o', 'k', 0xc3});
    // The body is sealed with crypto::encrypt directly because the command takes its plaintext as
    // text. 0xc3 opens a two-byte sequence and nothing follows it, so the error calls it
    // incomplete from index 2. The envelope itself is authentic, and only the conversion to text
    // fails.
    EXPECT_EQ(open(b, xa, ia.peer_id(), hex::encode(*raw)).error(),
              "decrypted data is not valid UTF-8: incomplete utf-8 byte sequence from index 2");
}

// One key serves both directions, so an own envelope handed back would open
// as the peer's: it is refused, in either letter case, also once the
// conversation it was sealed for is deleted. The own side still reads it.
TEST(CryptoCommands, AnEnvelopeThisProfileSealedNeverOpensAsThePeers) {
    TestApp a;
    hold(a, seed_of(0x63));
    // The peer has no app of its own here; its keys are used directly to play the other side.
    const Identity ib = Identity::from_secret_bytes(seed_of(0x64));
    const std::string xb = hex::encode(ib.x25519_public.data(), 32);
    const std::string me = Identity::from_secret_bytes(seed_of(0x63)).peer_id();
    // Both opening commands take the same arguments, so the command name is the only difference
    // between a refusal and a successful read.
    auto call = [&](const char* name, const std::string& env) {
        return a.call(name, {{"remoteX25519PublicHex", xb}, {"remotePeerId", ib.peer_id()}, {"ciphertextHex", env}});
    };
    auto seal = [&](const std::string& text) {
        return a.ok("encrypt_for_peer", {{"remoteX25519PublicHex", xb}, {"remotePeerId", ib.peer_id()}, {"plaintext", text}})
            .get<std::string>();
    };
    const std::string refused = "refused: the envelope was sealed by this identity, not by the peer";

    const std::string mine = seal("from me");
    for (const auto& env : {mine, upper(mine)}) EXPECT_EQ(call("decrypt_from_peer", env).error(), refused);
    // The same envelope with the same remote key and id opens here, so the refusal above comes
    // from who sealed it and not from a wrong key or damaged bytes.
    EXPECT_EQ(*call("decrypt_own_for_peer", mine), "from me");
    // The peer's own envelope opens as before.
    const auto xa = *hex::decode(a.ok("get_x25519_public_key").get<std::string>());
    // Sealed with the peer's secret and this identity's public key. The derivation ignores the
    // order of the two ids, so this gives the same key as the app's own envelopes, and only the
    // sealing side differs.
    auto theirs = crypto::encrypt(ib.x25519_secret, xa.data(), ib.peer_id(), me, crypto::Bytes{'h', 'i'});
    EXPECT_EQ(*call("decrypt_from_peer", hex::encode(*theirs)), "hi");

    // Deleting another conversation, this one, or every message keeps the
    // refusal of what was sealed before: it is told by the envelope itself.
    a.ok("db_delete_messages_for_peer", {{"peerId1", me}, {"peerId2", std::string(64, 'c')}});
    EXPECT_EQ(call("decrypt_from_peer", mine).error(), refused);
    a.ok("db_delete_messages_for_peer", {{"peerId1", me}, {"peerId2", ib.peer_id()}});
    EXPECT_EQ(call("decrypt_from_peer", mine).error(), refused);
    // A fresh envelope, sealed after the conversation was deleted, shows that the deletion does
    // not stop new envelopes from being recognised once the messages are cleared too.
    const std::string later = seal("later");
    a.ok("db_clear_messages");
    EXPECT_EQ(call("decrypt_from_peer", later).error(), refused);
    EXPECT_EQ(*call("decrypt_own_for_peer", later), "later");
}

TEST(CryptoCommands, OwnerClaimSignsTheTextAsBuilt) {
    TestApp t;
    hold(t, seed_of(0x71));
    const Identity me = Identity::from_secret_bytes(seed_of(0x71));
    Json args = {{"agentPeerId", "ag:ent"}, {"nonce", "n:o:nce"}};
    const std::string sig = t.ok("sign_owner_claim", args);
    EXPECT_EQ(t.ok("sign_owner_claim", args), sig);
    const std::string text = "tarnwick-owner-claim:ag:ent:n:o:nce";
    auto bytes = *hex::decode(sig);
    // Checked with libsodium against the text spelled out above, so the exact bytes that were
    // signed are pinned down, prefix included. The call returns 0 for a valid signature.
    EXPECT_EQ(crypto_sign_ed25519_verify_detached(bytes.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                                  text.size(), me.verifying_key.data()),
              0);
    // Empty values are accepted and signed as well; they give a different text and so a different
    // signature.
    EXPECT_NE(t.ok("sign_owner_claim", {{"agentPeerId", ""}, {"nonce", ""}}), sig);
}

TEST(CryptoCommands, AtRestAndGroupSealing) {
    TestApp t;
    hold(t, seed_of(0x72));
    const std::string env = t.ok("encrypt_at_rest", {{"plaintextHex", "00FF"}});
    // This format adds 28 bytes, a 12-byte nonce and a 16-byte tag, and has no version byte. Two
    // bytes of plaintext therefore give 30 bytes, or 60 digits.
    EXPECT_EQ(env.size(), 2u * (28 + 2));
    // The plaintext is carried as bytes, including the zero byte, and encoded anew on the way out,
    // so the upper-case input comes back in lower case.
    EXPECT_EQ(t.ok("decrypt_at_rest", {{"ciphertextHex", env}}), "00ff");
    EXPECT_EQ(t.ok("encrypt_at_rest", {{"plaintextHex", ""}}).get<std::string>().size(), 56u);
    EXPECT_EQ(t.err("encrypt_at_rest", {{"plaintextHex", "0"}}), "invalid plaintext hex: Odd number of digits");
    // One byte cannot hold the 12-byte nonce, so this is refused before any decryption is tried.
    EXPECT_EQ(t.err("decrypt_at_rest", {{"ciphertextHex", "00"}}), "ciphertext too short (missing nonce)");
    // The at-rest key follows the identity.
    hold(t, seed_of(0x73));
    EXPECT_EQ(t.err("decrypt_at_rest", {{"ciphertextHex", env}}), "decrypt failed: aead error");

    const std::string key = hex::encode(crypto::Bytes(32, 9));
    EXPECT_EQ(t.ok("encrypt_group_message", {{"keyHex", key}, {"plaintext", ""}}).get<std::string>().size(), 56u);
    const std::string g = t.ok("encrypt_group_message", {{"keyHex", key}, {"plaintext", "grüße"}});
    EXPECT_EQ(t.ok("decrypt_group_message", {{"keyHex", upper(key)}, {"ciphertextHex", g}}), "grüße");
    // The key's length is tested before the ciphertext is read.
    EXPECT_EQ(t.err("decrypt_group_message", {{"keyHex", key.substr(2)}, {"ciphertextHex", "zz"}}),
              "key must be 32 bytes");
    // The decoder tests for an odd count before it looks at the characters, so a single 'k' is
    // reported for its length although it is no hex digit either.
    EXPECT_EQ(t.err("encrypt_group_message", {{"keyHex", "k"}, {"plaintext", ""}}),
              "invalid key hex: Odd number of digits");
    // The same 32 bytes of 9 as the hex key above, so the command opens this envelope and fails
    // only on its content. 0xff cannot begin any UTF-8 sequence, so the error names an invalid
    // byte at index 0 and not an incomplete sequence.
    crypto::Key32 k;
    k.bytes.fill(9);
    auto not_text = crypto::encrypt_with_key(k, crypto::Bytes{0xff, 'a'});
    EXPECT_EQ(t.err("decrypt_group_message", {{"keyHex", key}, {"ciphertextHex", hex::encode(*not_text)}}),
              "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
    // A key of the right length but with other bytes passes the input checks and fails at the tag.
    EXPECT_EQ(t.err("decrypt_group_message", {{"keyHex", hex::encode(crypto::Bytes(32, 8))}, {"ciphertextHex", g}}),
              "decrypt failed: aead error");
}

}  // namespace
