/*
 * Derives keys and seals or opens data with libsodium's AEAD ciphers. Between two peers, an X25519
 * secret goes through HKDF together with both ids, and the resulting key seals an envelope of
 * version byte, nonce, ciphertext and tag; opening tries that form first and then the older one
 * without a version byte. Contact data uses the older form under a key derived from a seed. A
 * separate group of functions makes nonces whose last bytes are a keyed hash of their random part,
 * so that a holder of the tag key can later recognise them.
 */
#include "crypto/crypto.h"

#include "base/utf8.h"
#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <type_traits>

namespace crypto {
namespace {
// The cipher layer's one failure text: a wrong key and altered data read alike.
constexpr const char* kAeadError = "aead error";
// An all-zero X25519 output: the remote key is of low order, and the
// "shared" secret would be one that anybody can compute.
constexpr const char* kWeakKey = "low-order remote public key";

std::string encrypt_failed(const char* why) { return std::string("encrypt failed: ") + why; }
std::string decrypt_failed(const char* why) { return std::string("decrypt failed: ") + why; }

// The sealing of the peer envelope: XChaCha20-Poly1305, its nonce random or
// tagged (tagged_nonce).
constexpr size_t kPeerNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kPeerTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Callers hold nonces as PeerNonce, so its size must match what the cipher reads.
static_assert(std::tuple_size_v<PeerNonce> == kPeerNonce);

// The labels of the nonce tag keys: the identity's, and the one a profile's
// salt went with before it (see nonce_tag_key).
constexpr std::string_view kIdentityNonceTagLabel = "tarnwick-identity-nonce-tag-v1";
constexpr std::string_view kProfileNonceTagLabel = "tarnwick-own-nonce-tag-v1";
constexpr size_t kNonceRandom = 16;
// Of the 24 nonce bytes, 16 are random and the remaining 8 carry the tag.
constexpr size_t kNonceTag = kPeerNonce - kNonceRandom;
static_assert(kNonceTag <= crypto_generichash_BYTES_MIN);

// The tag of a nonce's random part: the first bytes of the shortest output
// the hash's interface allows.
std::array<uint8_t, kNonceTag> nonce_tag(const Key32& tag_key, const uint8_t* random) {
    // BLAKE2b mixes the output length into its result, so asking for another length here would
    // change the tags and nonces made earlier would no longer be recognised.
    uint8_t full[crypto_generichash_BYTES_MIN];
    crypto_generichash(full, sizeof full, random, kNonceRandom, tag_key.data(), tag_key.size());
    std::array<uint8_t, kNonceTag> tag;
    std::copy(full, full + kNonceTag, tag.begin());
    return tag;
}

// A tag key: keyed BLAKE2b under the own secret of a label and a salt (none
// for the identity's key).
Key32 keyed_tag_key(const Key32& own_secret, std::string_view label, std::span<const uint8_t> salt) {
    sodium_ready();
    Key32 key;
    crypto_generichash_state st;
    crypto_generichash_init(&st, own_secret.data(), own_secret.size(), key.size());
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(label.data()), label.size());
    // With an empty salt the hash covers the label alone, which is how the identity's key is made.
    if (!salt.empty()) crypto_generichash_update(&st, salt.data(), salt.size());
    crypto_generichash_final(&st, key.data(), key.size());
    // The hash state was set up from the own secret, so it is wiped before the stack is reused.
    sodium_memzero(&st, sizeof st);
    return key;
}

// X25519 of the own secret (clamped by libsodium as RFC 7748 prescribes)
// with the remote key; false for the all-zero result.
bool shared_secret(const Key32& own_secret, const uint8_t remote_public[32], Key32& out) {
    sodium_ready();
    // libsodium reports the all-zero result by a non-zero return, and out must not be used then.
    return crypto_scalarmult_curve25519(out.data(), own_secret.data(), remote_public) == 0;
}

// The peer key of two ids; none when the remote key is of low order.
std::optional<Key32> peer_key(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                              std::string_view peer_b) {
    Key32 shared;
    if (!shared_secret(own_secret, remote_public, shared)) return std::nullopt;
    return derive_key(shared, peer_a, peer_b);
}

// HKDF without a salt: info alone separates the keys drawn from one input, so each use needs its
// own text.
Key32 hkdf32(const uint8_t* ikm, size_t ikm_len, std::string_view info) {
    Key32 key;
    hkdf::sha256(nullptr, 0, ikm, ikm_len, reinterpret_cast<const uint8_t*>(info.data()), info.size(), key.data(),
                 key.size());
    return key;
}

Result<Bytes> open_keyed(const Key32& key, const uint8_t* env, size_t n) {
    constexpr size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
    constexpr size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
    // The envelope is a 12-byte nonce, the ciphertext and a 16-byte tag. Anything under 28 bytes
    // is refused first, because the subtraction below would wrap; exactly 28 is an empty
    // plaintext.
    if (n < kNonce + kTag) return fail(decrypt_failed(kAeadError));
    Bytes out(n - kNonce - kTag);
    unsigned long long out_len = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, env + kNonce, n - kNonce, nullptr,
                                                  0, env, key.data()) != 0) {
        sodium_memzero(out.data(), out.size());
        return fail(decrypt_failed(kAeadError));
    }
    out.resize(out_len);
    return out;
}
}  // namespace

Key32 derive_key(const Key32& shared, std::string_view a, std::string_view b) {
    std::string_view lo = a, hi = b;
    // Ordering the ids gives both ends the same key whichever names itself first: ("b", "a") and
    // ("a", "b") both end in "a:b".
    if (b < a) std::swap(lo, hi);
    std::string info;
    info.reserve(kE2ePrefix.size() + lo.size() + 1 + hi.size());
    info.append(kE2ePrefix).append(lo).append(":").append(hi);
    return hkdf32(shared.data(), shared.size(), info);
}

// This key and the lineage key come from the same seed and differ only through their labels.
// Changing a label changes the key, and data sealed under the old one no longer opens.
Key32 contact_key(const Key32& seed) { return hkdf32(seed.data(), seed.size(), kContactLabel); }
Key32 lineage_key(const Key32& seed) { return hkdf32(seed.data(), seed.size(), kLineageLabel); }

Result<Bytes> encrypt_with_key(const Key32& key, const Bytes& plaintext) {
    constexpr size_t kNonce = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
    constexpr size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
    if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return fail(encrypt_failed(kAeadError));
    sodium_ready();
    Bytes out(kNonce + plaintext.size() + kTag);
    // The nonce is written straight into the front of the envelope, where the cipher reads it
    // below and open_keyed finds it again.
    randombytes_buf(out.data(), kNonce);
    unsigned long long len = 0;
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonce, &len, plaintext.data(), plaintext.size(),
                                                  nullptr, 0, nullptr, out.data(), key.data()) != 0)
        return fail(encrypt_failed(kAeadError));
    return out;
}

Result<Bytes> decrypt_with_key(const Key32& key, const Bytes& envelope) {
    // This message is for input that cannot even hold the 12-byte nonce; from 12 to 27 bytes
    // open_keyed fails with the general AEAD error instead.
    if (envelope.size() <= 11) return fail("ciphertext too short (missing nonce)");
    return open_keyed(key, envelope.data(), envelope.size());
}

Result<Bytes> encrypt_contact_data(const Key32& seed, std::string_view plaintext) {
    const Key32 key = contact_key(seed);
    return encrypt_with_key(key, Bytes(plaintext.begin(), plaintext.end()));
}

Result<std::string> decrypt_contact_data(const Key32& seed, const Bytes& envelope) {
    const Key32 key = contact_key(seed);
    auto plain = decrypt_with_key(key, envelope);
    if (!plain) return fail(plain.error());
    std::string text(plain->begin(), plain->end());
    // The text now has its own copy, so the decrypted buffer is wiped before the UTF-8 check can
    // return early.
    sodium_memzero(plain->data(), plain->size());
    if (auto bad = utf8::check(text)) return fail("invalid UTF-8 in decrypted contact data: " + *bad);
    return text;
}

Result<Bytes> encrypt(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, std::span<const uint8_t> plaintext) {
    sodium_ready();
    PeerNonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    // The overload with a nonce does all the sealing, so random and tagged nonces give envelopes
    // of one layout.
    return encrypt(own_secret, remote_public, peer_a, peer_b, plaintext, nonce);
}

Result<Bytes> encrypt(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, std::span<const uint8_t> plaintext, const PeerNonce& nonce) {
    // The caller supplies the nonce and must not use it twice under one key: with this cipher a
    // repeat reveals how the two plaintexts relate and allows forgeries.
    auto key = peer_key(own_secret, remote_public, peer_a, peer_b);
    if (!key) return fail(encrypt_failed(kWeakKey));
    if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return fail(encrypt_failed(kAeadError));
    // One version byte, 24 of nonce and 16 of tag are added, so 5 bytes of plaintext give an
    // envelope of 46.
    Bytes out(1 + kPeerNonce + plaintext.size() + kPeerTag);
    out[0] = kPeerEnvelopeVersion;
    std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kPeerNonce, &len, plaintext.data(),
                                                   plaintext.size(), nullptr, 0, nullptr, out.data() + 1,
                                                   key->data()) != 0)
        return fail(encrypt_failed(kAeadError));
    return out;
}

namespace {
// The peer envelope opened into a byte container of the caller's choice.
template <class Out>
Result<Out> open_peer(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, const Bytes& envelope) {
    // Both envelope forms use this one key, so it is derived once, before the form is known.
    auto key = peer_key(own_secret, remote_public, peer_a, peer_b);
    if (!key) return fail(decrypt_failed(kWeakKey));
    const size_t n = envelope.size();
    // The length test guards the subtraction below, so kPeerOverhead must not be less than version
    // byte, nonce and tag together.
    if (n >= kPeerOverhead && envelope[0] == kPeerEnvelopeVersion) {
        Out out(n - 1 - kPeerNonce - kPeerTag, 0);
        unsigned long long out_len = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(out.data()), &out_len, nullptr,
                                                       envelope.data() + 1 + kPeerNonce, n - 1 - kPeerNonce, nullptr,
                                                       0, envelope.data() + 1, key->data()) == 0) {
            out.resize(out_len);
            return out;
        }
        // Not a current envelope under this key: it may still be a legacy
        // one whose nonce happens to begin with 0x01.
    }
    if (n <= 11) return fail("ciphertext too short (missing nonce)");
    // The older form has no version byte, so the envelope is read from its first byte, which
    // belongs to the nonce.
    auto legacy = open_keyed(*key, envelope.data(), n);
    if (!legacy) return fail(legacy.error());
    if constexpr (std::is_same_v<Out, Bytes>) {
        return legacy;
    } else {
        Out out(legacy->begin(), legacy->end());
        // The plaintext was copied into the caller's container, and the buffer it came from is
        // wiped.
        sodium_memzero(legacy->data(), legacy->size());
        return out;
    }
}
}  // namespace

Result<Bytes> decrypt(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, const Bytes& envelope) {
    return open_peer<Bytes>(own_secret, remote_public, peer_a, peer_b, envelope);
}

Result<std::string> decrypt_text(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                                 std::string_view peer_b, const Bytes& envelope) {
    // The bytes are returned as they were sealed: unlike decrypt_contact_data, this does not check
    // that they are valid UTF-8.
    return open_peer<std::string>(own_secret, remote_public, peer_a, peer_b, envelope);
}

Key32 nonce_tag_key(const Key32& own_secret) { return keyed_tag_key(own_secret, kIdentityNonceTagLabel, {}); }

Key32 profile_nonce_tag_key(const Key32& own_secret, std::span<const uint8_t> salt) {
    return keyed_tag_key(own_secret, kProfileNonceTagLabel, salt);
}

PeerNonce tagged_nonce(const Key32& tag_key) {
    sodium_ready();
    PeerNonce nonce;
    randombytes_buf(nonce.data(), kNonceRandom);
    // The tag is computed from the random part already in place, so the random bytes must be drawn
    // first.
    const auto tag = nonce_tag(tag_key, nonce.data());
    std::copy(tag.begin(), tag.end(), nonce.begin() + kNonceRandom);
    return nonce;
}

bool has_nonce_tag(const Key32& tag_key, std::span<const uint8_t> nonce) {
    // The length is checked before anything is read, as the hash and the comparison below use
    // fixed offsets up to byte 24.
    if (nonce.size() != kPeerNonce) return false;
    const auto tag = nonce_tag(tag_key, nonce.data());
    // The comparison takes constant time. A nonce that is random throughout matches by chance once
    // in 2^64.
    return sodium_memcmp(tag.data(), nonce.data() + kNonceRandom, kNonceTag) == 0;
}

}  // namespace crypto
