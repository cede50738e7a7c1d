// The identity lifecycle through the dispatcher on real profile folders:
// setup, lock, unlock, rotation, reset, the key-file and plain-key
// profiles, and the lock rules. Each case keeps its Argon2id runs few.
#include "base/hex.h"
#include "files/picked.h"
#include "identity/credential.h"
#include "identity/state.h"
#include "identity/storage.h"
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using testing_support::TestApp;

using testing_support::seed_of;

namespace {

// The hex public key that the user name "alice" and the password "correct horse" derive. Its last
// six digits, 439e69, are the fingerprint the cases expect.
constexpr const char* kAlice = "f272a4cff5a02611e1fc6ae4f34eb9460bf3396ea0ca959210af5b8049439e69";

// A file that can't be opened reads as an empty string, so absence has to be checked with
// fs::exists, not by comparing with "".
std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the next command reads it. Opening truncates the file and follows a link, which matters
// where a case puts links in place.
void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Needs an unlocked identity, since get_identity_info answers "No identity loaded" otherwise. It
// therefore shows which key is held in memory, not which one the files describe.
std::string public_key(TestApp& t) { return t.ok("get_identity_info")["public_key"].get<std::string>(); }

// Puts an identity into the managed state directly (no Argon2 run).
void hold(TestApp& t, const crypto::Key32& seed) {
    // The guard is released when the function returns, so commands called afterwards can take the
    // same lock. Nothing is written to disk: a case that needs matching files must save them
    // itself.
    auto lock = t.states().try_get<IdentityState>()->inner.lock();
    **lock = Identity::from_secret_bytes(seed);
}

// One profile is carried through its whole life, and each stage builds on the files and the held
// identity left by the stage before. The blocks can't be reordered or split without repeating the
// slow derivations.
TEST(IdentityCommands, DerivedProfileLifecycle) {
    TestApp t;
    EXPECT_EQ(t.ok("has_identity"), false);
    EXPECT_EQ(t.ok("needs_migration"), false);
    EXPECT_EQ(t.ok("has_stored_username"), false);
    EXPECT_EQ(t.ok("is_unlocked"), false);
    // A second device with an empty profile never reaches the derivation.
    EXPECT_EQ(t.err("unlock_identity", {{"password", "correct horse"}}), "No identity found");

    // White space around the user name is cut before deriving, so the stored
    // name derives the same identity at unlock.
    t.ok("setup_identity", {{"username", " alice\n"}, {"password", "correct horse"}, {"displayName", "Alice"}});
    EXPECT_EQ(get(t.dir().file("username.txt")), "alice");
    // Comparing the dumped text pins the field order as well as the values. The order isn't
    // alphabetical, so the reply must keep its fields as they were inserted.
    EXPECT_EQ(t.ok("get_identity_info").dump(),
              std::string(R"({"public_key":")") + kAlice + R"(","fingerprint":"439e69","display_name":"Alice"})");
    EXPECT_EQ(t.ok("has_identity"), true);
    EXPECT_EQ(t.ok("has_stored_username"), true);
    EXPECT_EQ(t.ok("is_unlocked"), true);

    // Locking drops the identity from memory but keeps the files, which is what lets the unlocks
    // below succeed.
    EXPECT_EQ(t.ok("lock_identity"), nullptr);
    EXPECT_EQ(t.ok("is_unlocked"), false);
    EXPECT_EQ(t.err("get_identity_info"), "No identity loaded");

    // A wrong password and a wrong user name both derive a key the verifier doesn't match, so both
    // give the same text. "Wrong username" needs a name that derives the right key yet differs
    // from the stored one.
    EXPECT_EQ(t.err("unlock_identity", {{"password", "wrong horse"}}), "Wrong password");
    EXPECT_EQ(t.err("unlock_identity", {{"password", "correct horse"}, {"username", "bob"}}), "Wrong password");
    EXPECT_EQ(t.ok("is_unlocked"), false);
    // A null user name counts as none given, and the stored name is used for the derivation.
    t.ok("unlock_identity", {{"password", "correct horse"}, {"username", nullptr}});
    EXPECT_EQ(public_key(t), kAlice);
    // The typed name is trimmed as at setup, so "alice " still derives alice's key. Unlocking
    // while already unlocked is accepted.
    t.ok("unlock_identity", {{"password", "correct horse"}, {"username", "alice "}});
    EXPECT_EQ(public_key(t), kAlice);

    EXPECT_EQ(t.err("rotate_identity", {{"currentPassword", "nope"}, {"newUsername", "x"}, {"newPassword", "y"}}),
              "Wrong password");
    Json rot = t.ok("rotate_identity",
                    {{"currentPassword", "correct horse"}, {"newUsername", "alice2"}, {"newPassword", "pw2"}});
    // The keys are gathered in iteration order, so the comparison fixes the order of the reply's
    // fields too.
    std::vector<std::string> keys;
    for (auto it = rot.begin(); it != rot.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"old_public_key", "new_public_key", "signature"}));
    EXPECT_EQ(rot["old_public_key"], kAlice);
    const std::string fresh = rot["new_public_key"];
    // An Ed25519 signature is 64 bytes, hence 128 hex digits.
    EXPECT_EQ(rot["signature"].get<std::string>().size(), 128u);
    // The signature covers the 32 raw bytes of the new key.
    EXPECT_EQ(t.ok("verify_key_exchange", {{"senderEd25519PubHex", kAlice},
                                           {"x25519PublicHex", fresh},
                                           {"signatureHex", rot["signature"]}}),
              true);
    // The rotation has already swapped the held identity, with no unlock in between. It takes no
    // display name, so the earlier one stays.
    Json info = t.ok("get_identity_info");
    EXPECT_EQ(info["public_key"], fresh);
    EXPECT_EQ(info["display_name"], "Alice");
    EXPECT_EQ(get(t.dir().file("username.txt")), "alice2");

    // While an identity exists a setup refuses, before deriving anything.
    EXPECT_EQ(t.err("setup_identity", {{"username", "mallory"}, {"password", "pw"}, {"displayName", "M"}}),
              "an identity already exists");
    // The refused setup must have changed neither the held key nor the stored name.
    EXPECT_EQ(public_key(t), fresh);
    EXPECT_EQ(get(t.dir().file("username.txt")), "alice2");

    // A rotation whose writes fail leaves the rotated profile as it was.
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default SIGXFSZ ends the process when a write passes the file-size limit. Ignored, it
    // lets the write fail with EFBIG instead, which is the error this step wants to see.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // The 300-byte user name can't fit in 100 bytes. Only the soft limit is lowered; the hard
    // limit stays, so the process may raise the soft one again afterwards.
    small.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is stored and checked later, because the limit has to be lifted first: an ASSERT
    // that failed here would leave the function with the limit still in force for the cases after
    // it.
    auto failed = t.call("rotate_identity", {{"currentPassword", "pw2"},
                                             {"newUsername", std::string(300, 'm')},
                                             {"newPassword", "pw3"}});
    ::setrlimit(RLIMIT_FSIZE, &before);
    // The handler comes back after the limit is lifted, so no write can meet the low limit with
    // the default, fatal action in place.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
    // The new identity may replace the held one only once its files are stored. Otherwise memory
    // would hold a key that the next unlock can't derive.
    EXPECT_EQ(public_key(t), fresh);
    EXPECT_EQ(get(t.dir().file("username.txt")), "alice2");
    // Neither the staged copy nor the marker may remain, or a later start could take them for an
    // interrupted write and act on them.
    EXPECT_FALSE(fs::exists(t.dir().file("username.txt.staged")));
    EXPECT_FALSE(fs::exists(t.dir().file("identity.pending")));

    // A lock and a fresh unlock with the rotated password show that the files on disk, and not
    // just the memory, survived the failed rotation.
    t.ok("lock_identity");
    t.ok("unlock_identity", {{"password", "pw2"}});
    EXPECT_EQ(public_key(t), fresh);

    EXPECT_EQ(t.ok("reset_identity"), nullptr);
    EXPECT_EQ(t.ok("has_identity"), false);
    EXPECT_EQ(t.ok("is_unlocked"), false);
    // Reset removes the identity files and the held identity, but the database file stays in the
    // profile.
    EXPECT_TRUE(fs::exists(t.db_path()));
    EXPECT_FALSE(fs::exists(t.dir().file("username.txt")));
}

// Before an unlock the profile says whose identity it holds: the display
// name and the short id of the identity last unlocked there, checked
// against the verifier.
TEST(IdentityCommands, StoredIdentityNamesTheProfileBeforeUnlock) {
    TestApp t;
    // An empty profile is an answer with two nulls, not an error.
    EXPECT_EQ(t.ok("get_stored_identity").dump(), R"({"display_name":null,"fingerprint":null})");
    t.ok("setup_identity", {{"username", "alice"}, {"password", "correct horse"}, {"displayName", "Alice"}});
    // With the identity out of memory, the name and short id in the next answer can come only from
    // the profile's files.
    t.ok("lock_identity");
    EXPECT_EQ(t.ok("get_stored_identity").dump(), R"({"display_name":"Alice","fingerprint":"439e69"})");
    EXPECT_EQ(get(t.dir().file("identity.pub")), kAlice);

    // Another identity's key, or no key at all, names no short id.
    const Identity other = Identity::from_secret_bytes(seed_of(0x22));
    // This is a well-formed key, but the stored verifier belongs to alice, so no fingerprint is
    // shown. Damaged text, below, is likewise treated as no key and not as an error.
    put(t.dir().file("identity.pub"), other.peer_id());
    EXPECT_EQ(t.ok("get_stored_identity")["fingerprint"], nullptr);
    put(t.dir().file("identity.pub"), "not a key");
    EXPECT_EQ(t.ok("get_stored_identity")["fingerprint"], nullptr);
    fs::remove(t.dir().file("identity.pub"));
    // The display name can be changed while the profile is locked, and it is reported even though
    // the public key file is gone.
    t.ok("update_display_name", {{"displayName", "Alice Liddell"}});
    EXPECT_EQ(t.ok("get_stored_identity").dump(), R"({"display_name":"Alice Liddell","fingerprint":null})");
    // The next unlock writes it again.
    t.ok("unlock_identity", {{"password", "correct horse"}});
    t.ok("lock_identity");
    EXPECT_EQ(t.ok("get_stored_identity")["fingerprint"], "439e69");

    t.ok("reset_identity");
    EXPECT_FALSE(fs::exists(t.dir().file("identity.pub")));
    EXPECT_EQ(t.ok("get_stored_identity").dump(), R"({"display_name":null,"fingerprint":null})");
}

// Every command that reads an identity file takes it only as a regular file
// of the size the file can have: a link (even to a good file), a FIFO, a
// device or a folder in its place, or a file larger than it can be, is an
// error that names it, and nothing blocks or grows without end.
TEST(IdentityCommands, IdentityFilesAreReadOnlyAsBoundedRegularFiles) {
    struct Row {
        bool derived;        // in a derived profile; else in an empty one
        const char* file;
        const char* command;
        Json args;
        size_t max;          // the most the file can hold
        std::string prefix;  // before the text that names the file
    };
    const Json none = Json::object();
    const Json password = {{"password", "pw"}};
    // The limits follow from the contents: 64 hex digits for the public key, 32 raw bytes for the
    // plain key, and 76 for the key file, which is 16 of salt, 12 of nonce, 32 of encrypted seed
    // and 16 of tag. The text files share a limit of 4096.
    const Row rows[] = {
        {true, "username.txt", "has_identity", none, 4096, ""},
        {true, "username.txt", "has_stored_username", none, 4096, ""},
        {true, "username.txt", "needs_migration", none, 4096, ""},
        {true, "username.txt", "get_stored_identity", none, 4096, ""},
        {true, "username.txt", "unlock_identity", password, 4096, ""},
        {true, "username.txt", "setup_identity", {{"username", "u"}, {"password", "pw"}, {"displayName", "U"}}, 4096, ""},
        {true, "display_name.txt", "get_stored_identity", none, 4096, ""},
        {true, "display_name.txt", "get_identity_info", none, 4096, ""},
        {true, "identity.pub", "get_stored_identity", none, 64, ""},
        {true, "identity.verifier", "get_stored_identity", none, 4096, ""},
        {true, "identity.verifier", "unlock_identity", password, 4096, ""},
        {false, "identity.key.enc", "unlock_identity", password, 76, "failed to read key file: "},
        {false, "identity.key", "migrate_identity", password, 32, "failed to read old key: "},
    };
    // Being unscoped, the value prints as a number in a failure message: 0 is LinkToZero, 3 is
    // Oversize, 4 is LinkToGoodFile.
    enum Spoil { LinkToZero, Fifo, Folder, Oversize, LinkToGoodFile };
    for (bool derived : {true, false}) {
        TestApp t;
        const Identity id = Identity::from_secret_bytes(seed_of(0x33));
        if (derived) {
            ASSERT_TRUE(storage::save_derived_profile(t.app(), "held", id, "Held"));
            ASSERT_TRUE(storage::save_public_key(t.app(), id));
            // Without a held identity, get_identity_info would stop at "No identity loaded" and
            // never reach display_name.txt.
            hold(t, seed_of(0x33));
        }
        for (const Row& row : rows) {
            if (row.derived != derived) continue;
            const std::string path = t.dir().file(row.file);
            const std::string good = t.dir().file("good");
            // For a derived profile this is the real content, to be put back later. In the empty
            // profile it is filler of exactly the largest size, so that the link to it can be
            // refused only for being a link.
            const std::string kept = fs::exists(path) ? get(path) : std::string(row.max, 'k');
            for (Spoil spoil : {LinkToZero, Fifo, Folder, Oversize, LinkToGoodFile}) {
                // Removes what the previous round left: a link goes without its target, the folder
                // is empty, and an absent file is no error.
                fs::remove(path);
                switch (spoil) {
                // /dev/zero has no end, so a reader that followed the link and read to the end
                // would keep growing.
                case LinkToZero: fs::create_symlink("/dev/zero", path); break;
                // Opening a FIFO for reading normally waits for a writer, and there is none here,
                // so a plain open would hang the test.
                case Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
                case Folder: fs::create_directory(path); break;
                // One byte over the limit, for example 77 for the key file or 4097 for the user
                // name.
                case Oversize: put(path, std::string(row.max + 1, 'a')); break;
                case LinkToGoodFile:
                    put(good, kept);
                    fs::create_symlink(good, path);
                    break;
                }
                // For example, a folder at identity.key.enc gives "failed to read key file:
                // identity.key.enc is not a regular file", while an oversized user name gives
                // "username.txt is too large".
                std::string expect = row.prefix + row.file + (spoil == Oversize ? " is too large" : " is not a regular file");
                // The legacy key's own text for a length that is not 32.
                if (spoil == Oversize && row.max == 32) expect = "old key file has invalid length";
                EXPECT_EQ(t.err(row.command, row.args), expect) << row.file << " " << row.command << " " << spoil;
            }
            // The last round leaves a link here. Without this removal the put below would write
            // through it into the good file and leave the link standing for the next row.
            fs::remove(path);
            fs::remove(good);
            // Later rows need the intact profile again. In the empty profile nothing is put back,
            // since a key file left behind would make migrate_identity refuse before it reads
            // identity.key.
            if (derived) put(path, kept);
        }
    }
}

// The names written are the names the readers take back.
TEST(IdentityCommands, NamesLongerThanTheFilesHoldAreRefused) {
    TestApp t;
    // One byte above the limit. The same command accepts exactly 4096 bytes below, so the limit
    // itself is still allowed.
    const std::string long_name(4097, 'n');
    EXPECT_EQ(t.err("setup_identity", {{"username", long_name}, {"password", "pw"}, {"displayName", "N"}}),
              "the user name is longer than 4096 bytes");
    EXPECT_EQ(t.err("setup_identity", {{"username", "n"}, {"password", "pw"}, {"displayName", long_name}}),
              "the display name is longer than 4096 bytes");
    EXPECT_EQ(t.err("update_display_name", {{"displayName", long_name}}), "the display name is longer than 4096 bytes");
    EXPECT_FALSE(fs::exists(t.dir().file("display_name.txt")));
    t.ok("update_display_name", {{"displayName", std::string(4096, 'n')}});
    // get_identity_info needs a held identity. It serves here to read the longest name back
    // through the bounded reader.
    hold(t, seed_of(0x44));
    EXPECT_EQ(t.ok("get_identity_info")["display_name"], std::string(4096, 'n'));
}

// Whatever kind of identity the profile holds, a setup leaves it alone.
TEST(IdentityCommands, SetupRefusesWhileAnIdentityExists) {
    const Identity held = Identity::from_secret_bytes(seed_of(0x11));
    // The key files are filler that no password would open. Their presence alone has to make the
    // setup refuse.
    const std::pair<const char*, std::function<void(TestApp&)>> kinds[] = {
        {"derived", [&](TestApp& t) { ASSERT_TRUE(storage::save_derived_profile(t.app(), "held", held, "Held")); }},
        {"key file", [](TestApp& t) { put(t.dir().file("identity.key.enc"), std::string(76, 'k')); }},
        {"plain key", [](TestApp& t) { put(t.dir().file("identity.key"), std::string(32, 'p')); }},
    };
    for (const auto& [kind, prepare] : kinds) {
        TestApp t;
        prepare(t);
        // Maps each file name to its content, so comparing two snapshots catches a changed, an
        // added and a removed file alike.
        auto files = [&t] {
            std::map<std::string, std::string> all;
            for (const auto& e : fs::directory_iterator(t.dir().path()))
                if (e.is_regular_file()) all[e.path().filename().string()] = get(e.path().string());
            return all;
        };
        const auto before = files();
        EXPECT_EQ(t.err("setup_identity", {{"username", "new"}, {"password", "pw"}, {"displayName", "New"}}),
                  "an identity already exists")
            << kind;
        EXPECT_EQ(files(), before) << kind;
        EXPECT_EQ(t.ok("is_unlocked"), false) << kind;
    }
}

TEST(IdentityCommands, UnlockReportsMissingVerifierAndWrongUsername) {
    TestApp t;
    // A profile whose user name derives alice's identity from a name that
    // differs from the stored text: only reachable by writing the files.
    auto alice = credential::derive_identity("alice", "correct horse");
    ASSERT_TRUE(alice.has_value());
    // The stored name alone is enough to start an unlock, which then fails on the absent verifier
    // and passes the system's error text on unchanged.
    put(t.dir().file("username.txt"), "alice");
    EXPECT_EQ(t.err("unlock_identity", {{"password", "correct horse"}}), "No such file or directory (os error 2)");
    ASSERT_TRUE(storage::save_verifier(t.app(), *alice));
    put(t.dir().file("username.txt"), "alicia");
    // The typed "alice" derives the key the verifier accepts, so the password isn't blamed. The
    // stored "alicia" differs from it, and that is what is reported.
    EXPECT_EQ(t.err("unlock_identity", {{"password", "correct horse"}, {"username", "alice"}}), "Wrong username");
    EXPECT_EQ(t.ok("is_unlocked"), false);
}

TEST(IdentityCommands, KeyFileProfile) {
    TestApp t;
    const auto seed = seed_of(0x21);
    const Identity id = Identity::from_secret_bytes(seed);
    ASSERT_TRUE(storage::save_identity_encrypted(t.app(), id, "pw"));
    EXPECT_EQ(t.ok("has_identity"), true);
    EXPECT_EQ(t.ok("has_stored_username"), false);
    EXPECT_EQ(t.ok("needs_migration"), false);

    EXPECT_EQ(t.err("unlock_identity", {{"password", "bad"}}), "wrong password or corrupted key file");
    // A user name that derives another key changes nothing on disk.
    t.ok("unlock_identity", {{"password", "pw"}, {"username", "someone"}});
    // The password opened the key file by itself; the user name matters only for deciding whether
    // the profile can become a derived one.
    EXPECT_EQ(public_key(t), id.peer_id());
    EXPECT_TRUE(fs::exists(t.dir().file("identity.key.enc")));
    EXPECT_FALSE(fs::exists(t.dir().file("username.txt")));

    // The current password must open the identity that is held: a key file
    // of another identity under the same password is refused.
    fs::remove(t.dir().file("identity.key.enc"));
    // The old key file had to be removed first, because saving refuses while one exists. Memory
    // now holds the key of seed 0x21 while the disk holds that of 0x22.
    ASSERT_TRUE(storage::save_identity_encrypted(t.app(), Identity::from_secret_bytes(seed_of(0x22)), "pw"));
    EXPECT_EQ(t.err("rotate_identity", {{"currentPassword", "pw"}, {"newUsername", "n"}, {"newPassword", "p"}}),
              "Wrong password");
    EXPECT_EQ(public_key(t), id.peer_id());
    EXPECT_FALSE(fs::exists(t.dir().file("username.txt")));
}

TEST(IdentityCommands, KeyFileBecomesDerivedWhenTheNameDerivesItsKey) {
    TestApp t;
    auto carol = credential::derive_identity("carol", "pw");
    ASSERT_TRUE(carol.has_value());
    // The key file holds the very seed that "carol" and "pw" derive, which is the condition for
    // the unlock to convert the profile.
    ASSERT_TRUE(storage::save_identity_encrypted(t.app(), *carol, "pw"));
    t.ok("unlock_identity", {{"password", "pw"}, {"username", "carol"}});
    EXPECT_EQ(public_key(t), carol->peer_id());
    // The stored name and the verifier take the place of the key file, so from here on the
    // identity is derived at each unlock.
    EXPECT_FALSE(fs::exists(t.dir().file("identity.key.enc")));
    EXPECT_EQ(get(t.dir().file("username.txt")), "carol");
    EXPECT_TRUE(*storage::verify_identity(t.app(), *carol));
}

TEST(IdentityCommands, PlainKeyMigration) {
    TestApp t;
    EXPECT_EQ(t.err("migrate_identity", {{"password", "pw"}}),
              "failed to read old key: No such file or directory (os error 2)");
    const auto seed = seed_of(0x31);
    // The plain key file is the 32 raw seed bytes, with no hex and no line end.
    put(t.dir().file("identity.key"), std::string(seed.bytes.begin(), seed.bytes.end()));
    EXPECT_EQ(t.ok("needs_migration"), true);
    EXPECT_EQ(t.ok("has_identity"), true);
    // A plain key counts as an identity, and so blocks a setup, but unlock doesn't open it: it has
    // to be migrated first.
    EXPECT_EQ(t.err("unlock_identity", {{"password", "pw"}}), "No identity found");

    t.ok("migrate_identity", {{"password", "pw"}, {"username", nullptr}});
    // Migration leaves the identity unlocked; no unlock call came before this check.
    EXPECT_EQ(public_key(t), Identity::from_secret_bytes(seed).peer_id());
    EXPECT_EQ(t.ok("needs_migration"), false);
    EXPECT_FALSE(fs::exists(t.dir().file("identity.key")));
    EXPECT_EQ(fs::file_size(t.dir().file("identity.key.enc")), 76u);

    // With a key file in place a second migration refuses and keeps both files.
    put(t.dir().file("identity.key"), std::string(32, 'z'));
    // A plain key beside a key file no longer asks for migration.
    EXPECT_EQ(t.ok("needs_migration"), false);
    EXPECT_EQ(t.err("migrate_identity", {{"password", "pw"}}),
              "identity.key.enc already exists; refusing to replace it");
    EXPECT_EQ(get(t.dir().file("identity.key")), std::string(32, 'z'));
    EXPECT_EQ(public_key(t), Identity::from_secret_bytes(seed).peer_id());
}

TEST(IdentityCommands, PlainKeyMigrationToDerived) {
    TestApp t;
    auto dave = credential::derive_identity("dave", "pw");
    ASSERT_TRUE(dave.has_value());
    const auto seed = dave->seed();
    // The plain key is the seed that "dave" and "pw" derive, so the migration can end in a derived
    // profile and needs to keep no key file.
    put(t.dir().file("identity.key"), std::string(seed.bytes.begin(), seed.bytes.end()));
    t.ok("migrate_identity", {{"password", "pw"}, {"username", "dave"}});
    EXPECT_EQ(public_key(t), dave->peer_id());
    EXPECT_FALSE(fs::exists(t.dir().file("identity.key")));
    EXPECT_FALSE(fs::exists(t.dir().file("identity.key.enc")));
    EXPECT_EQ(get(t.dir().file("username.txt")), "dave");
}

TEST(IdentityCommands, LockClearsGrantsAndStatesWithoutDerivation) {
    TestApp t;
    // This is the same object the commands use, so a grant registered here is the one
    // lock_identity has to clear.
    auto picked = t.states().try_get<PickedPaths>();
    const std::string granted = t.dir().file("granted.txt");
    put(granted, "g");
    ASSERT_TRUE(picked->register_path(granted, false));
    ASSERT_TRUE(picked->is_readable(granted));
    // Already locked: the grants are still cleared.
    t.ok("lock_identity");
    EXPECT_FALSE(picked->is_readable(granted));

    // The locked state is reported before the password is looked at, so this refusal costs no
    // derivation.
    EXPECT_EQ(t.err("rotate_identity", {{"currentPassword", "a"}, {"newUsername", "b"}, {"newPassword", "c"}}),
              "Not unlocked");
    EXPECT_EQ(t.ok("update_display_name", {{"displayName", "Zed"}}), nullptr);
    EXPECT_EQ(get(t.dir().file("display_name.txt")), "Zed");

    hold(t, seed_of(0x41));
    fs::remove(t.dir().file("display_name.txt"));
    // An absent display name is an empty string here, whereas get_stored_identity reports it as
    // null.
    EXPECT_EQ(t.ok("get_identity_info")["display_name"], "");
    // Unlocked, but the profile's files were removed by hand.
    EXPECT_EQ(t.err("rotate_identity", {{"currentPassword", "a"}, {"newUsername", "b"}, {"newPassword", "c"}}),
              "No identity to rotate");
    // The refused rotation must keep the held identity, even though no file describes it any more.
    EXPECT_EQ(t.ok("is_unlocked"), true);

    // reset leaves the grants alone.
    ASSERT_TRUE(picked->register_path(granted, false));
    t.ok("reset_identity");
    EXPECT_EQ(t.ok("is_unlocked"), false);
    EXPECT_TRUE(picked->is_readable(granted));
}

TEST(IdentityCommands, PoisonedIdentityLock) {
    TestApp t;
    auto picked = t.states().try_get<PickedPaths>();
    const std::string granted = t.dir().file("granted.txt");
    put(granted, "g");
    ASSERT_TRUE(picked->register_path(granted, false));
    // Marks the lock as if a task had failed while holding it. Commands that need the identity
    // must then answer with an error and not use a state that may be half changed.
    t.states().try_get<IdentityState>()->inner.poison_for_test();
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(t.err("is_unlocked"), poisoned);
    EXPECT_EQ(t.err("lock_identity"), poisoned);
    EXPECT_TRUE(picked->is_readable(granted)) << "a poisoned lock clears nothing";
    EXPECT_EQ(t.err("get_identity_info"), poisoned);
    // With a healthy lock and no identity, the same arguments give "Not unlocked"; the poisoned
    // lock is noticed before that.
    EXPECT_EQ(t.err("rotate_identity", {{"currentPassword", "a"}, {"newUsername", "b"}, {"newPassword", "c"}}),
              poisoned);
    EXPECT_EQ(t.err("reset_identity"), poisoned);
    EXPECT_EQ(t.err("get_x25519_public_key"), poisoned);
    // has_identity looks at the files alone, so it still answers.
    EXPECT_EQ(t.ok("has_identity"), false);
}

TEST(IdentityCommands, ArgumentsAreCheckedBeforeTheBody) {
    TestApp t;
    EXPECT_EQ(t.err("setup_identity", {{"username", "a"}, {"password", "b"}}),
              "invalid args `displayName` for command `setup_identity`: command setup_identity missing required key "
              "displayName");
    // The user name may be left out or null at unlock, but a value of another type is refused and
    // not converted.
    EXPECT_EQ(t.err("unlock_identity", {{"password", "b"}, {"username", 5}}),
              "invalid args `username` for command `unlock_identity`: invalid type: integer `5`, expected a string");
    // Here null is an error, because the display name is required; for an optional argument it
    // would mean none given.
    EXPECT_EQ(t.err("update_display_name", {{"displayName", nullptr}}),
              "invalid args `displayName` for command `update_display_name`: invalid type: null, expected a string");
}

}  // namespace
