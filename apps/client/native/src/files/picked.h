// The registry of files and folders the user granted: by a pick dialog or a
// drop on the window; beside it, the files resolved for a peer inside a
// share. It lives in memory only and is emptied when the identity is locked.
#pragma once

#include "base/guarded.h"
#include "base/result.h"
#include "command.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Canonical paths in the order of first registration, with a set for look-up.
struct PickedSet {
    std::deque<std::string> order;         // oldest first
    std::unordered_set<std::string> paths;  // the same paths
};

// A file resolved for one peer in one share. Kept apart from the user's own
// grants so that a peer's pulls never push those out, and dropped when the
// share or the peer's grant goes.
struct SharedFile {
    std::string path;  // canonical
    std::string share_id;
    std::string peer_id;
};
struct SharedFiles {
    std::deque<SharedFile> order;                  // oldest first
    std::unordered_map<std::string, int> counts;  // path -> entries naming it
};

struct PickedRegistry {
    PickedSet files;
    PickedSet folders;
    SharedFiles shared;
};

struct PickedPaths {
    static constexpr size_t kCap = 512;
    Guarded<PickedRegistry> inner;

    // Canonicalises and grants the path; returns the canonical path.
    Result<std::string> register_path(const std::string& path, bool is_dir);
    // The canonical path when it is a granted file, lies under a granted
    // folder, or was resolved for a share; none otherwise (or when the path
    // does not exist, or the lock is poisoned).
    std::optional<std::string> readable(const std::string& path);
    // The canonical path when it lies under a granted folder.
    std::optional<std::string> listable(const std::string& path);
    bool is_readable(const std::string& path) { return readable(path).has_value(); }
    bool is_listable(const std::string& path) { return listable(path).has_value(); }
    // Forgets every grant; a poisoned lock leaves the registry as it is.
    void clear();

    // A canonical file resolved for `peer_id` in `share_id`.
    Result<void> register_share_file(const std::string& canonical, const std::string& share_id,
                                                         const std::string& peer_id);
    // Drops the files resolved in a share: for one peer, or for all when none.
    void forget_share_files(const std::string& share_id, const std::optional<std::string>& peer_id);
};

// The native handler of files dropped on the window: each is granted as a
// file (a dropped folder is therefore not listable); failures are skipped.
void register_dropped_paths(PickedPaths& picked, const std::vector<std::string>& paths);

namespace files::picked {
// pick_files, pick_directory, stat_file.
std::vector<Command> commands();
}  // namespace files::picked
