// The identity files of the profile directory on real folders: reading
// rules, atomic private writes, the key files and their conversion.
#include "base/hex.h"
#include "headless_app.h"
#include "identity/credential.h"
#include "identity/file_set.h"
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
using testing_support::TempDir;

using testing_support::seed_of;

namespace {

// Writes straight to the path, without the staging or the private mode of the code under test, so
// a case can set up any content it likes.
void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
// An absent file reads as an empty string, so cases that care about presence look at names_in as
// well.
std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
// Lists entries of any kind, including leftover staged files and markers, so an exact comparison
// also proves that nothing extra was left. Sorting is needed because the directory order is
// unspecified.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own temporary folder as the profile directory. The storage functions find it
// through the environment, not through an argument.
class IdentityFiles : public ::testing::Test {
protected:
    // The variable is process-wide, so setting it before each test also undoes a change made by an
    // earlier one. The app object already exists by now, so the folder must be looked up when it
    // is used, not when the app is built.
    void SetUp() override { ::setenv("TARNWICK_DATA_DIR", dir.path().c_str(), 1); }
    std::string file(const char* name) const { return dir.file(name); }
    TempDir dir;
    HeadlessApp app;
};

TEST_F(IdentityFiles, UsernameIsReadTrimmedAndAbsentWhenBlank) {
    struct Case {
        const char* content;
        std::optional<std::string> expect;
    };
    // Text that is blank or not valid UTF-8, such as one holding the byte 0xff, counts as no name
    // and not as an error. The third literal is split because "b" is a hex digit and would
    // otherwise be read as part of the \x80 escape.
    const Case cases[] = {
        {"  alice\n", "alice"},
        {"alice", "alice"},
        {"\xe3\x80\x80" "bob\xc2\xa0", "bob"},  // ideographic and no-break spaces
        {" \t\n ", std::nullopt},
        {"", std::nullopt},
        {"al\xffice", std::nullopt},
    };
    for (const auto& c : cases) {
        put(file(storage::kUsernameFile), c.content);
        EXPECT_EQ(storage::load_username(app).value(), c.expect) << c.content;
    }
    fs::remove(file(storage::kUsernameFile));
    // An absent file gives the same answer as a blank one.
    EXPECT_EQ(storage::load_username(app).value(), std::nullopt);
}

TEST_F(IdentityFiles, DisplayNameIsReadWhole) {
    EXPECT_EQ(storage::load_display_name(app).value(), std::nullopt);
    // Unlike the user name, the display name is not trimmed: the space and the line end come back
    // as they were stored.
    put(file(storage::kDisplayNameFile), "Al \n");
    EXPECT_EQ(storage::load_display_name(app).value(), "Al \n");
    ASSERT_TRUE(storage::save_display_name(app, "Bé"));
    EXPECT_EQ(get(file(storage::kDisplayNameFile)), "Bé");
}

TEST_F(IdentityFiles, VerifierMatchesTrimmedAndCaseSensitive) {
    const Identity id = Identity::from_secret_bytes(seed_of(1));
    const Identity other = Identity::from_secret_bytes(seed_of(2));
    // An absent verifier is an error and not a plain false, so callers can tell it from an
    // identity that doesn't match.
    auto missing = storage::verify_identity(app, id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    ASSERT_TRUE(storage::save_verifier(app, id));
    const std::string v = get(file(storage::kVerifierFile));
    EXPECT_EQ(v.size(), 64u);
    EXPECT_EQ(v, storage::verifier(id));
    EXPECT_TRUE(*storage::verify_identity(app, id));
    EXPECT_FALSE(*storage::verify_identity(app, other));

    // White space after the verifier is tolerated when reading.
    put(file(storage::kVerifierFile), v + "\n");
    EXPECT_TRUE(*storage::verify_identity(app, id));
    // The comparison is on the text, so the same hex value in capitals doesn't match.
    std::string upper = v;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    put(file(storage::kVerifierFile), upper);
    EXPECT_FALSE(*storage::verify_identity(app, id));
}

TEST_F(IdentityFiles, WritesArePrivateAtomicAndCreateTheFolder) {
    // None of the three folder levels exists yet; the first save has to create them.
    const std::string nested = dir.file("a/b/profile");
    ::setenv("TARNWICK_DATA_DIR", nested.c_str(), 1);
    const Identity id = Identity::from_secret_bytes(seed_of(3));
    ASSERT_TRUE(storage::save_derived_profile(app, "alice", id, std::string("Alice")));
    // The exact list also shows that no staged file or marker outlives a successful write.
    EXPECT_EQ(names_in(nested), (std::vector<std::string>{"display_name.txt", "identity.verifier", "username.txt"}));
    for (const char* f : {storage::kUsernameFile, storage::kVerifierFile, storage::kDisplayNameFile}) {
        struct stat st {};
        ASSERT_EQ(::stat((nested + "/" + f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // A rewrite replaces the whole content.
    ASSERT_TRUE(storage::save_username(app, "al"));
    // "al" is a shorter prefix of "alice", so writing over the old bytes without truncating would
    // still read "alice" here.
    EXPECT_EQ(get(nested + "/username.txt"), "al");
}

TEST_F(IdentityFiles, FailedWriteKeepsTheEarlierProfile) {
    const Identity old_id = Identity::from_secret_bytes(seed_of(4));
    const Identity new_id = Identity::from_secret_bytes(seed_of(5));
    ASSERT_TRUE(storage::save_derived_profile(app, "old", old_id, std::string("Old")));

    // The file-size limit makes the third staged file fail after two were
    // written in full.
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // The default action of SIGXFSZ would end the test process; ignored, the write returns an
    // error that the code can handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // The 3-byte user name and the 64-byte verifier fit under 100 bytes, while the 200-byte
    // display name doesn't.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The checks wait until the limit and the handler are restored, so that a failing one can't
    // leave later tests under the low limit.
    auto r = storage::save_derived_profile(app, "new", new_id, std::string(200, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    // The three files must still agree with each other: a new name beside the old verifier would
    // be a profile that no password unlocks.
    EXPECT_EQ(storage::load_username(app).value(), "old");
    EXPECT_TRUE(*storage::verify_identity(app, old_id));
    EXPECT_EQ(storage::load_display_name(app).value(), "Old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"display_name.txt", "identity.verifier", "username.txt"}))
        << "no temporary file is left behind";
}

// Every file of the profile directory by name; a key file stands as the
// seed it opens to under "pw", since its bytes differ at each write (each
// blob opened once: `opened` keeps what it gave).
std::map<std::string, std::string> profile_files(const std::string& dir, std::map<std::string, std::string>& opened) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string bytes = get(e.path().string());
        if (e.path().filename() == storage::kEncryptedKeyFile) {
            // The blob's bytes are the key of the cache. Only a blob not seen before costs an
            // Argon2 run; for a known one `added` is false and the earlier answer is used.
            auto [it, added] = opened.try_emplace(bytes);
            if (added) {
                auto seed = credential::decrypt_key(std::vector<uint8_t>(bytes.begin(), bytes.end()), "pw");
                // Naming the seed makes two key files equal when they hold the same key, although
                // a fresh salt and nonce make their bytes differ.
                it->second = seed ? "opens to " + hex::encode(seed->data(), seed->size()) : "does not open";
            }
            bytes = it->second;
        }
        all[e.path().filename().string()] = bytes;
    }
    return all;
}

// Each multi-file identity write is stopped before each of its steps in
// turn, as a kill would stop it (nothing cleaned up), and the profile is
// then settled as the next start does: it holds the whole earlier set of
// files or the whole new one, and nothing staged is left behind.
TEST_F(IdentityFiles, AWriteStoppedAtAnyStepLeavesTheOldOrTheNewIdentity) {
    const Identity old_id = Identity::from_secret_bytes(seed_of(7));
    const Identity new_id = Identity::from_secret_bytes(seed_of(8));
    const std::string plain(32, '\x5e');
    std::string old_blob;
    {
        // Encrypted once, outside the cases, so each restart puts the same bytes back without
        // another Argon2 run, and `opened` recognises them.
        auto b = credential::encrypt_key(old_id.seed(), "pw");
        ASSERT_TRUE(b.has_value());
        old_blob.assign(b->begin(), b->end());
    }
    struct Case {
        const char* write;
        std::function<void()> before;  // the earlier profile
        // The hook is called with a step's name before that step is done. Returning false stops
        // the write there.
        std::function<Result<void>(const file_set::StepHook&)> run;
    };
    const Case cases[] = {
        {"setup", [] {},
         [&](const file_set::StepHook& hook) {
             return storage::save_derived_profile(app, "new", new_id, std::string("New"), storage::KeyFile::Keep, hook);
         }},
        {"rotation of a derived profile",
         [&] { ASSERT_TRUE(storage::save_derived_profile(app, "old", old_id, std::string("Old"))); },
         [&](const file_set::StepHook& hook) {
             return storage::save_derived_profile(app, "new", new_id, std::nullopt, storage::KeyFile::Remove, hook);
         }},
        {"rotation of a key-file profile", [&] { put(file(storage::kEncryptedKeyFile), old_blob); },
         [&](const file_set::StepHook& hook) {
             return storage::save_derived_profile(app, "new", new_id, std::nullopt, storage::KeyFile::Remove, hook);
         }},
        {"migration of the plain key", [&] { put(file(storage::kPlainKeyFile), plain); },
         [&](const file_set::StepHook& hook) -> Result<void> {
             // The migration returns the identity; only success or the error is passed on, to fit
             // the signature shared by the cases.
             auto r = storage::migrate_plaintext_identity(app, "pw", hook);
             if (!r) return fail(r.error());
             return {};
         }},
    };
    // Shared by the cases, so a blob that turns up again is not opened twice.
    std::map<std::string, std::string> opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write);
        // The recording run and each stopped run must start from the same files, or the
        // comparisons with old_files would mean nothing.
        auto fresh = [&] {
            storage::clear_all_identity_files(app);
            ASSERT_TRUE(names_in(dir.path()).empty());
            c.before();
        };
        fresh();
        const auto old_files = profile_files(dir.path(), opened);
        std::vector<std::string> steps;
        // A first run goes through to the end. It records the step names and leaves the finished
        // profile that new_files captures.
        ASSERT_TRUE(c.run([&](const std::string& step) {
            steps.push_back(step);
            return true;
        }));
        const auto new_files = profile_files(dir.path(), opened);
        // If the two sets were equal, the check at the end of the loop could not tell an undone
        // write from a finished one.
        ASSERT_NE(old_files, new_files);
        ASSERT_GE(steps.size(), 4u);

        for (size_t stop = 0; stop < steps.size(); ++stop) {
            SCOPED_TRACE(steps[stop]);
            fresh();
            size_t at = 0;
            // With stop at 2, the calls numbered 0 and 1 return true and the third returns false,
            // so exactly the first two steps are done.
            auto r = c.run([&](const std::string&) { return at++ < stop; });
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().ends_with("stopped before " + steps[stop])) << r.error();
            // Stands for the next start: it has to work from the files alone, as nothing else
            // survives a kill.
            storage::settle_identity_files(app);
            const auto settled = profile_files(dir.path(), opened);
            // Up to the marker the write is undone; from it on, finished.
            const bool marked = std::find(steps.begin(), steps.begin() + stop, "mark") != steps.begin() + stop;
            // The search covers only the steps already done. If "mark" were at index 3, a stop of
            // 3 would still expect the old files, and a stop of 4 the new ones.
            EXPECT_EQ(settled, marked ? new_files : old_files);
        }
    }
}

// A marker that is not a small regular file marks no set: the start drops
// it with the staged files and goes on, whatever stands in its place.
TEST_F(IdentityFiles, SettleDropsAMarkerThatIsNoMarkerFile) {
    const std::string marker = file(file_set::kMarkerFile);
    const std::string staged = file("username.txt.staged");
    // Following the link would read without end, and opening the FIFO could block, so either would
    // hang the start. The third marker is a regular file that is too large.
    const std::function<void()> spoilt[] = {
        [&] { fs::create_symlink("/dev/zero", marker); },
        [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); },
        [&] {
            // Each line is 17 bytes, so the loop ends after 241 lines with 4097 bytes, one over
            // 4096. Were these lines acted on, the staged "new" would replace the user name.
            std::string lines;
            while (lines.size() <= 4096) lines += "put username.txt\n";
            put(marker, lines);
        },
    };
    for (const auto& spoil : spoilt) {
        put(file(storage::kUsernameFile), "old");
        put(staged, "new");
        spoil();
        storage::settle_identity_files(app);
        // The marker entry itself must be gone, whether it is a link, a FIFO or a file, along with
        // the staged copy.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"username.txt"}));
        EXPECT_EQ(get(file(storage::kUsernameFile)), "old");
    }
}

TEST_F(IdentityFiles, PresenceFollowsLinksAndCountsAnyEntry) {
    EXPECT_FALSE(storage::encrypted_identity_exists(app));
    EXPECT_FALSE(storage::plaintext_identity_exists(app));
    // Presence doesn't look at the type: a folder under this name counts as a key file, and it is
    // the later read that refuses it.
    fs::create_directory(file(storage::kEncryptedKeyFile));
    EXPECT_TRUE(storage::encrypted_identity_exists(app));
    // The link's target doesn't exist yet, so the plain key counts as absent until the target is
    // created below.
    fs::create_symlink(dir.file("nowhere"), file(storage::kPlainKeyFile));
    EXPECT_FALSE(storage::plaintext_identity_exists(app));
    put(dir.file("nowhere"), "x");
    EXPECT_TRUE(storage::plaintext_identity_exists(app));
}

TEST_F(IdentityFiles, ClearRemovesOnlyIdentityFiles) {
    // Clearing has to work when there is nothing to remove.
    storage::clear_all_identity_files(app);  // an empty profile: nothing to do
    EXPECT_TRUE(names_in(dir.path()).empty());
    // An interrupted write goes too, so that no later start puts it back.
    for (const char* f : {"username.txt", "identity.verifier", "identity.key.enc", "identity.key", "display_name.txt",
                          "identity.pub", "identity.pending", "username.txt.staged", "identity.key.enc.staged", "tarnwick.db",
                          "other.txt"})
        put(file(f), "x");
    storage::clear_all_identity_files(app);
    // The database and the unrelated file share the folder and must survive.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.txt", "tarnwick.db"}));
}

TEST_F(IdentityFiles, PlainKeyMigration) {
    // Wrong lengths leave every file as it was.
    for (size_t n : {size_t(31), size_t(33)}) {
        // The two lengths lie on either side of the 32 bytes a seed has.
        put(file(storage::kPlainKeyFile), std::string(n, 'k'));
        EXPECT_EQ(storage::migrate_plaintext_identity(app, "pw").error(), "old key file has invalid length");
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"identity.key"}));
    }
    fs::remove(file(storage::kPlainKeyFile));
    EXPECT_EQ(storage::migrate_plaintext_identity(app, "pw").error(),
              "failed to read old key: No such file or directory (os error 2)");

    const std::string plain(32, '\x5e');
    put(file(storage::kPlainKeyFile), plain);
    auto id = storage::migrate_plaintext_identity(app, "pw");
    ASSERT_TRUE(id.has_value()) << id.error();
    // After success the key file is the only entry: the plain key, the staged copy and the marker
    // are gone.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"identity.key.enc"}));
    const std::string blob = get(file(storage::kEncryptedKeyFile));
    // 16 bytes of salt, 12 of nonce, 32 of encrypted seed and 16 of tag make 76.
    ASSERT_EQ(blob.size(), 76u);
    auto seed = credential::decrypt_key(std::vector<uint8_t>(blob.begin(), blob.end()), "pw");
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(std::string(seed->bytes.begin(), seed->bytes.end()), plain);
    // The identity returned must be the one the file on disk opens to, as later unlocks will
    // depend on that file.
    EXPECT_EQ(id->verifying_key, Identity::from_secret_bytes(*seed).verifying_key);
    struct stat st {};
    ::stat(file(storage::kEncryptedKeyFile).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The plain key stays unless the key file as written to disk opens, under
// the password given, to the same identity.
TEST_F(IdentityFiles, MigrationKeepsThePlainKeyUnlessTheNewKeyFileOpens) {
    // The place where the new key file waits before it takes its final name. The joined string
    // lives until the end of this statement, long enough for file() to use its pointer.
    const std::string staged = file((std::string(storage::kEncryptedKeyFile) + ".staged").c_str());
    // Each pair is a way to damage the staged file and the error expected for it. Cut to 20 bytes,
    // the blob is shorter than the 28 that salt and nonce take, so it is refused before any
    // decryption.
    const std::pair<std::function<void()>, std::string> spoilt[] = {
        {[&] { put(staged, get(staged).substr(0, 20)); }, "encrypted key blob too short"},
        {[&] {
             std::string blob = get(staged);
             // Bytes 28 to 59 are the encrypted seed, so changing one bit of byte 40 makes the tag
             // check fail.
             blob[40] ^= 1;
             put(staged, blob);
         },
         "wrong password or corrupted key file"},
        {[&] { fs::remove(staged); }, "failed to read key file: No such file or directory (os error 2)"},
    };
    const std::string plain(32, '\x6b');
    for (const auto& [spoil, error] : spoilt) {
        put(file(storage::kPlainKeyFile), plain);
        // The damage is done just before the "check" step, after the staged file was written and
        // before it is read back. The hook returns true even then, so the migration itself has to
        // notice it.
        auto r = storage::migrate_plaintext_identity(app, "pw", [&](const std::string& step) {
            if (step == "check") spoil();
            return true;
        });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), error);
        // The failed migration takes its staged file away again, which also lets the next round
        // start from a plain key alone.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"identity.key"})) << error;
        EXPECT_EQ(get(file(storage::kPlainKeyFile)), plain);
    }
}

TEST_F(IdentityFiles, MigrationNeverReplacesAnExistingKeyFile) {
    // This isn't a valid key file, yet its presence is enough to refuse: the content might be the
    // only copy of a key.
    put(file(storage::kEncryptedKeyFile), "existing key file");
    put(file(storage::kPlainKeyFile), std::string(32, 'p'));
    EXPECT_EQ(storage::migrate_plaintext_identity(app, "pw").error(),
              "identity.key.enc already exists; refusing to replace it");
    EXPECT_EQ(get(file(storage::kEncryptedKeyFile)), "existing key file");
    EXPECT_EQ(get(file(storage::kPlainKeyFile)), std::string(32, 'p'));
}

TEST_F(IdentityFiles, EncryptedKeyFileLoad) {
    EXPECT_EQ(storage::load_identity_encrypted(app, "pw").error(),
              "failed to read key file: No such file or directory (os error 2)");
    const Identity id = Identity::from_secret_bytes(seed_of(6));
    ASSERT_TRUE(storage::save_identity_encrypted(app, id, "pw"));
    auto loaded = storage::load_identity_encrypted(app, "pw");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->verifying_key, id.verifying_key);
    // Authenticated encryption can't tell a wrong password from damaged bytes, so the one message
    // names both.
    EXPECT_EQ(storage::load_identity_encrypted(app, "nope").error(), "wrong password or corrupted key file");
    // A second save finds the file in place and refuses (no Argon2 run is
    // wasted on a key that could never be stored).
    EXPECT_EQ(storage::save_identity_encrypted(app, id, "pw").error(),
              "identity.key.enc already exists; refusing to replace it");
}

}  // namespace
