// Opening a path that was checked, without following a symbolic link that
// was put in its place after the check: a canonical path holds no links, so
// it is walked from "/" one component at a time, refusing every link.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace files {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_ = -1;
};

// A canonical path as its folder (opened by the walk) and its last name
// ("." for the root itself).
struct Located {
    Fd dir;
    std::string name;
};
std::expected<Located, int> locate_canonical(const std::string& canonical);

// Opens a canonical path with `flags` (O_NOFOLLOW and O_CLOEXEC added);
// files are created with mode 0666 before the umask. Errors are errno.
std::expected<Fd, int> open_canonical(const std::string& canonical, int flags);

// Creates the folders `names` one below the other under the canonical
// folder `base` (mode 0777 before the umask; one that exists is entered),
// never through a link. Errors are errno.
std::expected<void, int> make_dirs_under(const std::string& base, const std::vector<std::string>& names);

// Creates `path` and its missing ancestors (mode 0777 before the umask).
std::expected<void, int> make_dirs(const std::string& path);

// Reads from the current offset until `n` bytes or the end of the file:
// a short read in the middle is continued. Errors are errno.
std::expected<std::string, int> read_full(int fd, size_t n);
// Writes every byte; errno on failure.
std::expected<void, int> write_full(int fd, const void* data, size_t n);

}  // namespace files
