/*
 * Walks canonical paths by directory descriptors, so that a link swapped in for a folder is
 * refused instead of followed. locate_canonical goes down to the last folder, and open_canonical
 * opens the final name relative to it; make_dirs_under continues the same walk while creating.
 * make_dirs works on plain path text and does follow links. The readers list a folder from a
 * descriptor that is already open.
 */
#include "files/safe_open.h"

#include "files/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace files {

namespace {
constexpr int kDirWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<sys::Fd, int> open_root() {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    return sys::Fd(fd);
}

Result<sys::Fd, int> step_into(const sys::Fd& dir, const std::string& name) {
    int fd = ::openat(dir.get(), name.c_str(), kDirWalk);
    if (fd < 0) return fail(errno);
    return sys::Fd(fd);
}
}  // namespace

Result<Located, int> locate_canonical(const std::string& canonical) {
    PathParts p = split_path(canonical);
    // Only an absolute path without "." or ".." is canonical.
    if (!p.absolute) return fail(EINVAL);
    for (const auto& c : p.parts)
        if (c == "." || c == "..") return fail(EINVAL);
    auto dir = open_root();
    if (!dir) return fail(dir.error());
    if (p.parts.empty()) return Located{std::move(*dir), "."};
    // Every component but the last is entered: "/a/b/c" steps into a and b and leaves c to the
    // caller.
    for (size_t k = 0; k + 1 < p.parts.size(); ++k) {
        auto next = step_into(*dir, p.parts[k]);
        if (!next) return fail(next.error());
        *dir = std::move(*next);
    }
    return Located{std::move(*dir), p.parts.back()};
}

Result<sys::Fd, int> open_canonical(const std::string& canonical, int flags) {
    auto loc = locate_canonical(canonical);
    if (!loc) return fail(loc.error());
    // With O_PATH and no O_DIRECTORY, O_NOFOLLOW does not fail on a final link but opens the link
    // itself, so such callers must check the type.
    int fd = ::openat(loc->dir.get(), loc->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
    return sys::Fd(fd);
}

Result<void, int> make_dirs_under(const std::string& base, const std::vector<std::string>& names) {
    auto dir = open_canonical(base, O_PATH | O_DIRECTORY);
    if (!dir) return fail(dir.error());
    for (const auto& name : names) {
        if (name == ".") continue;
        // EEXIST may also mean a file or a link; step_into then refuses it. A ".." is entered,
        // never created.
        if (name != ".." && ::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(errno);
        auto next = step_into(*dir, name);
        if (!next) return fail(next.error());
        *dir = std::move(*next);
    }
    return {};
}

Result<void, int> make_dirs(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    struct stat st;
    if (err == EEXIST) {
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return fail(err);
    }
    if (err != ENOENT) return fail(err);
    auto parent = parent_of(path);
    if (!parent || parent->empty() || *parent == path) return fail(err);
    if (auto r = make_dirs(*parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
    // Another process may have made the folder in between; that counts as success.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(err);
}

Result<void, DirError> for_each_dir_entry(sys::Fd dir, const std::function<void(DirEntry&&)>& visit) {
    DIR* d = ::fdopendir(dir.get());
    if (!d) return fail(DirError{DirError::Open, errno});
    // The stream owns the descriptor from here and closedir closes it; keeping it in `dir` too
    // would close it twice.
    dir.release();
    std::unique_ptr<DIR, int (*)(DIR*)> owned(d, ::closedir);
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fail(DirError{DirError::Read, errno});
            return {};
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry{std::move(name), {}, 0};
        if (::fstatat(::dirfd(d), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) entry.stat_error = errno;
        visit(std::move(entry));
    }
}

Result<std::vector<DirEntry>, DirError> read_dir(sys::Fd dir) {
    std::vector<DirEntry> out;
    auto done = for_each_dir_entry(std::move(dir), [&](DirEntry&& e) { out.push_back(std::move(e)); });
    if (!done) return fail(done.error());
    return out;
}

}  // namespace files
