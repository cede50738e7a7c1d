/*
 * Reads, writes and deletes stored chat messages, and turns result rows into records or JSON text.
 * Argument reading, row reading, JSON output and the insert all walk the field lists of
 * store_schema, so the order of those lists has to match the SQL they are used with. A command
 * takes the database lock, calls tell_row_owner, and only then touches the tables. The deletions
 * record ids in deleted_messages before they remove the rows, because the ids and senders are read
 * from those rows. When a query is read, a row that does not convert goes to a skipped list, while
 * a failing step ends the whole read.
 */
#include "db/messages.h"
#include "db/row_owner.h"

#include "db/connection.h"
#include "db/peer_envelopes.h"
#include "db/query_support.h"
#include "json_text.h"

namespace db {

// Taken from a default-constructed payload, so the default has a single source, the schema.
std::string default_message_type() { return ChatMessagePayload{}.message_type; }

namespace {

using store_schema::Column;

// Walks an empty payload just for its column descriptions. The vector keeps bare pointers, so the
// field names must outlive it.
std::vector<const char*> payload_keys() {
    std::vector<const char*> keys;
    ChatMessagePayload none;
    store_schema::each_payload_field(none, [&](const Column& c, auto&) { keys.push_back(c.field); });
    return keys;
}

}  // namespace

// The array form needs the fields without a default.
const RecordShape kPayloadFields("ChatMessagePayload", payload_keys(), store_schema::kMessageRequiredFields);

namespace {

// A present key must hold its kind (null included is refused: an optional
// key takes its default only when absent). An absent key gives none here,
// recognised by the field reader's own "missing field `{}`" text, so that the
// caller reports it only after every present key has been type-checked.
template <class T, class Reader>
Result<std::optional<T>> present(const Args& f, const char* key, Reader read) {
    // With `body` absent the reader fails with "missing field `body`", which becomes an empty
    // optional; any other error is passed on. The comparison is exact, so a change in the reader's
    // wording would turn every absent optional key into a failure.
    auto r = f.required<T>(key, read);
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == std::string("missing field `") + key + "`") return std::optional<T>();
    return fail(r.error());
}

// The reader of an argument of a member's type.
template <class T>
constexpr auto reader_of() {
    // Whatever is not a string or one of the two integer types is read as a boolean, so a member
    // of a new type needs its own branch here.
    if constexpr (std::is_same_v<T, std::string>) return arg::as_string;
    else if constexpr (std::is_same_v<T, int64_t>) return arg::as_i64;
    else if constexpr (std::is_same_v<T, int32_t>) return arg::as_i32;
    else return arg::as_bool;
}

// Column `at` of the row into the member, checked as its kind is read.
Result<void> read_column(const sql::Stmt& s, int at, std::string_view& v) {
    TRY(text, q::text_view(s, at));
    v = text;
    return {};
}
Result<void> read_column(const sql::Stmt& s, int at, std::string& v) {
    // The text is copied into the member, so the record stays valid after the statement moves on,
    // unlike the view overload above.
    TRY(text, q::text_view(s, at));
    v = text;
    return {};
}
Result<void> read_column(const sql::Stmt& s, int at, int64_t& v) {
    TRY(n, q::int_col(s, at));
    v = n;
    return {};
}
Result<void> read_column(const sql::Stmt& s, int at, int32_t& v) {
    TRY(n, q::i32_col(s, at));
    v = n;
    return {};
}
Result<void> read_column(const sql::Stmt& s, int at, bool& v) {
    TRY(n, q::i32_col(s, at));
    // Any nonzero number counts as true, not just 1.
    v = n != 0;
    return {};
}

// Every column, in the order the message column list reads them; the first
// that does not read fails the row.
template <class Row>
Result<Row> read_row(const sql::Stmt& s) {
    Row r;
    std::optional<std::string> error;
    // The position is counted here rather than taken from the column, so the walk has to visit the
    // fields in exactly the select list's order.
    int at = 0;
    store_schema::each_read_field(r, [&](const Column&, auto& member) {
        // The walk cannot be stopped from inside the callback; after the first error the remaining
        // columns are passed over and that error is kept.
        if (!error)
            if (auto read = read_column(s, at, member); !read) error = std::move(read.error());
        ++at;
    });
    if (error) return fail(std::move(*error));
    return r;
}

}  // namespace

// A wrong type in any present key outranks a missing key. If a required first key is absent and a
// later key holds the wrong kind, the caller hears about the later key; the absent one is reported
// only when all present keys read well.
Result<ChatMessagePayload> read_payload(const Args& f) {
    ChatMessagePayload p;
    std::optional<std::string> error;
    const char* missing = nullptr;
    store_schema::each_payload_field(p, [&](const Column& c, auto& member) {
        using T = std::decay_t<decltype(member)>;
        if (error) return;
        auto r = present<T>(f, c.field, reader_of<T>());
        // An absent key that is not required leaves the member as the payload's constructor set
        // it. Of several missing required keys the first in field order is named.
        if (!r) error = std::move(r.error());
        else if (*r) member = std::move(**r);
        else if (c.payload == store_schema::Payload::Required && !missing) missing = c.field;
    });
    if (error) return fail(std::move(*error));
    if (missing) return fail(std::string("missing field `") + missing + "`");
    return p;
}

Result<MessageRowView> view_message_row(const sql::Stmt& s) { return read_row<MessageRowView>(s); }

Result<ChatMessageRow> read_message_row(const sql::Stmt& s) { return read_row<ChatMessageRow>(s); }

// Expects a bound statement that has not been stepped yet, since a row already stepped onto would
// be passed over. No rows gives an empty vector, not an error.
Result<std::vector<ChatMessageRow>> collect_rows(sql::Stmt& s, std::vector<q::Unreadable>& skipped) {
    std::vector<ChatMessageRow> rows;
    for (;;) {
        // A step has three outcomes: an error, false at the end of the rows, or true with a row
        // ready to read.
        auto more = s.step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) return rows;
        auto row = read_message_row(s);
        if (row) rows.push_back(std::move(*row));
        else skipped.push_back(q::unreadable_row(s, 0, row.error()));
    }
}

namespace {

// The member's C++ type picks the JSON kind through these overloads: texts as strings, both
// integer widths as numbers, bool as a flag.
void write_member(json_text::Members& m, const char* lead, std::string_view v) { m.text(lead, v); }
void write_member(json_text::Members& m, const char* lead, int64_t v) { m.integer(lead, v); }
void write_member(json_text::Members& m, const char* lead, int32_t v) { m.integer(lead, v); }
void write_member(json_text::Members& m, const char* lead, bool v) { m.flag(lead, v); }

}  // namespace

// The order, payload fields and then kept fields, must stay the same as in to_json, or the two
// forms of a row would differ.
void write_row(const MessageRowView& r, std::string& out) {
    json_text::Members m{out};
    out += '{';
    bool first = true;
    // One callback serves both walks, so `first` carries over and the first kept field still gets
    // its comma.
    auto member = [&](const Column& c, const auto& v) {
        // The first member's lead without its comma.
        write_member(m, first ? c.member + 1 : c.member, v);
        first = false;
    };
    store_schema::each_payload_field(r, member);
    store_schema::each_kept_field(r, member);
    out += '}';
}

// After a failing step `out` holds the opening bracket and the rows written so far without a
// closing one, so the caller has to discard the text.
Result<void> write_rows(sql::Stmt& s, std::string& out, std::vector<q::Unreadable>& skipped) {
    out += '[';
    bool first = true;
    TRY_VOID(append_rows(s, out, first, skipped));
    out += ']';
    return {};
}

// With `first` true, a query giving A and B appends `A,B`; a second call with the same flag and a
// row C appends `,C`. A skipped row touches neither `out` nor `first`, so it leaves no stray
// comma.
Result<void> append_rows(sql::Stmt& s, std::string& out, bool& first, std::vector<q::Unreadable>& skipped) {
    for (;;) {
        auto more = s.step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) break;
        // Every column is checked before any of the row is written.
        auto row = view_message_row(s);
        if (!row) {
            skipped.push_back(q::unreadable_row(s, 0, row.error()));
            continue;
        }
        if (!first) out += ',';
        first = false;
        write_row(*row, out);
    }
    return {};
}

// Texts are moved out of the row, which is why this takes an rvalue; the caller must not use the
// row's texts afterwards.
Json to_json(ChatMessageRow&& r) {
    Json j = record_of(store_schema::kMessageRowFields);
    auto field = [&](const Column& c, auto& v) { append_field(j, c.field, std::move(v)); };
    store_schema::each_payload_field(r, field);
    store_schema::each_kept_field(r, field);
    return j;
}

// Copies the row first so that the moving form can empty the copy and leave the caller's row
// intact.
Json to_json(const ChatMessageRow& row) { return to_json(ChatMessageRow(row)); }

Json to_json(std::vector<ChatMessageRow>&& rows) {
    Json out = Json::array();
    // Reaches the array inside the Json value, so that its space can be reserved once for all the
    // rows.
    auto& list = out.get_ref<Json::array_t&>();
    list.reserve(rows.size());
    for (auto& r : rows) list.push_back(to_json(std::move(r)));
    return out;
}

namespace {

// One write whose every failure carries the command's own text.
template <class Bind>
Result<int64_t> write_once(sqlite3* db, std::string_view text, const char* prefix, Bind bind) {
    auto n = q::execute(db, text, bind);
    if (!n) return fail(prefix + n.error());
    return *n;
}

// Answers true when the insert reports at least one added row and false when it reports none;
// false is a normal answer, not a failure.
Result<Json> add_message(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state, ChatMessagePayload m) {
    TRY(lock, lock_db(*state));
    TRY_VOID(tell_row_owner(*state->db, (*lock).get(), *id_state));
    TRY(added, write_once((*lock).get(), store_schema::kMessageInsert, "insert failed: ", [&](sql::Stmt& s) {
        // SQLite numbers parameters from 1, hence the increment before use. The insert's
        // placeholders have to follow the payload's field order.
        int at = 0;
        store_schema::each_payload_field(m, [&](const Column&, const auto& v) { s.bind(++at, v); });
    }));
    return Json(added > 0);
}

// An id that matches no row changes nothing and still answers null, since the count of changed
// rows is dropped.
Result<Json> edit_message(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state, std::string id, std::string body, bool encrypted,
                          int64_t edited_at) {
    TRY(lock, lock_db(*state));
    TRY_VOID(tell_row_owner(*state->db, (*lock).get(), *id_state));
    TRY_VOID(write_once((*lock).get(), "UPDATE messages SET body = ?2, encrypted = ?3, edited = 1, edited_at = ?4 WHERE id = ?1",
                      "edit message failed: ", [&](sql::Stmt& s) {
                          s.bind(1, id);
                          s.bind(2, body);
                          s.bind(3, encrypted ? 1 : 0);
                          s.bind(4, edited_at);
                      }));
    return Json(nullptr);
}

// The status only rises: a stored 2 stays 2 when 1 arrives late, and a stored 1 becomes 2 when 2
// arrives. Receipts may therefore come repeated or out of order.
constexpr const char* kRaiseDelivered = "UPDATE messages SET delivered = MAX(delivered, ?2) WHERE id = ?1";

Result<Json> mark_delivered(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state, std::string id, std::optional<int32_t> status) {
    TRY(lock, lock_db(*state));
    TRY_VOID(tell_row_owner(*state->db, (*lock).get(), *id_state));
    TRY_VOID(write_once((*lock).get(), kRaiseDelivered, "mark delivered failed: ", [&](sql::Stmt& s) {
        s.bind(1, id);
        // A call without a status counts as status 1.
        s.bind(2, status.value_or(1));
    }));
    return Json(nullptr);
}

Result<Json> mark_delivered_batch(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state, std::vector<std::string> ids, int32_t status) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    TRY_VOID(tell_row_owner(*state->db, db, *id_state));
    auto stmt = sql::Stmt::prepare(db, kRaiseDelivered);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    // Nothing to raise, so no transaction is opened. The statement has been prepared by now, so a
    // prepare failure is reported even for an empty list.
    if (ids.empty()) return Json(nullptr);
    // One transaction, so that a receipt for a long backlog is one commit
    // (one disk sync) instead of one for each id, and holds the main thread
    // for that much less. A failing update is undone by itself and leaves the
    // transaction open: the raises made for the ids before it are committed
    // all the same, as they were when each committed on its own.
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("mark delivered batch failed: " + tx.error());
    std::optional<std::string> failed;
    for (const auto& id : ids) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        stmt->reset();
        if (auto r = stmt->bind(1, id).bind(2, status).run(); !r) {
            // The ids after the failing one are not tried. For a, b, c with b failing, a is
            // raised, c is untouched and the call returns b's error.
            failed = r.error();
            break;
        }
    }
    // SQLite does not commit while a write statement is still in progress, so the last run is
    // ended first.
    stmt->reset();
    // If an update and the commit both fail, the update's error is the one reported, as it came
    // first.
    if (auto c = tx->commit(); !c) return fail("mark delivered batch failed: " + (failed ? *failed : c.error()));
    if (failed) return fail("mark delivered batch failed: " + *failed);
    return Json(nullptr);
}

// The message of `id` is deleted here, and the id kept deleted for its
// sender: a row under the same id that another sender wrote (the user's own
// message a peer named) is another message, which the deletion leaves, and
// the apply's clean-up leaves it too. Given `sender`, only a row of that
// sender goes; without, the one stored. An id deleted for two senders is
// deleted for any ('').
constexpr const char* kKeepDeleted =
    " ON CONFLICT (id) DO UPDATE SET sender_peer_id = CASE WHEN sender_peer_id = excluded.sender_peer_id THEN"
    " sender_peer_id ELSE '' END";

// With a row m1 from A and no sender given, (m1, A) is recorded and the row goes. With sender B
// given, (m1, B) is recorded and A's row stays. With no row and no sender, the id is recorded with
// '', for any sender.
Result<Json> delete_single_message(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state, std::string id,
                                   std::optional<std::string> sender) {
    TRY(lock, lock_db(*state));
    TRY_VOID(tell_row_owner(*state->db, (*lock).get(), *id_state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    // Has to come before the delete, as the subquery takes the sender from the row. A repeated
    // deletion keeps the first deleted_at, because the conflict clause changes only the sender.
    TRY_VOID(write_once(db,
                        std::string("INSERT INTO deleted_messages (id, deleted_at, sender_peer_id) VALUES (?1, ?2,"
                                    " COALESCE(?3, (SELECT sender_peer_id FROM messages WHERE id = ?1), ''))") +
                            kKeepDeleted,
                        "blocklist insert failed: ", [&](sql::Stmt& s) {
                            s.bind(1, id);
                            s.bind(2, now);
                            s.bind(3, sender);
                        }));
    TRY_VOID(write_once(db, "DELETE FROM messages WHERE id = ?1 AND (?2 IS NULL OR sender_peer_id = ?2)", "delete message failed: ",
                        [&](sql::Stmt& s) {
                            s.bind(1, id);
                            // An absent sender must reach SQLite as NULL for the first half of the
                            // condition to hold and the row to match by id alone.
                            s.bind(2, sender);
                        }));
    return Json(nullptr);
}

// The order of the two peers does not matter, as the condition covers both directions. Recording
// the ids and deleting the rows share one transaction, so neither is committed without the other.
Result<Json> delete_messages_for_peer(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state, std::string peer1, std::string peer2) {
    TRY(lock, lock_db(*state));
    TRY_VOID(tell_row_owner(*state->db, (*lock).get(), *id_state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("begin transaction failed: " + tx.error());
    // Both statements use the same condition and bindings, so the rows deleted are exactly those
    // whose ids were recorded. The condition takes ?1 and ?2, which leaves ?3 for the time.
    auto bind_peers = [&](sql::Stmt& s) {
        s.bind(1, peer1);
        s.bind(2, peer2);
    };
    TRY_VOID(write_once(db, std::string("INSERT INTO deleted_messages (id, deleted_at, sender_peer_id) SELECT id, ?3, sender_peer_id FROM messages") + kConversation + kKeepDeleted,
                             "blocklist insert failed: ", [&](sql::Stmt& s) {
                                 bind_peers(s);
                                 s.bind(3, now);
                             }));
    TRY_VOID(write_once(db, std::string("DELETE FROM messages") + kConversation, "delete peer messages failed: ",
                            bind_peers));
    // Called before the commit, so a failure here returns without committing the deletions.
    TRY_VOID(peer_envelopes::forget_conversation(db, peer1, peer2));
    if (auto c = tx->commit(); !c) return fail("commit failed: " + c.error());
    return Json(nullptr);
}

Result<Json> clear_messages(std::shared_ptr<DbState> state, std::shared_ptr<IdentityState> id_state) {
    TRY(lock, lock_db(*state));
    TRY_VOID(tell_row_owner(*state->db, (*lock).get(), *id_state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("begin transaction failed: " + tx.error());
    // The `WHERE true` is needed by SQLite's parser: without a WHERE after the table name, it
    // would take ON CONFLICT for the ON of a join.
    TRY_VOID(write_once(db, std::string("INSERT INTO deleted_messages (id, deleted_at, sender_peer_id) SELECT id, ?1, sender_peer_id FROM messages WHERE true") + kKeepDeleted,
                             "blocklist insert failed: ", [&](sql::Stmt& s) { s.bind(1, now); }));
    TRY_VOID(write_once(db, "DELETE FROM messages", "clear messages failed: ",
                            [](sql::Stmt&) {}));
    TRY_VOID(peer_envelopes::forget_all(db));
    if (auto c = tx->commit(); !c) return fail("commit failed: " + c.error());
    return Json(nullptr);
}

}  // namespace

// The arguments are listed in the order of each function's parameters after their states. `id` and
// `newBody` are both strings, so swapping them would still compile and write the wrong columns.
std::vector<Command> message_commands() {
    return {
        command("db_add_message", Mode::Sync, add_message, in::state<DbState>("state"), in::state<IdentityState>("identity"),
                in::record<ChatMessagePayload>("message", kPayloadFields, read_payload)),
        command("db_edit_message", Mode::Sync, edit_message, in::state<DbState>("state"), in::state<IdentityState>("identity"), in::str("id"),
                in::str("newBody"), in::boolean("encrypted"), in::i64("editedAt")),
        command("db_mark_delivered", Mode::Sync, mark_delivered, in::state<DbState>("state"), in::state<IdentityState>("identity"), in::str("id"),
                in::opt_i32("status")),
        command("db_mark_delivered_batch", Mode::Sync, mark_delivered_batch, in::state<DbState>("state"), in::state<IdentityState>("identity"),
                in::strings("ids"), in::i32("status")),
        command("db_delete_single_message", Mode::Sync, delete_single_message, in::state<DbState>("state"), in::state<IdentityState>("identity"),
                in::str("id"), in::opt_str("senderPeerId")),
        command("db_delete_messages_for_peer", Mode::Sync, delete_messages_for_peer, in::state<DbState>("state"), in::state<IdentityState>("identity"),
                in::str("peerId1"), in::str("peerId2")),
        command("db_clear_messages", Mode::Sync, clear_messages, in::state<DbState>("state"), in::state<IdentityState>("identity")),
    };
}

}  // namespace db
