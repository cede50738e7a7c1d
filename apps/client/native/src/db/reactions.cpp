/*
 * Adds, removes and lists the reactions kept in message_reactions. Both writes go through
 * write_reaction, which takes the database lock, binds the three texts and runs the statement it
 * is handed; its callers supply only the SQL and the error prefix. The listing turns rows into
 * JSON under the same lock, leaves out those it cannot read and reports them on standard error.
 */
#include "db/reactions.h"

#include "db/connection.h"
#include "db/query_support.h"

namespace db {
namespace {

// Read in the bridge's order (message, emoji, peer) and bound in the
// column order: ?1 message, ?2 peer, ?3 emoji.
Result<Json> write_reaction(DbState& state, const std::string& message_id, const std::string& emoji,
                            const std::string& peer_id, const char* text, const char* prefix) {
    TRY(lock, lock_db(state));
    // The changed-row count is not looked at: an add ignored as a duplicate, or a remove that
    // matches nothing, changes 0 rows and still answers null.
    auto done = q::execute((*lock).get(), text, [&](sql::Stmt& s) {
        s.bind(1, message_id);
        s.bind(2, peer_id);
        s.bind(3, emoji);
    });
    if (!done) return fail(prefix + done.error());
    return Json(nullptr);
}

Result<Json> add_reaction(std::shared_ptr<DbState> state, std::string message_id, std::string emoji,
                          std::string peer_id) {
    return write_reaction(*state, message_id, emoji, peer_id,
                          "INSERT OR IGNORE INTO message_reactions (message_id, peer_id, emoji) VALUES (?1, ?2, ?3)",
                          "add reaction failed: ");
}

Result<Json> remove_reaction(std::shared_ptr<DbState> state, std::string message_id, std::string emoji,
                             std::string peer_id) {
    return write_reaction(*state, message_id, emoji, peer_id,
                          "DELETE FROM message_reactions WHERE message_id = ?1 AND peer_id = ?2 AND emoji = ?3",
                          "remove reaction failed: ");
}

// Column positions follow the SELECT in get_all_reactions. The first column that is not valid
// UTF-8 TEXT ends the mapping, and its reason goes into the skipped entry.
Result<Json> reaction_row(const sql::Stmt& s) {
    TRY(message_id, q::text_col(s, 0));
    TRY(peer_id, q::text_col(s, 1));
    TRY(emoji, q::text_col(s, 2));
    Json j = Json::object();
    j["messageId"] = std::move(message_id);
    j["peerId"] = std::move(peer_id);
    j["emoji"] = std::move(emoji);
    return j;
}

Result<Json> get_all_reactions(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT message_id, peer_id, emoji FROM message_reactions");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    std::vector<q::Unreadable> skipped;
    // Column 0, the message id, labels a skipped row, so two unreadable reactions of one message
    // share a label and give one log line per process.
    auto rows = q::collect_readable_json(*stmt, 0, reaction_row, skipped);
    if (!rows) return fail("row read failed: " + rows.error());
    q::report_unreadable(*state, "reaction of message", skipped);
    return std::move(*rows);
}

}  // namespace

std::vector<Command> reaction_commands() {
    return {
        command("db_add_reaction", Mode::Sync, add_reaction, in::state<DbState>("state"), in::str("messageId"),
                in::str("emoji"), in::str("peerId")),
        command("db_remove_reaction", Mode::Sync, remove_reaction, in::state<DbState>("state"), in::str("messageId"),
                in::str("emoji"), in::str("peerId")),
        command("db_get_all_reactions", Mode::Sync, get_all_reactions, in::state<DbState>("state")),
    };
}

}  // namespace db
