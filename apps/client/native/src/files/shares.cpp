#include "files/shares.h"

#include "base/os_error.h"
#include "base/utf8.h"
#include "db/blocked.h"
#include "db/connection.h"
#include "db/contacts.h"
#include "db/query_support.h"
#include "files/name_order.h"
#include "files/paths.h"
#include "files/picked.h"
#include "files/safe_open.h"
#include "identity/state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace files::shares {

Result<std::string> safe_rel(const std::string& rel_path) {
    PathParts p = split_path(rel_path);
    if (p.absolute) return fail("invalid path component in share request");
    for (const auto& c : p.parts) {
        if (c == ".") continue;
        if (c == "..") return fail("invalid path component in share request");
        if (utf8::lossy(c)[0] == '.') return fail("dotfile access rejected");
        // U+FFFD may stand for bytes of a name that is not UTF-8 (listings
        // show such names replaced): the text would not name that file.
        if (utf8::has_replacement(c)) return fail("invalid path component in share request");
    }
    return rel_path;
}

namespace {

// Whether a grant row of `peer_id` may be honoured: the peer is the user's
// own identity (its other devices), or an accepted contact off the block
// list. Under the caller's connection lock; the identity lock is taken
// second, the only order in which both are held.
Result<bool> may_be_served(sqlite3* db, IdentityState& identity, const std::string& peer_id) {
    auto id = identity.inner.lock();
    if (!id) return fail("identity lock failed: " + id.error());
    if (!(*id)->has_value()) return fail("Identity not unlocked");
    if ((**id)->peer_id() == peer_id) return true;
    auto blocked = db::is_blocked_peer(db, peer_id);
    if (!blocked) return fail("acl lookup failed: " + blocked.error());
    if (*blocked) return false;
    auto status = db::stored_contact_status(db, (**id)->seed(), peer_id);
    if (!status) return fail("acl lookup failed: " + status.error());
    return *status == "accepted";
}

}  // namespace

Result<std::string> share_root_for_peer(DbState& state, IdentityState& identity, const std::string& share_id,
                                        const std::string& peer_id) {
    TRY(lock, lock_db(state));
    sqlite3* db = (*lock).get();
    {
        auto s = sql::Stmt::prepare(db, "SELECT 1 FROM share_grants WHERE share_id = ?1 AND peer_id = ?2");
        if (!s) return fail("acl lookup failed: " + s.error());
        s->bind(1, share_id);
        s->bind(2, peer_id);
        auto row = s->step();
        if (!row) return fail("acl lookup failed: " + row.error());
        if (!*row) return fail("access denied: no grant for this share");
    }
    // To the peer, a grant it may not use is no grant.
    TRY(served, may_be_served(db, identity, peer_id));
    if (!served) return fail("access denied: no grant for this share");
    auto s = sql::Stmt::prepare(db, "SELECT root_path FROM shares WHERE id = ?1");
    if (!s) return fail("share lookup failed: " + s.error());
    s->bind(1, share_id);
    auto row = s->step();
    if (!row) return fail("share lookup failed: " + row.error());
    if (!*row) return fail("share not found");
    auto root = db::q::text_col(*s, 0);
    if (!root) return fail("share lookup failed: " + root.error());
    if (root->empty()) return fail("share has no root path");
    return *root;
}

namespace {


// ---- share records ----

Result<Json> add_share(std::shared_ptr<DbState> state, std::shared_ptr<PickedPaths> picked, std::string id,
                       std::string root, std::string label) {
    {
        TRY(lock, lock_db(*state));
        auto done = db::q::execute((*lock).get(),
                                   "INSERT OR REPLACE INTO shares (id, root_path, label, created_at) VALUES (?1, ?2, ?3, ?4)",
                                   [&](sql::Stmt& s) {
                                       s.bind(1, id);
                                       s.bind(2, root);
                                       s.bind(3, label);
                                       s.bind(4, db::wall_clock::now_seconds());
                                   });
        if (!done) return fail("add share failed: " + done.error());
    }
    // A replaced share may have a new root: files resolved under the old one go.
    picked->forget_share_files(id, std::nullopt);
    return Json(nullptr);
}

Result<Json> share_row(const sql::Stmt& s) {
    TRY(id, db::q::text_col(s, 0));
    TRY(root, db::q::text_col(s, 1));
    TRY(label, db::q::text_col(s, 2));
    TRY(created, db::q::int_col(s, 3));
    return Json{{"id", id}, {"rootPath", root}, {"label", label}, {"createdAt", created}};
}

Result<Json> grant_row(const sql::Stmt& s) {
    TRY(share, db::q::text_col(s, 0));
    TRY(peer, db::q::text_col(s, 1));
    TRY(perms, db::q::text_col(s, 2));
    TRY(granted, db::q::int_col(s, 3));
    return Json{{"shareId", share}, {"peerId", peer}, {"perms", perms}, {"grantedAt", granted}};
}

template <class Map>
Result<Json> list_rows(DbState& state, const char* query, Map map) {
    TRY(lock, lock_db(state));
    auto stmt = sql::Stmt::prepare((*lock).get(), query);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    auto rows = db::q::collect_json(*stmt, map);
    if (!rows) return fail("row read failed: " + rows.error());
    return std::move(*rows);
}

Result<Json> get_shares(std::shared_ptr<DbState> state) {
    return list_rows(*state, "SELECT id, root_path, label, created_at FROM shares ORDER BY created_at", share_row);
}

Result<Json> get_share_grants(std::shared_ptr<DbState> state) {
    return list_rows(*state, "SELECT share_id, peer_id, perms, granted_at FROM share_grants ORDER BY granted_at",
                     grant_row);
}

Result<Json> remove_share(std::shared_ptr<DbState> state, std::shared_ptr<PickedPaths> picked, std::string id) {
    std::optional<std::string> error;
    {
        TRY(lock, lock_db(*state));
        auto bind_id = [&](sql::Stmt& s) { s.bind(1, id); };
        auto grants = db::q::execute((*lock).get(), "DELETE FROM share_grants WHERE share_id = ?1", bind_id);
        if (!grants) return fail("remove share grants failed: " + grants.error());
        auto share = db::q::execute((*lock).get(), "DELETE FROM shares WHERE id = ?1", bind_id);
        if (!share) error = "remove share failed: " + share.error();
    }
    // The grants are gone (also when the share row could not be deleted).
    picked->forget_share_files(id, std::nullopt);
    if (error) return fail(*error);
    return Json(nullptr);
}

Result<Json> grant_share_access(std::shared_ptr<DbState> state, std::string share, std::string peer,
                                std::optional<std::string> perms) {
    TRY(lock, lock_db(*state));
    auto done = db::q::execute(
        (*lock).get(), "INSERT OR REPLACE INTO share_grants (share_id, peer_id, perms, granted_at) VALUES (?1, ?2, ?3, ?4)",
        [&](sql::Stmt& s) {
            s.bind(1, share);
            s.bind(2, peer);
            s.bind(3, perms.value_or("browse"));
            s.bind(4, db::wall_clock::now_seconds());
        });
    if (!done) return fail("grant share access failed: " + done.error());
    return Json(nullptr);
}

Result<Json> revoke_share_access(std::shared_ptr<DbState> state, std::shared_ptr<PickedPaths> picked, std::string share,
                                 std::string peer) {
    {
        TRY(lock, lock_db(*state));
        auto done = db::q::execute((*lock).get(), "DELETE FROM share_grants WHERE share_id = ?1 AND peer_id = ?2",
                                   [&](sql::Stmt& s) {
                                       s.bind(1, share);
                                       s.bind(2, peer);
                                   });
        if (!done) return fail("revoke share access failed: " + done.error());
    }
    picked->forget_share_files(share, peer);
    return Json(nullptr);
}

// ---- guarded access ----

// What the asking peer is told of a refused request is one of a few fixed
// texts, never a local path or the operating system's words; the detail
// goes to standard error, the local log, only. Whatever lies beyond a link
// out of the share, or under a hidden name, answers as a path with nothing
// there: one that exists answers as one that does not.
constexpr const char* kNotFound = "not found";
constexpr const char* kNotAllowed = "not allowed";

struct Refusal {
    std::string told;
    std::string detail;  // empty when the told text says it all
};

Refusal refusal(std::string told, std::string detail = {}) { return Refusal{std::move(told), std::move(detail)}; }

// A failed system call of `step` ("read dir failed", ...): a path that is
// missing, or not what the step needs on the way, is not found; one the
// user's rights keep out is not allowed; any other failure names its step.
Refusal os_refusal(const char* step, int err) {
    std::string detail = std::string(step) + ": " + os_error(err);
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return refusal(kNotFound, std::move(detail));
    if (err == EACCES || err == EPERM) return refusal(kNotAllowed, std::move(detail));
    return refusal(step, std::move(detail));
}

// The command's answer to the peer, after a line with the detail.
std::unexpected<std::string> told(const Refusal& r, const char* command, const std::string& peer_id,
                                  const std::string& rel) {
    if (!r.detail.empty())
        std::fprintf(stderr, "[share] %s of \"%s\" for %.8s... refused (\"%s\"): %s\n", command, rel.c_str(),
                     peer_id.c_str(), r.told.c_str(), r.detail.c_str());
    return fail(r.told);
}

struct Request {
    std::string share_id;
    std::string peer_id;
    std::string target;  // canonical, inside the share's root
    std::string root;    // the share's root, canonical
};

// Whether the part of a canonical target below the canonical root has a
// hidden name: a link inside the share that leads to a hidden file or
// folder ("notes.txt" -> ".ssh/id_ed25519", "cfg" -> ".ssh") must not show
// what asking for the hidden path itself is refused.
bool hidden_below(const std::string& target, const std::string& root) {
    for (const auto& part : split_path(target.substr(root == "/" ? 0 : root.size())).parts)
        if (part[0] == '.') return true;
    return false;
}

// The common opening: the path is examined before the grant, the grant and
// the root are read under the database lock only, then the target is
// resolved on disk, confined to the root and, as resolved, examined again.
Result<Request, Refusal> open_request(DbState& db, IdentityState& identity, std::string share_id, std::string peer_id,
                                      const std::string& rel) {
    if (auto safe = safe_rel(rel); !safe) return fail(refusal(safe.error()));
    auto root = share_root_for_peer(db, identity, share_id, peer_id);
    if (!root) return fail(refusal(root.error()));
    auto target = verify_within_dir(join_path(*root, rel), *root);
    if (!target) return fail(refusal(kNotFound, target.error()));
    auto canonical_root = canonicalize(*root);
    if (!canonical_root) return fail(refusal(kNotFound, "failed to canonicalize base dir: " + os_error(canonical_root.error())));
    // The root was resolved again: it must still hold the target.
    if (!is_within(*target, *canonical_root)) return fail(refusal(kNotFound, "path escapes allowed directory: " + *target));
    if (hidden_below(*target, *canonical_root)) return fail(refusal(kNotFound, "leads to a hidden name: " + *target));
    return Request{std::move(share_id), std::move(peer_id), std::move(*target), std::move(*canonical_root)};
}

struct ShareEntry {
    OrderKey key;
    size_t seq;  // the file system's order, for equal keys
    std::string name;
    uint64_t size;
    int64_t mtime;
};

bool entry_before(const ShareEntry& a, const ShareEntry& b) {
    if (key_before(a.key, b.key)) return true;
    if (key_before(b.key, a.key)) return false;
    return a.seq < b.seq;
}

int64_t mtime_millis(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The first kListEntries entries in listing order, kept while the folder is
// read: whenever twice that many are held, the rest are dropped.
class FirstEntries {
public:
    void add(ShareEntry e) {
        e.seq = seen_++;
        held_.push_back(std::move(e));
        if (held_.size() >= 2 * kListEntries) keep_first();
    }
    std::vector<ShareEntry> sorted() {
        keep_first();
        std::sort(held_.begin(), held_.end(), entry_before);
        return std::move(held_);
    }
    // Every entry added, those dropped included.
    size_t seen() const { return seen_; }

private:
    void keep_first() {
        if (held_.size() <= kListEntries) return;
        std::nth_element(held_.begin(), held_.begin() + kListEntries, held_.end(), entry_before);
        held_.resize(kListEntries);
    }
    std::vector<ShareEntry> held_;
    size_t seen_ = 0;
};

// The metadata of the regular file that the link `name` in the listed
// folder leads to, when a download of it would be served: the file lies
// inside the share, through no hidden name. Nothing otherwise (a link out
// of the share, to a hidden or missing path, to a folder or to anything
// else): such a link is left out of the listing, and nothing of where it
// leads is told.
std::optional<struct stat> pullable_link(const Request& req, const std::string& name) {
    auto target = verify_within_dir(join_path(req.target, name), req.root);
    if (!target || hidden_below(*target, req.root)) return std::nullopt;
    struct stat st;
    if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st;
}

Result<Json, Refusal> list_dir(DbState& state, IdentityState& identity, std::string share_id, std::string peer_id,
                               const std::string& rel) {
    TRY(req, open_request(state, identity, std::move(share_id), std::move(peer_id), rel));
    auto fd = open_canonical(req.target, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        int e = fd.error();
        if (e == ENOTDIR) return fail(refusal("not a directory"));
        // Missing, or a link put in its place after the check.
        return fail(os_refusal("read dir failed", e));
    }
    FirstEntries first;
    auto listed = for_each_dir_entry(std::move(*fd), [&](DirEntry&& e) {
        if (e.name[0] == '.' || e.stat_error) return;
        // Only what a download can fetch is listed beside the folders: a
        // regular file, or a link that the download would follow to one.
        if (S_ISLNK(e.st.st_mode)) {
            auto st = pullable_link(req, e.name);
            if (!st) return;
            e.st = *st;
        } else if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) {
            return;
        }
        const bool is_dir = S_ISDIR(e.st.st_mode);
        std::string name = utf8::lossy(e.name);
        OrderKey key = order_key(is_dir, name);
        first.add(ShareEntry{std::move(key), 0, std::move(name), is_dir ? 0 : static_cast<uint64_t>(e.st.st_size),
                             mtime_millis(e.st)});
    });
    if (!listed) {
        const DirError& e = listed.error();
        return fail(os_refusal(e.step == DirError::Open ? "read dir failed" : "read entry failed", e.code));
    }
    Json entries = Json::array();
    size_t bytes = 2;  // the brackets
    for (const auto& e : first.sorted()) {
        Json entry{{"name", e.name}, {"isDir", e.key.is_dir}, {"size", e.size}, {"mtime", e.mtime}};
        const size_t more = entry.dump().size() + (entries.empty() ? 0 : 1);
        if (bytes + more > kListBytes) break;
        bytes += more;
        entries.push_back(std::move(entry));
    }
    // What was cut is counted, so that the browser can say so.
    const size_t omitted = first.seen() - entries.size();
    Json out = record_of(2);
    append_field(out, "entries", std::move(entries));
    append_field(out, "omitted", static_cast<uint64_t>(omitted));
    return out;
}

Result<Json> share_list_dir(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> identity,
                            std::string share_id, std::string peer_id, std::string rel) {
    auto out = list_dir(*state, *identity, std::move(share_id), peer_id, rel);
    if (!out) return told(out.error(), "share_list_dir", peer_id, rel);
    return std::move(*out);
}

// The regular file at a canonical target, opened without following a link
// swapped in after the check; its metadata comes from the open file.
struct OpenFile {
    sys::Fd fd;
    struct stat st;
};
Result<OpenFile, Refusal> open_regular(const std::string& canonical, int flags) {
    auto loc = locate_canonical(canonical);
    if (!loc) return fail(os_refusal("stat failed", loc.error()));
    struct stat st;
    if (::fstatat(loc->dir.get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(os_refusal("stat failed", errno));
    if (!S_ISREG(st.st_mode)) return fail(refusal("not a file"));
    int fd = ::openat(loc->dir.get(), loc->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(os_refusal("open failed", errno));
    OpenFile f{sys::Fd(fd), {}};
    if (::fstat(fd, &f.st) != 0) return fail(os_refusal("stat failed", errno));
    if (!S_ISREG(f.st.st_mode)) return fail(refusal("not a file"));
    return f;
}

Result<Json, Refusal> read_text(DbState& state, IdentityState& identity, std::string share_id, std::string peer_id,
                                const std::string& rel) {
    TRY(req, open_request(state, identity, std::move(share_id), std::move(peer_id), rel));
    TRY(file, open_regular(req.target, O_RDONLY));
    auto bytes = sys::read_full(file.fd.get(), kTextLimit + 1);
    if (!bytes) return fail(os_refusal("read failed", bytes.error()));
    const bool truncated = bytes->size() > kTextLimit;
    std::string_view candidate(*bytes);
    if (truncated) candidate = candidate.substr(0, kTextLimit);
    if (candidate.find('\0') != std::string_view::npos) return fail(refusal("not a text file"));
    size_t valid = utf8::valid_prefix(candidate);
    if (valid < candidate.size()) {
        if (!truncated) return fail(refusal("not a text file"));
        candidate = candidate.substr(0, valid);
    }
    return Json{{"content", std::string(candidate)}, {"truncated", truncated}};
}

Result<Json> share_read_text(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> identity,
                             std::string share_id, std::string peer_id, std::string rel) {
    auto out = read_text(*state, *identity, std::move(share_id), peer_id, rel);
    if (!out) return told(out.error(), "share_read_text", peer_id, rel);
    return std::move(*out);
}

Result<Json, Refusal> resolve_file(DbState& state, IdentityState& identity, PickedPaths& picked,
                                   std::string share_id, std::string peer_id, const std::string& rel) {
    TRY(req, open_request(state, identity, std::move(share_id), std::move(peer_id), rel));
    TRY(file, open_regular(req.target, O_PATH));
    // Granted apart from the user's own files, and only for this share and
    // peer: a removed share or revoked grant takes the file back.
    if (auto r = picked.register_share_file(req.target, req.share_id, req.peer_id); !r) return fail(refusal(r.error()));
    return Json{{"path", utf8::lossy(req.target)}, {"size", static_cast<uint64_t>(file.st.st_size)}};
}

Result<Json> share_resolve_file(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> identity,
                                std::shared_ptr<PickedPaths> picked, std::string share_id, std::string peer_id,
                                std::string rel) {
    auto out = resolve_file(*state, *identity, *picked, std::move(share_id), peer_id, rel);
    if (!out) return told(out.error(), "share_resolve_file", peer_id, rel);
    return std::move(*out);
}

}  // namespace

std::vector<Command> commands() {
    return {
        command("db_add_share", Mode::Sync, add_share, in::state<DbState>("state"), in::state<PickedPaths>("picked"),
                in::str("id"), in::str("rootPath"), in::str("label")),
        command("db_get_shares", Mode::Sync, get_shares, in::state<DbState>("state")),
        command("db_remove_share", Mode::Sync, remove_share, in::state<DbState>("state"),
                in::state<PickedPaths>("picked"), in::str("id")),
        command("db_grant_share_access", Mode::Sync, grant_share_access, in::state<DbState>("state"),
                in::str("shareId"), in::str("peerId"), in::opt_str("perms")),
        command("db_revoke_share_access", Mode::Sync, revoke_share_access, in::state<DbState>("state"),
                in::state<PickedPaths>("picked"), in::str("shareId"), in::str("peerId")),
        command("db_get_share_grants", Mode::Sync, get_share_grants, in::state<DbState>("state")),
        command("share_list_dir", Mode::Sync, share_list_dir, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("shareId"), in::str("peerId"), in::str("relPath")),
        command("share_read_text", Mode::Sync, share_read_text, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::str("shareId"), in::str("peerId"), in::str("relPath")),
        command("share_resolve_file", Mode::Sync, share_resolve_file, in::state<DbState>("state"),
                in::state<IdentityState>("identity"), in::state<PickedPaths>("picked"), in::str("shareId"),
                in::str("peerId"), in::str("relPath")),
    };
}

}  // namespace files::shares
