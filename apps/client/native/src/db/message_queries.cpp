#include "db/message_queries.h"

#include "db/connection.h"
#include "db/messages.h"
#include "db/query_support.h"
#include "state.h"

namespace db {
namespace {

// Compiles `text`, binds through `bind`, and collects ChatMessageRow values:
// "prepare failed: {}", "query failed: {}" or "row read failed: {}".
template <class Bind>
Outcome message_list(sqlite3* db, const std::string& text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    if (auto b = bind(*stmt); !b) return fail("query failed: " + b.error());
    TRY(rows, collect_rows(*stmt));
    return to_json(rows);
}

q::Done no_params(sql::Stmt&) { return {}; }

Outcome get_messages(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(peer1, ctx.args.str("peerId1"));
    TRY(peer2, ctx.args.str("peerId2"));
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(), std::string(kMessageColumns) + kConversation + " ORDER BY id",
                        [&](sql::Stmt& s) -> q::Done {
                            TRY_VOID(q::bind_text(s, 1, peer1));
                            return q::bind_text(s, 2, peer2);
                        });
}

Outcome get_all_messages(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(), std::string(kMessageColumns) + " ORDER BY id", no_params);
}

Outcome get_messages_since(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(last_id, ctx.args.str("lastId"));
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(), std::string(kMessageColumns) + " WHERE id > ?1 ORDER BY id",
                        [&](sql::Stmt& s) { return q::bind_text(s, 1, last_id); });
}

Outcome get_messages_by_ids(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(ids, ctx.args.strings("ids"));
    // Answered without the database: an empty list needs no lock.
    if (ids.empty()) return Json::array();
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(),
                        std::string(kMessageColumns) + " WHERE id IN (" + q::placeholders(1, ids.size()) + ") ORDER BY id",
                        [&](sql::Stmt& s) { return q::bind_texts(s, 1, ids); });
}

Outcome get_missing_messages(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(peer1, ctx.args.str("peerId1"));
    TRY(peer2, ctx.args.str("peerId2"));
    TRY(known, ctx.args.strings("knownIds"));
    TRY(lock, lock_db(*state));
    std::string text = std::string(kMessageColumns);
    if (known.empty()) {
        text += std::string(kConversation) + " ORDER BY id";
    } else {
        text += " WHERE ((sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1))"
                " AND id NOT IN (" + q::placeholders(3, known.size()) + ") ORDER BY id";
    }
    return message_list((*lock).get(), text, [&](sql::Stmt& s) -> q::Done {
        TRY_VOID(q::bind_text(s, 1, peer1));
        TRY_VOID(q::bind_text(s, 2, peer2));
        return q::bind_texts(s, 3, known);
    });
}

// A list of strings from column 0: the same three texts as the row lists.
template <class Bind>
Outcome text_list(sqlite3* db, const char* text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    if (auto b = bind(*stmt); !b) return fail("query failed: " + b.error());
    auto values = q::collect_texts(*stmt);
    if (!values) return fail("row read failed: " + values.error());
    return Json(std::move(*values));
}

Outcome get_message_ids(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(peer1, ctx.args.str("peerId1"));
    TRY(peer2, ctx.args.str("peerId2"));
    TRY(lock, lock_db(*state));
    return text_list((*lock).get(),
                     "SELECT id FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
                     "(sender_peer_id = ?2 AND recipient_peer_id = ?1) ORDER BY id",
                     [&](sql::Stmt& s) -> q::Done {
                         TRY_VOID(q::bind_text(s, 1, peer1));
                         return q::bind_text(s, 2, peer2);
                     });
}

Outcome get_peer_ids_with_messages(Ctx& ctx) {
    STATE(state, DbState, "state");
    TRY(lock, lock_db(*state));
    return text_list((*lock).get(),
                     "SELECT DISTINCT sender_peer_id FROM messages WHERE sender_peer_id != '' UNION "
                     "SELECT DISTINCT recipient_peer_id FROM messages WHERE recipient_peer_id != '' AND "
                     "recipient_peer_id NOT LIKE 'group-%'",
                     no_params);
}

}  // namespace

std::vector<Command> message_query_commands() {
    return {
        {"db_get_messages", Mode::Sync, get_messages},
        {"db_get_all_messages", Mode::Sync, get_all_messages},
        {"db_get_messages_since", Mode::Sync, get_messages_since},
        {"db_get_messages_by_ids", Mode::Sync, get_messages_by_ids},
        {"db_get_missing_messages", Mode::Sync, get_missing_messages},
        {"db_get_message_ids", Mode::Sync, get_message_ids},
        {"db_get_peer_ids_with_messages", Mode::Sync, get_peer_ids_with_messages},
    };
}

}  // namespace db
