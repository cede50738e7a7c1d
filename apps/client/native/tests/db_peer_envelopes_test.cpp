// Whose envelope decrypt_from_peer takes as the peer's, on profiles in real
// database files with the CRDT extension: what a seal costs on disk, which
// envelopes open as the peer's, and that the refusal of the identity's own
// outlives a core killed after the seal.
#include "base/hex.h"
#include "crypto/crypto.h"
#include "db/connection.h"
#include "identity/state.h"
#include "counting_vfs.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace counting = testing_support::counting;
using testing_support::seed_of;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

constexpr const char* kRefused = "refused: the envelope was sealed by this identity, not by the peer";

void hold(TestApp& t, const crypto::Key32& seed) {
    auto lock = t.states().try_get<IdentityState>()->inner.lock();
    **lock = Identity::from_secret_bytes(seed);
}

// A chat as the page sends it: the body sealed, then the record stored.
// The seal writes nothing; the store costs the one sync of its commit.
TEST(PeerEnvelopes, AChatCostsOneDiskSync) {
    TestApp t(testing_support::Extension::Required);
    hold(t, seed_of(0x41));
    const Identity me = Identity::from_secret_bytes(seed_of(0x41));
    const Identity peer = Identity::from_secret_bytes(seed_of(0x42));
    auto reopened = Database::open("file:" + t.db_path() + "?vfs=" + counting::vfs(), testing_support::built_extension());
    ASSERT_TRUE(reopened) << reopened.error();
    t.states().try_get<DbState>()->db = std::move(*reopened);

    struct Cost {
        int seal_syncs, seal_writes, store_syncs;
        bool operator==(const Cost&) const = default;
    };
    auto chat = [&](int i) {
        const int syncs = counting::syncs, writes = counting::writes;
        const Json sealed = t.ok("encrypt_for_peer", {{"remoteX25519PublicHex", hex::encode(peer.x25519_public.data(), 32)},
                                                      {"remotePeerId", peer.peer_id()},
                                                      {"plaintext", "message " + std::to_string(i)}});
        const Cost seal{counting::syncs - syncs, counting::writes - writes, 0};
        const int after_seal = counting::syncs;
        t.ok("db_add_message", {{"message",
                                 {{"id", "01M" + std::to_string(i)}, {"senderPeerId", me.peer_id()}, {"senderName", "me"},
                                  {"recipientPeerId", peer.peer_id()}, {"body", sealed}, {"timestamp", 1000 + i},
                                  {"encrypted", true}}}});
        return Cost{seal.seal_syncs, seal.seal_writes, counting::syncs - after_seal};
    };
    chat(0);  // the first write after the open makes the log's file
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(chat(i), (Cost{0, 0, 1})) << "chat " << i;
}

// A profile ("here"), another device of the same identity (another
// database) and the peer, whose envelopes "here" opens.
struct Profiles {
    TestApp here{testing_support::Extension::Required}, other_device{testing_support::Extension::Required};
    const Identity me = Identity::from_secret_bytes(seed_of(0x44));
    const Identity peer = Identity::from_secret_bytes(seed_of(0x45));

    Profiles() {
        hold(here, seed_of(0x44));
        hold(other_device, seed_of(0x44));
    }
    // An envelope for the peer through the command, as hex.
    std::string seal(TestApp& t, const std::string& text) {
        return t.ok("encrypt_for_peer", {{"remoteX25519PublicHex", hex::encode(peer.x25519_public.data(), 32)},
                                         {"remotePeerId", peer.peer_id()},
                                         {"plaintext", text}});
    }
    // An envelope sealed straight with the library: by `from` for `to`.
    static std::string sealed_by(const Identity& from, const Identity& to, const std::string& text,
                                 std::optional<crypto::PeerNonce> nonce = std::nullopt) {
        const crypto::Bytes plain(text.begin(), text.end());
        auto env = nonce ? crypto::encrypt(from.x25519_secret, to.x25519_public.data(), from.peer_id(), to.peer_id(),
                                           plain, *nonce)
                         : crypto::encrypt(from.x25519_secret, to.x25519_public.data(), from.peer_id(), to.peer_id(),
                                           plain);
        EXPECT_TRUE(env.has_value());
        return hex::encode(*env);
    }
    Result<Json> open(const std::string& envelope) {
        return here.call("decrypt_from_peer", {{"remoteX25519PublicHex", hex::encode(peer.x25519_public.data(), 32)},
                                               {"remotePeerId", peer.peer_id()},
                                               {"ciphertextHex", envelope}});
    }
    // Closes the database of "here" and opens its file again.
    void reopen() {
        auto& state = *here.states().try_get<DbState>();
        state.db.reset();
        auto db = Database::open(here.db_path(), testing_support::built_extension());
        ASSERT_TRUE(db) << db.error();
        state.db = std::move(*db);
    }
    // A statement on the database of "here", under its lock.
    template <class Fn>
    void with_statement(const char* text, Fn fn) {
        auto lock = lock_db(*here.states().try_get<DbState>());
        ASSERT_TRUE(lock) << lock.error();
        auto st = sql::Stmt::prepare((*lock)->get(), text);
        ASSERT_TRUE(st) << st.error();
        fn(*st);
    }
    // An envelope of me's for the peer under a nonce tagged with the key
    // that `t`'s profile sealed under before the identity's.
    std::string sealed_under_profile_key(TestApp& t, const std::string& text) {
        const auto& salt = t.states().try_get<DbState>()->db->nonce_tag_salt;
        return sealed_by(me, peer, text, crypto::tagged_nonce(crypto::profile_nonce_tag_key(me.x25519_secret, salt)));
    }
    // A nonce recorded as profiles did when they kept a row per seal.
    void record(const std::string& envelope) {
        const auto bytes = *hex::decode(envelope);
        with_statement("INSERT INTO sealed_nonces (nonce, peer_id, sealed_at) VALUES (?1, ?2, 1)", [&](sql::Stmt& st) {
            st.bind(1, std::span<const uint8_t>(bytes.data() + 1, 24)).bind(2, peer.peer_id());
            EXPECT_TRUE(st.run());
        });
    }
    // An envelope of me's for the peer, sealed under a plain random nonce
    // and recorded here as profiles did then.
    std::string recorded_here(const std::string& text) {
        auto env = sealed_by(me, peer, text);
        record(env);
        return env;
    }
    int64_t recorded_rows() {
        int64_t n = -1;
        with_statement("SELECT count(*) FROM sealed_nonces", [&](sql::Stmt& st) {
            if (auto row = st.step(); row && *row) n = st.column_int(0);
        });
        return n;
    }
    void delete_conversation_with(const std::string& other) {
        here.ok("db_delete_messages_for_peer", {{"peerId1", me.peer_id()}, {"peerId2", other}});
    }
};

crypto::PeerNonce nonce_of(const std::string& envelope) {
    const auto bytes = *hex::decode(envelope);
    crypto::PeerNonce nonce;
    std::copy(bytes.begin() + 1, bytes.begin() + 25, nonce.begin());
    return nonce;
}

TEST(PeerEnvelopes, OnlyThePeersOwnEnvelopesOpenAsThePeers) {
    struct Case {
        const char* what;
        // Makes the envelope (its text is `what`), and whatever else the case needs.
        std::function<std::string(Profiles&)> make;
        bool refused;
        int64_t recorded;  // rows left in sealed_nonces
    };
    const Case cases[] = {
        {"sealed here", [](Profiles& p) { return p.seal(p.here, "sealed here"); }, true, 0},
        {"sealed here, the database closed and opened again",
         [](Profiles& p) {
             auto env = p.seal(p.here, "sealed here, the database closed and opened again");
             p.reopen();
             return env;
         },
         true, 0},
        {"sealed on another device of the identity",
         [](Profiles& p) { return p.seal(p.other_device, "sealed on another device of the identity"); }, true, 0},
        {"sealed here under the profile's own tag key of before",
         [](Profiles& p) { return p.sealed_under_profile_key(p.here, "sealed here under the profile's own tag key of before"); },
         true, 0},
        // What another device sealed under its own key then is not told here.
        {"sealed on another device under its own tag key of before",
         [](Profiles& p) {
             return p.sealed_under_profile_key(p.other_device, "sealed on another device under its own tag key of before");
         },
         false, 0},
        {"the peer's", [](Profiles& p) { return Profiles::sealed_by(p.peer, p.me, "the peer's"); }, false, 0},
        {"the peer's, under a nonce of here's with one bit of its tag changed",
         [](Profiles& p) {
             crypto::PeerNonce nonce = nonce_of(p.seal(p.here, "x"));
             nonce[23] ^= 0x80;
             return Profiles::sealed_by(p.peer, p.me, "the peer's, under a nonce of here's with one bit of its tag changed",
                                        nonce);
         },
         false, 0},
        {"recorded here before nonces were tagged",
         [](Profiles& p) { return p.recorded_here("recorded here before nonces were tagged"); }, true, 1},
        {"recorded here before nonces were tagged, another conversation deleted",
         [](Profiles& p) {
             auto env = p.recorded_here("recorded here before nonces were tagged, another conversation deleted");
             p.delete_conversation_with(std::string(64, 'c'));
             return env;
         },
         true, 1},
        {"recorded here before nonces were tagged, its conversation deleted",
         [](Profiles& p) {
             auto env = p.recorded_here("recorded here before nonces were tagged, its conversation deleted");
             p.delete_conversation_with(p.peer.peer_id());
             return env;
         },
         false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Profiles p;
        const std::string envelope = c.make(p);
        const auto opened = p.open(envelope);
        EXPECT_EQ(opened ? opened->dump() : opened.error(), c.refused ? kRefused : Json(c.what).dump());
        EXPECT_EQ(p.recorded_rows(), c.recorded);
    }
}

// A core on a profile, spoken to through pipes as the window's bridge does.
struct Core {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;

    explicit Core(const std::string& profile) {
        int to[2], from[2];
        EXPECT_EQ(::pipe(to), 0);
        EXPECT_EQ(::pipe(from), 0);
        posix_spawn_file_actions_t acts;
        posix_spawn_file_actions_init(&acts);
        posix_spawn_file_actions_adddup2(&acts, to[0], 0);
        posix_spawn_file_actions_adddup2(&acts, from[1], 1);
        posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
        for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&acts, fd);
        std::vector<std::string> env = {"TARNWICK_DATA_DIR=" + profile};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("TARNWICK_DATA_DIR=", 0) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string bin = std::string(TARNWICK_BIN_DIR) + "/tarnwick-cmd";
        char* argv[] = {bin.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid, bin.c_str(), &acts, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&acts);
        ::close(to[0]);
        ::close(from[1]);
        in = ::fdopen(to[1], "w");
        out = ::fdopen(from[0], "r");
    }
    ~Core() {
        std::fclose(in);
        std::fclose(out);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    // One call; its answer, {"ok": …} or {"err": …}.
    nlohmann::json call(const std::string& name, const nlohmann::json& args) {
        std::fprintf(in, "%s %s\n", name.c_str(), args.dump().c_str());
        std::fflush(in);
        char* line = nullptr;
        size_t cap = 0;
        nlohmann::json answer;
        while (::getline(&line, &cap, out) > 0)
            if (line[0] == '{') {
                answer = nlohmann::json::parse(line);
                break;
            }
        std::free(line);
        return answer;
    }
    void kill() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// The core is killed the moment it answered a seal, before any message is
// stored: the reopened profile still refuses that envelope as the peer's.
TEST(PeerEnvelopes, TheRefusalOutlivesACoreKilledAfterTheSeal) {
    TempDir dir;
    const std::string profile = dir.file("profile");
    const Identity peer = Identity::from_secret_bytes(seed_of(0x43));
    const nlohmann::json args = {{"remoteX25519PublicHex", hex::encode(peer.x25519_public.data(), 32)},
                                 {"remotePeerId", peer.peer_id()}};
    std::string envelope;
    {
        Core first(profile);
        ASSERT_TRUE(first.call("setup_identity", {{"username", "alice"}, {"password", "pw"}, {"displayName", "A"}})
                        .contains("ok"));
        auto sealed = first.call("encrypt_for_peer", {{"remoteX25519PublicHex", args["remoteX25519PublicHex"]},
                                                      {"remotePeerId", args["remotePeerId"]},
                                                      {"plaintext", "sealed, then killed"}});
        ASSERT_TRUE(sealed.contains("ok")) << sealed.dump();
        envelope = sealed["ok"];
        first.kill();
    }
    Core second(profile);
    ASSERT_TRUE(second.call("unlock_identity", {{"password", "pw"}, {"username", "alice"}}).contains("ok"));
    nlohmann::json open = args;
    open["ciphertextHex"] = envelope;
    EXPECT_EQ(second.call("decrypt_from_peer", open),
              (nlohmann::json{{"err", kRefused}}));
    EXPECT_EQ(second.call("decrypt_own_for_peer", open), (nlohmann::json{{"ok", "sealed, then killed"}}));
}

// Two profiles set up from the same user name and password are two devices
// of one identity: what one seals, handed to the other as the peer's, is
// refused there too, and opens there as the user's own.
TEST(PeerEnvelopes, AnEnvelopeSealedOnOneDeviceIsRefusedOnTheOther) {
    TempDir dir;
    const Identity peer = Identity::from_secret_bytes(seed_of(0x46));
    const nlohmann::json to_peer = {{"remoteX25519PublicHex", hex::encode(peer.x25519_public.data(), 32)},
                                    {"remotePeerId", peer.peer_id()}};
    const nlohmann::json user = {{"username", "alice"}, {"password", "pw"}, {"displayName", "A"}};
    Core first(dir.file("first")), second(dir.file("second"));
    ASSERT_TRUE(first.call("setup_identity", user).contains("ok"));
    ASSERT_TRUE(second.call("setup_identity", user).contains("ok"));
    nlohmann::json seal = to_peer;
    seal["plaintext"] = "sealed on the first";
    auto sealed = first.call("encrypt_for_peer", seal);
    ASSERT_TRUE(sealed.contains("ok")) << sealed.dump();
    nlohmann::json open = to_peer;
    open["ciphertextHex"] = sealed["ok"];
    EXPECT_EQ(second.call("decrypt_from_peer", open), (nlohmann::json{{"err", kRefused}}));
    EXPECT_EQ(second.call("decrypt_own_for_peer", open), (nlohmann::json{{"ok", "sealed on the first"}}));
}

}  // namespace
