#include "db/reactions.h"

#include "db/connection.h"
#include "db/query_support.h"
#include "state.h"

namespace db {
namespace {

// Read in the bridge's order (message, emoji, peer) and bound in the
// column order: ?1 message, ?2 peer, ?3 emoji.
Outcome write_reaction(Ctx& ctx, const char* text, const char* prefix) {
    STATE(state, DbState, "state");
    TRY(message_id, ctx.args.str("messageId"));
    TRY(emoji, ctx.args.str("emoji"));
    TRY(peer_id, ctx.args.str("peerId"));
    TRY(lock, lock_db(*state));
    auto done = q::execute((*lock).get(), text, [&](sql::Stmt& s) -> q::Done {
        TRY_VOID(q::bind_text(s, 1, message_id));
        TRY_VOID(q::bind_text(s, 2, peer_id));
        return q::bind_text(s, 3, emoji);
    });
    if (!done) return fail(prefix + done.error());
    return Json(nullptr);
}

Outcome add_reaction(Ctx& ctx) {
    return write_reaction(ctx, "INSERT OR IGNORE INTO message_reactions (message_id, peer_id, emoji) VALUES (?1, ?2, ?3)",
                          "add reaction failed: ");
}

Outcome remove_reaction(Ctx& ctx) {
    return write_reaction(ctx, "DELETE FROM message_reactions WHERE message_id = ?1 AND peer_id = ?2 AND emoji = ?3",
                          "remove reaction failed: ");
}

std::expected<Json, std::string> reaction_row(const sql::Stmt& s) {
    TRY(message_id, q::text_col(s, 0));
    TRY(peer_id, q::text_col(s, 1));
    TRY(emoji, q::text_col(s, 2));
    Json j = Json::object();
    j["messageId"] = std::move(message_id);
    j["peerId"] = std::move(peer_id);
    j["emoji"] = std::move(emoji);
    return j;
}

Outcome get_all_reactions(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), "SELECT message_id, peer_id, emoji FROM message_reactions");
    if (!stmt) return fail("prepare failed: " + stmt.error());
    auto rows = q::collect_json(*stmt, reaction_row);
    if (!rows) return fail("row read failed: " + rows.error());
    return std::move(*rows);
}

}  // namespace

std::vector<Command> reaction_commands() {
    return {
        {"db_add_reaction", Mode::Sync, add_reaction},
        {"db_remove_reaction", Mode::Sync, remove_reaction},
        {"db_get_all_reactions", Mode::Sync, get_all_reactions},
    };
}

}  // namespace db
