// Opening a path that was checked, without following a symbolic link that
// was put in its place after the check: a canonical path holds no links, so
// it is walked from "/" one component at a time, refusing every link.
#pragma once

#include "base/fd.h"
#include "base/result.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace files {

// A canonical path as its folder (opened by the walk) and its last name
// ("." for the root itself).
struct Located {
    sys::Fd dir;
    std::string name;
};
Result<Located, int> locate_canonical(const std::string& canonical);

// Opens a canonical path with `flags` (O_NOFOLLOW and O_CLOEXEC added);
// files are created with mode 0666 before the umask. Errors are errno.
Result<sys::Fd, int> open_canonical(const std::string& canonical, int flags);

// Creates the folders `names` one below the other under the canonical
// folder `base` (mode 0777 before the umask; one that exists is entered),
// never through a link. Errors are errno.
Result<void, int> make_dirs_under(const std::string& base, const std::vector<std::string>& names);

// Creates `path` and its missing ancestors (mode 0777 before the umask).
Result<void, int> make_dirs(const std::string& path);

// One entry of a folder, with its own metadata (links not followed), or the
// errno of that read.
struct DirEntry {
    std::string name;  // the raw bytes
    struct stat st;
    int stat_error;  // 0 when `st` holds the metadata
};
// Where reading a folder failed, and the errno.
struct DirError {
    enum Step { Open, Read } step;
    int code;
};
// Hands each entry of an opened folder to `visit`, in the order the file
// system gives them, "." and ".." left out; a folder of any size is read in
// constant memory. Takes the descriptor over.
Result<void, DirError> for_each_dir_entry(sys::Fd dir, const std::function<void(DirEntry&&)>& visit);
// The same entries gathered.
Result<std::vector<DirEntry>, DirError> read_dir(sys::Fd dir);

}  // namespace files
