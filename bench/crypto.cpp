// Peer envelopes through the real call path (the bridge's request text in,
// its reply text out: argument reading, hex, X25519 and HKDF per call, the
// answer's text, for a seal the keyed tag of its nonce, for an open the
// check of that tag, of the profile's tag of before, and the look-up of the
// nonces recorded before either)
// side by side with the same work done directly: X25519, HKDF-SHA256 over
// the same info and XChaCha20-Poly1305 straight from libsodium, and the
// envelope's hex by plain table (libsodium's own hex is constant-time and
// twice as slow to read, which would flatter the call).
// Then a chat as the page sends one: the seal and the store of its record,
// set beside libsodium's seal and the same store through the call path, so
// that the ratio is what the seal adds to a chat (the store's commit is
// synced; the seal writes nothing).
// Then the seal as the page's runner makes it: one request line to
// tarnwick-cmd and its answer line, beside the minimal line server
// bench-seal-lines reading the same line and sealing with libsodium. Both
// take the same identity line first (the profile set up, then unlocked)
// and derive the same identity from it. Their nonces are random, so the
// answers differ: each must have the other's length and open with
// decrypt_from_peer on the peer's side.
// Then the cost of one identity derivation (Argon2id, 64 MiB, 3
// passes), which is what an unlock waits for.
//
//   bench-crypto TARNWICK-CMD BENCH-SEAL-LINES
#include "call_path.h"
#include "line_process.h"
#include "raw_envelope.h"

#include "base/hex.h"
#include "crypto/crypto.h"
#include "db/connection.h"
#include "identity/credential.h"
#include "identity/state.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {
using bench::Clock;
using bench::seconds_since;

void die(const char* what) {
    std::fprintf(stderr, "bench-crypto: %s\n", what);
    std::exit(1);
}

crypto::Key32 seed_of(uint8_t fill) {
    crypto::Key32 k;
    k.bytes.fill(fill);
    return k;
}

void hold(StateRegistry& states, const Identity& id) {
    auto lock = states.try_get<IdentityState>()->inner.lock();
    **lock = Identity::from_secret_bytes(id.seed());
}

// The "ok" string of a reply text.
std::string ok_string(const std::string& reply) {
    auto read = json_text::read(reply);
    if (!read || !read->payload.value.contains("ok") || !read->payload.value["ok"].is_string()) die(reply.c_str());
    return read->payload.value["ok"].get<std::string>();
}

// A message body of `n` bytes: ordinary text, a line break now and then.
std::string body_of(size_t n) {
    const std::string words = "the quick brown fox jumps over the lazy dog, \"quoted\" and done.\n";
    std::string out;
    while (out.size() < n) out += words;
    out.resize(n);
    return out;
}

struct Side {
    const Identity* own;
    const Identity* remote;
    std::string remote_x_hex;
};

// The envelope key as the call derives it, straight from libsodium.
void raw_peer_key(const Side& s, uint8_t key[32]) {
    if (!raw_envelope::peer_key(s.own->x25519_secret.data(), s.remote->x25519_public.data(), s.own->peer_id(),
                                s.remote->peer_id(), key))
        die("x25519");
}

using raw_envelope::kNonce;
using raw_envelope::kTag;

// Seal: key, random nonce, cipher, the envelope as hex.
std::string raw_seal(const Side& s, const std::string& body) {
    uint8_t key[32];
    raw_peer_key(s, key);
    std::vector<uint8_t> env;
    raw_envelope::seal(key, body, env);
    return hex::encode(env);
}

// Open: the hex back to bytes, key, cipher.
std::string raw_open(const Side& s, const std::string& text) {
    auto decoded = hex::decode(text);
    if (!decoded) die("hex");
    const std::vector<uint8_t>& env = *decoded;
    const size_t n = env.size();
    uint8_t key[32];
    raw_peer_key(s, key);
    std::string plain(n - 1 - kNonce - kTag, '\0');
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &len, nullptr,
                                                   env.data() + 1 + kNonce, n - 1 - kNonce, nullptr, 0,
                                                   env.data() + 1, key) != 0)
        die("raw open");
    return plain;
}

// Seconds per call of `fn`, over `rounds` calls.
template <class Fn>
double per_call(int rounds, Fn fn) {
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) fn(i);
    return seconds_since(t0) / rounds;
}

// Request line to answer line: tarnwick-cmd against bench-seal-lines, both
// sealing for `peer` (whose state opens the answers) under the identity of
// a profile that tarnwick-cmd sets up in `dir`. Each run starts both
// servers afresh: where the scheduler puts a process weighs on its figures
// (by a fifth either way on this machine) for as long as it lives.
void line_seals(HeadlessApp& app, StateRegistry& peer_states, const Identity& peer, const std::string& dir,
                const std::string& cmd, const std::string& baseline, int runs) {
    const std::string profile = dir + "/lines";
    std::filesystem::create_directories(profile);
    auto derived = credential::derive_identity("alice", "correct horse");
    if (!derived) die(derived.error().c_str());
    const Identity& own = *derived;
    const std::string own_x_hex = hex::encode(own.x25519_public.data(), 32);
    const std::string peer_x_hex = hex::encode(peer.x25519_public.data(), 32);

    struct Size {
        size_t n;
        int rounds;
        std::string body, line;
        std::vector<double> core_t, bare_t, ratios, cpu_ratios;
        size_t answer_size = 0;
    };
    std::vector<Size> sizes;
    for (auto [n, rounds] : {std::pair{size_t(1024), 200}, std::pair{size_t(64 * 1024), 60}}) {
        Size s{n, rounds, body_of(n), {}, {}, {}, {}, {}};
        s.line = "encrypt_for_peer {\"remoteX25519PublicHex\":\"" + peer_x_hex + "\",\"remotePeerId\":\"" +
                 peer.peer_id() + "\",\"plaintext\":" + json_text::write(Json(s.body)) + "}\n";
        sizes.push_back(std::move(s));
    }
    // Both answers of a round: of one length, and each the body sealed by
    // the profile's identity for the peer.
    auto check = [&](const Size& s, const std::string& a, const std::string& b) {
        if (a.size() != b.size()) die("tarnwick-cmd and the line server answer with different lengths");
        for (const std::string* answer : {&a, &b}) {
            const std::string open = bench::request_text(
                2, "decrypt_from_peer",
                "{\"remoteX25519PublicHex\":\"" + own_x_hex + "\",\"remotePeerId\":\"" + own.peer_id() +
                    "\",\"ciphertextHex\":\"" + ok_string(*answer) + "\"}");
            if (ok_string(bench::answer_text(app, peer_states, open)) != s.body) die("a line answer does not open");
        }
    };

    for (int run = 0; run <= runs; ++run) {
        bench::LineProcess core({cmd}, {"TARNWICK_DATA_DIR=" + profile});
        bench::LineProcess bare({baseline}, {});
        // The same first line for both, taken at once: each derives the
        // identity from it, and the two come out of that work together.
        const std::string unlock =
            run == 0 ? "setup_identity {\"username\":\"alice\",\"password\":\"correct horse\",\"displayName\":\"alice\"}\n"
                     : "unlock_identity {\"username\":\"alice\",\"password\":\"correct horse\"}\n";
        core.send(unlock);
        bare.send(unlock);
        for (bench::LineProcess* p : {&core, &bare})
            if (const std::string a = p->answer(); a != "{\"ok\":null}\n") die(a.c_str());
        for (Size& s : sizes) {
            std::string a = core.ask(s.line), b = bare.ask(s.line);
            check(s, a, b);
            // The two take turns call by call, so that a change of the
            // machine's load meets both alike.
            double c = 0, r = 0;
            const double core_cpu = core.cpu_seconds(), bare_cpu = bare.cpu_seconds();
            for (int i = 0; i < s.rounds; ++i) {
                c += per_call(1, [&](int) { a = core.ask(s.line); });
                r += per_call(1, [&](int) { b = bare.ask(s.line); });
            }
            const double core_cpu_used = core.cpu_seconds() - core_cpu, bare_cpu_used = bare.cpu_seconds() - bare_cpu;
            check(s, a, b);
            if (run == 0) continue;  // warm-up
            s.core_t.push_back(c / s.rounds);
            s.bare_t.push_back(r / s.rounds);
            s.ratios.push_back(c / r);
            s.cpu_ratios.push_back(core_cpu_used / bare_cpu_used);
            s.answer_size = a.size();
        }
    }
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    for (const Size& s : sizes)
        std::printf("  seal %6zu bytes, request line to answer line: tarnwick-cmd %9.2f us  line server %9.2f us  "
                    "ratio %.2f (goal <= 1.20), of their processor time %.2f, %zu bytes, load %.2f %.2f %.2f\n",
                    s.n, bench::median(s.core_t) * 1e6, bench::median(s.bare_t) * 1e6, bench::median(s.ratios),
                    bench::median(s.cpu_ratios), s.answer_size, load[0], load[1], load[2]);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-crypto TARNWICK-CMD BENCH-SEAL-LINES\n");
        return 2;
    }
    heap::keep_freed_memory();
    if (sodium_init() < 0) return 1;
    // Beside the build, on the disk the profiles live on, not on a tmpfs:
    // a chat's figure holds a real sync.
    std::string dir = (std::filesystem::canonical("/proc/self/exe").parent_path() / "bench-crypto-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    const char* tmpl = dir.c_str();
    ::setenv("TARNWICK_DATA_DIR", tmpl, 1);

    HeadlessApp app;
    StateRegistry a, b;
    core::register_initial_states(a);
    core::register_initial_states(b);
    // Each side's database, as the app's: it holds the salt of the side's
    // nonce tag of before, and an open looks its nonce up there too.
    for (auto [states, name] : {std::pair{&a, "alice.db"}, std::pair{&b, "bob.db"}}) {
        auto db = Database::open((std::filesystem::path(tmpl) / name).string(), std::nullopt);
        if (!db) die(db.error().c_str());
        auto state = std::make_shared<DbState>();
        state->db = std::move(*db);
        states->manage(std::move(state));
    }
    const Identity ia = Identity::from_secret_bytes(seed_of(1));
    const Identity ib = Identity::from_secret_bytes(seed_of(2));
    hold(a, ia);
    hold(b, ib);
    const Side alice{&ia, &ib, hex::encode(ib.x25519_public.data(), 32)};
    const Side bob{&ib, &ia, hex::encode(ia.x25519_public.data(), 32)};

    constexpr int kRuns = 11;
    auto print_load = [](const char* when) {
        double load[1] = {-1};
        ::getloadavg(load, 1);
        std::printf("load average %s: %.2f\n", when, load[0]);
    };
    print_load("at the start");
    std::printf("peer envelopes through the call path (request text in, reply text out) vs the same work in "
                "libsodium (X25519 + HKDF + XChaCha20-Poly1305 + hex); median of %d runs\n",
                kRuns);
    for (size_t n : {size_t(1024), size_t(64 * 1024)}) {
        const int rounds = n <= 1024 ? 2000 : 200;
        const std::string body = body_of(n);
        const std::string seal_args = "{\"remoteX25519PublicHex\":\"" + alice.remote_x_hex + "\",\"remotePeerId\":\"" +
                                      ib.peer_id() + "\",\"plaintext\":" + json_text::write(Json(body)) + "}";
        const std::string seal_request = bench::request_text(1, "encrypt_for_peer", seal_args);
        const std::string envelope = ok_string(bench::answer_text(app, a, seal_request));
        const std::string open_request =
            bench::request_text(2, "decrypt_from_peer",
                                "{\"remoteX25519PublicHex\":\"" + bob.remote_x_hex + "\",\"remotePeerId\":\"" +
                                    ia.peer_id() + "\",\"ciphertextHex\":\"" + envelope + "\"}");
        if (ok_string(bench::answer_text(app, b, open_request)) != body) die("the call's envelope does not open");
        if (raw_open(bob, raw_seal(alice, body)) != body) die("the raw envelope does not open");

        std::vector<double> seal_via, seal_raw, open_via, open_raw;
        size_t sink = 0;
        for (int run = 0; run <= kRuns; ++run) {
            const double sv = per_call(rounds, [&](int) { sink += bench::answer_text(app, a, seal_request).size(); });
            const double sr = per_call(rounds, [&](int) { sink += raw_seal(alice, body).size(); });
            const double ov = per_call(rounds, [&](int) { sink += bench::answer_text(app, b, open_request).size(); });
            const double orw = per_call(rounds, [&](int) { sink += raw_open(bob, envelope).size(); });
            if (run == 0) continue;  // warm-up
            seal_via.push_back(sv);
            seal_raw.push_back(sr);
            open_via.push_back(ov);
            open_raw.push_back(orw);
        }
        if (sink == 0) die("no answers");
        const char* goal = n == 64 * 1024 ? " (goal <= 1.50)" : "";
        for (auto [label, via, raw] : {std::tuple{"seal", bench::median(seal_via), bench::median(seal_raw)},
                                       std::tuple{"open", bench::median(open_via), bench::median(open_raw)}})
            std::printf("  %s %6zu bytes: call path %9.2f us, libsodium %9.2f us, ratio %5.2f%s\n", label, n,
                        via * 1e6, raw * 1e6, via / raw, goal);
    }

    std::printf("the seal through tarnwick-cmd vs the minimal line server doing the same work (the request "
                "line's JSON read, libsodium's seal, the answer line written); median of %d runs\n",
                kRuns);
    std::fflush(stdout);
    line_seals(app, b, ib, tmpl, argv[1], argv[2], kRuns);

    {
        constexpr int kChats = 300;
        const std::string body = body_of(1024);
        const std::string seal_request = bench::request_text(
            1, "encrypt_for_peer",
            "{\"remoteX25519PublicHex\":\"" + alice.remote_x_hex + "\",\"remotePeerId\":\"" + ib.peer_id() +
                "\",\"plaintext\":" + json_text::write(Json(body)) + "}");
        long next_id = 0;
        // The store of a sealed body under a new message id.
        auto store = [&](const std::string& sealed) {
            const std::string id = "01BENCH" + std::to_string(next_id++);
            const std::string request = bench::request_text(
                2, "db_add_message",
                "{\"message\":{\"id\":\"" + id + "\",\"senderPeerId\":\"" + ia.peer_id() +
                    "\",\"senderName\":\"alice\",\"recipientPeerId\":\"" + ib.peer_id() + "\",\"body\":\"" +
                    sealed + "\",\"timestamp\":" + std::to_string(next_id) + ",\"encrypted\":true}}");
            if (bench::answer_text(app, a, request).find("\"ok\":true") == std::string::npos) die("store");
        };
        // One chat of each kind in turn, so that both meet the disk alike;
        // the median of single chats, as a sync's cost varies widely.
        std::vector<double> via, raw;
        for (int i = 0; i < 10 + kChats; ++i) {
            auto t0 = Clock::now();
            store(ok_string(bench::answer_text(app, a, seal_request)));
            const double v = seconds_since(t0);
            t0 = Clock::now();
            store(raw_seal(alice, body));
            const double r = seconds_since(t0);
            if (i < 10) continue;  // warm-up
            via.push_back(v);
            raw.push_back(r);
        }
        std::printf("a chat of 1024 bytes (seal, then the record stored and synced): call path %9.2f us, "
                    "libsodium's seal and the same store %9.2f us, ratio %5.2f (goal <= 1.20); median of %d chats\n",
                    bench::median(via) * 1e6, bench::median(raw) * 1e6, bench::median(via) / bench::median(raw),
                    kChats);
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
    print_load("at the end");
    std::filesystem::remove_all(tmpl);
    return 0;
}
