// The atomic file write: the bytes go to a temporary file in the target's
// folder, are flushed to disk, and the temporary file is then renamed over
// the target, so that a reader finds the old content or the new, never a
// part, and a failed write leaves the old content in place.
#pragma once

#include "base/result.h"

#include <sys/types.h>

#include <string>
#include <string_view>

namespace atomic_file {

// Where a write failed, and the errno value.
enum class Step { Create, Write, Sync, Rename };
struct Error {
    Step step;
    int code;
};

// A file written and flushed under a temporary name in the folder `dir`
// (an open descriptor the caller keeps open), waiting to be renamed onto
// `name`. Dropped uncommitted, it removes its temporary file.
class Staged {
public:
    // Creates the temporary file with `mode` (before the umask) and writes it.
    static Result<Staged, Error> write(int dir, std::string name, std::string_view bytes, mode_t mode);

    // Renames the file onto its name; with `replace` false only where no
    // file has that name yet.
    Result<void, Error> commit(bool replace = true);

    Staged(Staged&& o) noexcept;
    Staged& operator=(Staged&&) = delete;
    Staged(const Staged&) = delete;
    ~Staged();

private:
    Staged(int dir, std::string temp, std::string name) : dir_(dir), temp_(std::move(temp)), name_(std::move(name)) {}
    int dir_;
    std::string temp_;
    std::string name_;
    bool pending_ = true;
};

// Renames `from` (in the folder `from_dir`) onto `to` (in `to_dir`) only
// where no file, folder or link has that name yet (EEXIST otherwise).
// Errors are errno values.
Result<void, int> rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Flushes a folder, so that the names renamed into it are durable.
void sync_dir(int dir);

// One file: staged, renamed over `name`, the folder flushed.
Result<void, Error> write(int dir, const std::string& name, std::string_view bytes, mode_t mode);

}  // namespace atomic_file
