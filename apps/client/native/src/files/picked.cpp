#include "files/picked.h"

#include "app_handle.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "files/paths.h"
#include "files/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace {
void add(PickedSet& set, std::string canonical) {
    // A path registered again keeps its first place: a grant never gets younger.
    if (!set.paths.insert(canonical).second) return;
    set.order.push_back(std::move(canonical));
    while (set.order.size() > PickedPaths::kCap) {
        set.paths.erase(set.order.front());
        set.order.pop_front();
    }
}

bool under_any(const PickedSet& folders, const std::string& canonical) {
    return std::any_of(folders.order.begin(), folders.order.end(),
                       [&](const std::string& f) { return files::is_within(canonical, f); });
}

void drop_one(SharedFiles& shared, const std::string& path) {
    auto it = shared.counts.find(path);
    if (it != shared.counts.end() && --it->second <= 0) shared.counts.erase(it);
}
}  // namespace

Result<std::string> PickedPaths::register_path(const std::string& path, bool is_dir) {
    auto canonical = files::canonicalize(path);
    if (!canonical) return fail("failed to canonicalize picked path: " + os_error(canonical.error()));
    auto lock = inner.lock();
    if (!lock) return fail(lock.error());
    add(is_dir ? (*lock)->folders : (*lock)->files, *canonical);
    return *canonical;
}

// The paths tested here come from the bridge, where a name that is not UTF-8
// arrives with U+FFFD in place of its bytes: such a text may name another
// file than the one it was made from, so it grants nothing.
std::optional<std::string> PickedPaths::readable(const std::string& path) {
    if (utf8::has_replacement(path)) return std::nullopt;
    auto canonical = files::canonicalize(path);
    if (!canonical) return std::nullopt;
    auto lock = inner.lock();
    if (!lock) return std::nullopt;
    PickedRegistry& r = **lock;
    if (r.files.paths.count(*canonical) || r.shared.counts.count(*canonical) || under_any(r.folders, *canonical))
        return *canonical;
    return std::nullopt;
}

std::optional<std::string> PickedPaths::listable(const std::string& path) {
    if (utf8::has_replacement(path)) return std::nullopt;
    auto canonical = files::canonicalize(path);
    if (!canonical) return std::nullopt;
    auto lock = inner.lock();
    if (!lock) return std::nullopt;
    if (under_any((*lock)->folders, *canonical)) return *canonical;
    return std::nullopt;
}

void PickedPaths::clear() {
    auto lock = inner.lock();
    if (!lock) return;
    **lock = PickedRegistry{};
}

Result<void> PickedPaths::register_share_file(const std::string& canonical,
                                                                  const std::string& share_id,
                                                                  const std::string& peer_id) {
    auto lock = inner.lock();
    if (!lock) return fail(lock.error());
    SharedFiles& s = (*lock)->shared;
    for (const auto& e : s.order)
        if (e.path == canonical && e.share_id == share_id && e.peer_id == peer_id) return {};
    s.order.push_back(SharedFile{canonical, share_id, peer_id});
    ++s.counts[canonical];
    while (s.order.size() > kCap) {
        drop_one(s, s.order.front().path);
        s.order.pop_front();
    }
    return {};
}

void PickedPaths::forget_share_files(const std::string& share_id, const std::optional<std::string>& peer_id) {
    auto lock = inner.lock();
    if (!lock) return;
    SharedFiles& s = (*lock)->shared;
    std::deque<SharedFile> kept;
    for (auto& e : s.order) {
        if (e.share_id == share_id && (!peer_id || e.peer_id == *peer_id)) drop_one(s, e.path);
        else kept.push_back(std::move(e));
    }
    s.order = std::move(kept);
}

void register_dropped_paths(PickedPaths& picked, const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        // A dropped name that was not UTF-8 reaches us with U+FFFD in it and
        // may name another file: it is not granted.
        if (utf8::has_replacement(p)) continue;
        (void)picked.register_path(p, false);
    }
}

namespace files::picked {
namespace {

// Metadata of a canonical path, read from the opened path itself; a link
// swapped in after the path was resolved is refused.
Result<struct stat, int> stat_canonical(const std::string& canonical) {
    auto fd = open_canonical(canonical, O_PATH);
    if (!fd) return fail(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) return fail(ELOOP);
    return st;
}

std::string name_text(const std::string& path) { return utf8::lossy(file_name_of(path).value_or("")); }

Result<Json> pick_files(AppHandle& app, std::shared_ptr<PickedPaths> picked, bool multiple) {
    auto chosen = app.pick_files(multiple);
    Json out = Json::array();
    if (!chosen) return out;
    for (const auto& path : *chosen) {
        // The dialog answers in text; U+FFFD there stands for bytes it could
        // not carry, so the text may not name the chosen file.
        if (utf8::has_replacement(path)) return fail("invalid picked path: " + utf8::lossy(path));
        TRY(canonical, picked->register_path(path, false));
        auto st = stat_canonical(canonical);
        if (!st) return fail("failed to stat picked file: " + os_error(st.error()));
        out.push_back(Json{{"path", utf8::lossy(canonical)},
                           {"name", name_text(canonical)},
                           {"size", static_cast<uint64_t>(st->st_size)}});
    }
    return out;
}

Result<Json> pick_directory(AppHandle& app, std::shared_ptr<PickedPaths> picked) {
    auto chosen = app.pick_directory();
    if (!chosen) return Json(nullptr);
    if (utf8::has_replacement(*chosen)) return fail("invalid picked folder: " + utf8::lossy(*chosen));
    TRY(canonical, picked->register_path(*chosen, true));
    return Json(utf8::lossy(canonical));
}

Result<Json> stat_file(std::shared_ptr<PickedPaths> picked, std::string path) {
    auto canonical = picked->readable(path);
    if (!canonical) return fail("path is not user-authorized");
    auto st = stat_canonical(*canonical);
    if (!st) return fail("stat failed: " + os_error(st.error()));
    return Json{{"name", name_text(path)},
                {"size", static_cast<uint64_t>(st->st_size)},
                {"isFile", S_ISREG(st->st_mode)}};
}

}  // namespace

std::vector<Command> commands() {
    return {
        command("pick_files", Mode::Async, pick_files, in::app(), in::state<PickedPaths>("state"),
                in::boolean("multiple")),
        command("pick_directory", Mode::Async, pick_directory, in::app(), in::state<PickedPaths>("state")),
        command("stat_file", Mode::Sync, stat_file, in::state<PickedPaths>("state"), in::str("path")),
    };
}

}  // namespace files::picked
