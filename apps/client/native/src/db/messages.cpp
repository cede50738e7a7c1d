#include "db/messages.h"

#include "db/connection.h"
#include "db/peer_envelopes.h"
#include "db/query_support.h"
#include "json_text.h"

namespace db {

std::string default_message_type() { return "text"; }

// The array form needs the six fields without a default.
const RecordShape kPayloadFields("ChatMessagePayload",
                                 {"id", "senderPeerId", "senderName", "recipientPeerId", "body", "timestamp",
                                  "encrypted", "messageType", "senderDeviceId", "replyTo"},
                                 6);

namespace {

// A present key must hold its kind (null included is refused: an optional
// key takes its default only when absent). An absent key gives none here,
// recognised by the field reader's own "missing field `{}`" text, so that the
// caller reports it only after every present key has been type-checked.
template <class T, class Reader>
Result<std::optional<T>> present(const Args& f, const char* key, Reader read) {
    auto r = f.required<T>(key, read);
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == std::string("missing field `") + key + "`") return std::optional<T>();
    return fail(r.error());
}

}  // namespace

Result<ChatMessagePayload> read_payload(const Args& f) {
    TRY(id, present<std::string>(f, "id", arg::as_string));
    TRY(sender, present<std::string>(f, "senderPeerId", arg::as_string));
    TRY(name, present<std::string>(f, "senderName", arg::as_string));
    TRY(recipient, present<std::string>(f, "recipientPeerId", arg::as_string));
    TRY(body, present<std::string>(f, "body", arg::as_string));
    TRY(timestamp, present<int64_t>(f, "timestamp", arg::as_i64));
    TRY(encrypted, present<bool>(f, "encrypted", arg::as_bool));
    TRY(type, present<std::string>(f, "messageType", arg::as_string));
    TRY(device, present<std::string>(f, "senderDeviceId", arg::as_string));
    TRY(reply, present<std::string>(f, "replyTo", arg::as_string));

    const std::pair<const char*, bool> required[] = {
        {"id", id.has_value()},     {"senderPeerId", sender.has_value()},       {"senderName", name.has_value()},
        {"recipientPeerId", recipient.has_value()}, {"body", body.has_value()}, {"timestamp", timestamp.has_value()},
    };
    for (const auto& [key, there] : required)
        if (!there) return fail(std::string("missing field `") + key + "`");

    ChatMessagePayload p;
    p.id = std::move(*id);
    p.sender_peer_id = std::move(*sender);
    p.sender_name = std::move(*name);
    p.recipient_peer_id = std::move(*recipient);
    p.body = std::move(*body);
    p.timestamp = *timestamp;
    p.encrypted = encrypted.value_or(false);
    p.message_type = type ? std::move(*type) : default_message_type();
    p.sender_device_id = device.value_or(std::string());
    p.reply_to = reply.value_or(std::string());
    return p;
}

Result<MessageRowView> view_message_row(const sql::Stmt& s) {
    MessageRowView r;
    TRY(id, q::text_view(s, 0));
    TRY(sender, q::text_view(s, 1));
    TRY(name, q::text_view(s, 2));
    TRY(recipient, q::text_view(s, 3));
    TRY(body, q::text_view(s, 4));
    TRY(timestamp, q::int_col(s, 5));
    TRY(encrypted, q::i32_col(s, 6));
    TRY(type, q::text_view(s, 7));
    TRY(reply, q::text_view(s, 8));
    TRY(edited, q::i32_col(s, 9));
    TRY(edited_at, q::int_col(s, 10));
    TRY(delivered, q::i32_col(s, 11));
    TRY(device, q::text_view(s, 12));
    r.id = id;
    r.sender_peer_id = sender;
    r.sender_name = name;
    r.recipient_peer_id = recipient;
    r.body = body;
    r.timestamp = timestamp;
    r.encrypted = encrypted != 0;
    r.message_type = type;
    r.sender_device_id = device;
    r.reply_to = reply;
    r.edited = edited != 0;
    r.edited_at = edited_at;
    r.delivery_status = delivered;
    return r;
}

Result<ChatMessageRow> read_message_row(const sql::Stmt& s) {
    TRY(v, view_message_row(s));
    ChatMessageRow r;
    r.id = v.id;
    r.sender_peer_id = v.sender_peer_id;
    r.sender_name = v.sender_name;
    r.recipient_peer_id = v.recipient_peer_id;
    r.body = v.body;
    r.timestamp = v.timestamp;
    r.encrypted = v.encrypted;
    r.message_type = v.message_type;
    r.sender_device_id = v.sender_device_id;
    r.reply_to = v.reply_to;
    r.edited = v.edited;
    r.edited_at = v.edited_at;
    r.delivery_status = v.delivery_status;
    return r;
}

Result<std::vector<ChatMessageRow>> collect_rows(sql::Stmt& s, std::vector<q::Unreadable>& skipped) {
    std::vector<ChatMessageRow> rows;
    for (;;) {
        auto more = s.step();
        if (!more) return fail("row read failed: " + more.error());
        if (!*more) return rows;
        auto row = read_message_row(s);
        if (row) rows.push_back(std::move(*row));
        else skipped.push_back(q::unreadable_row(s, 0, row.error()));
    }
}

namespace {

// The record to_json makes, as json_text::write writes it: the same keys in
// the same order.
void write_row(const MessageRowView& r, std::string& out) {
    json_text::Members m{out};
    m.text("{\"id\":", r.id);
    m.text(",\"senderPeerId\":", r.sender_peer_id);
    m.text(",\"senderName\":", r.sender_name);
    m.text(",\"recipientPeerId\":", r.recipient_peer_id);
    m.text(",\"body\":", r.body);
    m.integer(",\"timestamp\":", r.timestamp);
    m.flag(",\"encrypted\":", r.encrypted);
    m.text(",\"messageType\":", r.message_type);
    m.text(",\"senderDeviceId\":", r.sender_device_id);
    m.text(",\"replyTo\":", r.reply_to);
    m.flag(",\"edited\":", r.edited);
    m.integer(",\"editedAt\":", r.edited_at);
    m.integer(",\"deliveryStatus\":", r.delivery_status);
    out += '}';
}

}  // namespace

Result<void> write_rows(sql::Stmt& s, std::string& out, std::vector<q::Unreadable>& skipped) {
    out += '[';
    bool first = true;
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
    out += ']';
    return {};
}

Json to_json(ChatMessageRow&& r) {
    Json j = record_of(13);
    append_field(j, "id", std::move(r.id));
    append_field(j, "senderPeerId", std::move(r.sender_peer_id));
    append_field(j, "senderName", std::move(r.sender_name));
    append_field(j, "recipientPeerId", std::move(r.recipient_peer_id));
    append_field(j, "body", std::move(r.body));
    append_field(j, "timestamp", r.timestamp);
    append_field(j, "encrypted", r.encrypted);
    append_field(j, "messageType", std::move(r.message_type));
    append_field(j, "senderDeviceId", std::move(r.sender_device_id));
    append_field(j, "replyTo", std::move(r.reply_to));
    append_field(j, "edited", r.edited);
    append_field(j, "editedAt", r.edited_at);
    append_field(j, "deliveryStatus", r.delivery_status);
    return j;
}

Json to_json(const ChatMessageRow& row) { return to_json(ChatMessageRow(row)); }

Json to_json(std::vector<ChatMessageRow>&& rows) {
    Json out = Json::array();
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

Result<Json> add_message(std::shared_ptr<DbState> state, ChatMessagePayload m) {
    TRY(lock, lock_db(*state));
    TRY(added, write_once((*lock).get(),
                          "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
                          "timestamp, encrypted, message_type, sender_device_id, reply_to) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                          "insert failed: ", [&](sql::Stmt& s) {
                              s.bind(1, m.id);
                              s.bind(2, m.sender_peer_id);
                              s.bind(3, m.sender_name);
                              s.bind(4, m.recipient_peer_id);
                              s.bind(5, m.body);
                              s.bind(6, m.timestamp);
                              s.bind(7, m.encrypted ? 1 : 0);
                              s.bind(8, m.message_type);
                              s.bind(9, m.sender_device_id);
                              s.bind(10, m.reply_to);
                          }));
    return Json(added > 0);
}

Result<Json> edit_message(std::shared_ptr<DbState> state, std::string id, std::string body, bool encrypted,
                          int64_t edited_at) {
    TRY(lock, lock_db(*state));
    TRY_VOID(write_once((*lock).get(), "UPDATE messages SET body = ?2, encrypted = ?3, edited = 1, edited_at = ?4 WHERE id = ?1",
                      "edit message failed: ", [&](sql::Stmt& s) {
                          s.bind(1, id);
                          s.bind(2, body);
                          s.bind(3, encrypted ? 1 : 0);
                          s.bind(4, edited_at);
                      }));
    return Json(nullptr);
}

constexpr const char* kRaiseDelivered = "UPDATE messages SET delivered = MAX(delivered, ?2) WHERE id = ?1";

Result<Json> mark_delivered(std::shared_ptr<DbState> state, std::string id, std::optional<int32_t> status) {
    TRY(lock, lock_db(*state));
    TRY_VOID(write_once((*lock).get(), kRaiseDelivered, "mark delivered failed: ", [&](sql::Stmt& s) {
        s.bind(1, id);
        s.bind(2, status.value_or(1));
    }));
    return Json(nullptr);
}

Result<Json> mark_delivered_batch(std::shared_ptr<DbState> state, std::vector<std::string> ids, int32_t status) {
    TRY(lock, lock_db(*state));
    auto stmt = sql::Stmt::prepare((*lock).get(), kRaiseDelivered);
    if (!stmt) return fail("prepare failed: " + stmt.error());
    // No transaction: each update commits by itself, so a failure keeps the
    // raises made for the ids before it.
    for (const auto& id : ids) {
        stmt->reset();
        if (auto r = stmt->bind(1, id).bind(2, status).run(); !r) return fail("mark delivered batch failed: " + r.error());
    }
    return Json(nullptr);
}

Result<Json> delete_single_message(std::shared_ptr<DbState> state, std::string id) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    TRY_VOID(write_once(db, "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES (?1, ?2)",
                             "blocklist insert failed: ", [&](sql::Stmt& s) {
                                 s.bind(1, id);
                                 s.bind(2, now);
                             }));
    TRY_VOID(write_once(db, "DELETE FROM messages WHERE id = ?1", "delete message failed: ",
                            [&](sql::Stmt& s) { s.bind(1, id); }));
    return Json(nullptr);
}

Result<Json> delete_messages_for_peer(std::shared_ptr<DbState> state, std::string peer1, std::string peer2) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("begin transaction failed: " + tx.error());
    auto bind_peers = [&](sql::Stmt& s) {
        s.bind(1, peer1);
        s.bind(2, peer2);
    };
    TRY_VOID(write_once(db, std::string("INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?3 FROM messages") + kConversation,
                             "blocklist insert failed: ", [&](sql::Stmt& s) {
                                 bind_peers(s);
                                 s.bind(3, now);
                             }));
    TRY_VOID(write_once(db, std::string("DELETE FROM messages") + kConversation, "delete peer messages failed: ",
                            bind_peers));
    TRY_VOID(peer_envelopes::forget_conversation(db, peer1, peer2));
    if (auto c = tx->commit(); !c) return fail("commit failed: " + c.error());
    return Json(nullptr);
}

Result<Json> clear_messages(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    sqlite3* db = (*lock).get();
    const int64_t now = wall_clock::now_seconds();
    auto tx = q::Tx::begin(db);
    if (!tx) return fail("begin transaction failed: " + tx.error());
    TRY_VOID(write_once(db, "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?1 FROM messages",
                             "blocklist insert failed: ", [&](sql::Stmt& s) { s.bind(1, now); }));
    TRY_VOID(write_once(db, "DELETE FROM messages", "clear messages failed: ",
                            [](sql::Stmt&) {}));
    TRY_VOID(peer_envelopes::forget_all(db));
    if (auto c = tx->commit(); !c) return fail("commit failed: " + c.error());
    return Json(nullptr);
}

}  // namespace

std::vector<Command> message_commands() {
    return {
        command("db_add_message", Mode::Sync, add_message, in::state<DbState>("state"),
                in::record<ChatMessagePayload>("message", kPayloadFields, read_payload)),
        command("db_edit_message", Mode::Sync, edit_message, in::state<DbState>("state"), in::str("id"),
                in::str("newBody"), in::boolean("encrypted"), in::i64("editedAt")),
        command("db_mark_delivered", Mode::Sync, mark_delivered, in::state<DbState>("state"), in::str("id"),
                in::opt_i32("status")),
        command("db_mark_delivered_batch", Mode::Sync, mark_delivered_batch, in::state<DbState>("state"),
                in::strings("ids"), in::i32("status")),
        command("db_delete_single_message", Mode::Sync, delete_single_message, in::state<DbState>("state"),
                in::str("id")),
        command("db_delete_messages_for_peer", Mode::Sync, delete_messages_for_peer, in::state<DbState>("state"),
                in::str("peerId1"), in::str("peerId2")),
        command("db_clear_messages", Mode::Sync, clear_messages, in::state<DbState>("state")),
    };
}

}  // namespace db
