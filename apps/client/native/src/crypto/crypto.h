// The two sealed byte formats of the native core and the key derivations
// behind them.
//
//   KeyedEnvelope: nonce(12) || ChaCha20-Poly1305 ciphertext || tag(16), under a 32-byte key
//   PeerEnvelope:  0x01 || nonce(24) || XChaCha20-Poly1305 ciphertext || tag(16), under the peer key
//   legacy peer form: a KeyedEnvelope under the peer key (read, never written)
//
// The functions keep no state and take no lock; failures are texts.
#pragma once

#include "base/result.h"
#include "crypto/secret.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// Constants shared with every device and peer; changing one breaks the
// formats that depend on it.
// Prefix of the HKDF info of the peer key: prefix || lo-id || ":" || hi-id.
inline constexpr std::string_view kE2ePrefix = "tarnwick-e2e:";
// HKDF info of the contact-data key.
inline constexpr std::string_view kContactLabel = "tarnwick-contact-encryption-v1";
// HKDF info of the key of the stored rows' lineages, which every own device
// derives alike and no peer can.
inline constexpr std::string_view kLineageLabel = "tarnwick-row-lineage-v1";
// Prefix of the signed owner-claim text: prefix || agent-id || ":" || nonce.
inline constexpr std::string_view kOwnerClaimPrefix = "tarnwick-owner-claim:";
static_assert(kE2ePrefix.size() == 13 && kE2ePrefix.back() == ':');
static_assert(kContactLabel.size() == 30);
static_assert(kOwnerClaimPrefix.size() == 21 && kOwnerClaimPrefix.back() == ':');

inline constexpr uint8_t kPeerEnvelopeVersion = 0x01;
inline constexpr size_t kKeyedOverhead = 12 + 16;
inline constexpr size_t kPeerOverhead = 1 + 24 + 16;

using Bytes = std::vector<uint8_t>;
using PeerNonce = std::array<uint8_t, 24>;
// The peer key: HKDF-SHA256 (no salt) of the X25519 shared secret with the
// info kE2ePrefix || lo || ":" || hi, the two ids ordered bytewise.
Key32 derive_key(const Key32& shared_secret, std::string_view peer_a, std::string_view peer_b);

// The contact-data key: HKDF-SHA256 (no salt) of the seed, info kContactLabel.
Key32 contact_key(const Key32& seed);
// The key of the rows' lineages: HKDF-SHA256 (no salt) of the seed, info kLineageLabel.
Key32 lineage_key(const Key32& seed);

Result<Bytes> encrypt_with_key(const Key32& key, const Bytes& plaintext);
Result<Bytes> decrypt_with_key(const Key32& key, const Bytes& envelope);

Result<Bytes> encrypt_contact_data(const Key32& seed, std::string_view plaintext);
Result<std::string> decrypt_contact_data(const Key32& seed, const Bytes& envelope);

// Peer envelopes between two identities: the own X25519 secret (unclamped,
// as kept), the remote X25519 public key and the two peer ids in any order.
Result<Bytes> encrypt(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, std::span<const uint8_t> plaintext);
// The same under the caller's nonce, which must be new to the key: the
// cipher's secrecy and integrity both end at a nonce used twice.
Result<Bytes> encrypt(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, std::span<const uint8_t> plaintext, const PeerNonce& nonce);
Result<Bytes> decrypt(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                      std::string_view peer_b, const Bytes& envelope);
// The same, the plaintext's bytes (not checked as UTF-8) in a string: a text
// that is answered as it is needs no copy out of the bytes.
Result<std::string> decrypt_text(const Key32& own_secret, const uint8_t remote_public[32], std::string_view peer_a,
                                 std::string_view peer_b, const Bytes& envelope);

// The nonces an identity puts on the envelopes it seals: 16 random bytes (two
// envelopes share them with probability 2^-128, which keeps a repeat out of
// reach for any number of envelopes an identity will ever seal), then the
// first 8 bytes of a keyed BLAKE2b of them under a tag key. To anyone without that key they are random;
// the identity itself tells its own envelopes from a peer's by the tag, so it
// needs no record of what it sealed. A peer's nonce carries a valid tag by
// chance with probability 2^-64.
inline constexpr size_t kNonceTagSaltSize = 16;
using NonceTagSalt = std::array<uint8_t, kNonceTagSaltSize>;
// The tag key of the identity: keyed BLAKE2b under the own X25519 secret (as
// kept) of a fixed label. Every device of the identity derives the same key,
// so each knows the envelopes sealed on any of them; the label may not change
// while envelopes sealed under it are about.
Key32 nonce_tag_key(const Key32& own_secret);
// The tag key that profiles used before the identity's: the same hash of
// another label and the profile's salt, kNonceTagSaltSize random bytes of
// its database, so that each device of an identity had a key of its own.
// Still checked, for the envelopes sealed under it.
Key32 profile_nonce_tag_key(const Key32& own_secret, std::span<const uint8_t> salt);
// A fresh tagged nonce.
PeerNonce tagged_nonce(const Key32& tag_key);
// Whether the 24 bytes carry a valid tag under the key (compared in constant
// time); false for any other length.
bool has_nonce_tag(const Key32& tag_key, std::span<const uint8_t> nonce);

}  // namespace crypto
