// The record of the envelope nonces this profile issued: what a seal costs
// on disk, and that the record outlives a core killed after the seal.
#include "base/hex.h"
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
#include <string>
#include <vector>

extern char** environ;

namespace counting = testing_support::counting;
using testing_support::seed_of;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

void hold(TestApp& t, const crypto::Key32& seed) {
    auto lock = t.states().try_get<IdentityState>()->inner.lock();
    **lock = Identity::from_secret_bytes(seed);
}

// A chat as the page sends it: the body sealed, then the record stored.
// Each seal, and each store after it, adds syncs to the count: none for the
// seal, one for the store that carries the seal's nonce with it.
TEST(PeerEnvelopes, AChatCostsOneDiskSync) {
    TestApp t(testing_support::Extension::Required);
    hold(t, seed_of(0x41));
    const Identity me = Identity::from_secret_bytes(seed_of(0x41));
    const Identity peer = Identity::from_secret_bytes(seed_of(0x42));
    auto reopened = Database::open("file:" + t.db_path() + "?vfs=" + counting::vfs(), testing_support::built_extension());
    ASSERT_TRUE(reopened) << reopened.error();
    t.states().try_get<DbState>()->db = std::move(*reopened);

    auto chat = [&](int i) {
        const int before = counting::syncs;
        const Json sealed = t.ok("encrypt_for_peer", {{"remoteX25519PublicHex", hex::encode(peer.x25519_public.data(), 32)},
                                                      {"remotePeerId", peer.peer_id()},
                                                      {"plaintext", "message " + std::to_string(i)}});
        const int after_seal = counting::syncs;
        t.ok("db_add_message", {{"message",
                                 {{"id", "01M" + std::to_string(i)}, {"senderPeerId", me.peer_id()}, {"senderName", "me"},
                                  {"recipientPeerId", peer.peer_id()}, {"body", sealed}, {"timestamp", 1000 + i},
                                  {"encrypted", true}}}});
        return std::pair{after_seal - before, counting::syncs - after_seal};
    };
    chat(0);  // the first write after the open makes the log's file
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(chat(i), (std::pair{0, 1})) << "chat " << i;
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
              (nlohmann::json{{"err", "refused: the envelope was sealed by this profile, not by the peer"}}));
    EXPECT_EQ(second.call("decrypt_own_for_peer", open), (nlohmann::json{{"ok", "sealed, then killed"}}));
}

}  // namespace
