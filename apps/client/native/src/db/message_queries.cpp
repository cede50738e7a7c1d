#include "db/message_queries.h"

#include "db/connection.h"
#include "db/messages.h"
#include "db/query_support.h"
#include "json_text.h"

namespace db {
namespace {

// The readable rows as the answer, written straight from the statement (a
// list of 10,000 spent most of its time making and freeing its records and
// their document); the others are logged (once each).
template <class Bind>
Result<Json> message_list(DbState& state, const std::string& text, Bind bind) {
    TRY(lock, lock_db(state));
    TRY(stmt, q::bound_query((*lock).get(), text, bind));
    std::vector<q::Unreadable> skipped;
    std::string out;
    TRY_VOID(write_rows(stmt, out, skipped));
    q::report_unreadable(state, "message", skipped);
    return json_text::written(out);
}

void no_params(sql::Stmt&) {}

Result<Json> get_messages(std::shared_ptr<DbState> state, std::string peer1, std::string peer2) {
    return message_list(*state, std::string(kMessageColumns) + kConversation + " ORDER BY id", [&](sql::Stmt& s) {
        s.bind(1, peer1);
        s.bind(2, peer2);
    });
}

Result<Json> get_all_messages(std::shared_ptr<DbState> state) {
    return message_list(*state, std::string(kMessageColumns) + " ORDER BY id", no_params);
}

Result<Json> get_messages_since(std::shared_ptr<DbState> state, std::string last_id) {
    return message_list(*state, std::string(kMessageColumns) + " WHERE id > ?1 ORDER BY id",
                        [&](sql::Stmt& s) { s.bind(1, last_id); });
}

std::string by_ids_text(size_t count) {
    return std::string(kMessageColumns) + " WHERE id IN (" + q::placeholders(1, count) + ") ORDER BY id";
}

Result<Json> get_messages_by_ids(std::shared_ptr<DbState> state, std::vector<std::string> ids) {
    // Answered without the database: an empty list needs no lock.
    if (ids.empty()) return Json::array();
    return message_list(*state, by_ids_text(ids.size()), [&](sql::Stmt& s) { s.bind_each(1, ids); });
}

// The ids of `ids` whose stored row the lists leave out, in id order: by it a
// caller that reads rows back by id tells a row that is there but unreadable
// from one that is gone.
Result<Json> get_unreadable_message_ids(std::shared_ptr<DbState> state, std::vector<std::string> ids) {
    if (ids.empty()) return Json::array();
    TRY(lock, lock_db(*state));
    TRY(stmt, q::bound_query((*lock).get(), by_ids_text(ids.size()), [&](sql::Stmt& s) { s.bind_each(1, ids); }));
    // Only which rows fail matters: they are checked, not copied out.
    std::vector<q::Unreadable> skipped;
    for (;;) {
        auto more = stmt.step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) break;
        if (auto row = view_message_row(stmt); !row) skipped.push_back(q::unreadable_row(stmt, 0, row.error()));
    }
    q::report_unreadable(*state, "message", skipped);
    Json out = Json::array();
    for (auto& u : skipped)
        if (u.key) out.push_back(std::move(*u.key));
    return out;
}

Result<Json> get_missing_messages(std::shared_ptr<DbState> state, std::string peer1, std::string peer2,
                                  std::vector<std::string> known) {
    std::string text = std::string(kMessageColumns);
    if (known.empty()) {
        text += std::string(kConversation) + " ORDER BY id";
    } else {
        text += " WHERE ((sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1))"
                " AND id NOT IN (" + q::placeholders(3, known.size()) + ") ORDER BY id";
    }
    return message_list(*state, text, [&](sql::Stmt& s) {
        s.bind(1, peer1);
        s.bind(2, peer2);
        s.bind_each(3, known);
    });
}

// A list of strings from column 0: the same three texts as the row lists,
// and a value that is no UTF-8 text left out as a row is.
template <class Bind>
Result<Json> text_list(DbState& state, const char* what, const char* text, Bind bind) {
    TRY(lock, lock_db(state));
    TRY(stmt, q::bound_query((*lock).get(), text, bind));
    std::vector<q::Unreadable> skipped;
    auto values = q::collect_readable_json(
        stmt, 0, [](const sql::Stmt& s) -> Result<Json> { TRY(v, q::text_col(s, 0)); return Json(std::move(v)); },
        skipped);
    if (!values) return fail("row read failed: " + values.error());
    q::report_unreadable(state, what, skipped);
    return std::move(*values);
}

Result<Json> get_message_ids(std::shared_ptr<DbState> state, std::string peer1, std::string peer2) {
    return text_list(*state, "message",
                     "SELECT id FROM messages WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
                     "(sender_peer_id = ?2 AND recipient_peer_id = ?1) ORDER BY id",
                     [&](sql::Stmt& s) {
                         s.bind(1, peer1);
                         s.bind(2, peer2);
                     });
}

Result<Json> get_peer_ids_with_messages(std::shared_ptr<DbState> state) {
    return text_list(*state, "peer id",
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
        command("db_get_unreadable_message_ids", Mode::Sync, get_unreadable_message_ids,
                in::state<DbState>("state"), in::strings("ids")),
        command("db_get_missing_messages", Mode::Sync, get_missing_messages, in::state<DbState>("state"),
                in::str("peerId1"), in::str("peerId2"), in::strings("knownIds")),
        command("db_get_message_ids", Mode::Sync, get_message_ids, in::state<DbState>("state"), in::str("peerId1"),
                in::str("peerId2")),
        command("db_get_peer_ids_with_messages", Mode::Sync, get_peer_ids_with_messages, in::state<DbState>("state")),
    };
}

}  // namespace db
