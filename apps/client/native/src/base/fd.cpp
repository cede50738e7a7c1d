/*
 * Owns descriptors through Fd and repeats read and write until the whole buffer is done, since
 * either call may stop short or be interrupted. read_regular_at opens the name without following a
 * link, checks the type and size of what it opened, then reads through read_full. Its Fd closes
 * the descriptor on every return.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sys {

Fd& Fd::operator=(Fd&& o) noexcept {
    // A self-move would otherwise close the descriptor and then lose its number.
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

Result<std::string, int> read_full(int fd, size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf.data() + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // End of file is no error: the string just comes back shorter than n.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
}

Result<std::string, ReadError> read_regular_at(int dir, const std::string& name, size_t max) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0) {
        // Kept first, because the fstatat below may overwrite errno.
        const int err = errno;
        // A link (ELOOP under O_NOFOLLOW) or a socket (ENXIO) in its place.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return fail(ReadError{ReadError::NotRegular});
        return fail(ReadError{ReadError::Os, err});
    }
    if (::fstat(fd.get(), &st) != 0) return fail(ReadError{ReadError::Os, errno});
    if (!S_ISREG(st.st_mode)) return fail(ReadError{ReadError::NotRegular});
    if (static_cast<unsigned long long>(st.st_size) > max) return fail(ReadError{ReadError::TooLarge});
    // One byte more than allowed tells a file that grew since the fstat.
    auto bytes = read_full(fd.get(), max + 1);
    if (!bytes) return fail(ReadError{ReadError::Os, bytes.error()});
    // With max 10, a file grown to 12 gives 11 bytes here and is refused.
    if (bytes->size() > max) return fail(ReadError{ReadError::TooLarge});
    return std::move(*bytes);
}

Result<void, int> write_full(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // After 4 of 10 bytes, the next write starts at p + 4 with 6 left.
        p += r;
        n -= static_cast<size_t>(r);
    }
    return {};
}

}  // namespace sys
