// The smallest line server that seals a chat body for a peer: the baseline
// that bench-crypto sets `encrypt_for_peer` through tarnwick-cmd beside. It
// reads the same "encrypt_for_peer {...}" line from standard input, reads
// the three strings of its arguments (the plaintext's escapes decoded),
// derives the peer key as the core does (X25519 of the own secret with the
// remote key, HKDF-SHA256 without salt over "tarnwick-e2e:" and the two
// peer ids in byte order), seals with a random nonce straight from
// libsodium and writes the answer line {"ok":"<envelope hex>"}. The hex and
// the reading of a JSON string are the core's own (base/hex, json_text), so
// that the ratio is the call path's and not a hex's or a lexer's. It checks
// nothing that the benchmark's lines cannot hold.
//
// Its identity comes first, on a line of its own, "seed HEX" (the 32-byte
// seed an identity follows from), answered {"ok":null}: the seed goes
// through the pipe, never on the command line.
//
//   bench-seal-lines
#include "base/hex.h"
#include "json_text.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kInfoPrefix = "tarnwick-e2e:";
constexpr uint8_t kVersion = 0x01;
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

struct Own {
    std::string peer_id;  // hex of the Ed25519 public key
    uint8_t x25519_secret[32];
};

// The keys of an identity from its seed, as the core makes them: the
// Ed25519 key pair of the seed, and as X25519 secret the first half of
// SHA-512 of the seed (clamped by the scalar multiplication).
Own own_of(const uint8_t seed[32]) {
    Own own;
    uint8_t pk[32], sk[64], digest[64];
    crypto_sign_ed25519_seed_keypair(pk, sk, seed);
    crypto_hash_sha512(digest, seed, 32);
    std::memcpy(own.x25519_secret, digest, 32);
    own.peer_id = hex::encode(pk, 32);
    sodium_memzero(sk, sizeof sk);
    sodium_memzero(digest, sizeof digest);
    return own;
}

// The value of "key":"..." in a flat object of strings, its escapes read,
// into `out` (what it held replaced); false when the key is not there.
bool string_member(std::string_view json, std::string_view key, std::string& out) {
    out.clear();
    std::string quoted = "\"";
    quoted.append(key).append("\":");
    const size_t at = json.find(quoted);
    if (at == std::string_view::npos) return false;
    const std::string_view rest = json.substr(at + quoted.size());
    if (!rest.starts_with('"')) return false;
    json_text::decode_string(rest.substr(0, json_text::value_length(rest)), out);
    return true;
}

// The peer key of the own identity and a peer.
void peer_key(const Own& own, const uint8_t remote[32], std::string_view remote_peer, uint8_t key[32]) {
    uint8_t shared[32];
    if (crypto_scalarmult_curve25519(shared, own.x25519_secret, remote) != 0) {
        std::fprintf(stderr, "bench-seal-lines: low-order remote key\n");
        std::exit(1);
    }
    std::string_view lo = own.peer_id, hi = remote_peer;
    if (hi < lo) std::swap(lo, hi);
    std::string info;
    info.append(kInfoPrefix).append(lo).append(":").append(hi);
    const uint8_t zero_salt[32] = {0}, counter = 1;
    uint8_t prk[32];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, zero_salt, sizeof zero_salt);
    crypto_auth_hmacsha256_update(&st, shared, sizeof shared);
    crypto_auth_hmacsha256_final(&st, prk);
    crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(info.data()), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, key);
    sodium_memzero(shared, sizeof shared);
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(&st, sizeof st);
}

void write_line(const std::string& out) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t got;
    Own own{};
    bool have_own = false;
    std::string remote_hex, remote_peer, plaintext, remote, out;
    std::vector<uint8_t> envelope;
    while ((got = ::getline(&buf, &cap, stdin)) >= 0) {
        std::string_view line(buf, static_cast<size_t>(got));
        if (line.starts_with("seed ")) {
            std::string seed;
            if (!hex::decode_bytes(line.substr(5, 64), seed) || seed.size() != 32) {
                std::fprintf(stderr, "bench-seal-lines: the seed is not 32 bytes of hex\n");
                return 1;
            }
            own = own_of(reinterpret_cast<const uint8_t*>(seed.data()));
            sodium_memzero(seed.data(), seed.size());
            have_own = true;
            write_line("{\"ok\":null}\n");
            continue;
        }
        if (!have_own || !string_member(line, "remoteX25519PublicHex", remote_hex) ||
            !string_member(line, "remotePeerId", remote_peer) || !string_member(line, "plaintext", plaintext) ||
            !hex::decode_bytes(remote_hex, remote) || remote.size() != 32) {
            std::fprintf(stderr, "bench-seal-lines: not a seal of this benchmark's\n");
            return 1;
        }
        uint8_t key[32];
        peer_key(own, reinterpret_cast<const uint8_t*>(remote.data()), remote_peer, key);
        envelope.resize(1 + kNonce + plaintext.size() + kTag);
        envelope[0] = kVersion;
        randombytes_buf(envelope.data() + 1, kNonce);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(envelope.data() + 1 + kNonce, &len,
                                                   reinterpret_cast<const uint8_t*>(plaintext.data()),
                                                   plaintext.size(), nullptr, 0, nullptr, envelope.data() + 1, key);
        sodium_memzero(key, sizeof key);
        out.assign("{\"ok\":\"");
        hex::append(out, envelope.data(), envelope.size());
        out += "\"}\n";
        write_line(out);
    }
    sodium_memzero(own.x25519_secret, sizeof own.x25519_secret);
    std::free(buf);
    return 0;
}
