// Stored chat messages through the dispatcher: the payload and row records,
// the commands that change messages and the queries that read them.
#include "db/messages.h"
#include "counting_vfs.h"
#include "db_access.h"
#include "json_text.h"
#include "lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace testing_support;
namespace counting = testing_support::counting;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// The keys of a returned message, in the order in which they are written. The order is compared as
// well, so a key added to the record or moved within it has to be changed here too.
const std::vector<std::string> kRowKeys = {"id",        "senderPeerId", "senderName",     "recipientPeerId", "body",
                                           "timestamp", "encrypted",    "messageType",    "senderDeviceId",  "replyTo",
                                           "edited",    "editedAt",     "deliveryStatus", "restoredFrom"};

// The keys in the order the object holds them, for comparison with `kRowKeys`.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    return out;
}

// The one stored message, for tests that keep a single row. A wrong count is recorded as a failure
// but does not stop the test; with no rows it returns null, so that nothing is read past the end
// of an empty list.
Json only_row(TestApp& app) {
    Json rows = app.ok("db_get_all_messages");
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Json() : rows[0];
}

// ---- Records ----

TEST(DbMessagesRecords, RequiredKeysOnlyTakeTheDefaultsAndReadBackInKeyOrder) {
    TestApp app;
    EXPECT_EQ(app.ok("db_add_message", {{"message", message("01A", "alice", "bob", "hi", 42)}}), Json(true));
    Json row = only_row(app);
    EXPECT_EQ(keys_of(row), kRowKeys);
    EXPECT_EQ(row, (Json{{"id", "01A"}, {"senderPeerId", "alice"}, {"senderName", "alice-name"},
                         {"recipientPeerId", "bob"}, {"body", "hi"}, {"timestamp", 42}, {"encrypted", false},
                         {"messageType", "text"}, {"senderDeviceId", ""}, {"replyTo", ""}, {"edited", false},
                         {"editedAt", 0}, {"deliveryStatus", 0}, {"restoredFrom", ""}}));
    // `expires_at` is a column of the table but no key of the returned row, so its default can
    // only be seen by SQL.
    EXPECT_EQ(scalar(app, "SELECT expires_at FROM messages"), 0);
}

// Sets the four optional keys to values other than their defaults, so that a field dropped on the
// way in or out would show. The two SQL checks at the end look at the columns themselves: true is
// stored as the integer 1.
TEST(DbMessagesRecords, EveryPayloadFieldIsStoredAndReturned) {
    TestApp app;
    Json m = message("01B", "alice", "bob", "ciphertext", 7);
    m["encrypted"] = true;
    m["messageType"] = "file-offer";
    m["senderDeviceId"] = "dev-1";
    m["replyTo"] = "01A";
    add(app, m);
    Json row = only_row(app);
    EXPECT_EQ(row["encrypted"], true);
    EXPECT_EQ(row["messageType"], "file-offer");
    EXPECT_EQ(row["senderDeviceId"], "dev-1");
    EXPECT_EQ(row["replyTo"], "01A");
    EXPECT_EQ(scalar(app, "SELECT encrypted FROM messages"), 1);
    EXPECT_EQ(column0(app, "SELECT sender_device_id FROM messages"), std::vector<std::string>{"dev-1"});
}

TEST(DbMessagesRecords, AcceptedPayloadForms) {
    struct Case {
        const char* name;
        Json payload;
        // Only the keys named here are compared, so each case can state just what it is about.
        Json expect_subset;  // keys of the stored row to check
    };
    // `edited`, `editedAt` and `deliveryStatus` belong to the stored row and not to the payload. A
    // sender who includes them has no effect on them: the row starts as unedited with status 0.
    Json with_extras = message("x", "a", "b");
    with_extras["edited"] = true;
    with_extras["editedAt"] = 99;
    with_extras["deliveryStatus"] = 3;
    with_extras["unknown"] = "ignored";
    Json big = message("x", "a", "b", "hi", 0);
    // Passed through a double, this number would come back as 9007199254740992, one less.
    big["timestamp"] = 9007199254740993LL;  // 2^53 + 1: not representable as a double
    // A payload may also be an array, read by position: id, sender, sender's name, recipient, body
    // and timestamp, then the optional encrypted, type, device and reply. Six values are enough
    // and ten are the most. The last case shows that the message type is free text, not checked
    // against a list.
    const Case cases[] = {
        {"array of the six required values", Json::array({"x", "a", "n", "b", "body", 5}),
         {{"senderName", "n"}, {"body", "body"}, {"timestamp", 5}, {"messageType", "text"}, {"replyTo", ""}}},
        {"array of all ten values", Json::array({"x", "a", "n", "b", "body", 5, true, "call-event", "d", "r"}),
         {{"encrypted", true}, {"messageType", "call-event"}, {"senderDeviceId", "d"}, {"replyTo", "r"}}},
        {"row-only keys are ignored", with_extras, {{"edited", false}, {"editedAt", 0}, {"deliveryStatus", 0}}},
        {"integer above 2^53 kept exactly", big, {{"timestamp", 9007199254740993LL}}},
        {"empty strings everywhere", Json{{"id", ""}, {"senderPeerId", ""}, {"senderName", ""}, {"recipientPeerId", ""},
                                          {"body", ""}, {"timestamp", -1}, {"messageType", ""}},
         {{"id", ""}, {"messageType", ""}, {"timestamp", -1}}},
        {"any message type", [] { Json m = message("x", "a", "b"); m["messageType"] = "sticker"; return m; }(),
         {{"messageType", "sticker"}}},
    };
    TestApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Most cases use the same id "x", and adding an id that is already stored changes nothing,
        // so the table is emptied before each one.
        exec_sql(app, "DELETE FROM messages");
        EXPECT_EQ(app.ok("db_add_message", {{"message", c.payload}}), Json(true));
        Json row = only_row(app);
        for (auto it = c.expect_subset.begin(); it != c.expect_subset.end(); ++it)
            EXPECT_EQ(row[it.key()], it.value()) << it.key();
    }
}

TEST(DbMessagesRecords, RefusedPayloadsNameTheFirstFault) {
    const std::string head = "invalid args `message` for command `db_add_message`: ";
    // Two required keys are gone; the error names `id`, the earlier one, and says nothing of
    // `body`.
    Json no_id_no_body = message("x", "a", "b");
    no_id_no_body.erase("id");
    no_id_no_body.erase("body");
    // A null optional key is refused, although leaving the key out is fine and gives the default.
    Json null_type = message("x", "a", "b");
    null_type["messageType"] = nullptr;
    Json null_reply = message("x", "a", "b");
    null_reply["replyTo"] = nullptr;
    Json no_ts = message("x", "a", "b");
    no_ts.erase("timestamp");
    // 1000.0 has a whole value but is written as a floating point number, and that alone refuses
    // it.
    Json frac = message("x", "a", "b");
    frac["timestamp"] = 1000.0;
    Json expo = message("x", "a", "b");
    expo["timestamp"] = 1.5e12;
    // One above the largest signed 64-bit integer, 9223372036854775807. It is an integer, so the
    // error speaks of an invalid value and not of an invalid type.
    Json huge = message("x", "a", "b");
    huge["timestamp"] = 9223372036854775808ULL;
    Json enc_str = message("x", "a", "b");
    enc_str["encrypted"] = "true";
    // Everything but `body` is missing, and `body` has the wrong type. The wrong type is reported,
    // since the values present are read before missing keys are looked for.
    Json bad_and_missing = Json{{"body", 5}};
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    // The full error texts are compared, so a change of wording breaks these cases. For arrays the
    // message speaks of 10 elements even where fewer are accepted: five is too few because six are
    // required, and eleven is too many.
    const Case cases[] = {
        {"absent argument", Json::object(), head + "command db_add_message missing required key message"},
        {"null argument", {{"message", nullptr}}, head + "invalid type: null, expected struct ChatMessagePayload"},
        {"string argument", {{"message", "hi"}}, head + "invalid type: string \"hi\", expected struct ChatMessagePayload"},
        {"first missing required key in table order", {{"message", no_id_no_body}}, head + "missing field `id`"},
        {"missing timestamp", {{"message", no_ts}}, head + "missing field `timestamp`"},
        {"null optional key", {{"message", null_type}}, head + "invalid type: null, expected a string"},
        {"null reply", {{"message", null_reply}}, head + "invalid type: null, expected a string"},
        {"timestamp with a fraction", {{"message", frac}}, head + "invalid type: floating point `1000.0`, expected i64"},
        {"timestamp with an exponent", {{"message", expo}},
         head + "invalid type: floating point `1500000000000.0`, expected i64"},
        {"timestamp beyond i64", {{"message", huge}}, head + "invalid value: integer `9223372036854775808`, expected i64"},
        {"encrypted as a string", {{"message", enc_str}}, head + "invalid type: string \"true\", expected a boolean"},
        {"a wrong type wins over a missing key", {{"message", bad_and_missing}},
         head + "invalid type: integer `5`, expected a string"},
        {"array of five", {{"message", Json::array({"x", "a", "n", "b", "body"})}},
         head + "invalid length 5, expected struct ChatMessagePayload with 10 elements"},
        {"array of eleven", {{"message", Json::array({"x", "a", "n", "b", "body", 5, true, "t", "d", "r", "extra"})}},
         head + "invalid length 11, expected struct ChatMessagePayload with 10 elements"},
    };
    TestApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.err("db_add_message", c.args), c.error);
        // A refused payload must not leave even part of a row.
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM messages"), 0);
    }
}

// Any value other than 0 reads as true for `encrypted` and `edited`, here 2 and -1. The delivery
// status is a number and is passed on as stored, so 7 stays 7.
TEST(DbMessagesRecords, StoredFlagsReadByTheirRules) {
    TestApp app;
    add(app, message("01A", "a", "b"));
    exec_sql(app, "UPDATE messages SET encrypted = 2, edited = -1, delivered = 7");
    Json row = only_row(app);
    EXPECT_EQ(row["encrypted"], true);
    EXPECT_EQ(row["edited"], true);
    EXPECT_EQ(row["deliveryStatus"], 7);
}

// Takes a list of ids or a list of messages, so that one helper serves the message queries and
// `db_get_unreadable_message_ids` alike.
std::vector<std::string> ids_in(const Json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.is_string() ? m.get<std::string>() : m["id"].get<std::string>());
    return out;
}

// A row that cannot be read is left out of every list, logged once with its
// id, and named by db_get_unreadable_message_ids; the rest of the list loads.
// The rows are written straight into the database file, past every writer,
// as a profile that already holds them has them.
TEST(DbMessagesRecords, AnUnreadableRowIsLeftOutOfEveryList) {
    struct Case {
        const char* name;
        const char* corrupt;
        // Empty where the id itself cannot be read, because there is then no text id to name the
        // row by.
        std::vector<std::string> unreadable;  // what db_get_unreadable_message_ids names
        const char* logged;
    };
    // Numbers just outside the 32-bit range are among the cases: 4294967296 is 2^32, which would
    // turn into 0 if it were cut to 32 bits, and -2147483649 is one below the smallest value. In
    // x'c328' the first byte announces a second one that does not follow. x'3032' holds the very
    // bytes of "02" and is refused for being a blob.
    const Case cases[] = {
        {"blob body", "UPDATE messages SET body = x'00ff' WHERE id = '02'", {"02"},
         "[db] skipping unreadable message \"02\": invalid column type BLOB at index 4 (body), expected TEXT\n"},
        {"text timestamp", "UPDATE messages SET timestamp = 'soon' WHERE id = '02'", {"02"},
         "[db] skipping unreadable message \"02\": invalid column type TEXT at index 5 (timestamp), expected INTEGER\n"},
        {"encrypted beyond 32 bits", "UPDATE messages SET encrypted = 4294967296 WHERE id = '02'", {"02"},
         "[db] skipping unreadable message \"02\": integer 4294967296 out of range at index 6 (encrypted)\n"},
        {"real edited_at", "UPDATE messages SET edited_at = 1.5 WHERE id = '02'", {"02"}, "(edited_at)"},
        {"edited beyond 32 bits", "UPDATE messages SET edited = 1099511627776 WHERE id = '02'", {"02"}, "(edited)"},
        {"delivered beyond 32 bits", "UPDATE messages SET delivered = -2147483649 WHERE id = '02'", {"02"}, "(delivered)"},
        {"invalid UTF-8 sender", "UPDATE messages SET sender_name = CAST(x'c328' AS TEXT) WHERE id = '02'", {"02"},
         "(sender_name)"},
        {"id not UTF-8", "UPDATE messages SET id = CAST(x'30ff' AS TEXT) WHERE id = '02'", {},
         "[db] skipping unreadable message TEXT x'30ff': invalid UTF-8 text at index 0 (id)\n"},
        {"blob id", "UPDATE messages SET id = x'3032' WHERE id = '02'", {},
         "[db] skipping unreadable message BLOB x'3032': invalid column type BLOB at index 0 (id), expected TEXT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        add(app, message("01", "a", "b"));
        add(app, message("02", "a", "b"));
        add(app, message("03", "a", "b"));
        exec_sql(app, c.corrupt);
        // The queries that return whole messages, each asked so that it would cover all three rows
        // if 02 were readable.
        const std::pair<const char*, Json> queries[] = {
            {"db_get_all_messages", Json::object()},
            {"db_get_messages", {{"peerId1", "a"}, {"peerId2", "b"}}},
            {"db_get_messages_since", {{"lastId", ""}}},
            {"db_get_messages_by_ids", {{"ids", {"01", "02", "03"}}}},
            {"db_get_missing_messages", {{"peerId1", "a"}, {"peerId2", "b"}, {"knownIds", {"zz"}}}},
        };
        ::testing::internal::CaptureStderr();
        for (const auto& [cmd, args] : queries)
            EXPECT_THAT(ids_in(app.ok(cmd, args)), ElementsAre("01", "03")) << cmd;
        // Only ids of stored rows that cannot be read are named: "01" and "03" read well, and "zz"
        // is not stored at all.
        EXPECT_EQ(ids_in(app.ok("db_get_unreadable_message_ids", {{"ids", {"01", "02", "03", "zz"}}})), c.unreadable);
        const std::string first = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(first, ::testing::HasSubstr(c.logged));
        // The capture spans all the queries above, which meet the same bad row again and again. A
        // single line break means a single log entry.
        EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << "logged once, not at every list: " << first;
        ::testing::internal::CaptureStderr();
        // A later list still leaves the row out, but logs nothing more about it.
        EXPECT_EQ(app.ok("db_get_all_messages").size(), 2u);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// A list is written straight from the statement; its text is, byte for
// byte, what the records it replaced wrote, and it leaves out what they left
// out: a table of stored rows of every kind, readable or not.
TEST(DbMessagesRecords, AListIsWrittenAsItsRecordsWereByteForByte) {
    // Fourteen rows, of which six can be read: 01 to 05 and 14. The good rows include the largest
    // and smallest numbers the fields can hold. The last row is readable, which shows that the
    // writer carries on properly after a run of rows it had to leave out.
    const char* rows[] = {
        "('01', 'a', 'Alice', 'b', 'hello', 1700000000000, 0, 'text', '', 0, 0, 0, '')",
        // JSON's own escapes, every control character (NUL included) and DEL.
        "('02', 'a', 'q\"uo\\te/', 'b', 'tab' || char(9) || 'nl' || char(10) || 'cr' || char(13) || 'bs' || char(8) || "
        "'ff' || char(12), -1, 1, 'text', '\"', 1, 5, 2, 'dev')",
        "('03', 'a', '', 'b', char(0,1,2,3,4,5,6,7,11,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,127), 0, "
        "0, '', '', 0, 0, 0, '')",
        // Non-ASCII: two, three and four bytes, and a character past U+FFFF.
        "('04', 'a', 'Zoë', 'b', 'naïve — 漢字 😀 ' || char(1114111), 9223372036854775807, 2147483647, 'file', 're', "
        "-2147483648, -9223372036854775808, 2147483647, 'd2')",
        "('05', 'b', 'Bob', 'a', '', -9223372036854775808, -1, 'text', '', 1, 9223372036854775807, -2147483648, '')",
        // Rows that cannot be read (the columns hold no NULL): another storage class,
        // out of range, not UTF-8.
        "('06', 'a', x'00', 'b', 'x', 1, 0, 'text', '', 0, 0, 0, '')",
        "('07', 'a', 'n', 'b', x'6869', 1, 0, 'text', '', 0, 0, 0, '')",
        "('08', 'a', 'n', 'b', 'x', 1.5, 0, 'text', '', 0, 0, 0, '')",
        "('09', 'a', 'n', 'b', 'x', 1, 4294967296, 'text', '', 0, 0, 0, '')",
        "('10', 'a', 'n', 'b', CAST(x'c328' AS TEXT), 1, 0, 'text', '', 0, 0, 0, '')",
        "('11', 'a', 'n', 'b', 'x', 1, 0, 'text', '', 0, 0, 0, x'')",
        "(CAST(x'31ff' AS TEXT), 'a', 'n', 'b', 'x', 1, 0, 'text', '', 0, 0, 0, '')",
        "('13', 'a', 'after the unreadable rows', 'b', 'x', 1, 0, 'text', '', 0, 'seven', 0, '')",
        "('14', 'a', 'last', 'b', 'x', 1, 0, 'text', '', 0, 0, 1, '')",
    };
    TestApp app;
    // The values follow the column list given here, in which `sender_device_id` comes last, and
    // not the key order of a returned message.
    for (const char* row : rows)
        exec_sql(app, std::string("INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
                                  "timestamp, encrypted, message_type, reply_to, edited, edited_at, delivered, "
                                  "sender_device_id) VALUES ") + row);

    std::string records, text;
    std::vector<db::q::Unreadable> left_out_of_records, left_out_of_text;
    {
        // The lock is held for this block only. It has to be released before the dispatch further
        // down, which needs the same database.
        auto lock = lock_db(db_state(app));
        ASSERT_TRUE(lock.has_value());
        auto stmt = sql::Stmt::prepare((*lock)->get(), std::string(db::kMessageColumns) + " ORDER BY id");
        ASSERT_TRUE(stmt.has_value());
        // First the slower way: read the rows into records, then write those as JSON. This gives
        // the text that the direct writer must match.
        auto read = db::collect_rows(*stmt, left_out_of_records);
        ASSERT_TRUE(read.has_value()) << read.error();
        records = json_text::write(db::to_json(std::move(*read)));
        // Sets the statement back to its first row, so that the second pass reads the same rows
        // from the start.
        stmt->reset();
        auto wrote = db::write_rows(*stmt, text, left_out_of_text);
        ASSERT_TRUE(wrote.has_value()) << wrote.error();
    }
    // Compared as text, because two JSON values can be equal and still be written differently, for
    // instance in how a character is escaped.
    EXPECT_EQ(text, records);
    EXPECT_EQ(ids_in(Json::parse(text)), (std::vector<std::string>{"01", "02", "03", "04", "05", "14"}));
    // Stops the test if the counts differ, since the loop uses one index for both lists.
    ASSERT_EQ(left_out_of_text.size(), left_out_of_records.size());
    for (size_t i = 0; i < left_out_of_text.size(); ++i) {
        EXPECT_EQ(left_out_of_text[i].label, left_out_of_records[i].label);
        EXPECT_EQ(left_out_of_text[i].reason, left_out_of_records[i].reason);
        EXPECT_EQ(left_out_of_text[i].key, left_out_of_records[i].key);
    }

    // The command's answer, as the runner and the bridge write it.
    ::testing::internal::CaptureStderr();
    // Filled by the callback. It is empty until the command has answered, so it is checked before
    // it is read.
    std::optional<Result<Json>> answer;
    ASSERT_TRUE(core::dispatch(app.app(), app.states(), "db_get_all_messages", Json::object(), false,
                               [&](Result<Json> o) { answer = std::move(o); }));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ(json_text::write(**answer), records);
    // One line for each of the eight rows left out. The two direct passes above log nothing that
    // counts here, since the capture began after them.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 8) << logged;
}

TEST(DbMessagesRecords, TextListsLeaveOutAValueThatIsNoText) {
    TestApp app;
    add(app, message("01", "a", "b"));
    add(app, message("02", "c", "b"));
    // Message 02 gets a blob for its id and for its sender, but keeps "b" as its recipient.
    exec_sql(app, "UPDATE messages SET id = x'3032', sender_peer_id = x'63' WHERE id = '02'");
    ::testing::internal::CaptureStderr();
    // Lists of plain text values follow the same rule as lists of messages: what is no text is
    // left out, and the rest is returned.
    EXPECT_EQ(app.ok("db_get_message_ids", {{"peerId1", "a"}, {"peerId2", "b"}}), Json({"01"}));
    // "c" was stored as the blob x'63' and is missing, while "b" is still found as the recipient.
    EXPECT_THAT(std::vector<Json>(app.ok("db_get_peer_ids_with_messages")), UnorderedElementsAre("a", "b"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("[db] skipping unreadable peer id BLOB x'63': invalid column type BLOB"));
}

// A message whose later columns have not come yet (a catch-up cut where a
// version ends: the body an edit changed comes with the edit's version)
// holds the schema's defaults there; it reads, and is whole once the rest
// has come.
TEST(DbMessagesRecords, ARowThatCameInPartReadsAndIsWholeOnceTheRestCame) {
    // Two separate profiles, both with the extension, since the changes are taken from one and
    // applied to the other.
    TestApp from(Extension::Required), to(Extension::Required);
    Json sealed = message("01", "a", "b", "cafe01", 5);
    sealed["encrypted"] = true;
    add(from, sealed);
    // The edit is a write of its own and so gets a later database version than the adding of the
    // message; the split below relies on that.
    from.ok("db_edit_message", {{"id", "01"}, {"newBody", "cafe02"}, {"encrypted", true}, {"editedAt", 9}});
    const Json all = from.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    const int64_t first = all[0]["dbVersion"];
    Json head = Json::array(), rest = Json::array();
    // Changes with the version of the first entry go to `head` and all later ones to `rest`.
    // `rest` must not be empty, or the test would not cut the message in two at all.
    for (const auto& c : all) (c["dbVersion"] == first ? head : rest).push_back(c);
    ASSERT_FALSE(rest.empty());

    to.ok("db_apply_changes", {{"changes", head}});
    const Json part = to.ok("db_get_all_messages");
    ASSERT_EQ(part.size(), 1u);
    // The new body is still to come, so the column shows its default, while the encrypted flag and
    // the time 5 have already arrived.
    EXPECT_EQ(part[0]["body"], "");
    EXPECT_EQ(part[0]["encrypted"], true);
    EXPECT_EQ(part[0]["timestamp"], 5);
    // A message that is only partly there must not be reported as unreadable, as its columns hold
    // valid values.
    EXPECT_EQ(to.ok("db_get_unreadable_message_ids", {{"ids", {"01"}}}), Json::array());

    to.ok("db_apply_changes", {{"changes", rest}});
    EXPECT_EQ(to.ok("db_get_all_messages"), from.ok("db_get_all_messages"));
}

// ---- Commands that change messages ----

TEST(DbMessagesAdd, SecondAddOfAnIdChangesNothingAndAnswersFalse) {
    TestApp app;
    EXPECT_EQ(app.ok("db_add_message", {{"message", message("01A", "a", "b", "first", 1)}}), Json(true));
    // The same id with another sender, body and time: the stored row stays as it was. The answer
    // is the only sign of it, true for a new message and false for one already there; a repeat is
    // not an error.
    EXPECT_EQ(app.ok("db_add_message", {{"message", message("01A", "c", "d", "second", 2)}}), Json(false));
    Json row = only_row(app);
    EXPECT_EQ(row["body"], "first");
    EXPECT_EQ(row["senderPeerId"], "a");
    EXPECT_EQ(row["timestamp"], 1);
}

// Deleting an id records it in `deleted_messages`, but adding does not look there. A caller who
// wants a deleted message to stay away has to check for that before adding it.
TEST(DbMessagesAdd, AnIdDeletedEarlierIsStoredAgain) {
    TestApp app;
    add(app, message("01A", "a", "b"));
    app.ok("db_delete_single_message", {{"id", "01A"}});
    EXPECT_EQ(app.ok("db_add_message", {{"message", message("01A", "a", "b")}}), Json(true));
    EXPECT_EQ(app.ok("db_get_all_messages").size(), 1u);
}

// The last call wins, not the latest `editedAt`: the second edit carries 100 after the first one's
// 500, and both its text and its 100 are kept. The time, the reply and the delivery status are
// left alone.
TEST(DbMessagesEdit, LastEditWinsAndOnlyBodyAndEditStateChange) {
    TestApp app;
    Json m = message("01A", "a", "b", "orig", 5);
    m["replyTo"] = "r";
    add(app, m);
    app.ok("db_mark_delivered", {{"id", "01A"}, {"status", 2}});
    EXPECT_EQ(app.ok("db_edit_message", {{"id", "01A"}, {"newBody", "one"}, {"encrypted", true}, {"editedAt", 500}}),
              Json(nullptr));
    EXPECT_EQ(app.ok("db_edit_message", {{"id", "01A"}, {"newBody", "two"}, {"encrypted", false}, {"editedAt", 100}}),
              Json(nullptr));
    Json row = only_row(app);
    EXPECT_EQ(row["body"], "two");
    EXPECT_EQ(row["encrypted"], false);
    EXPECT_EQ(row["edited"], true);
    EXPECT_EQ(row["editedAt"], 100);
    EXPECT_EQ(row["timestamp"], 5);
    EXPECT_EQ(row["replyTo"], "r");
    EXPECT_EQ(row["deliveryStatus"], 2);
}

// Editing an id that is not stored answers null, as a successful edit does, and creates no row;
// the caller cannot tell the two apart by the answer.
TEST(DbMessagesEdit, UnknownIdChangesNothing) {
    TestApp app;
    add(app, message("01A", "a", "b", "orig"));
    EXPECT_EQ(app.ok("db_edit_message", {{"id", "nope"}, {"newBody", "x"}, {"encrypted", false}, {"editedAt", 1}}),
              Json(nullptr));
    EXPECT_EQ(only_row(app)["body"], "orig");
    EXPECT_EQ(only_row(app)["edited"], false);
}

TEST(DbMessagesDelivered, StatusOnlyRises) {
    struct Case {
        int stored;
        // An empty object leaves the status out, which is a case of its own beside an explicit
        // null.
        Json args;  // beyond the id
        int expect;
    };
    // The result is the larger of the stored and the given status. Without a status, or with null,
    // 1 is meant: over 0 that gives 1, and over 2 the 2 stays. A lower value changes nothing, so 2
    // over 3 stays 3 and -5 over 0 stays 0.
    const Case cases[] = {
        {0, Json::object(), 1},       {0, {{"status", nullptr}}, 1}, {3, {{"status", 3}}, 3},
        {3, {{"status", 2}}, 3},      {0, {{"status", -5}}, 0},      {1, {{"status", 2}}, 2},
        {2, Json::object(), 2},       {0, {{"status", INT32_MAX}}, INT32_MAX},
    };
    TestApp app;
    add(app, message("01A", "a", "b"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump() + " over " + std::to_string(c.stored));
        // Set by SQL, since the command can only raise the status and could not go back down for
        // the next case.
        exec_sql(app, "UPDATE messages SET delivered = " + std::to_string(c.stored));
        Json args = c.args;
        args["id"] = "01A";
        EXPECT_EQ(app.ok("db_mark_delivered", args), Json(nullptr));
        EXPECT_EQ(only_row(app)["deliveryStatus"], c.expect);
    }
    EXPECT_EQ(app.ok("db_mark_delivered", {{"id", "none"}, {"status", 3}}), Json(nullptr));
    // 2147483648 is one more than a 32-bit integer can hold, so it is refused as an argument and
    // not cut down.
    EXPECT_THAT(app.err("db_mark_delivered", {{"id", "01A"}, {"status", 2147483648LL}}),
                StartsWith("invalid args `status` for command `db_mark_delivered`: invalid value"));
}

TEST(DbMessagesDelivered, BatchRaisesEachIdAndKeepsEarlierOnesWhenOneFails) {
    TestApp app;
    for (auto id : {"a1", "a2", "a3", "a4"}) add(app, message(id, "p", "q"));
    // A repeated id and an unknown one do no harm: a1 and a2 get 2, and the others stay at 0.
    EXPECT_EQ(app.ok("db_mark_delivered_batch", {{"ids", {"a1", "a2", "a2", "unknown"}}, {"status", 2}}), Json(nullptr));
    EXPECT_EQ(column0(app, "SELECT delivered FROM messages ORDER BY id"), (std::vector<std::string>{"2", "2", "0", "0"}));

    // Refuses every update of a3, which stands in the middle of the next batch.
    exec_sql(app, "CREATE TRIGGER stuck BEFORE UPDATE ON messages WHEN NEW.id = 'a3' BEGIN SELECT RAISE(ABORT, 'stuck'); END");
    EXPECT_EQ(app.err("db_mark_delivered_batch", {{"ids", {"a1", "a2", "a3", "a4"}}, {"status", 3}}),
              "mark delivered batch failed: stuck");
    // The ids are worked through in the order given. a1 and a2 were raised to 3 and stay so
    // despite the error, a3 was refused, and a4 after it was not raised. A caller who gets the
    // error may send the whole batch again, since raising to the same status changes nothing.
    EXPECT_EQ(column0(app, "SELECT delivered FROM messages ORDER BY id"), (std::vector<std::string>{"3", "3", "0", "0"}));

    EXPECT_EQ(app.ok("db_mark_delivered_batch", {{"ids", Json::array()}, {"status", 3}}), Json(nullptr));
    // The batch has no default status, unlike the command for a single message.
    EXPECT_EQ(app.err("db_mark_delivered_batch", {{"ids", {"a1"}}}),
              "invalid args `status` for command `db_mark_delivered_batch`: command db_mark_delivered_batch missing "
              "required key status");
}

// A receipt for a long backlog is one commit, whatever its length: the main
// thread, which every other command waits for, is held for one disk sync.
TEST(DbMessagesDelivered, BatchIsOneCommit) {
    TestApp app(Extension::Required);
    // Opens the same database file again through a file layer that counts disk syncs, and puts
    // that connection in place of the first one, so the commands below run on it.
    auto reopened = Database::open("file:" + app.db_path() + "?vfs=" + counting::vfs(), built_extension());
    ASSERT_TRUE(reopened) << reopened.error();
    db_state(app).db = std::move(*reopened);
    std::vector<std::string> ids;
    // The 200 messages are added in one transaction, which spares a commit for each of them.
    exec_sql(app, "BEGIN");
    for (int i = 0; i < 200; ++i) {
        ids.push_back("b" + std::to_string(1000 + i));
        add(app, message(ids.back(), "p", "q"));
    }
    exec_sql(app, "COMMIT");
    // Read after the commit of the setup, so that only syncs made by the batch are counted. With a
    // commit for each message the difference would grow with the list.
    const int before = counting::syncs;
    EXPECT_EQ(app.ok("db_mark_delivered_batch", {{"ids", ids}, {"status", 3}}), Json(nullptr));
    EXPECT_EQ(counting::syncs - before, 1);
    EXPECT_EQ(scalar(app, "SELECT count(*) FROM messages WHERE delivered = 3"), 200);
}

// An id is recorded as deleted even if no such message was stored. Deleting it again changes
// nothing in the record: 01A keeps the time 1700000000 although the second call comes at
// 1800000000.
TEST(DbMessagesDelete, SingleRecordsTheIdOnceWithItsFirstTime) {
    TestApp app;
    add(app, message("01A", "a", "b"));
    {
        ClockAt t{std::chrono::seconds(1'700'000'000)};
        EXPECT_EQ(app.ok("db_delete_single_message", {{"id", "01A"}}), Json(nullptr));
        EXPECT_EQ(app.ok("db_delete_single_message", {{"id", "never-stored"}}), Json(nullptr));
    }
    {
        ClockAt t{std::chrono::seconds(1'800'000'000)};
        app.ok("db_delete_single_message", {{"id", "01A"}});
    }
    EXPECT_TRUE(app.ok("db_get_all_messages").empty());
    EXPECT_EQ(column0(app, "SELECT id || '@' || deleted_at FROM deleted_messages ORDER BY id"),
              (std::vector<std::string>{"01A@1700000000", "never-stored@1700000000"}));
}

TEST(DbMessagesDelete, ClockBeforeTheEpochRecordsZero) {
    TestApp app;
    // One and a half seconds before the epoch. All three ways of deleting, by id, by conversation
    // and clearing all, must record 0 and not a negative time.
    ClockAt t{-std::chrono::milliseconds(1500)};
    app.ok("db_delete_single_message", {{"id", "x"}});
    add(app, message("y", "a", "b"));
    app.ok("db_delete_messages_for_peer", {{"peerId1", "a"}, {"peerId2", "b"}});
    add(app, message("z", "a", "c"));
    app.ok("db_clear_messages");
    EXPECT_EQ(column0(app, "SELECT id || '@' || deleted_at FROM deleted_messages ORDER BY id"),
              (std::vector<std::string>{"x@0", "y@0", "z@0"}));
}

// Deleting one message is two steps without a common transaction: the id is recorded first, then
// the message is deleted. If recording fails, the message is still there. If the deletion fails,
// the record stays, so an id may be listed as deleted while its message still exists.
TEST(DbMessagesDelete, SingleFailuresKeepWhatTheyMust) {
    {
        TestApp app;
        add(app, message("01A", "a", "b"));
        exec_sql(app, "DROP TABLE deleted_messages");
        EXPECT_EQ(app.err("db_delete_single_message", {{"id", "01A"}}),
                  "blocklist insert failed: no such table: deleted_messages");
        EXPECT_EQ(app.ok("db_get_all_messages").size(), 1u);
    }
    {
        TestApp app;
        add(app, message("01A", "a", "b"));
        exec_sql(app, "CREATE TRIGGER keep BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END");
        EXPECT_EQ(app.err("db_delete_single_message", {{"id", "01A"}}), "delete message failed: kept");
        EXPECT_EQ(app.ok("db_get_all_messages").size(), 1u);
        // The recorded id survives the failed deletion, so trying again only has the message left
        // to remove.
        EXPECT_EQ(app.ok("db_get_deleted_message_ids"), Json::array({"01A"}));
    }
}

// Deletes what either peer sent to the other, whichever way round the two are given. The rows that
// must stay share just one peer with the conversation (m3 and m4) or are A's messages to itself
// (m5).
TEST(DbMessagesDelete, ConversationInEitherOrderDeletesOnlyThatConversation) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "B, A" : "A, B");
        TestApp app;
        add(app, message("m1", "A", "B"));
        add(app, message("m2", "B", "A"));
        add(app, message("m3", "A", "C"));
        add(app, message("m4", "C", "B"));
        add(app, message("m5", "A", "A"));
        ClockAt t{std::chrono::seconds(1234)};
        Json args = reversed ? Json{{"peerId1", "B"}, {"peerId2", "A"}} : Json{{"peerId1", "A"}, {"peerId2", "B"}};
        EXPECT_EQ(app.ok("db_delete_messages_for_peer", args), Json(nullptr));
        EXPECT_EQ(ids_of(app.ok("db_get_all_messages")), (std::vector<std::string>{"m3", "m4", "m5"}));
        // Joins id and time into one text, so that a single column shows both. Only m1 and m2 may
        // be recorded; an id of a message that was kept would be wrong here.
        EXPECT_EQ(column0(app, "SELECT id || '@' || deleted_at FROM deleted_messages ORDER BY id"),
                  (std::vector<std::string>{"m1@1234", "m2@1234"}));
    }
}

TEST(DbMessagesDelete, ClearRecordsEveryIdWithOneTime) {
    TestApp app;
    ClockAt t{std::chrono::seconds(99)};
    // Clearing an empty table succeeds and records nothing.
    EXPECT_EQ(app.ok("db_clear_messages"), Json(nullptr));
    EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM deleted_messages"), 0);
    for (auto id : {"m1", "m2", "m3"}) add(app, message(id, "x", "y"));
    app.ok("db_delete_single_message", {{"id", "m1"}});  // recorded at 99 already
    // m1 is stored again after its deletion, so the clearing finds an id that is already recorded.
    // It must neither fail on it nor change its time: m1 keeps 99, while m2 and m3 get 500.
    add(app, message("m1", "x", "y"));
    {
        ClockAt later{std::chrono::seconds(500)};
        EXPECT_EQ(app.ok("db_clear_messages"), Json(nullptr));
    }
    EXPECT_TRUE(app.ok("db_get_all_messages").empty());
    EXPECT_EQ(column0(app, "SELECT id || '@' || deleted_at FROM deleted_messages ORDER BY id"),
              (std::vector<std::string>{"m1@99", "m2@500", "m3@500"}));
}

// The two transactional deletions: every failure after BEGIN rolls back.
TEST(DbMessagesDelete, TransactionalDeletionsRollBackOnEveryFailure) {
    struct Case {
        const char* name;
        const char* command;
        const char* setup;
        std::string error;
    };
    // Three points of failure for each command: recording the ids, deleting, and the commit. For
    // the last, a table refers to m1 by a foreign key that is checked only at the end of the
    // transaction, so the deletion itself goes through and COMMIT is what fails.
    const Case cases[] = {
        {"peer: record ids", "db_delete_messages_for_peer",
         "CREATE TRIGGER no_rec BEFORE INSERT ON deleted_messages BEGIN SELECT RAISE(ABORT, 'no record'); END",
         "blocklist insert failed: no record"},
        {"peer: delete", "db_delete_messages_for_peer",
         "CREATE TRIGGER keep BEFORE DELETE ON messages WHEN OLD.id = 'm2' BEGIN SELECT RAISE(ABORT, 'kept'); END",
         "delete peer messages failed: kept"},
        {"peer: commit", "db_delete_messages_for_peer",
         "CREATE TABLE pins (mid TEXT REFERENCES messages(id) DEFERRABLE INITIALLY DEFERRED);"
         "INSERT INTO pins VALUES ('m1')",
         "commit failed: FOREIGN KEY constraint failed"},
        {"clear: record ids", "db_clear_messages",
         "CREATE TRIGGER no_rec BEFORE INSERT ON deleted_messages BEGIN SELECT RAISE(ABORT, 'no record'); END",
         "blocklist insert failed: no record"},
        {"clear: delete", "db_clear_messages",
         "CREATE TRIGGER keep BEFORE DELETE ON messages WHEN OLD.id = 'm2' BEGIN SELECT RAISE(ABORT, 'kept'); END",
         "clear messages failed: kept"},
        {"clear: commit", "db_clear_messages",
         "CREATE TABLE pins (mid TEXT REFERENCES messages(id) DEFERRABLE INITIALLY DEFERRED);"
         "INSERT INTO pins VALUES ('m1')",
         "commit failed: FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        add(app, message("m1", "A", "B"));
        add(app, message("m2", "B", "A"));
        // Run after the two messages are in place, because the pinned reference to m1 needs its
        // row to exist.
        exec_sql(app, c.setup);
        // The peers are passed to `db_clear_messages` too, which has no use for them; arguments a
        // command does not know are ignored.
        EXPECT_EQ(app.err(c.command, {{"peerId1", "A"}, {"peerId2", "B"}}), c.error);
        EXPECT_EQ(ids_of(app.ok("db_get_all_messages")), (std::vector<std::string>{"m1", "m2"}));
        // The ids are recorded before the messages are deleted, so a failure in a later step has
        // to take these records back as well.
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM deleted_messages"), 0);
        // The connection is usable afterwards: no transaction was left open.
        add(app, message("m3", "A", "B"));
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM messages"), 3);
    }
}

// SQLite does not nest transactions, so both commands fail at their first step when one is already
// open on the connection, and neither deletes anything.
TEST(DbMessagesDelete, BeginFailsWhenATransactionIsAlreadyOpen) {
    TestApp app;
    add(app, message("m1", "A", "B"));
    exec_sql(app, "BEGIN");
    EXPECT_EQ(app.err("db_delete_messages_for_peer", {{"peerId1", "A"}, {"peerId2", "B"}}),
              "begin transaction failed: cannot start a transaction within a transaction");
    EXPECT_EQ(app.err("db_clear_messages"), "begin transaction failed: cannot start a transaction within a transaction");
    exec_sql(app, "ROLLBACK");
    EXPECT_EQ(app.ok("db_get_all_messages").size(), 1u);
}

// ---- Queries ----

TEST(DbMessageQueries, ConversationInEitherOrderOrderedById) {
    TestApp app;
    // Added out of order, so that the sorted answers cannot come from the order of insertion.
    add(app, message("m3", "A", "B"));
    add(app, message("m1", "B", "A"));
    add(app, message("m2", "A", "C"));
    add(app, message("m0", "A", "A"));
    const std::vector<std::string> ab = {"m1", "m3"};
    EXPECT_EQ(ids_of(app.ok("db_get_messages", {{"peerId1", "A"}, {"peerId2", "B"}})), ab);
    EXPECT_EQ(ids_of(app.ok("db_get_messages", {{"peerId1", "B"}, {"peerId2", "A"}})), ab);
    // A conversation of A with itself holds only the messages A sent to A. The same message does
    // not show up in the conversation of A and B.
    EXPECT_EQ(ids_of(app.ok("db_get_messages", {{"peerId1", "A"}, {"peerId2", "A"}})), std::vector<std::string>{"m0"});
    EXPECT_EQ(app.ok("db_get_message_ids", {{"peerId1", "B"}, {"peerId2", "A"}}), Json(ab));
    EXPECT_EQ(app.ok("db_get_message_ids", {{"peerId1", "X"}, {"peerId2", "Y"}}), Json::array());
    EXPECT_EQ(app.ok("db_get_messages", {{"peerId1", "X"}, {"peerId2", "Y"}}), Json::array());
    EXPECT_EQ(ids_of(app.ok("db_get_all_messages")), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
}

// Ids are compared as text and must be strictly greater. The given id need not exist: after "01C",
// which is not stored, comes "01D". After an empty id come all the others, but not the message
// whose own id is empty.
TEST(DbMessageQueries, SinceComparesIdsAsText) {
    TestApp app;
    for (auto id : {"01B", "01D", "", "01A"}) add(app, message(id, "a", "b"));
    struct Case {
        const char* last_id;
        std::vector<std::string> expect;
    };
    const Case cases[] = {
        {"01D", {}}, {"01C", {"01D"}}, {"01A", {"01B", "01D"}}, {"", {"01A", "01B", "01D"}}, {"zzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_id);
        EXPECT_EQ(ids_of(app.ok("db_get_messages_since", {{"lastId", c.last_id}})), c.expect);
    }
    EXPECT_EQ(app.err("db_get_messages_since"),
              "invalid args `lastId` for command `db_get_messages_since`: command db_get_messages_since missing "
              "required key lastId");
    EXPECT_EQ(app.err("db_get_messages_since", {{"lastId", 5}}),
              "invalid args `lastId` for command `db_get_messages_since`: invalid type: integer `5`, expected a string");
}

TEST(DbMessageQueries, ByIdsOrdersByIdAndSkipsUnknownAndRepeated) {
    TestApp app;
    for (auto id : {"a", "b", "c"}) add(app, message(id, "x", "y"));
    // The answer is sorted by id and not in the order asked, and a repeated id gives one row. Ids
    // that are not stored are simply absent, so the answer can be shorter than the question.
    EXPECT_EQ(ids_of(app.ok("db_get_messages_by_ids", {{"ids", {"b", "a", "a", "zz"}}})),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(app.ok("db_get_messages_by_ids", {{"ids", {"zz"}}}), Json::array());
    // From here on anything that takes the lock fails. An empty list of ids is still answered, so
    // it returns before the lock; a list with one id does not.
    poison(app);
    EXPECT_EQ(app.ok("db_get_messages_by_ids", {{"ids", Json::array()}}), Json::array());
    EXPECT_EQ(app.err("db_get_messages_by_ids", {{"ids", {"a"}}}), kPoisoned);
}

// Returns the messages of one conversation whose ids are not among the known ones. The peers are
// given as B and A, though two of the messages went from A to B, so the order of the peers does
// not matter here either.
TEST(DbMessageQueries, MissingLeavesOutTheKnownIds) {
    TestApp app;
    add(app, message("m1", "A", "B"));
    add(app, message("m2", "B", "A"));
    add(app, message("m3", "A", "B"));
    add(app, message("o1", "A", "C"));
    struct Case {
        const char* name;
        Json known;
        std::vector<std::string> expect;
    };
    // An empty list must mean that nothing is known and give the whole conversation. Known ids
    // from elsewhere, such as o1 of A and C, leave nothing out and bring nothing in.
    const Case cases[] = {
        {"none known", Json::array(), {"m1", "m2", "m3"}},
        {"all known", {"m3", "m1", "m2"}, {}},
        {"other conversation only", {"o1", "zz"}, {"m1", "m2", "m3"}},
        {"some known", {"m2"}, {"m1", "m3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids_of(app.ok("db_get_missing_messages", {{"peerId1", "B"}, {"peerId2", "A"}, {"knownIds", c.known}})),
                  c.expect);
    }
}

// Looks at senders and recipients and gives each peer once. Recipients that start with "group-"
// are no peers, whatever their case, so "GROUP-Loud" is left out too. An empty side is dropped
// without losing the other one: dave and erin come from such messages.
TEST(DbMessageQueries, PeerIdsWithMessagesAreDistinctNonEmptyAndNotGroups) {
    TestApp app;
    add(app, message("1", "alice", "bob"));
    add(app, message("2", "bob", "alice"));
    add(app, message("3", "alice", "group-team"));
    add(app, message("4", "carol", "GROUP-Loud"));
    add(app, message("5", "", "dave"));
    add(app, message("6", "erin", ""));
    Json ids = app.ok("db_get_peer_ids_with_messages");
    std::vector<std::string> got = ids.get<std::vector<std::string>>();
    EXPECT_THAT(got, UnorderedElementsAre("alice", "bob", "carol", "dave", "erin"));
}

// One statement per list, one parameter per id: the limit on parameter
// numbers is where a list stops fitting, and the peer ids count too.
TEST(DbMessageQueries, IdListsUpToTheParameterLimit) {
    TestApp app;
    add(app, message("m1", "A", "B"));
    // Makes `n` distinct ids that match no stored message, so that only their number matters.
    auto ids = [](size_t n) {
        Json list = Json::array();
        for (size_t i = 0; i < n; ++i) list.push_back("id" + std::to_string(i));
        return list;
    };
    EXPECT_EQ(app.ok("db_get_messages_by_ids", {{"ids", ids(32766)}}), Json::array());
    // 32766 is SQLite's default for the highest parameter number; one id more and the statement
    // can no longer be prepared. The list is not split up, so the caller has to keep it within the
    // limit.
    EXPECT_THAT(app.err("db_get_messages_by_ids", {{"ids", ids(32767)}}), StartsWith("prepare failed: "));
    Json args = {{"peerId1", "A"}, {"peerId2", "B"}};
    // The two peer ids take a parameter each: 32764 known ids and 2 peers make 32766 and still
    // fit, while 32765 make 32767 and fail.
    args["knownIds"] = ids(32764);
    EXPECT_EQ(ids_of(app.ok("db_get_missing_messages", args)), std::vector<std::string>{"m1"});
    args["knownIds"] = ids(32765);
    EXPECT_THAT(app.err("db_get_missing_messages", args), StartsWith("prepare failed: "));
}

// With the CRDT extension `messages` is replicated: the same commands, the
// same answers, and their writes appear in the change feed.
TEST(DbMessagesReplicated, CommandsAnswerAlikeOnTheReplicatedTable) {
    // Requires the extension, so that the commands meet the replicated table and not a plain one.
    TestApp app(Extension::Required);
    EXPECT_EQ(app.ok("db_add_message", {{"message", message("m1", "A", "B", "one")}}), Json(true));
    EXPECT_EQ(app.ok("db_add_message", {{"message", message("m1", "A", "B", "other")}}), Json(false));
    add(app, message("m2", "B", "A"));
    add(app, message("m3", "A", "C"));
    app.ok("db_edit_message", {{"id", "m1"}, {"newBody", "edited"}, {"encrypted", false}, {"editedAt", 9}});
    app.ok("db_mark_delivered_batch", {{"ids", {"m1", "m2"}}, {"status", 3}});
    Json conv = app.ok("db_get_messages", {{"peerId1", "B"}, {"peerId2", "A"}});
    ASSERT_EQ(ids_of(conv), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(conv[0]["body"], "edited");
    EXPECT_EQ(conv[1]["deliveryStatus"], 3);
    // Shows that the table really is replicated here; otherwise the test would only repeat the
    // others. `table` is an SQL keyword and has to be quoted as a column name.
    EXPECT_GT(scalar(app, "SELECT COUNT(*) FROM crsql_changes WHERE \"table\" = 'messages'"), 0);

    app.ok("db_delete_messages_for_peer", {{"peerId1", "A"}, {"peerId2", "B"}});
    EXPECT_EQ(ids_of(app.ok("db_get_all_messages")), std::vector<std::string>{"m3"});
    app.ok("db_clear_messages");
    EXPECT_EQ(app.ok("db_get_all_messages"), Json::array());
    // Both deletions record their ids, m1 and m2 with the conversation and m3 with the clearing.
    EXPECT_THAT(app.ok("db_get_deleted_message_ids").get<std::vector<std::string>>(),
                UnorderedElementsAre("m1", "m2", "m3"));
}

// ---- Failures common to every command ----

const std::vector<std::pair<const char*, Json>>& every_message_command() {
    // One valid call for each command listed, shared by the tests for the poisoned lock and the
    // missing table. Put a new message command here to have both cover it. The arguments must lead
    // to a statement: an empty list for `db_get_messages_by_ids` would be answered without one and
    // fail both tests. The table is built on first use and then handed out by reference.
    static const std::vector<std::pair<const char*, Json>> all = {
        {"db_add_message", {{"message", message("m9", "A", "B")}}},
        {"db_edit_message", {{"id", "m1"}, {"newBody", "x"}, {"encrypted", false}, {"editedAt", 1}}},
        {"db_mark_delivered", {{"id", "m1"}}},
        {"db_mark_delivered_batch", {{"ids", {"m1"}}, {"status", 2}}},
        {"db_delete_single_message", {{"id", "m1"}}},
        {"db_delete_messages_for_peer", {{"peerId1", "A"}, {"peerId2", "B"}}},
        {"db_clear_messages", Json::object()},
        {"db_get_messages", {{"peerId1", "A"}, {"peerId2", "B"}}},
        {"db_get_all_messages", Json::object()},
        {"db_get_messages_since", {{"lastId", ""}}},
        {"db_get_messages_by_ids", {{"ids", {"m1"}}}},
        {"db_get_missing_messages", {{"peerId1", "A"}, {"peerId2", "B"}, {"knownIds", Json::array()}}},
        {"db_get_message_ids", {{"peerId1", "A"}, {"peerId2", "B"}}},
        {"db_get_peer_ids_with_messages", Json::object()},
        {"db_get_recent_messages", {{"perConversation", 5}}},
        {"db_get_messages_before", {{"peerId1", "A"}, {"peerId2", "B"}, {"beforeId", ""}, {"limit", 5}}},
        {"db_get_messages_after", {{"peerId1", "A"}, {"peerId2", "B"}, {"afterId", ""}, {"limit", 5}}},
        {"db_get_undelivered_messages", {{"senderPeerId", "A"}, {"recipientPeerId", "B"}, {"limit", 5}}},
        {"db_search_messages", {{"needle", "x"}, {"beforeId", ""}, {"limit", 5}}},
    };
    return all;
}

// A message is stored before the lock is poisoned, so the commands would have something to work
// on, and still each one answers with the error of the lock.
TEST(DbMessagesFailures, PoisonedLockFailsEveryCommandBeforeAnyStatement) {
    TestApp app;
    add(app, message("m1", "A", "B"));
    poison(app);
    for (const auto& [cmd, args] : every_message_command()) EXPECT_EQ(app.err(cmd, args), kPoisoned) << cmd;
}

TEST(DbMessagesFailures, MissingStateIsReported) {
    TestApp app;
    // A registry without the database state. The command itself is known, so dispatch still
    // returns true and the fault arrives as the command's answer.
    StateRegistry empty;
    std::optional<Result<Json>> answer;
    ASSERT_TRUE(core::dispatch(app.app(), empty, "db_get_all_messages", Json::object(), false,
                               [&](Result<Json> o) { answer = std::move(o); }));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(),
              "state not managed for field `state` on command `db_get_all_messages`. You must call `.manage()` before "
              "using this command");
}

// The commands put different words before SQLite's message, so the common check is only that the
// missing table is named.
TEST(DbMessagesFailures, MissingTableFailsAtPrepareOrAtTheStatement) {
    TestApp app;
    exec_sql(app, "DROP TABLE messages");
    for (const auto& [cmd, args] : every_message_command()) {
        std::string e = app.err(cmd, args);
        EXPECT_NE(e.find("no such table: messages"), std::string::npos) << cmd << ": " << e;
        // The reading commands must fail when the statement is prepared. Those that write, and
        // `db_search_messages`, do not start with "db_get_" and are held to the check above only.
        if (std::string(cmd).starts_with("db_get_")) {
            EXPECT_THAT(e, StartsWith("prepare failed: ")) << cmd;
        }
    }
}

// A value that cannot be bound is a failure of the command, never a query
// that silently runs with NULL in its place.
TEST(DbMessagesFailures, AValueThatCannotBeBoundFailsTheCommand) {
    TestApp app;
    add(app, message("m1", "A", "B"));
    // Allows values of up to 100 bytes, so the 200 characters below are refused when they are
    // bound to a statement, while ids such as "m1" still pass.
    limit_value_length(app, 100);
    const std::string long_text(200, 'x');
    const std::string too_big = "string or blob too big";
    struct Case {
        const char* command;
        Json args;
        std::string error;
    };
    // The words before the colon tell which step failed. Both deletions fail while recording the
    // id, their first step, so the message itself is never touched. In the batch and the id lists
    // the long value stands beside others or alone, and one such value is enough to fail the
    // command.
    const Case cases[] = {
        {"db_add_message", {{"message", message("m2", "A", "B", long_text)}}, "insert failed: " + too_big},
        {"db_edit_message", {{"id", "m1"}, {"newBody", long_text}, {"encrypted", false}, {"editedAt", 1}},
         "edit message failed: " + too_big},
        {"db_mark_delivered", {{"id", long_text}}, "mark delivered failed: " + too_big},
        {"db_mark_delivered_batch", {{"ids", {"m1", long_text}}, {"status", 2}}, "mark delivered batch failed: " + too_big},
        {"db_delete_single_message", {{"id", long_text}}, "blocklist insert failed: " + too_big},
        {"db_delete_messages_for_peer", {{"peerId1", long_text}, {"peerId2", "B"}}, "blocklist insert failed: " + too_big},
        {"db_get_messages", {{"peerId1", "A"}, {"peerId2", long_text}}, "query failed: " + too_big},
        {"db_get_messages_since", {{"lastId", long_text}}, "query failed: " + too_big},
        {"db_get_messages_by_ids", {{"ids", {"m1", long_text}}}, "query failed: " + too_big},
        {"db_get_missing_messages", {{"peerId1", "A"}, {"peerId2", "B"}, {"knownIds", {long_text}}},
         "query failed: " + too_big},
        {"db_get_message_ids", {{"peerId1", long_text}, {"peerId2", "B"}}, "query failed: " + too_big},
    };
    for (const auto& c : cases) EXPECT_EQ(app.err(c.command, c.args), c.error) << c.command;
    // The batch raised the id before the one that failed.
    EXPECT_EQ(only_row(app)["deliveryStatus"], 2);
    // The refused edit left the body alone. `only_row` also checks that m1 is the only message: m2
    // was not stored, and neither deletion removed anything.
    EXPECT_EQ(only_row(app)["body"], "hi");
}

}  // namespace
