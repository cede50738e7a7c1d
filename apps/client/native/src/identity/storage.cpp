#include "identity/storage.h"

#include "app_handle.h"
#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "identity/credential.h"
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

Result<std::string> read_file(const fs::path& p) {
    sys::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    auto bytes = sys::read_all(fd.get());
    if (!bytes) return fail(os_error(bytes.error()));
    return std::move(*bytes);
}

struct Write {
    const char* name;
    std::string bytes;
};

// Stages every file (mode 0600), then renames them into place in the given
// order; a failure removes what is still staged.
Result<void> write_files(const AppHandle& app, const std::vector<Write>& writes, bool replace = true) {
    const std::string dir_path = profile::data_dir(app);
    TRY_VOID(profile::create_private_dir(dir_path));
    sys::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return fail(os_error(errno));
    std::vector<atomic_file::Staged> staged;
    for (const auto& w : writes) {
        auto s = atomic_file::Staged::write(dir.get(), w.name, w.bytes, 0600);
        if (!s) return fail(os_error(s.error().code));
        staged.push_back(std::move(*s));
    }
    for (auto& s : staged)
        if (auto r = s.commit(replace); !r) return fail(os_error(r.error().code));
    atomic_file::sync_dir(dir.get());
    return {};
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

std::optional<std::string> load_username(const AppHandle& app) {
    auto text = read_file(profile_file(app, kUsernameFile));
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    auto name = utf8::trim(*text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

Result<void> save_username(const AppHandle& app, const std::string& username) {
    return write_files(app, {{kUsernameFile, username}});
}

std::string verifier(const Identity& id) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, id.verifying_key.data(), id.verifying_key.size());
    return hex::encode(digest, sizeof digest);
}

Result<void> save_verifier(const AppHandle& app, const Identity& id) {
    return write_files(app, {{kVerifierFile, verifier(id)}});
}

Result<bool> verify_identity(const AppHandle& app, const Identity& id) {
    auto text = read_file(profile_file(app, kVerifierFile));
    if (!text) return fail(text.error());
    if (!utf8::is_valid(*text)) return fail("stream did not contain valid UTF-8");
    return utf8::trim(*text) == verifier(id);
}

std::optional<std::string> load_display_name(const AppHandle& app) {
    auto text = read_file(profile_file(app, kDisplayNameFile));
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return *text;
}

Result<void> save_display_name(const AppHandle& app, const std::string& name) {
    return write_files(app, {{kDisplayNameFile, name}});
}

Result<void> save_derived_profile(const AppHandle& app, const std::string& username,
                                                      const Identity& id,
                                                      const std::optional<std::string>& display_name) {
    std::vector<Write> writes{{kVerifierFile, verifier(id)}};
    if (display_name) writes.push_back({kDisplayNameFile, *display_name});
    writes.push_back({kUsernameFile, username});
    return write_files(app, writes);
}

Result<Identity> load_identity_encrypted(const AppHandle& app, const std::string& password) {
    auto bytes = read_file(profile_file(app, kEncryptedKeyFile));
    if (!bytes) return fail("failed to read key file: " + bytes.error());
    std::vector<uint8_t> blob(bytes->begin(), bytes->end());
    auto seed = credential::decrypt_key(blob, password);
    if (!seed) return fail(seed.error());
    return Identity::from_secret_bytes(*seed);
}

Result<void> save_identity_encrypted(const AppHandle& app, const Identity& id,
                                                         const std::string& password) {
    if (encrypted_identity_exists(app))
        return fail("identity.key.enc already exists; refusing to replace it");
    TRY_VOID(profile::create_private_dir(profile::data_dir(app)));
    auto blob = credential::encrypt_key(id.seed(), password);
    if (!blob) return fail(blob.error());
    return write_files(app, {{kEncryptedKeyFile, std::string(blob->begin(), blob->end())}}, /*replace=*/false);
}

bool encrypted_identity_exists(const AppHandle& app) { return present(profile_file(app, kEncryptedKeyFile)); }
bool plaintext_identity_exists(const AppHandle& app) { return present(profile_file(app, kPlainKeyFile)); }

void remove_encrypted_identity(const AppHandle& app) { ::unlink(profile_file(app, kEncryptedKeyFile).c_str()); }

void clear_all_identity_files(const AppHandle& app) {
    for (const char* f : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlainKeyFile, kDisplayNameFile})
        ::unlink(profile_file(app, f).c_str());
}

Result<Identity> migrate_plaintext_identity(const AppHandle& app, const std::string& password) {
    if (encrypted_identity_exists(app))
        return fail("identity.key.enc already exists; refusing to replace it");
    auto bytes = read_file(profile_file(app, kPlainKeyFile));
    if (!bytes) return fail("failed to read old key: " + bytes.error());
    if (bytes->size() != 32) {
        sodium_memzero(bytes->data(), bytes->size());
        return fail("old key file has invalid length");
    }
    crypto::Key32 seed(reinterpret_cast<const uint8_t*>(bytes->data()));
    sodium_memzero(bytes->data(), bytes->size());
    Identity id = Identity::from_secret_bytes(seed);
    if (auto r = save_identity_encrypted(app, id, password); !r) return fail(r.error());
    if (::unlink(profile_file(app, kPlainKeyFile).c_str()) != 0)
        return fail("failed to remove old key file: " + os_error(errno));
    return id;
}
}  // namespace storage
