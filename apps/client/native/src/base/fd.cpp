#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace sys {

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

Result<std::string, int> read_full(int fd, size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf.data() + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
}

Result<std::string, int> read_all(int fd) {
    constexpr size_t kStep = 65536;
    std::string out;
    for (;;) {
        TRY(part, read_full(fd, kStep));
        out += part;
        if (part.size() < kStep) return out;
    }
}

Result<void, int> write_full(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return {};
}

}  // namespace sys
