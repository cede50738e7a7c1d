// Chat messages as stored in `messages`: the record a caller hands in for
// storage, the record every message query hands back, the shared reading of
// result rows, and the commands that change stored messages.
#pragma once

#include "base/result.h"
#include "command.h"
#include "db/query_support.h"
#include "db/sqlite.h"
#include "store_schema.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// The records' fields are declared in lib/native/store-schema.json (beside
// the interface, which reads the same file) and come here through the
// generated store_schema.h: members named after their columns, in the
// records' order, with the columns' defaults.

// A message handed in by `db_add_message`.
struct ChatMessagePayload : store_schema::MessagePayloadFields<std::string> {};

// A stored message: the payload's values, then what only the database keeps.
struct ChatMessageRow : ChatMessagePayload, store_schema::MessageKeptFields<std::string> {};

inline constexpr const char* kMessageColumns = store_schema::kMessageSelect;

// Messages between two peers in either direction, ?1 and ?2.
inline constexpr const char* kConversation =
    " WHERE (sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1)";

std::string default_message_type();

// The reader of the "message" argument: an object, or an array of the
// payload's fields in key order.
extern const RecordShape kPayloadFields;
Result<ChatMessagePayload> read_payload(const Args& fields);

// One result row of a query that starts with kMessageColumns, its texts
// where the statement holds them (valid until the next step), every column
// checked: the reading that both the records and the written lists share.
struct MessageRowView : store_schema::MessagePayloadFields<std::string_view>,
                        store_schema::MessageKeptFields<std::string_view> {};
Result<MessageRowView> view_message_row(const sql::Stmt& s);
// The same row as a record.
Result<ChatMessageRow> read_message_row(const sql::Stmt& s);
// Steps the bound query to its end. A row that cannot be read is left out
// and added to `skipped`, keyed by its id; a failing step discards the rows
// and gives "row read failed: {}".
Result<std::vector<ChatMessageRow>> collect_rows(sql::Stmt& s, std::vector<q::Unreadable>& skipped);

// The record to_json makes of the row, as json_text::write writes it: the
// same keys in the same order.
void write_row(const MessageRowView& row, std::string& out);

// Steps the bound query to its end and writes the readable rows as the
// JSON array that to_json of collect_rows' records would write, straight
// from the statement; the rows that cannot be read are left out of it as
// collect_rows leaves them out (nothing of them is written) and added to
// `skipped`. A failing step gives "row read failed: {}".
Result<void> write_rows(sql::Stmt& s, std::string& out, std::vector<q::Unreadable>& skipped);
// The same rows without the brackets, each after a comma unless `first`
// (which the first row written clears): several queries into one list.
Result<void> append_rows(sql::Stmt& s, std::string& out, bool& first, std::vector<q::Unreadable>& skipped);

// The records the queries answer with; the rows' texts are moved into them.
Json to_json(ChatMessageRow&& row);
Json to_json(const ChatMessageRow& row);
Json to_json(std::vector<ChatMessageRow>&& rows);

std::vector<Command> message_commands();

}  // namespace db
