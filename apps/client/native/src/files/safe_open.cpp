#include "files/safe_open.h"

#include "files/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
constexpr int kDirWalk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<Fd, int> open_root() {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

std::expected<Fd, int> step_into(const Fd& dir, const std::string& name) {
    int fd = ::openat(dir.get(), name.c_str(), kDirWalk);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}
}  // namespace

std::expected<Located, int> locate_canonical(const std::string& canonical) {
    PathParts p = split_path(canonical);
    // Only an absolute path without "." or ".." is canonical.
    if (!p.absolute) return std::unexpected(EINVAL);
    for (const auto& c : p.parts)
        if (c == "." || c == "..") return std::unexpected(EINVAL);
    auto dir = open_root();
    if (!dir) return std::unexpected(dir.error());
    if (p.parts.empty()) return Located{std::move(*dir), "."};
    for (size_t k = 0; k + 1 < p.parts.size(); ++k) {
        auto next = step_into(*dir, p.parts[k]);
        if (!next) return std::unexpected(next.error());
        *dir = std::move(*next);
    }
    return Located{std::move(*dir), p.parts.back()};
}

std::expected<Fd, int> open_canonical(const std::string& canonical, int flags) {
    auto loc = locate_canonical(canonical);
    if (!loc) return std::unexpected(loc.error());
    int fd = ::openat(loc->dir.get(), loc->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno);
    return Fd(fd);
}

std::expected<void, int> make_dirs_under(const std::string& base, const std::vector<std::string>& names) {
    auto dir = open_canonical(base, O_PATH | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    for (const auto& name : names) {
        if (name == ".") continue;
        if (name != ".." && ::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(errno);
        auto next = step_into(*dir, name);
        if (!next) return std::unexpected(next.error());
        *dir = std::move(*next);
    }
    return {};
}

std::expected<void, int> make_dirs(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    struct stat st;
    if (err == EEXIST) {
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(err);
    }
    if (err != ENOENT) return std::unexpected(err);
    auto parent = parent_of(path);
    if (!parent || parent->empty() || *parent == path) return std::unexpected(err);
    if (auto r = make_dirs(*parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(err);
}

std::expected<std::string, int> read_full(int fd, size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf.data() + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
}

std::expected<void, int> write_full(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return {};
}

}  // namespace files
