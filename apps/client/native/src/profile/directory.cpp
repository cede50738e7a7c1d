/*
 * Finds the profile directory, creates it privately and copies an older profile into it. An
 * environment override decides both where the profile is and whether the legacy copy runs at all.
 * Filesystem failures come back as the operating system's text in a Result, except in the legacy
 * copy, which prints them and lets start-up go on.
 */
#include "profile/directory.h"

#include "app_handle.h"
#include "base/os_error.h"
#include "base/utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace profile {
namespace {
const char* env_data_dir() {
    const char* v = std::getenv("TARNWICK_DATA_DIR");
    // A value that is not UTF-8 counts as unset; an empty one counts as set.
    if (v && utf8::is_valid(v)) return v;
    return nullptr;
}

std::string io_text(const std::error_code& ec) { return os_error(ec.value()); }

bool exists_meta(const fs::path& p) {
    std::error_code ec;
    // Asking about the link itself makes a dangling symlink count as present.
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}
}  // namespace

std::string data_dir(const AppHandle& app) {
    if (const char* v = env_data_dir()) return *v ? std::string(v) : std::string(".");
    if (auto d = app.app_data_dir()) return *d;
    return ".";
}

namespace {
// A profile directory that others can read is made the user's alone. One
// that is not the user's own, or a shared one (the sticky bit, as on
// /tmp), is left as it is.
void tighten(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Mode 0755 has group and other bits (0755 & 077 is 055) and becomes 0700; 0700 gives 0 and is
    // left alone.
    if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) || (st.st_mode & 077) == 0) return;
    (void)::chmod(path.c_str(), 0700);
}
}  // namespace

Result<void> create_private_dir(const std::string& path) {
    fs::path p(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
        tighten(path);
        return {};
    }
    // A bare name such as "data" has an empty parent path, and there is nothing to create above
    // it.
    if (p.has_parent_path() && !p.parent_path().empty()) {
        fs::create_directories(p.parent_path(), ec);
        if (ec) return fail(io_text(ec));
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        // errno is saved at once because the filesystem call below may change it. A directory that
        // has appeared since the first check counts as success.
        int err = errno;
        if (err == EEXIST && fs::is_directory(p, ec)) return {};
        return fail(os_error(err));
    }
    return {};
}

// Merges into an existing target, overwriting files of the same name, and stops at the first error
// with what was copied so far left in place.
Result<void> copy_dir_recursive(const std::string& source, const std::string& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(io_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return fail(io_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(io_text(ec));
        const fs::path from = it->path();
        const fs::path to = fs::path(target) / from.filename();
        // The status is the link's own, so a symlink to a directory is not descended into.
        auto st = fs::symlink_status(from, ec);
        if (ec) return fail(io_text(ec));
        if (fs::is_directory(st)) {
            if (auto r = copy_dir_recursive(from.string(), to.string()); !r) return r;
        } else {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) return fail(io_text(ec));
        }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run.
    if (ec) return fail(io_text(ec));
    return {};
}

void migrate_legacy_bundle_data_dir(const AppHandle& app) {
    if (env_data_dir()) return;
    auto dir = app.app_data_dir();
    if (!dir) return;
    const fs::path data(*dir);
    // One of these files is enough to mark a profile in use. The check must come before the copy,
    // which overwrites files of the same name.
    for (const char* f : {"identity.key.enc", "username.txt", "tarnwick.db"})
        if (exists_meta(data / f)) return;
    if (!data.has_parent_path()) return;
    const fs::path parent = data.parent_path();
    std::error_code ec;
    for (const char* name : {"com.tarnwick.app", "com.tarnwick.desktop"}) {
        fs::path cand = parent / name;
        // The current directory may itself bear one of the legacy names, and must not be copied
        // onto itself.
        if (cand == data || !fs::is_directory(cand, ec)) continue;
        if (auto r = copy_dir_recursive(cand.string(), data.string()); r) {
            std::printf("[migrate] copied legacy %s profile \u2192 %s (bundle-ID change)\n", name, data.c_str());
            std::fflush(stdout);
        } else {
            std::fprintf(stderr, "[migrate] legacy data-dir copy failed (non-fatal, using fresh profile): %s\n",
                         r.error().c_str());
        }
        // The first legacy directory found settles it, whether or not its copy succeeded; the
        // second is then not tried.
        return;
    }
}
}  // namespace profile
