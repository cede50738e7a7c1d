/*
 * Stages a file's bytes under a random temporary name, then renames it into place. Staged owns
 * that temporary name from creation until commit succeeds, so an early return removes it through
 * the destructor. All names are resolved relative to an open folder descriptor, which is borrowed
 * and must outlive the Staged object.
 */
#include "base/atomic_file.h"

#include "base/fd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace atomic_file {
namespace {

// A name no user file has, of a fixed length whatever the target's name.
std::string temp_name() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned char raw[12];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t r = ::getrandom(raw + got, sizeof raw - got, 0);
        if (r > 0) got += static_cast<size_t>(r);
        else if (errno != EINTR) break;
    }
    std::string name = ".tarnwick-";
    // Each byte picks one digit: 200 % 36 is 20, which gives 'k'. With 12 bytes the name is 26
    // characters long.
    for (unsigned char c : raw) name += digits[c % 36];
    return name + ".tmp";
}

}  // namespace

Result<Staged, Error> Staged::write(int dir, std::string name, std::string_view bytes, mode_t mode) {
    std::string temp;
    sys::Fd fd;
    // O_EXCL makes a taken name fail with EEXIST, and only that error draws another name, up to 64
    // times.
    for (int attempt = 0; attempt < 64 && fd.get() < 0; ++attempt) {
        temp = temp_name();
        int f = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f >= 0) fd = sys::Fd(f);
        else if (errno != EEXIST) return fail(Error{Step::Create, errno});
    }
    if (fd.get() < 0) return fail(Error{Step::Create, EEXIST});
    Staged staged(dir, std::move(temp), std::move(name));
    if (auto w = sys::write_full(fd.get(), bytes.data(), bytes.size()); !w)
        return fail(Error{Step::Write, w.error()});
    if (::fsync(fd.get()) != 0) return fail(Error{Step::Sync, errno});
    // Released first so that the Fd does not close the same number again; a close error still
    // counts as a failed write.
    if (::close(fd.release()) != 0) return fail(Error{Step::Sync, errno});
    return staged;
}

Result<void, Error> Staged::commit(bool replace) {
    if (replace) {
        if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) return fail(Error{Step::Rename, errno});
    } else if (auto r = rename_no_replace(dir_, temp_, dir_, name_); !r) {
        return fail(Error{Step::Rename, r.error()});
    }
    pending_ = false;
    return {};
}

Staged::Staged(Staged&& o) noexcept
    : dir_(o.dir_), temp_(std::move(o.temp_)), name_(std::move(o.name_)), pending_(o.pending_) {
    // The moved-from object must not delete the file its successor now owns.
    o.pending_ = false;
}

Staged::~Staged() {
    if (pending_) (void)::unlinkat(dir_, temp_.c_str(), 0);
}

Result<void, int> rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    // Only these two errors lead to the link fallback, where the file briefly has both names.
    if (err != EINVAL && err != ENOSYS) return fail(err);
    // A file system without RENAME_NOREPLACE: link() also refuses an
    // existing name.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return fail(errno);
    (void)::unlinkat(from_dir, from.c_str(), 0);
    return {};
}

void sync_dir(int dir) {
    // Opening the folder anew also serves an O_PATH descriptor, which fsync refuses. Failures are
    // not reported.
    int d = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    (void)::fsync(d);
    ::close(d);
}

Result<void, Error> write(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
    TRY(staged, Staged::write(dir, name, bytes, mode));
    TRY_VOID(staged.commit());
    sync_dir(dir);
    return {};
}

}  // namespace atomic_file
