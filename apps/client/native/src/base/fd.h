// An owned file descriptor, the whole-buffer reads and writes over one, and
// the bounded read of a regular file. Errors are errno values, except the
// bounded read's, which also say why a file was refused.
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
// Why a file was not read by `read_regular_at`.
struct ReadError {
    enum Kind { Os, NotRegular, TooLarge } kind;
    int code = 0;  // the errno value of an `Os` failure
};
// The whole of the file `name` in the folder `dir` (or AT_FDCWD), read only
// when it is a regular file of at most `max` bytes: a symbolic link is not
// followed, and a FIFO or device in its place is refused without blocking
// and without reading from it.
Result<std::string, ReadError> read_regular_at(int dir, const std::string& name, size_t max);
// Writes every byte.
Result<void, int> write_full(int fd, const void* data, size_t n);

}  // namespace sys
