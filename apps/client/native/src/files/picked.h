// The registry of files and folders the user granted: by a pick dialog, by
// a drop on the window, or by a share's resolved file.
#pragma once

#include "guarded.h"

#include <deque>
#include <expected>
#include <set>
#include <string>
#include <vector>

struct PickedSet {
    std::deque<std::string> order;  // oldest first
    std::set<std::string> paths;    // canonical
};

struct PickedRegistry {
    PickedSet files;
    PickedSet folders;
};

struct PickedPaths {
    static constexpr size_t kCap = 512;
    Guarded<PickedRegistry> inner;

    std::expected<void, std::string> register_path(const std::string& path, bool is_dir);
    void clear();
};

// The native handler of files dropped on the window.
void register_dropped_paths(PickedPaths& picked, const std::vector<std::string>& paths);
