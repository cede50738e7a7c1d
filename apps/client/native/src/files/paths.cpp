/*
 * Splits and joins path text, and decides whether a write target stays inside a base directory.
 * Both confinement checks resolve links with realpath first and compare afterwards, since a
 * textual prefix proves nothing while links or ".." remain. plan_missing_dirs deals with a parent
 * that does not exist yet, verify_within_dir with a target whose parent does; each answers for the
 * moment of the call only.
 */
#include "files/paths.h"

#include "base/os_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace files {

PathParts split_path(const std::string& path) {
    PathParts p;
    p.absolute = !path.empty() && path[0] == '/';
    size_t i = 0;
    bool first = true;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        // A component runs to the next slash or the end, so a trailing slash adds nothing: "a//b/"
        // gives "a" and "b".
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string c = path.substr(i, j - i);
        // A leading "." of a relative path is kept, every other one dropped.
        if (c != "." || (first && !p.absolute)) p.parts.push_back(std::move(c));
        first = false;
        i = j;
    }
    return p;
}

std::string join_parts(const PathParts& p, size_t count) {
    std::string out = p.absolute ? "/" : "";
    for (size_t k = 0; k < count && k < p.parts.size(); ++k) {
        if (k > 0) out += '/';
        out += p.parts[k];
    }
    return out;
}

std::optional<std::string> parent_of(const std::string& path) {
    PathParts p = split_path(path);
    if (p.parts.empty()) return std::nullopt;
    // One component fewer: "/a" gives "/", and the relative "a" gives the empty text, which
    // plan_missing_dirs reads as ".".
    return join_parts(p, p.parts.size() - 1);
}

std::optional<std::string> file_name_of(const std::string& path) {
    PathParts p = split_path(path);
    if (p.parts.empty()) return std::nullopt;
    const std::string& last = p.parts.back();
    if (last == ".." || last == ".") return std::nullopt;
    return last;
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

Result<std::string, int> canonicalize(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return fail(errno);
    std::string out(r);
    std::free(r);
    return out;
}

bool is_within(const std::string& path, const std::string& base) {
    // The root already ends in the slash that the boundary test below looks for: for "/etc" that
    // test would see 'e' and refuse.
    if (base == "/") return !path.empty() && path[0] == '/';
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

Result<std::string> verify_within_dir(const std::string& path, const std::string& base) {
    std::string resolved;
    struct stat st;
    // lstat sees a dangling link as existing, so canonicalize fails on it and the path is refused;
    // stat would report nothing there and pass the link off as a new name.
    if (::lstat(path.c_str(), &st) == 0) {
        auto c = canonicalize(path);
        if (!c) return fail("failed to canonicalize path: " + os_error(c.error()));
        resolved = *c;
    } else {
        auto parent = parent_of(path);
        if (!parent) return fail("path has no parent directory");
        auto cp = canonicalize(*parent);
        if (!cp) return fail("failed to canonicalize parent: " + os_error(cp.error()));
        auto name = file_name_of(path);
        if (!name) return fail("path has no file name");
        resolved = join_path(*cp, *name);
    }
    auto cb = canonicalize(base);
    if (!cb) return fail("failed to canonicalize base dir: " + os_error(cb.error()));
    if (!is_within(resolved, *cb)) return fail("path escapes allowed directory: " + resolved);
    return resolved;
}

Result<MissingDirs> plan_missing_dirs(const std::string& path, const std::string& base) {
    auto parent = parent_of(path);
    if (!parent) return MissingDirs{};
    PathParts pp = split_path(*parent);
    // The deepest ancestor of the parent that exists (a link counts).
    size_t have = pp.parts.size();
    // Stops at the latest at 0, where the prefix is "/" or empty; the unsigned `have` must not go
    // below that.
    for (;; --have) {
        std::string prefix = join_parts(pp, have);
        struct stat st;
        if (::lstat(prefix.empty() ? "." : prefix.c_str(), &st) == 0) break;
        if (have == 0) break;
    }
    // An empty plan says only that no folder is missing; the base has not been compared yet.
    if (have == pp.parts.size()) return MissingDirs{};  // nothing to create
    std::string prefix = join_parts(pp, have);
    auto existing = canonicalize(prefix.empty() ? "." : prefix);
    if (!existing) return fail("failed to canonicalize parent: " + os_error(existing.error()));

    // The folders to be made are new, so their ".." is their real parent:
    // the rest can be applied by name.
    PathParts lexical = split_path(*existing);
    MissingDirs plan{*existing, {}};
    auto apply = [&](const std::string& c) {
        if (c == ".") return;
        if (c == "..") {
            if (!lexical.parts.empty()) lexical.parts.pop_back();
        } else {
            lexical.parts.push_back(c);
        }
    };
    // With only /srv present and base /srv, "/srv/a/../../x/f" has `have` 1; applying a, .., .., x
    // leads from /srv to /x, so the target /x/f is refused before a folder is made.
    for (size_t k = have; k < pp.parts.size(); ++k) {
        apply(pp.parts[k]);
        plan.to_create.push_back(pp.parts[k]);
    }
    std::string target = join_parts(lexical, lexical.parts.size());
    auto name = file_name_of(path);
    if (name) target = join_path(target, *name);

    auto cb = canonicalize(base);
    if (!cb) return fail("failed to canonicalize base dir: " + os_error(cb.error()));
    if (!is_within(target, *cb)) return fail("path escapes allowed directory: " + target);
    return plan;
}

}  // namespace files
