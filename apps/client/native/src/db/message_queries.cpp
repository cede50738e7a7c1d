#include "db/message_queries.h"

#include "db/connection.h"
#include "db/messages.h"
#include "db/query_support.h"

namespace db {
namespace {

// Compiles `text`, binds through `bind`, and collects ChatMessageRow values:
// "prepare failed: {}", "query failed: {}" or "row read failed: {}".
template <class Bind>
Result<Json> message_list(sqlite3* db, const std::string& text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    bind(*stmt);
    if (auto b = stmt->bound(); !b) return fail("query failed: " + b.error());
    TRY(rows, collect_rows(*stmt));
    return to_json(std::move(rows));
}

void no_params(sql::Stmt&) {}

Result<Json> get_messages(std::shared_ptr<DbState> state, std::string peer1, std::string peer2) {
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(), std::string(kMessageColumns) + kConversation + " ORDER BY id",
                        [&](sql::Stmt& s) {
                            s.bind(1, peer1);
                            s.bind(2, peer2);
                        });
}

Result<Json> get_all_messages(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(), std::string(kMessageColumns) + " ORDER BY id", no_params);
}

Result<Json> get_messages_since(std::shared_ptr<DbState> state, std::string last_id) {
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(), std::string(kMessageColumns) + " WHERE id > ?1 ORDER BY id",
                        [&](sql::Stmt& s) { s.bind(1, last_id); });
}

Result<Json> get_messages_by_ids(std::shared_ptr<DbState> state, std::vector<std::string> ids) {
    // Answered without the database: an empty list needs no lock.
    if (ids.empty()) return Json::array();
    TRY(lock, lock_db(*state));
    return message_list((*lock).get(),
                        std::string(kMessageColumns) + " WHERE id IN (" + q::placeholders(1, ids.size()) + ") ORDER BY id",
                        [&](sql::Stmt& s) { s.bind_each(1, ids); });
}

Result<Json> get_missing_messages(std::shared_ptr<DbState> state, std::string peer1, std::string peer2,
                                  std::vector<std::string> known) {
    TRY(lock, lock_db(*state));
    std::string text = std::string(kMessageColumns);
    if (known.empty()) {
        text += std::string(kConversation) + " ORDER BY id";
    } else {
        text += " WHERE ((sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1))"
                " AND id NOT IN (" + q::placeholders(3, known.size()) + ") ORDER BY id";
    }
    return message_list((*lock).get(), text, [&](sql::Stmt& s) {
        s.bind(1, peer1);
        s.bind(2, peer2);
        s.bind_each(3, known);
    });
}

// A list of strings from column 0: the same three texts as the row lists.
template <class Bind>
Result<Json> text_list(sqlite3* db, const char* text, Bind bind) {
    auto stmt = sql::Stmt::prepare(db, text);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    bind(*stmt);
    if (auto b = stmt->bound(); !b) return fail("query failed: " + b.error());
    auto values = q::collect_texts(*stmt);
    if (!values) return fail("row read failed: " + values.error());
    return Json(std::move(*values));
}

Result<Json> get_message_ids(std::shared_ptr<DbState> state, std::string peer1, std::string peer2) {
    TRY(lock, lock_db(*state));
    return text_list((*lock).get(),
                     "SELECT id FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
                     "(sender_peer_id = ?2 AND recipient_peer_id = ?1) ORDER BY id",
                     [&](sql::Stmt& s) {
                         s.bind(1, peer1);
                         s.bind(2, peer2);
                     });
}

Result<Json> get_peer_ids_with_messages(std::shared_ptr<DbState> state) {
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
        command("db_get_messages", Mode::Sync, get_messages, in::state<DbState>("state"), in::str("peerId1"),
                in::str("peerId2")),
        command("db_get_all_messages", Mode::Sync, get_all_messages, in::state<DbState>("state")),
        command("db_get_messages_since", Mode::Sync, get_messages_since, in::state<DbState>("state"),
                in::str("lastId")),
        command("db_get_messages_by_ids", Mode::Sync, get_messages_by_ids, in::state<DbState>("state"),
                in::strings("ids")),
        command("db_get_missing_messages", Mode::Sync, get_missing_messages, in::state<DbState>("state"),
                in::str("peerId1"), in::str("peerId2"), in::strings("knownIds")),
        command("db_get_message_ids", Mode::Sync, get_message_ids, in::state<DbState>("state"), in::str("peerId1"),
                in::str("peerId2")),
        command("db_get_peer_ids_with_messages", Mode::Sync, get_peer_ids_with_messages, in::state<DbState>("state")),
    };
}

}  // namespace db
