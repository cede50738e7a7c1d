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
// Its identity comes first, from the line that gives tarnwick-cmd its own:
// "setup_identity {...}" or "unlock_identity {...}" with the user name and
// the password, derived as the core derives them (its own Argon2id), and
// answered {"ok":null}. Both servers so start from the same work, and no
// secret crosses a pipe.
//   bench-seal-lines
#include "raw_envelope.h"

#include "base/hex.h"
#include "identity/credential.h"
#include "json_text.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Own {
    std::string peer_id;  // hex of the Ed25519 public key
    crypto::Key32 x25519_secret;
};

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
    std::optional<Own> own;
    std::string username, password, remote_hex, remote_peer, plaintext, remote, out;
    std::vector<uint8_t> envelope;
    while ((got = ::getline(&buf, &cap, stdin)) >= 0) {
        std::string_view line(buf, static_cast<size_t>(got));
        if (line.starts_with("setup_identity ") || line.starts_with("unlock_identity ")) {
            if (!string_member(line, "username", username) || !string_member(line, "password", password)) {
                std::fprintf(stderr, "bench-seal-lines: an identity line names a user and a password\n");
                return 1;
            }
            auto id = credential::derive_identity(username, password);
            sodium_memzero(password.data(), password.size());
            if (!id) {
                std::fprintf(stderr, "bench-seal-lines: %s\n", id.error().c_str());
                return 1;
            }
            own.emplace(Own{id->peer_id(), id->x25519_secret});
            write_line("{\"ok\":null}\n");
            continue;
        }
        if (!own || !string_member(line, "remoteX25519PublicHex", remote_hex) ||
            !string_member(line, "remotePeerId", remote_peer) || !string_member(line, "plaintext", plaintext) ||
            !hex::decode_bytes(remote_hex, remote) || remote.size() != 32) {
            std::fprintf(stderr, "bench-seal-lines: not a seal of this benchmark's\n");
            return 1;
        }
        uint8_t key[32];
        if (!raw_envelope::peer_key(own->x25519_secret.data(), reinterpret_cast<const uint8_t*>(remote.data()),
                                    own->peer_id, remote_peer, key)) {
            std::fprintf(stderr, "bench-seal-lines: low-order remote key\n");
            return 1;
        }
        raw_envelope::seal(key, plaintext, envelope);
        sodium_memzero(key, sizeof key);
        out.assign("{\"ok\":\"");
        hex::append(out, envelope.data(), envelope.size());
        out += "\"}\n";
        write_line(out);
    }
    std::free(buf);
    return 0;
}
