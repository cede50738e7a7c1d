// Path text as the file system sees it: components, canonical forms and the
// confinement of a write target to a base directory.
#pragma once

#include "base/result.h"

#include <optional>
#include <string>
#include <vector>

namespace files {

// A path split the usual way: repeated "/" and inner "." collapse; a leading
// "." of a relative path and every ".." are kept.
struct PathParts {
    bool absolute = false;
    std::vector<std::string> parts;
};
PathParts split_path(const std::string& path);
std::string join_parts(const PathParts& p, size_t count);

// The path without its last component; none for "/" and the empty path.
std::optional<std::string> parent_of(const std::string& path);
// The last component when it is a name (not "..", not the root).
std::optional<std::string> file_name_of(const std::string& path);
// `dir` joined with `name` by one "/".
std::string join_path(const std::string& dir, const std::string& name);

// The canonical form of an existing path (every link resolved), or errno.
Result<std::string, int> canonicalize(const std::string& path);
// Component-wise: /a/b covers /a/b and /a/b/c, never /a/bc. Both canonical.
bool is_within(const std::string& path, const std::string& base);

// The target a write to `path` touches: the canonical path when something
// exists there (a link is followed), else the canonical parent joined with
// the name; it must lie within `base`.
Result<std::string> verify_within_dir(const std::string& path, const std::string& base);

// Proves, before any folder is created, that the folders `path` needs and
// its target would stay within `base`: the existing part is canonicalised
// and the missing rest applied to it by name. Returns the canonical existing
// ancestor and the missing components of the parent, to be created below it.
struct MissingDirs {
    std::string existing;               // canonical
    std::vector<std::string> to_create;  // names, "." and ".." as given
};
Result<MissingDirs> plan_missing_dirs(const std::string& path, const std::string& base);

}  // namespace files
