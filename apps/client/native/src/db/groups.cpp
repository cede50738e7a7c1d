/*
 * Stores groups, their members and one symmetric key record per save in `groups`, `group_members`
 * and `group_keys`, and generates new keys. The database handlers lock the state first and then
 * run single statements without a transaction, so an error midway keeps what was already written.
 * Listing joins the first two tables by hand: an outer statement walks the groups and
 * `group_members` is run for each one. Key generation stands apart from storage: a caller that
 * wants to keep a generated key passes it to the save command. Local buffers that held key text
 * are overwritten with zeros after use.
 */
#include "db/groups.h"

#include "db/connection.h"
#include "db/query_support.h"

#include <sodium.h>

#include <array>

namespace db {
namespace {

// Calling this again for a stored id keeps the existing name, creation time and creator, because
// the insert is ignored, but the loop still adds members that are not there yet. So a call that
// failed partway through the members can be repeated.
Result<Json> create_group(std::shared_ptr<DbState> state, std::string id, std::string name,
                          std::vector<std::string> members, std::optional<std::string> creator) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    auto made = q::execute(db, "INSERT OR IGNORE INTO groups (id, name, created_at, creator_peer_id) VALUES (?1, ?2, ?3, ?4)",
                           [&](sql::Stmt& s) {
                               s.bind(1, id);
                               s.bind(2, name);
                               // The time is the local clock's at the insert, not a value from the
                               // caller; it decides the group's place in `get_groups`.
                               s.bind(3, now);
                               // A missing creator is stored as an empty text, not NULL, which
                               // suits `get_groups`, where the column is read as text.
                               s.bind(4, creator.value_or(std::string()));
                           });
    if (!made) return fail("create group failed: " + made.error());
    // No transaction: a failing member leaves the group and the members
    // inserted before it.
    for (const auto& peer : members) {
        // A peer named twice in `members`, or already in the group, is skipped where the table's
        // uniqueness rules reject the second row.
        auto added = q::execute(db, "INSERT OR IGNORE INTO group_members (group_id, peer_id) VALUES (?1, ?2)",
                                [&](sql::Stmt& s) {
                                    s.bind(1, id);
                                    s.bind(2, peer);
                                });
        if (!added) return fail("add group member failed: " + added.error());
    }
    return Json(nullptr);
}

// The member peer ids of one group, with the member statement's own texts.
Result<Json> group_members(sqlite3* db, const std::string& group_id) {
    auto stmt = sql::Stmt::prepare(db, "SELECT peer_id FROM group_members WHERE group_id = ?1");
    if (!stmt) return fail("prepare members failed: " + stmt.error());
    if (auto b = stmt->bind(1, group_id).bound(); !b) return fail("query members failed: " + b.error());
    auto peers = q::collect_texts(*stmt);
    if (!peers) return fail("collect members failed: " + peers.error());
    return Json(std::move(*peers));
}

// The outer statement stays open while the member query runs on the same connection, so three
// groups take four SELECTs. Any failure drops the whole list; no partial result is returned.
Result<Json> get_groups(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    auto stmt = sql::Stmt::prepare(db, "SELECT id, name, created_at, creator_peer_id FROM groups ORDER BY created_at");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    Json out = Json::array();
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) return out;
        // TRY returns from the function around it. Inside this lambda it ends only the reading of
        // the row, so the error comes back here and gets the "row read failed" prefix below.
        auto head = [&]() -> Result<Json> {
            TRY(id, q::text_col(*stmt, 0));
            TRY(name, q::text_col(*stmt, 1));
            TRY(created_at, q::int_col(*stmt, 2));
            TRY(creator, q::text_col(*stmt, 3));
            Json j = Json::object();
            j["id"] = std::move(id);
            j["name"] = std::move(name);
            j["createdAt"] = created_at;
            // An empty placeholder, replaced as soon as this group's members have been read.
            j["members"] = Json::array();
            j["creatorPeerId"] = std::move(creator);
            return j;
        }();
        if (!head) return fail("row read failed: " + head.error());
        // Errors pass through unchanged, since `group_members` has already put its own prefix on
        // them.
        TRY(members, group_members(db, (*head)["id"].get<std::string>()));
        (*head)["members"] = std::move(members);
        out.push_back(std::move(*head));
    }
}

// Members, then the group, then its key; the first failure ends the command
// and keeps what the earlier statements removed.
Result<Json> delete_group(std::shared_ptr<DbState> state, std::string id) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    // One binder serves the three statements because each has the group id as its only parameter,
    // ?1.
    auto bind_id = [&](sql::Stmt& s) { s.bind(1, id); };
    const std::pair<const char*, const char*> steps[] = {
        {"DELETE FROM group_members WHERE group_id = ?1", "delete group members failed: "},
        {"DELETE FROM groups WHERE id = ?1", "delete group failed: "},
        {"DELETE FROM group_keys WHERE group_id = ?1", "delete group key failed: "},
    };
    // An id that matches nothing is not an error to a DELETE, so removing an unknown group
    // succeeds, and a deletion that failed partway can be run again.
    for (const auto& [text, prefix] : steps) {
        if (auto r = q::execute(db, text, bind_id); !r) return fail(prefix + r.error());
    }
    return Json(nullptr);
}

// Touches the membership row only: the group and its stored key stay, even when the last member
// goes.
Result<Json> remove_group_member(std::shared_ptr<DbState> state, std::string group_id, std::string peer_id) {
    TRY(lock, lock_db(*state));
    auto done = q::execute((*lock).get(), "DELETE FROM group_members WHERE group_id = ?1 AND peer_id = ?2",
                           [&](sql::Stmt& s) {
                               s.bind(1, group_id);
                               s.bind(2, peer_id);
                           });
    if (!done) return fail("remove group member failed: " + done.error());
    return Json(nullptr);
}

Result<Json> save_group_key(std::shared_ptr<DbState> state, std::string group_id, std::string key) {
    TRY(lock, lock_db(*state));
    // A stored row that conflicts with the new one is replaced, so saving again is how a key is
    // changed. The group itself is not looked up first.
    auto done = q::execute((*lock).get(), "INSERT OR REPLACE INTO group_keys (group_id, symmetric_key) VALUES (?1, ?2)",
                           [&](sql::Stmt& s) {
                               s.bind(1, group_id);
                               s.bind(2, key);
                           });
    // Must follow the insert, which reads `key`, and comes before the result check so that the
    // text is cleared whether the insert worked or not.
    sodium_memzero(key.data(), key.size());
    if (!done) return fail("save group key failed: " + done.error());
    return Json(nullptr);
}

Result<Json> group_key_row(const sql::Stmt& s) {
    TRY(group_id, q::text_col(s, 0));
    TRY(key, q::text_col(s, 1));
    Json j = Json::object();
    j["groupId"] = std::move(group_id);
    // Copied, not moved, so that `key` still owns its characters and the wipe on the next line has
    // something to clear. The copy in the returned JSON stays readable, as the caller needs it.
    j["symmetricKey"] = key;
    sodium_memzero(key.data(), key.size());
    return j;
}

Result<Json> get_all_group_keys(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT group_id, symmetric_key FROM group_keys");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    // One unreadable row fails the whole command, so the caller never gets a key list with silent
    // gaps.
    auto rows = q::collect_json(*stmt, group_key_row);
    if (!rows) return fail("row read failed: " + rows.error());
    return std::move(*rows);
}

// 32 bytes from the operating system's random source as 64 lower-case hex
// digits. Takes no state: the caller stores the key, if at all.
Result<Json> generate_group_key() {
    // `sodium_init` gives 1 when the library was already initialised, so only a negative value is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) return fail("random source unavailable");
    std::array<unsigned char, 32> key{};
    randombytes_buf(key.data(), key.size());
    // 65 characters: two digits for each of the 32 bytes, plus the terminating NUL that
    // `sodium_bin2hex` writes.
    std::array<char, 65> hex{};
    sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
    // The explicit length leaves the NUL out. A byte of value 10 appears as "0a", so the text is
    // 64 characters long whatever the bytes are.
    Json out = std::string(hex.data(), 64);
    sodium_memzero(key.data(), key.size());
    sodium_memzero(hex.data(), hex.size());
    return out;
}

}  // namespace

// The arguments are listed in the order of each handler's parameters, which is what ties a JSON
// name such as `symmetricKey` to the parameter `key`; reordering either side alone would swap
// values of the same type.
std::vector<Command> group_commands() {
    return {
        command("db_create_group", Mode::Sync, create_group, in::state<DbState>("state"), in::str("id"),
                in::str("name"), in::strings("members"), in::opt_str("creatorPeerId")),
        command("db_get_groups", Mode::Sync, get_groups, in::state<DbState>("state")),
        command("db_delete_group", Mode::Sync, delete_group, in::state<DbState>("state"), in::str("id")),
        command("db_remove_group_member", Mode::Sync, remove_group_member, in::state<DbState>("state"),
                in::str("groupId"), in::str("peerId")),
        command("db_save_group_key", Mode::Sync, save_group_key, in::state<DbState>("state"), in::str("groupId"),
                in::str("symmetricKey")),
        command("db_get_all_group_keys", Mode::Sync, get_all_group_keys, in::state<DbState>("state")),
        command("generate_group_key", Mode::Sync, generate_group_key),
    };
}

}  // namespace db
