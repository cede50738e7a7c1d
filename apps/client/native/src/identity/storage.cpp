/*
 * Loads, stores, converts and clears the files that make up a profile's identity, keeping nothing
 * in memory between calls. Reads go through read_raw, which bounds the size; on top of it
 * read_file treats a missing file as an error and read_optional as absence. A change to one file
 * goes through write_one, and changes that belong together go as a plan through write_set. The new
 * key file of save_identity_encrypted is staged directly instead, because its commit must not
 * replace. Identities are rebuilt from a seed alone, and the verifier then tells whether one
 * belongs to this profile.
 */
#include "identity/storage.h"

#include "app_handle.h"
#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "identity/credential.h"
#include "identity/file_set.h"
#include "profile/directory.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace storage {
namespace {
fs::path profile_file(const AppHandle& app, const char* name) { return fs::path(profile::data_dir(app)) / name; }

// The most each file can hold. The text files hold a name or a digest (the
// writers refuse a longer name); the key files their fixed sizes.
constexpr size_t kTextMax = 4096;
// The hex form of a 32-byte key: two digits a byte, with no room for a newline.
constexpr size_t kPublicKeyMax = 64;
// Also the read limit for that file, so 33 bytes fail in the read as TooLarge while 31 bytes are
// read and must be caught by a size check.
constexpr size_t kPlainKeySize = 32;

// Only the Os kind carries a system error code, and its text does not include the file name;
// callers that need context add it themselves.
std::string read_error_text(const std::string& name, const sys::ReadError& e) {
    switch (e.kind) {
    case sys::ReadError::NotRegular: return name + " is not a regular file";
    case sys::ReadError::TooLarge: return name + " is too large";
    case sys::ReadError::Os: break;
    }
    return os_error(e.code);
}

// A profile file read whole, only as a regular file of at most `max` bytes.
Result<std::string, sys::ReadError> read_raw(const AppHandle& app, const char* name, size_t max) {
    return sys::read_regular_at(AT_FDCWD, profile_file(app, name).string(), max);
}

Result<std::string> read_file(const AppHandle& app, const char* name, size_t max) {
    auto bytes = read_raw(app, name, max);
    if (!bytes) return fail(read_error_text(name, bytes.error()));
    return std::move(*bytes);
}

// A file that may be absent: one that is missing or cannot be opened or
// read is absent; one that is not a regular file, or larger than it can
// be, is an error that names it.
Result<std::optional<std::string>> read_optional(const AppHandle& app, const char* name, size_t max) {
    auto bytes = read_raw(app, name, max);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().kind == sys::ReadError::Os) return std::optional<std::string>();
    return fail(read_error_text(name, bytes.error()));
}

// What a writer may store, so that the reader can always take it back.
Result<void> fits(const char* what, const std::string& text) {
    // Counts bytes, not characters, and the limit itself is allowed: 1365 three-byte characters
    // (4095 bytes) fit, 1366 (4098 bytes) do not.
    if (text.size() > kTextMax) return fail(std::string(what) + " is longer than " + std::to_string(kTextMax) + " bytes");
    return {};
}

// The names handed to file_set when an interrupted write is settled or discarded. Every file that
// a plan below puts or removes is listed, so a new file in a plan belongs here too.
const std::vector<std::string> kIdentityFiles = {kUsernameFile, kVerifierFile, kDisplayNameFile, kEncryptedKeyFile,
                                                 kPlainKeyFile, kPublicKeyFile};

// The profile directory, made if missing, opened for the writes into it.
Result<sys::Fd> open_profile_dir(const AppHandle& app) {
    const std::string dir_path = profile::data_dir(app);
    TRY_VOID(profile::create_private_dir(dir_path));
    // O_DIRECTORY makes the open fail if something other than a directory sits at the path.
    sys::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(os_error(errno));
    return dir;
}

Result<void> write_one(const AppHandle& app, const char* name, const std::string& bytes) {
    TRY(dir, open_profile_dir(app));
    if (auto r = atomic_file::write(dir.get(), name, bytes, 0600); !r) return fail(os_error(r.error().code));
    return {};
}

// A directory that cannot be opened is reported as the step "open", so callers can tell it from a
// failure inside the set by looking at the step.
Result<void, file_set::Failure> write_set(const AppHandle& app, const file_set::Plan& plan,
                                         const file_set::StepHook& hook) {
    auto dir = open_profile_dir(app);
    if (!dir) return fail(file_set::Failure{"open", dir.error()});
    return file_set::write(dir->get(), plan, hook);
}

// Follows links and does not throw: a dangling link or a status that cannot be read counts as not
// present, while a directory under the name counts as present.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

// Text that is not UTF-8, or that is empty once trimmed, counts as no user name rather than as an
// error.
Result<std::optional<std::string>> load_username(const AppHandle& app) {
    TRY(text, read_optional(app, kUsernameFile, kTextMax));
    if (!text || !utf8::is_valid(*text)) return std::optional<std::string>();
    auto name = utf8::trim(*text);
    if (name.empty()) return std::optional<std::string>();
    return std::optional<std::string>(name);
}

Result<void> save_username(const AppHandle& app, const std::string& username) {
    TRY_VOID(fits("the user name", username));
    return write_one(app, kUsernameFile, username);
}

namespace {
// Hashes the raw key bytes, not their hex text. Taking a pointer and a length lets load_public_key
// check a key it has decoded without having an Identity.
std::string verifier_of(const uint8_t* key, size_t n) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key, n);
    return hex::encode(digest, sizeof digest);
}
}  // namespace

std::string verifier(const Identity& id) { return verifier_of(id.verifying_key.data(), id.verifying_key.size()); }

Result<void> save_verifier(const AppHandle& app, const Identity& id) {
    return write_one(app, kVerifierFile, verifier(id));
}

// Gives false for a verifier of another identity, but an error when the verifier is missing or
// unreadable, so a caller can tell the two apart.
Result<bool> verify_identity(const AppHandle& app, const Identity& id) {
    TRY(text, read_file(app, kVerifierFile, kTextMax));
    if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
    return utf8::trim(text) == verifier(id);
}

// Unlike the user name, an empty file is a present, empty display name.
Result<std::optional<std::string>> load_display_name(const AppHandle& app) {
    TRY(text, read_optional(app, kDisplayNameFile, kTextMax));
    if (!text || !utf8::is_valid(*text)) return std::optional<std::string>();
    return text;
}

Result<void> save_display_name(const AppHandle& app, const std::string& name) {
    TRY_VOID(fits("the display name", name));
    return write_one(app, kDisplayNameFile, name);
}

// Leaves the file alone when it already holds this key, which spares a write when the same
// identity is saved again.
Result<void> save_public_key(const AppHandle& app, const Identity& id) {
    const std::string key = id.peer_id();
    // Anything in its place that is not this key (a link, a FIFO) is replaced.
    if (auto kept = read_raw(app, kPublicKeyFile, kPublicKeyMax); kept && *kept == key) return {};
    return write_one(app, kPublicKeyFile, key);
}

Result<std::optional<std::string>> load_public_key(const AppHandle& app) {
    const std::optional<std::string> nobody;
    TRY(text, read_optional(app, kPublicKeyFile, kPublicKeyMax));
    // A short file names nobody, but one of 65 bytes has already failed in read_optional as too
    // large, so a key followed by a newline is an error.
    if (!text || text->size() != kPublicKeyMax) return nobody;
    auto bytes = hex::decode(*text);
    if (!bytes) return nobody;
    // A profile with a verifier names its identity there: a key that is not
    // that one (a file left from another identity) names nobody.
    TRY(kept, read_optional(app, kVerifierFile, kTextMax));
    // Without a verifier the key is accepted as it stands; a verifier that is not valid UTF-8
    // matches no key.
    if (kept && (!utf8::is_valid(*kept) || utf8::trim(*kept) != verifier_of(bytes->data(), bytes->size()))) return nobody;
    // Encoded afresh so that the result has the same form as peer_id, which uses the same encoder.
    return std::optional<std::string>(hex::encode(*bytes));
}

Result<void> save_derived_profile(const AppHandle& app, const std::string& username, const Identity& id,
                                  const std::optional<std::string>& display_name, KeyFile key_file,
                                  const file_set::StepHook& hook) {
    // Both names are checked before the plan is built, so a name that is too long changes no file.
    TRY_VOID(fits("the user name", username));
    if (display_name) TRY_VOID(fits("the display name", *display_name));
    file_set::Plan plan;
    plan.puts.push_back({kVerifierFile, verifier(id)});
    // Without a display name the plan does not mention the file, so an earlier one stays; an empty
    // name is written as an empty file.
    if (display_name) plan.puts.push_back({kDisplayNameFile, *display_name});
    plan.puts.push_back({kUsernameFile, username});
    if (key_file == KeyFile::Remove) plan.removals.push_back(kEncryptedKeyFile);
    if (auto r = write_set(app, plan, hook); !r) return fail(r.error().text);
    return {};
}

// Does not look at the verifier: whether the opened key belongs to this profile is answered
// separately by verify_identity.
Result<Identity> load_identity_encrypted(const AppHandle& app, const std::string& password) {
    auto bytes = read_file(app, kEncryptedKeyFile, credential::kBlobSize);
    if (!bytes) return fail("failed to read key file: " + bytes.error());
    std::vector<uint8_t> blob(bytes->begin(), bytes->end());
    auto seed = credential::decrypt_key(blob, password);
    if (!seed) return fail(seed.error());
    return Identity::from_secret_bytes(*seed);
}

Result<void> save_identity_encrypted(const AppHandle& app, const Identity& id,
                                                         const std::string& password) {
    // Refuses early, before the encryption. The commit below, which does not replace, still
    // decides if a key file appears in the meantime.
    if (encrypted_identity_exists(app))
        return fail("identity.key.enc already exists; refusing to replace it");
    TRY(dir, open_profile_dir(app));
    auto blob = credential::encrypt_key(id.seed(), password);
    if (!blob) return fail(blob.error());
    auto staged = atomic_file::Staged::write(dir.get(), kEncryptedKeyFile, std::string(blob->begin(), blob->end()), 0600);
    if (!staged) return fail(os_error(staged.error().code));
    if (auto r = staged->commit(/*replace=*/false); !r) return fail(os_error(r.error().code));
    atomic_file::sync_dir(dir.get());
    return {};
}

bool encrypted_identity_exists(const AppHandle& app) { return present(profile_file(app, kEncryptedKeyFile)); }
bool plaintext_identity_exists(const AppHandle& app) { return present(profile_file(app, kPlainKeyFile)); }

// Reports nothing: a file that is already absent is fine, and a failed removal does not stop the
// others.
void clear_all_identity_files(const AppHandle& app) {
    // An interrupted write first, so that no later start puts it back.
    if (auto dir = open_profile_dir(app)) file_set::discard(dir->get(), kIdentityFiles);
    for (const char* f : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlainKeyFile, kDisplayNameFile, kPublicKeyFile})
        ::unlink(profile_file(app, f).c_str());
}

void settle_identity_files(const AppHandle& app) {
    // Opened directly rather than through open_profile_dir, so that a start without a profile does
    // not create the directory; there is then nothing to settle.
    const std::string dir_path = profile::data_dir(app);
    sys::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) file_set::settle(dir.get(), kIdentityFiles);
}

Result<Identity> migrate_plaintext_identity(const AppHandle& app, const std::string& password,
                                            const file_set::StepHook& hook) {
    if (encrypted_identity_exists(app))
        return fail("identity.key.enc already exists; refusing to replace it");
    auto bytes = read_raw(app, kPlainKeyFile, kPlainKeySize);
    if (!bytes && bytes.error().kind == sys::ReadError::TooLarge) return fail("old key file has invalid length");
    if (!bytes) return fail("failed to read old key: " + read_error_text(kPlainKeyFile, bytes.error()));
    if (bytes->size() != kPlainKeySize) {
        // Even a key of the wrong length may be part of a real one, so the buffer is wiped before
        // the error return.
        sodium_memzero(bytes->data(), bytes->size());
        return fail("old key file has invalid length");
    }
    // The seed must be taken before the buffer is wiped; in the reverse order the identity would
    // be built from zeros.
    crypto::Key32 seed(reinterpret_cast<const uint8_t*>(bytes->data()));
    sodium_memzero(bytes->data(), bytes->size());
    Identity id = Identity::from_secret_bytes(seed);
    auto blob = credential::encrypt_key(id.seed(), password);
    if (!blob) return fail(blob.error());

    file_set::Plan plan;
    plan.puts.push_back({kEncryptedKeyFile, std::string(blob->begin(), blob->end()), /*replace=*/false});
    // The plain key is the only copy until the new file is known to give
    // this very identity back under this password.
    plan.check = [&](int dir) -> Result<void> {
        // The check looks for the new file under its staged name, through the directory descriptor
        // it is given. It captures the identity and password by reference, which holds because the
        // plan is used only within this function.
        const std::string staged = file_set::staged_name(kEncryptedKeyFile);
        auto written = sys::read_regular_at(dir, staged, credential::kBlobSize);
        if (!written) return fail("failed to read key file: " + read_error_text(staged, written.error()));
        auto reopened = credential::decrypt_key(std::vector<uint8_t>(written->begin(), written->end()), password);
        if (!reopened) return fail(reopened.error());
        // Comparing public keys is enough, since each is derived from the whole seed.
        if (Identity::from_secret_bytes(*reopened).verifying_key != id.verifying_key)
            return fail("wrong password or corrupted key file");
        return {};
    };
    plan.removals.push_back(kPlainKeyFile);
    if (auto r = write_set(app, plan, hook); !r) {
        // Matches the step "remove identity.key" by its exact text, so the wording of file_set's
        // steps and this comparison must change together; otherwise the failure falls through to
        // the plain message below.
        if (r.error().step == std::string("remove ") + kPlainKeyFile)
            return fail("failed to remove old key file: " + r.error().text);
        return fail(r.error().text);
    }
    return id;
}
}  // namespace storage
