#include "identity/file_set.h"

#include "base/atomic_file.h"
#include "base/fd.h"
#include "base/os_error.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

namespace file_set {
namespace {

// One line of the marker: "put NAME", "add NAME" (a put that never
// replaces) or "remove NAME".
struct Entry {
    std::string verb;
    std::string name;
};

std::string marker_text(const Plan& plan) {
    std::string text;
    for (const auto& p : plan.puts) text += (p.replace ? "put " : "add ") + p.name + "\n";
    for (const auto& r : plan.removals) text += "remove " + r + "\n";
    return text;
}

// The marker's entries; nothing when it is missing, unreadable or lists
// anything but the given names.
std::optional<std::vector<Entry>> read_marker(int dir, const std::vector<std::string>& names) {
    // A marker lists a handful of names; anything larger is not one.
    constexpr size_t kMarkerMax = 4096;
    auto text = sys::read_regular_at(dir, kMarkerFile, kMarkerMax);
    if (!text) return std::nullopt;
    std::vector<Entry> entries;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) return std::nullopt;
        Entry e{line.substr(0, space), line.substr(space + 1)};
        if (e.verb != "put" && e.verb != "add" && e.verb != "remove") return std::nullopt;
        if (std::find(names.begin(), names.end(), e.name) == names.end()) return std::nullopt;
        entries.push_back(std::move(e));
    }
    return entries;
}

bool exists_at(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Renames `from` onto `to`; with `replace` false only where `to` is free.
int rename_at(int dir, const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: link() also refuses a taken name.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
    (void)::unlinkat(dir, from.c_str(), 0);
    return 0;
}

int remove_at(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
    return errno;
}

int stage(int dir, const Put& put) {
    const std::string staged = staged_name(put.name);
    (void)::unlinkat(dir, staged.c_str(), 0);
    sys::Fd fd(::openat(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return errno;
    if (auto w = sys::write_full(fd.get(), put.bytes.data(), put.bytes.size()); !w) return w.error();
    if (::fsync(fd.get()) != 0) return errno;
    if (::close(fd.release()) != 0) return errno;
    return 0;
}

void drop_staged(int dir, const Plan& plan) {
    for (const auto& p : plan.puts) (void)::unlinkat(dir, staged_name(p.name).c_str(), 0);
}

}  // namespace

std::string staged_name(const std::string& name) { return name + ".staged"; }

Result<void, Failure> write(int dir, const Plan& plan, const StepHook& hook) {
    auto stopped = [&](const std::string& step) { return hook && !hook(step); };
    auto halt = [](const std::string& step) { return fail(Failure{step, "stopped before " + step}); };
    auto failed = [](const std::string& step, std::string text) { return fail(Failure{step, std::move(text)}); };

    for (const auto& p : plan.puts) {
        const std::string step = "stage " + p.name;
        if (stopped(step)) return halt(step);
        int err = (!p.replace && exists_at(dir, p.name)) ? EEXIST : stage(dir, p);
        if (err != 0) {
            drop_staged(dir, plan);
            return failed(step, os_error(err));
        }
    }
    // The staged names are on disk before a marker can point at them.
    atomic_file::sync_dir(dir);
    if (plan.check) {
        if (stopped("check")) return halt("check");
        if (auto r = plan.check(dir); !r) {
            drop_staged(dir, plan);
            return failed("check", r.error());
        }
    }
    if (stopped("mark")) return halt("mark");
    if (auto r = atomic_file::write(dir, kMarkerFile, marker_text(plan), 0600); !r) {
        drop_staged(dir, plan);
        return failed("mark", os_error(r.error().code));
    }

    for (const auto& p : plan.puts) {
        const std::string step = "put " + p.name;
        if (stopped(step)) return halt(step);
        if (int err = rename_at(dir, staged_name(p.name), p.name, p.replace); err != 0)
            return failed(step, os_error(err));
    }
    for (const auto& name : plan.removals) {
        const std::string step = "remove " + name;
        if (stopped(step)) return halt(step);
        if (int err = remove_at(dir, name); err != 0) return failed(step, os_error(err));
    }
    if (stopped("unmark")) return halt("unmark");
    if (int err = remove_at(dir, kMarkerFile); err != 0) return failed("unmark", os_error(err));
    atomic_file::sync_dir(dir);
    return {};
}

void settle(int dir, const std::vector<std::string>& names) {
    auto entries = read_marker(dir, names);
    if (!entries) {
        discard(dir, names);
        return;
    }
    for (const auto& e : *entries) {
        if (e.verb == "remove") continue;
        const std::string staged = staged_name(e.name);
        // Gone already: renamed into place before the interruption.
        if (!exists_at(dir, staged)) continue;
        const int err = rename_at(dir, staged, e.name, e.verb == "put");
        // A file that must not be replaced appeared in the meantime: the set
        // is given up before it removes anything.
        if (err == EEXIST) {
            discard(dir, names);
            return;
        }
        if (err != 0) return;
    }
    for (const auto& e : *entries)
        if (e.verb == "remove" && remove_at(dir, e.name) != 0) return;
    if (remove_at(dir, kMarkerFile) == 0) atomic_file::sync_dir(dir);
}

void discard(int dir, const std::vector<std::string>& names) {
    bool removed = ::unlinkat(dir, kMarkerFile, 0) == 0;
    for (const auto& name : names) removed |= ::unlinkat(dir, staged_name(name).c_str(), 0) == 0;
    // Nothing to flush at the usual start, where nothing was left.
    if (removed) atomic_file::sync_dir(dir);
}

}  // namespace file_set
