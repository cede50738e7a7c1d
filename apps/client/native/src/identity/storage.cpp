#include "identity/storage.h"

#include "app_handle.h"
#include "crypto/hex.h"
#include "identity/credential.h"
#include "text.h"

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
const char* env_data_dir() {
    const char* v = std::getenv("TARNWICK_DATA_DIR");
    if (v && is_valid_utf8(v)) return v;
    return nullptr;
}

std::string io_text(const std::error_code& ec) { return os_error(ec.value()); }

bool exists_meta(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}
}  // namespace

std::string data_dir(const AppHandle& app) {
    if (const char* v = env_data_dir()) return *v ? std::string(v) : std::string(".");
    if (auto d = app.app_data_dir()) return *d;
    return ".";
}

std::expected<void, std::string> create_private_dir(const std::string& path) {
    fs::path p(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return {};
    if (p.has_parent_path() && !p.parent_path().empty()) {
        fs::create_directories(p.parent_path(), ec);
        if (ec) return std::unexpected(io_text(ec));
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        int err = errno;
        if (err == EEXIST && fs::is_directory(p, ec)) return {};
        return std::unexpected(os_error(err));
    }
    return {};
}

std::expected<void, std::string> copy_dir_recursive(const std::string& source, const std::string& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(io_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(io_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io_text(ec));
        const fs::path from = it->path();
        const fs::path to = fs::path(target) / from.filename();
        auto st = fs::symlink_status(from, ec);
        if (ec) return std::unexpected(io_text(ec));
        if (fs::is_directory(st)) {
            if (auto r = copy_dir_recursive(from.string(), to.string()); !r) return r;
        } else {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected(io_text(ec));
        }
    }
    if (ec) return std::unexpected(io_text(ec));
    return {};
}

void migrate_legacy_bundle_data_dir(const AppHandle& app) {
    if (env_data_dir()) return;
    auto dir = app.app_data_dir();
    if (!dir) return;
    const fs::path data(*dir);
    for (const char* f : {"identity.key.enc", "username.txt", "tarnwick.db"})
        if (exists_meta(data / f)) return;
    if (!data.has_parent_path()) return;
    const fs::path parent = data.parent_path();
    std::error_code ec;
    for (const char* name : {"com.tarnwick.app", "com.tarnwick.desktop"}) {
        fs::path cand = parent / name;
        if (cand == data || !fs::is_directory(cand, ec)) continue;
        if (auto r = copy_dir_recursive(cand.string(), data.string()); r) {
            std::printf("[migrate] copied legacy %s profile \u2192 %s (bundle-ID change)\n", name, data.c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "[migrate] legacy data-dir copy failed (non-fatal, using fresh profile): %s\n",
                         r.error().c_str());
        }
        return;
    }
}
}  // namespace storage


namespace storage {
namespace {
fs::path profile_file(const AppHandle& app, const char* name) { return fs::path(data_dir(app)) / name; }

std::expected<std::string, std::string> read_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// A file written under a temporary name in its final folder, waiting to be
// renamed into place.
struct Staged {
    fs::path tmp;
    fs::path target;
};

void discard(const std::vector<Staged>& staged) {
    for (const auto& s : staged) ::unlink(s.tmp.c_str());
}

std::expected<Staged, std::string> stage(const fs::path& target, std::string_view bytes) {
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return std::unexpected(os_error(errno));
    auto fail_with = [&](int err) -> std::expected<Staged, std::string> {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return std::unexpected(os_error(err));
    };
    if (::fchmod(fd, 0600) != 0) return fail_with(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_with(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_with(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected(os_error(err));
    }
    return Staged{tmpl, target};
}

std::expected<void, std::string> commit(const Staged& s, bool replace) {
    if (replace) {
        if (::rename(s.tmp.c_str(), s.target.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    }
    if (::renameat2(AT_FDCWD, s.tmp.c_str(), AT_FDCWD, s.target.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return std::unexpected(os_error(err));
    // A file system without RENAME_NOREPLACE: link() also refuses an
    // existing name.
    if (::link(s.tmp.c_str(), s.target.c_str()) != 0) return std::unexpected(os_error(errno));
    ::unlink(s.tmp.c_str());
    return {};
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

struct Write {
    const char* name;
    std::string bytes;
};

// Stages every file, then renames them into place in the given order.
std::expected<void, std::string> write_files(const AppHandle& app, const std::vector<Write>& writes,
                                             bool replace = true) {
    const std::string dir = data_dir(app);
    if (auto r = create_private_dir(dir); !r) return r;
    std::vector<Staged> staged;
    for (const auto& w : writes) {
        auto s = stage(fs::path(dir) / w.name, w.bytes);
        if (!s) {
            discard(staged);
            return std::unexpected(s.error());
        }
        staged.push_back(std::move(*s));
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        if (auto r = commit(staged[i], replace); !r) {
            discard(std::vector<Staged>(staged.begin() + static_cast<long>(i), staged.end()));
            return r;
        }
    }
    sync_dir(dir);
    return {};
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Decodes one code point at s[i]; false for a malformed sequence.
bool decode_at(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { cp = c; len = 1; return true; }
    if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return true;
}

// The Unicode White_Space property.
bool is_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}
}  // namespace

std::string_view trim_whitespace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp;
        size_t len;
        if (!decode_at(s, start, cp, len) || !is_space(cp)) break;
        start += len;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back to the first byte of the last code point.
        size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        uint32_t cp;
        size_t len;
        if (!decode_at(s, b, cp, len) || b + len != end || !is_space(cp)) break;
        end = b;
    }
    return s.substr(start, end - start);
}

std::optional<std::string> load_username(const AppHandle& app) {
    auto text = read_file(profile_file(app, kUsernameFile));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto name = trim_whitespace(*text);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::expected<void, std::string> save_username(const AppHandle& app, const std::string& username) {
    return write_files(app, {{kUsernameFile, username}});
}

std::string verifier(const Identity& id) {
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, id.verifying_key.data(), id.verifying_key.size());
    return hex::encode(digest, sizeof digest);
}

std::expected<void, std::string> save_verifier(const AppHandle& app, const Identity& id) {
    return write_files(app, {{kVerifierFile, verifier(id)}});
}

std::expected<bool, std::string> verify_identity(const AppHandle& app, const Identity& id) {
    auto text = read_file(profile_file(app, kVerifierFile));
    if (!text) return std::unexpected(text.error());
    if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return trim_whitespace(*text) == verifier(id);
}

std::optional<std::string> load_display_name(const AppHandle& app) {
    auto text = read_file(profile_file(app, kDisplayNameFile));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return *text;
}

std::expected<void, std::string> save_display_name(const AppHandle& app, const std::string& name) {
    return write_files(app, {{kDisplayNameFile, name}});
}

std::expected<void, std::string> save_derived_profile(const AppHandle& app, const std::string& username,
                                                      const Identity& id,
                                                      const std::optional<std::string>& display_name) {
    std::vector<Write> writes{{kVerifierFile, verifier(id)}};
    if (display_name) writes.push_back({kDisplayNameFile, *display_name});
    writes.push_back({kUsernameFile, username});
    return write_files(app, writes);
}

std::expected<Identity, std::string> load_identity_encrypted(const AppHandle& app, const std::string& password) {
    auto bytes = read_file(profile_file(app, kEncryptedKeyFile));
    if (!bytes) return std::unexpected("failed to read key file: " + bytes.error());
    std::vector<uint8_t> blob(bytes->begin(), bytes->end());
    auto seed = credential::decrypt_key(blob, password);
    if (!seed) return std::unexpected(seed.error());
    return Identity::from_secret_bytes(*seed);
}

std::expected<void, std::string> save_identity_encrypted(const AppHandle& app, const Identity& id,
                                                         const std::string& password) {
    if (encrypted_identity_exists(app))
        return std::unexpected(std::string("identity.key.enc already exists; refusing to replace it"));
    if (auto r = create_private_dir(data_dir(app)); !r) return r;
    auto blob = credential::encrypt_key(id.seed(), password);
    if (!blob) return std::unexpected(blob.error());
    return write_files(app, {{kEncryptedKeyFile, std::string(blob->begin(), blob->end())}}, /*replace=*/false);
}

bool encrypted_identity_exists(const AppHandle& app) { return present(profile_file(app, kEncryptedKeyFile)); }
bool plaintext_identity_exists(const AppHandle& app) { return present(profile_file(app, kPlainKeyFile)); }

void remove_encrypted_identity(const AppHandle& app) { ::unlink(profile_file(app, kEncryptedKeyFile).c_str()); }

void clear_all_identity_files(const AppHandle& app) {
    for (const char* f : {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlainKeyFile, kDisplayNameFile})
        ::unlink(profile_file(app, f).c_str());
}

std::expected<Identity, std::string> migrate_plaintext_identity(const AppHandle& app, const std::string& password) {
    if (encrypted_identity_exists(app))
        return std::unexpected(std::string("identity.key.enc already exists; refusing to replace it"));
    auto bytes = read_file(profile_file(app, kPlainKeyFile));
    if (!bytes) return std::unexpected("failed to read old key: " + bytes.error());
    if (bytes->size() != 32) {
        sodium_memzero(bytes->data(), bytes->size());
        return std::unexpected(std::string("old key file has invalid length"));
    }
    crypto::Key32 seed(reinterpret_cast<const uint8_t*>(bytes->data()));
    sodium_memzero(bytes->data(), bytes->size());
    Identity id = Identity::from_secret_bytes(seed);
    if (auto r = save_identity_encrypted(app, id, password); !r) return std::unexpected(r.error());
    if (::unlink(profile_file(app, kPlainKeyFile).c_str()) != 0)
        return std::unexpected("failed to remove old key file: " + os_error(errno));
    return id;
}
}  // namespace storage
