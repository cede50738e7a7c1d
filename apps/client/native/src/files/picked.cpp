#include "files/picked.h"

#include "text.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
void add(PickedSet& set, std::string canonical) {
    if (set.paths.count(canonical)) return;
    set.paths.insert(canonical);
    set.order.push_back(std::move(canonical));
    while (set.order.size() > PickedPaths::kCap) {
        set.paths.erase(set.order.front());
        set.order.pop_front();
    }
}
}  // namespace

std::expected<void, std::string> PickedPaths::register_path(const std::string& path, bool is_dir) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        return std::unexpected("failed to canonicalize picked path: " + os_error(errno));
    auto lock = inner.lock();
    if (!lock) return std::unexpected(lock.error());
    add(is_dir ? (*lock)->folders : (*lock)->files, buf);
    return {};
}

void PickedPaths::clear() {
    auto lock = inner.lock();
    if (!lock) return;
    (*lock)->files = {};
    (*lock)->folders = {};
}

void register_dropped_paths(PickedPaths& picked, const std::vector<std::string>& paths) {
    for (const auto& p : paths) (void)picked.register_path(p, false);
}
