// An owned file descriptor and the whole-buffer reads and writes over one.
// Errors are errno values.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <string>

namespace sys {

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

// Reads from the current offset until `n` bytes or the end of the file: a
// short read in the middle is continued.
Result<std::string, int> read_full(int fd, size_t n);
// Reads from the current offset to the end of the file.
Result<std::string, int> read_all(int fd);
// Writes every byte.
Result<void, int> write_full(int fd, const void* data, size_t n);

}  // namespace sys
