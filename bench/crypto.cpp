// Peer envelopes through the command dispatcher (hex text in and out,
// X25519 and HKDF per call) side by side with the raw libsodium
// XChaCha20-Poly1305 calls on the same body sizes, and the cost of one
// identity derivation (Argon2id, 64 MiB, 3 passes), which is what an unlock
// waits for.
#include "base/hex.h"
#include "headless_app.h"
#include "identity/credential.h"
#include "identity/state.h"
#include "lib.h"
#include "state_registry.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

crypto::Key32 seed_of(uint8_t fill) {
    crypto::Key32 k;
    k.bytes.fill(fill);
    return k;
}

Result<Json> call(HeadlessApp& app, StateRegistry& states, const char* name, const Json& args) {
    std::optional<Result<Json>> answer;
    core::dispatch(app, states, name, args, false, [&](Result<Json> o) { answer = std::move(o); });
    return answer ? *answer : fail("no answer");
}

// Seconds per round trip (seal, then open) through the dispatcher.
double dispatcher_round_trip(HeadlessApp& app, StateRegistry& a, StateRegistry& b, const std::string& xa,
                             const std::string& ida, const std::string& xb, const std::string& idb,
                             const std::string& body, int rounds) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto env = call(app, a, "encrypt_for_peer",
                        {{"remoteX25519PublicHex", xb}, {"remotePeerId", idb}, {"plaintext", body}});
        auto plain = call(app, b, "decrypt_from_peer",
                          {{"remoteX25519PublicHex", xa}, {"remotePeerId", ida}, {"ciphertextHex", *env}});
        if (!plain || plain->get_ref<const std::string&>().size() != body.size()) {
            std::fprintf(stderr, "round trip failed\n");
            std::exit(1);
        }
    }
    return seconds_since(t0) / rounds;
}

double raw_round_trip(size_t n, int rounds) {
    std::vector<uint8_t> key(32, 7), nonce(24), plain(n, 'x'), sealed(n + 16), back(n);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        randombytes_buf(nonce.data(), nonce.size());
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plain.data(), n, nullptr, 0, nullptr,
                                                   nonce.data(), key.data());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(back.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                       nullptr, 0, nonce.data(), key.data()) != 0)
            std::exit(1);
    }
    return seconds_since(t0) / rounds;
}

void hold(StateRegistry& states, const Identity& id) {
    auto lock = states.try_get<IdentityState>()->inner.lock();
    **lock = Identity::from_secret_bytes(id.seed());
}
}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    char tmpl[] = "/tmp/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    ::setenv("TARNWICK_DATA_DIR", tmpl, 1);

    HeadlessApp app;
    StateRegistry a, b;
    core::register_initial_states(a);
    core::register_initial_states(b);
    const Identity ia = Identity::from_secret_bytes(seed_of(1));
    const Identity ib = Identity::from_secret_bytes(seed_of(2));
    hold(a, ia);
    hold(b, ib);
    const std::string xa = hex::encode(ia.x25519_public.data(), 32), xb = hex::encode(ib.x25519_public.data(), 32);

    std::printf("peer envelope round trip (encrypt_for_peer + decrypt_from_peer) vs raw XChaCha20-Poly1305\n");
    for (size_t n : {size_t(1024), size_t(64 * 1024)}) {
        const int rounds = n <= 1024 ? 4000 : 300;
        const std::string body(n, 'x');
        raw_round_trip(n, rounds / 10);  // warm-up
        const double via = dispatcher_round_trip(app, a, b, xa, ia.peer_id(), xb, ib.peer_id(), body, rounds);
        const double raw = raw_round_trip(n, rounds);
        std::printf("  %6zu bytes: dispatcher %9.2f us, raw %9.2f us, ratio %6.1fx\n", n, via * 1e6, raw * 1e6,
                    via / raw);
    }

    const int runs = 3;
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
        auto id = credential::derive_identity("alice", "correct horse");
        if (!id) return 1;
    }
    std::printf("identity derivation (Argon2id, 64 MiB, 3 passes, 1 lane): %.0f ms per run "
                "(unlock: 1 run; rotation: 2)\n",
                seconds_since(t0) / runs * 1e3);
    std::filesystem::remove_all(tmpl);
    return 0;
}
