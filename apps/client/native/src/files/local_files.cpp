#include "files/local_files.h"

#include "app_handle.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "files/name_order.h"
#include "files/paths.h"
#include "files/picked.h"
#include "files/safe_open.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace files::local {

std::optional<std::string> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

namespace {

// Steps shared by both writers: the base folder, the proof that the target
// stays inside it, only then its missing parents, and the resolved target.
Result<std::string> prepare_target(const std::string& path, const std::string& base_dir) {
    if (auto r = make_dirs(base_dir); !r) return fail("failed to create base dir: " + os_error(r.error()));
    auto plan = plan_missing_dirs(path, base_dir);
    if (!plan) return fail(plan.error());
    if (!plan->to_create.empty())
        if (auto r = make_dirs_under(plan->existing, plan->to_create); !r)
            return fail("failed to create dirs: " + os_error(r.error()));
    return verify_within_dir(path, base_dir);
}

const char* step_text(atomic_file::Step step) {
    switch (step) {
        case atomic_file::Step::Create: return "failed to create temp file: ";
        case atomic_file::Step::Write: return "failed to write: ";
        case atomic_file::Step::Sync: return "failed to sync file: ";
        case atomic_file::Step::Rename: break;
    }
    return "failed to rename temp file: ";
}

Result<Json> read_file_chunk(std::shared_ptr<PickedPaths> picked, std::string path, uint64_t offset, uint64_t length) {
    auto canonical = picked->readable(path);
    if (!canonical) return fail("file is not user-authorized");
    // Non-blocking: a granted pipe must not stall the main thread.
    auto fd = open_canonical(*canonical, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail("failed to open file: " + os_error(fd.error()));
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return fail("failed to seek: " + os_error(EINVAL));
    if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail("failed to seek: " + os_error(errno));
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, kMaxChunk));
    auto bytes = sys::read_full(fd->get(), n);
    if (!bytes) return fail("failed to read: " + os_error(bytes.error()));
    return Json(base64::encode(*bytes));
}

Result<Json> save_file_chunk(std::string path, std::string chunk, bool append, std::string base_dir) {
    TRY(target, prepare_target(path, base_dir));
    auto bytes = base64::decode(chunk);
    if (!bytes) return fail("invalid base64 chunk: " + bytes.error());
    auto fd = open_canonical(target, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (!fd) return fail("failed to open file for chunk: " + os_error(fd.error()));
    if (auto w = sys::write_full(fd->get(), bytes->data(), bytes->size()); !w)
        return fail("failed to write chunk: " + os_error(w.error()));
    return Json(nullptr);
}

Result<Json> save_file(std::string path, std::vector<uint8_t> data, std::string base_dir) {
    TRY(target, prepare_target(path, base_dir));
    auto loc = locate_canonical(target);
    if (!loc) return fail("failed to create temp file: " + os_error(loc.error()));
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto w = atomic_file::write(loc->dir.get(), loc->name, bytes, 0666); !w)
        return fail(step_text(w.error().step) + os_error(w.error().code));
    return Json(nullptr);
}

// A name of one file in one folder: not empty, no "/" or NUL, not "." or "..".
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The k-th name tried for `name`: itself, then "stem (k).ext" (the
// extension after the last ".", none for a name whose only "." leads). The
// stem is cut at a character boundary so that the name fits NAME_MAX.
std::string numbered_name(const std::string& name, int k) {
    const std::string suffix = k == 0 ? "" : " (" + std::to_string(k) + ")";
    size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos || name.size() - dot + suffix.size() >= NAME_MAX) dot = name.size();
    std::string stem = name.substr(0, dot);
    const std::string ext = name.substr(dot);
    const size_t room = NAME_MAX - ext.size() - suffix.size();
    if (stem.size() > room) stem.resize(utf8::valid_prefix(std::string_view(stem).substr(0, room)));
    return stem + suffix + ext;
}

constexpr int kMaxNameTries = 10000;

// A completed receive: the temporary file (inside `base_dir`) is flushed and
// takes the first free one of "name.ext", "name (1).ext", ... in `base_dir`,
// never replacing anything that already has the name (a link included).
Result<Json> finish_received_file(std::string temp_path, std::string file_name, std::string base_dir) {
    if (!is_plain_name(file_name)) return fail("invalid file name: " + utf8::lossy(file_name));
    TRY(temp, verify_within_dir(temp_path, base_dir));
    struct stat st;
    // The received file itself, never what a link in its place points to.
    if (::lstat(temp_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail("failed to open received file: not a file");
    auto base = canonicalize(base_dir);
    if (!base) return fail("failed to canonicalize base dir: " + os_error(base.error()));
    auto file = open_canonical(temp, O_RDONLY | O_NONBLOCK);
    if (!file) return fail("failed to open received file: " + os_error(file.error()));
    if (::fstat(file->get(), &st) != 0) return fail("failed to open received file: " + os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("failed to open received file: not a file");
    if (::fsync(file->get()) != 0) return fail("failed to sync file: " + os_error(errno));
    auto from = locate_canonical(temp);
    if (!from) return fail("failed to open received file: " + os_error(from.error()));
    auto dir = open_canonical(*base, O_PATH | O_DIRECTORY);
    if (!dir) return fail("failed to open save dir: " + os_error(dir.error()));
    for (int k = 0; k < kMaxNameTries; ++k) {
        const std::string name = numbered_name(file_name, k);
        auto moved = atomic_file::rename_no_replace(from->dir.get(), from->name, dir->get(), name);
        if (moved) {
            atomic_file::sync_dir(dir->get());
            return Json(utf8::lossy(join_path(*base, name)));
        }
        if (moved.error() != EEXIST) return fail("failed to rename temp file: " + os_error(moved.error()));
    }
    return fail("no free file name for " + utf8::lossy(file_name));
}

// The temporary file of a receive that ended without its file (a failure,
// a stall, a removed contact): removed, so that the save folder keeps
// nothing of it. Only a regular file (never a link) inside `base_dir` whose
// name is one a receive gives its temporary file, ".tarnwick-receive-…
// .part", can go, so nothing the user keeps there can. One already gone is
// no error.
Result<Json> discard_received_file(std::string temp_path, std::string base_dir) {
    constexpr std::string_view prefix = ".tarnwick-receive-";
    constexpr std::string_view suffix = ".part";
    const auto name = file_name_of(temp_path);
    const auto not_a_part = [&] { return fail("not a received file's temporary file: " + utf8::lossy(temp_path)); };
    if (!name || name->size() <= prefix.size() + suffix.size() || name->compare(0, prefix.size(), prefix) != 0 ||
        name->compare(name->size() - suffix.size(), suffix.size(), suffix) != 0)
        return not_a_part();
    struct stat st;
    if (::lstat(temp_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Json(nullptr);
        return fail("failed to remove temporary file: " + os_error(errno));
    }
    if (!S_ISREG(st.st_mode)) return not_a_part();
    TRY(temp, verify_within_dir(temp_path, base_dir));
    auto at = locate_canonical(temp);
    if (!at) return fail("failed to remove temporary file: " + os_error(at.error()));
    // By the name inside its folder: were a link put in its place meanwhile,
    // the link would go, not what it points to.
    if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0 && errno != ENOENT)
        return fail("failed to remove temporary file: " + os_error(errno));
    return Json(nullptr);
}

// A received file's folder in the desktop's file manager. Only a folder is
// ever handed to the desktop, never the file: opening a file would run
// whatever handles its kind (a received script, a launcher). The file must
// be a regular one inside `base_dir` (a link in its place is refused), and
// what opens is its canonical parent.
Result<Json> open_containing_folder(AppHandle& app, std::string path, std::string base_dir) {
    TRY(target, verify_within_dir(path, base_dir));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail("the file is no longer there: " + os_error(errno));
    if (S_ISLNK(st.st_mode) || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("not a received file: " + utf8::lossy(path));
    auto folder = parent_of(target);
    if (!folder) return fail("not a received file: " + utf8::lossy(path));
    TRY_VOID(app.open_folder(*folder));
    return Json(nullptr);
}

struct Entry {
    std::string name;  // as text
    uint64_t size;
    bool is_dir;
};

Result<Json> list_directory(std::shared_ptr<PickedPaths> picked, std::string path) {
    auto canonical = picked->listable(path);
    if (!canonical) return fail("directory is not user-authorized");
    auto fd = open_canonical(*canonical, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail("failed to read directory: " + os_error(fd.error()));
    auto listed = read_dir(std::move(*fd));
    if (!listed) {
        const DirError& e = listed.error();
        return fail((e.step == DirError::Open ? "failed to read directory: " : "failed to read entry: ") +
                    os_error(e.code));
    }
    std::vector<Entry> entries;
    for (const auto& e : *listed) {
        if (e.stat_error) return fail("failed to read metadata: " + os_error(e.stat_error));
        if (e.name[0] == '.') continue;
        entries.push_back(Entry{utf8::lossy(e.name), static_cast<uint64_t>(e.st.st_size), S_ISDIR(e.st.st_mode)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return listed_before(a.is_dir, a.name, b.is_dir, b.name);
    });
    Json out = Json::array();
    for (const auto& e : entries)
        out.push_back(Json{{"name", e.name},
                           {"size", e.size},
                           {"is_dir", e.is_dir},
                           {"path", utf8::lossy(join_path(path, e.name))}});
    return out;
}

Result<Json> get_default_save_dir() {
    auto home = home_dir();
    if (!home) return fail("could not determine home directory");
    std::string folder = join_path(*home, "tarnwick");
    if (auto r = make_dirs(folder); !r) return fail("failed to create save dir: " + os_error(r.error()));
    return Json(utf8::lossy(folder));
}

// A folder named in the user's XDG user-dirs file (XDG_DESKTOP_DIR, ...).
std::optional<std::string> user_dir(const char* key, const std::string& home) {
    std::string config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
    else config = home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    const std::string prefix = std::string(key) + "=\"";
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
        size_t open = start + prefix.size();
        size_t close = line.find('"', open);
        if (close == std::string::npos) continue;
        std::string value = line.substr(open, close - open);
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
    }
    return std::nullopt;
}

Result<Json> get_downloads_dir() {
    auto home = home_dir();
    if (home) {
        if (auto d = user_dir("XDG_DESKTOP_DIR", *home)) return Json(utf8::lossy(*d));
        if (auto d = user_dir("XDG_DOWNLOAD_DIR", *home)) return Json(utf8::lossy(*d));
        return Json(utf8::lossy(join_path(*home, "Desktop")));
    }
    return fail("could not determine desktop directory");
}

}  // namespace

std::vector<Command> commands() {
    return {
        command("read_file_chunk", Mode::Sync, read_file_chunk, in::state<PickedPaths>("state"), in::str("path"),
                in::u64("offset"), in::u64("length")),
        command("save_file_chunk", Mode::Sync, save_file_chunk, in::str("path"), in::str("chunkBase64"),
                in::boolean("append"), in::str("baseDir")),
        command("save_file", Mode::Sync, save_file, in::str("path"), in::bytes("data"), in::str("baseDir")),
        command("finish_received_file", Mode::Sync, finish_received_file, in::str("tempPath"), in::str("fileName"),
                in::str("baseDir")),
        command("list_directory", Mode::Sync, list_directory, in::state<PickedPaths>("state"), in::str("path")),
        command("get_downloads_dir", Mode::Sync, get_downloads_dir),
        command("get_default_save_dir", Mode::Sync, get_default_save_dir),
        command("discard_received_file", Mode::Sync, discard_received_file, in::str("tempPath"),
                in::str("baseDir")),
        command("open_containing_folder", Mode::Sync, open_containing_folder, in::app(), in::str("path"),
                in::str("baseDir")),
    };
}

}  // namespace files::local
