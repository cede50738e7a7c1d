// The versioned schema: a new file, upgrades of older files with their rows,
// failing steps and versions this build does not know.
#include "db/connection.h"
#include "db/migrations.h"
#include "store_schema.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using testing_support::Extension;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

// A raw connection for building fixtures and reading files back, outside
// the code under test.
class RawDb {
public:
    // A fatal googletest assertion cannot be used in a constructor, so a file that does not open
    // throws instead, and the uncaught exception fails the test.
    explicit RawDb(const std::string& path) {
        auto c = open_raw_connection(path);
        if (!c) throw std::runtime_error(c.error());
        conn_ = std::move(*c);
    }
    // One call may carry several statements separated by semicolons, as the fixtures do. A failed
    // ASSERT_TRUE here leaves only this helper: the test is marked failed, but its body goes on
    // with the next line.
    void exec(const std::string& text) {
        auto r = sql::exec(conn_.get(), text.c_str());
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    }
    // Every row, each as its columns in SQLite's text rendering joined by '|'.
    std::vector<std::string> rows(const std::string& text) {
        std::vector<std::string> out;
        auto st = sql::Stmt::prepare(conn_.get(), text);
        EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error());
        if (!st) return out;
        const int n = sqlite3_column_count(st->raw());
        // The loop condition asks whether the step succeeded, the test inside it whether there was
        // a row. SQL NULL is written as the word NULL and empty text as nothing, so a row of 'm3',
        // '' and NULL reads "m3||NULL".
        while (auto row = st->step()) {
            if (!*row) break;
            std::string line;
            for (int i = 0; i < n; ++i) {
                if (i) line += '|';
                line += st->column_null(i) ? "NULL" : st->column_text(i);
            }
            out.push_back(line);
        }
        return out;
    }
    // For queries that must give exactly one row. Any other count is a non-fatal failure, and with
    // no row the caller gets an empty string.
    std::string one(const std::string& text) {
        auto r = rows(text);
        EXPECT_EQ(r.size(), 1u) << text;
        return r.empty() ? std::string() : r[0];
    }
    // std::stoll throws on the empty string that one() returns when nothing was read, so an
    // unreadable version cannot pass for 0.
    int64_t version() { return std::stoll(one("PRAGMA user_version")); }
    sqlite3* get() { return conn_.get(); }

private:
    sql::Conn conn_;
};

// While `db` holds a Database the file stays open in the code under test, beside any RawDb reading
// it. A test that wants it closed resets the pointer or lets this go out of scope.
struct Opened {
    Result<std::unique_ptr<Database>> db;
    std::vector<std::string> lines;
};

// Opens through Database::open and collects what it printed on stdout.
Opened open_capturing(const std::string& path, const std::optional<std::string>& ext = std::nullopt) {
    // googletest allows one stdout capture at a time, so it is ended right after the open.
    // Database::open reports failure through its Result, so a refused open reaches that line too
    // and its output is kept.
    testing::internal::CaptureStdout();
    auto db = Database::open(path, ext);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    // Splits at newlines without adding an empty last entry: for "a\nb\n" the position goes 0, 2,
    // 4 and stops at the size, giving "a" and "b". Text after the last newline still counts as a
    // line, and empty output gives none.
    for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return {std::move(db), std::move(lines)};
}

// Numbers and names as they appear in the printed lines, in the order the steps run. Numbers 2 and
// 6 have no step, which leaves 28 entries for 30 versions. A new migration needs its entry here,
// and the counts and final versions written out in the tests change with it.
const std::vector<std::pair<int, std::string>> kSteps = {
    {1, "create_messages_table"},
    {3, "add_encrypted_column"},
    {4, "create_known_keys_table"},
    {5, "add_message_type_column"},
    {7, "recreate_messages_for_crr"},
    {8, "add_reply_to_column"},
    {9, "create_deleted_messages_table"},
    {10, "create_groups_tables"},
    {11, "create_group_keys_table"},
    {12, "create_reactions_and_edited_columns"},
    {13, "create_contacts_table"},
    {14, "create_cr_sync_state_table"},
    {15, "add_contact_status_direction"},
    {16, "add_deleted_at_column"},
    {17, "add_delivered_column"},
    {18, "add_group_creator_column"},
    {19, "add_known_keys_display_name"},
    {20, "add_expires_at_column"},
    {21, "create_fts5_table"},
    {22, "create_crash_reports_and_settings"},
    {23, "add_encrypted_contact_storage"},
    {24, "create_shares_tables"},
    {25, "drop_plaintext_message_fts"},
    {26, "add_sender_device_id"},
    {27, "contact_sync_tombstones"},
    {28, "create_blocked_peers_table"},
    {29, "add_deleted_message_sender"},
    {30, "add_restored_from"},
};

// The lines for steps after `above`, up to and including `up_to`. The start is exclusive because a
// file at version 5 has already had step 5: applying_lines(5) gives steps 7 to 30, 24 lines. A
// step's line is printed before the step runs, so for a failing open `up_to` is the step that
// failed.
std::vector<std::string> applying_lines(int above, int up_to = 30) {
    std::vector<std::string> out;
    for (const auto& [v, name] : kSteps)
        if (v > above && v <= up_to) out.push_back("[db] applying migration v" + std::to_string(v) + ": " + name);
    return out;
}

// The columns of every table at version 30 as PRAGMA table_info renders them:
// name|type|notnull|default|pk. Replication exchanges rows by these, so the
// order and definitions are part of the format.
const std::vector<std::pair<std::string, std::vector<std::string>>> kSchema = {
    {"messages",
     {"id|TEXT|1|NULL|1", "sender_peer_id|TEXT|1|''|0", "sender_name|TEXT|1|''|0", "recipient_peer_id|TEXT|1|''|0",
      "body|TEXT|1|''|0", "timestamp|INTEGER|1|0|0", "encrypted|INTEGER|1|0|0", "message_type|TEXT|1|'text'|0",
      "reply_to|TEXT|1|''|0", "edited|INTEGER|1|0|0", "edited_at|INTEGER|1|0|0", "delivered|INTEGER|1|0|0",
      "expires_at|INTEGER|1|0|0", "sender_device_id|TEXT|1|''|0", "restored_from|TEXT|1|''|0"}},
    {"known_keys",
     {"peer_id|TEXT|0|NULL|1", "x25519_public|TEXT|1|NULL|0", "first_seen|INTEGER|1|NULL|0",
      "last_seen|INTEGER|1|NULL|0", "display_name|TEXT|1|''|0"}},
    {"deleted_messages", {"id|TEXT|1|NULL|1", "deleted_at|INTEGER|1|0|0", "sender_peer_id|TEXT|1|''|0"}},
    {"groups",
     {"id|TEXT|1|NULL|1", "name|TEXT|1|''|0", "created_at|INTEGER|1|0|0", "creator_peer_id|TEXT|1|''|0"}},
    {"group_members", {"group_id|TEXT|1|''|1", "peer_id|TEXT|1|''|2"}},
    {"group_keys", {"group_id|TEXT|1|NULL|1", "symmetric_key|TEXT|1|''|0"}},
    {"message_reactions", {"message_id|TEXT|1|''|1", "peer_id|TEXT|1|''|2", "emoji|TEXT|1|''|3"}},
    {"contacts",
     {"peer_id|TEXT|1|NULL|1", "display_name|TEXT|1|''|0", "added_at|INTEGER|1|0|0", "status|TEXT|1|'accepted'|0",
      "direction|TEXT|1|'outgoing'|0", "encrypted_data|BLOB|1|''|0", "is_encrypted|INTEGER|1|0|0",
      "updated_at|INTEGER|1|0|0"}},
    {"cr_sync_state", {"peer_id|TEXT|1|NULL|1", "site_id|TEXT|1|''|0", "last_seen_version|INTEGER|1|0|0"}},
    {"crash_reports",
     {"id|TEXT|1|NULL|1", "timestamp|INTEGER|1|0|0", "error|TEXT|1|''|0", "stack|TEXT|1|''|0",
      "app_version|TEXT|1|''|0", "os|TEXT|1|''|0", "source|TEXT|1|''|0"}},
    {"app_settings", {"key|TEXT|1|NULL|1", "value|TEXT|1|''|0"}},
    {"shares",
     {"id|TEXT|1|NULL|1", "root_path|TEXT|1|''|0", "label|TEXT|1|''|0", "created_at|INTEGER|1|0|0"}},
    {"share_grants",
     {"share_id|TEXT|1|''|1", "peer_id|TEXT|1|''|2", "perms|TEXT|1|'browse'|0", "granted_at|INTEGER|1|0|0"}},
    {"deleted_contacts", {"peer_id|TEXT|1|NULL|1", "deleted_at|INTEGER|1|0|0"}},
    {"blocked_peers", {"peer_id|TEXT|1|NULL|1", "blocked_at|INTEGER|1|0|0", "reason|TEXT|1|''|0"}},
    // This profile's own, made at every open beside the migrations.
    {"sealed_nonces", {"nonce|BLOB|1|NULL|1", "peer_id|TEXT|1|NULL|0", "sealed_at|INTEGER|1|NULL|0"}},
    {"nonce_tag_salt", {"id|INTEGER|1|NULL|1", "salt|BLOB|1|NULL|0"}},
};

// Compares tables, columns and indexes exactly, so something left over fails as surely as
// something missing. It suits files opened without the extension, which keeps tables of its own in
// the database.
void expect_current_schema(RawDb& db) {
    std::vector<std::string> expected_tables;
    for (const auto& [table, columns] : kSchema) {
        expected_tables.push_back(table);
        // The query has no ORDER BY: rows arrive in column order, which is part of what is
        // compared. Defaults come back as SQL source, hence the quotes in '' and 'text', and
        // COALESCE tells a missing default apart from an empty one. The last value is the column's
        // place in the primary key counted from 1, or 0 outside it, so the two key columns of
        // share_grants show 1 and 2.
        EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                          table + "')"),
                  columns)
            << table;
    }
    // kSchema is not in alphabetical order while the query below sorts by name, so the expected
    // names are sorted to match.
    std::sort(expected_tables.begin(), expected_tables.end());
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"), expected_tables);
    // Indexes that SQLite creates itself for PRIMARY KEY constraints have a NULL sql column; the
    // condition leaves them out, and only indexes made by a CREATE INDEX statement are compared.
    EXPECT_EQ(db.rows("SELECT name, tbl_name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
              (std::vector<std::string>{"idx_messages_conversation|messages", "idx_messages_conversation_id|messages",
                                        "idx_messages_plain|messages", "idx_messages_undelivered|messages",
                                        "idx_sealed_nonces_peer|sealed_nonces"}));
    // Column order matters in a compound index: with the sender first it can serve lookups by
    // sender alone, but not by recipient alone.
    EXPECT_EQ(db.rows("SELECT name FROM pragma_index_info('idx_messages_conversation')"),
              (std::vector<std::string>{"sender_peer_id", "recipient_peer_id"}));
}

// The declaration that the change feed, the apply and the interface read is
// the replicated tables as the migrations make them: a column declared and
// not made, made and not declared, or declared in another place, kind or
// default fails here.
TEST(DbMigrations, TheReplicatedTablesAreAsDeclared) {
    TempDir dir;
    // The returned Opened is a temporary that ends with this statement, so the Database is closed
    // again before the raw connection reads the file.
    ASSERT_TRUE(open_capturing(dir.file("tarnwick.db")).db.has_value());
    RawDb db(dir.file("tarnwick.db"));
    for (const store_schema::Table& table : store_schema::kReplicatedTables) {
        std::vector<std::string> declared;
        // Numbers the key columns in declaration order to match the pk value SQLite reports: the
        // three of message_reactions become 1, 2 and 3, and other columns stay 0.
        int key = 0;
        // The fixed 1 after the type is the NOT NULL flag, so a replicated column that allows NULL
        // fails here whatever its declaration says. An empty declared default is compared as
        // having none.
        for (const store_schema::Column& c : table)
            declared.push_back(std::string(c.name) + "|" + c.sql_type + "|1|" + (*c.sql_default ? c.sql_default : "NULL") +
                               "|" + std::to_string(c.key ? ++key : 0));
        EXPECT_EQ(db.rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                          std::string(table.name) + "')"),
                  declared)
            << table.name;
    }
}

// The schema as version 5 wrote it (version 6 never existed: a file of
// that age stays at 5 until the messages rebuild).
const char* kSchemaV5 =
    "CREATE TABLE messages (id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', "
    "sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
    "timestamp INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);"
    "ALTER TABLE messages ADD COLUMN encrypted INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE known_keys (peer_id TEXT PRIMARY KEY, x25519_public TEXT NOT NULL, first_seen INTEGER NOT NULL, "
    "last_seen INTEGER NOT NULL);"
    "ALTER TABLE messages ADD COLUMN message_type TEXT NOT NULL DEFAULT 'text';";

// Versions 7 to 15 on top of version 5.
const char* kSchemaV15 =
    "CREATE TABLE messages (id TEXT NOT NULL PRIMARY KEY, sender_peer_id TEXT NOT NULL DEFAULT '', "
    "sender_name TEXT NOT NULL DEFAULT '', recipient_peer_id TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
    "timestamp INTEGER NOT NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 0, "
    "message_type TEXT NOT NULL DEFAULT 'text', reply_to TEXT NOT NULL DEFAULT '', "
    "edited INTEGER NOT NULL DEFAULT 0, edited_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX idx_messages_conversation ON messages (sender_peer_id, recipient_peer_id);"
    "CREATE TABLE known_keys (peer_id TEXT PRIMARY KEY, x25519_public TEXT NOT NULL, first_seen INTEGER NOT NULL, "
    "last_seen INTEGER NOT NULL);"
    "CREATE TABLE deleted_messages (id TEXT NOT NULL PRIMARY KEY);"
    "CREATE TABLE groups (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL DEFAULT '', "
    "created_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE group_members (group_id TEXT NOT NULL DEFAULT '', peer_id TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (group_id, peer_id));"
    "CREATE TABLE group_keys (group_id TEXT NOT NULL PRIMARY KEY, symmetric_key TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE message_reactions (message_id TEXT NOT NULL DEFAULT '', peer_id TEXT NOT NULL DEFAULT '', "
    "emoji TEXT NOT NULL DEFAULT '', PRIMARY KEY (message_id, peer_id, emoji));"
    "CREATE TABLE contacts (peer_id TEXT NOT NULL PRIMARY KEY, display_name TEXT NOT NULL DEFAULT '', "
    "added_at INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'accepted', "
    "direction TEXT NOT NULL DEFAULT 'outgoing');"
    "CREATE TABLE cr_sync_state (peer_id TEXT NOT NULL PRIMARY KEY, site_id TEXT NOT NULL DEFAULT '', "
    "last_seen_version INTEGER NOT NULL DEFAULT 0);";

// The values are positional, so a column added to a table in kSchemaV15 needs a value here too.
// The two messages differ on purpose: m1 has its defaults for reply and edit, while m2 is
// encrypted, replies to m1 and was edited at 250, which shows whether an upgrade keeps those
// columns. The two deleted ids have no time yet; step 16 has to supply one.
const char* kRowsV15 =
    "INSERT INTO messages VALUES ('m1', 'alice', 'Alice', 'bob', 'hello', 100, 0, 'text', '', 0, 0);"
    "INSERT INTO messages VALUES ('m2', 'bob', 'Bob', 'alice', 'c2VjcmV0', 200, 1, 'text', 'm1', 1, 250);"
    "INSERT INTO known_keys VALUES ('bob', 'abcd', 10, 20);"
    "INSERT INTO deleted_messages VALUES ('gone1'), ('gone2');"
    "INSERT INTO groups VALUES ('group-1', 'Friends', 30);"
    "INSERT INTO group_members VALUES ('group-1', 'alice'), ('group-1', 'bob');"
    "INSERT INTO group_keys VALUES ('group-1', 'k');"
    "INSERT INTO message_reactions VALUES ('m1', 'bob', '+1');"
    "INSERT INTO contacts VALUES ('bob', 'Bob', 40, 'pending', 'incoming');"
    "INSERT INTO cr_sync_state VALUES ('bob', 'AB', 7);";

// Builds a file as an older build would have left it. Nothing checks that `version` fits `schema`:
// the number alone decides which steps run, so the caller must keep the two in line. `rows` may be
// null for an empty schema. The raw connection ends with the function, before the open under test.
void make_fixture(const std::string& path, const char* schema, const char* rows, int version) {
    RawDb db(path);
    db.exec(schema);
    if (rows) db.exec(rows);
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

TEST(DbMigrations, NewFileRunsEveryStepInOrderAndEndsAtTheCurrentSchema) {
    TempDir dir;
    auto opened = open_capturing(dir.file("tarnwick.db"));
    ASSERT_TRUE(opened.db.has_value()) << opened.db.error();
    auto expected = applying_lines(0);
    // Checks the helper's own list first, so that a wrong entry count in kSteps is reported as
    // such and not as a difference in the output.
    ASSERT_EQ(expected.size(), 28u);
    expected.push_back("[db] migrations complete: v0 -> v30 (28 applied)");
    EXPECT_EQ(opened.lines, expected);

    RawDb db(dir.file("tarnwick.db"));
    EXPECT_EQ(db.version(), 30);
    expect_current_schema(db);  // message_fts came at 21 and went at 25
    // WAL mode is stored in the file itself, which is why a separate connection can see what the
    // open had set.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");

    // A second open finds nothing to do.
    opened.db->reset();
    // The first Database has been released by now, so this open starts from the file alone. The
    // idle raw connection is still there and does not get in its way.
    auto again = open_capturing(dir.file("tarnwick.db"));
    ASSERT_TRUE(again.db.has_value());
    EXPECT_EQ(again.lines, std::vector<std::string>{"[db] schema up to date at v30"});
}

TEST(DbMigrations, FileBeforeTheMessagesRebuildKeepsEveryRowInItsColumns) {
    TempDir dir;
    // m3 gives only an id, so its other columns hold the version 5 defaults and show that the
    // rebuild carries those over too.
    make_fixture(dir.file("tarnwick.db"), kSchemaV5,
                 "INSERT INTO messages VALUES ('m1', 'alice', 'Alice', 'bob', 'hello', 100, 0, 'text');"
                 "INSERT INTO messages VALUES ('m2', 'bob', 'Bob', 'alice', 'ZW5j', 200, 1, 'file-offer');"
                 "INSERT INTO messages (id) VALUES ('m3');"
                 "INSERT INTO known_keys VALUES ('bob', 'abcd', 10, 20);",
                 5);
    auto opened = open_capturing(dir.file("tarnwick.db"));
    ASSERT_TRUE(opened.db.has_value()) << opened.db.error();
    // Steps 7 to 30 have no gap, which makes the 24 of the closing line.
    auto expected = applying_lines(5);
    expected.push_back("[db] migrations complete: v5 -> v30 (24 applied)");
    EXPECT_EQ(opened.lines, expected);

    RawDb db(dir.file("tarnwick.db"));
    EXPECT_EQ(db.version(), 30);
    expect_current_schema(db);
    // SELECT * also checks the column order. After the type come reply_to, edited, edited_at,
    // delivered, expires_at and two empty texts, so m1 ends in "||0|0|1|0||". The 1 is delivered:
    // the column's default is 0, but messages older than the column are marked as delivered.
    EXPECT_EQ(db.rows("SELECT * FROM messages ORDER BY id"),
              (std::vector<std::string>{"m1|alice|Alice|bob|hello|100|0|text||0|0|1|0||",
                                        "m2|bob|Bob|alice|ZW5j|200|1|file-offer||0|0|1|0||",
                                        "m3|||||0|0|text||0|0|1|0||"}));
    // The bar at the end is the empty display_name added at version 19.
    EXPECT_EQ(db.rows("SELECT * FROM known_keys"), std::vector<std::string>{"bob|abcd|10|20|"});
    // Asks for the name among all schema entries, so an index or trigger left under it would show
    // up as well as a table.
    EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_schema WHERE name = 'messages_new'"), "0");
}

TEST(DbMigrations, FileBeforeDeliveryTrackingMarksOldMessagesDeliveredAndKeepsEveryTable) {
    TempDir dir;
    make_fixture(dir.file("tarnwick.db"), kSchemaV15, kRowsV15, 15);
    // The upgrade stamps rows with the current time, which a test cannot know in advance. Clock
    // readings on both sides of the open bound it, cut to whole seconds like the stored value.
    const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    auto opened = open_capturing(dir.file("tarnwick.db"));
    const int64_t after = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(opened.db.has_value()) << opened.db.error();
    auto expected = applying_lines(15);
    expected.push_back("[db] migrations complete: v15 -> v30 (15 applied)");
    EXPECT_EQ(opened.lines, expected);

    RawDb db(dir.file("tarnwick.db"));
    EXPECT_EQ(db.version(), 30);
    expect_current_schema(db);
    // m2 must keep its reply and edit values next to the new columns: "m1|1|250" is from the
    // fixture, and the 1 after it is delivered.
    EXPECT_EQ(db.rows("SELECT * FROM messages ORDER BY id"),
              (std::vector<std::string>{"m1|alice|Alice|bob|hello|100|0|text||0|0|1|0||",
                                        "m2|bob|Bob|alice|c2VjcmV0|200|1|text|m1|1|250|1|0||"}));
    // Ids deleted before the upgrade get the upgrade's time, in seconds.
    for (const auto& row : db.rows("SELECT deleted_at FROM deleted_messages")) {
        // Both bounds are inclusive, since the whole upgrade can fall within one second and make
        // all three values equal.
        EXPECT_GE(std::stoll(row), before);
        EXPECT_LE(std::stoll(row), after);
    }
    // The loop above would also pass on an empty table; the count of 2 proves that it looked at
    // both ids. typeof shows that the time was stored as a number and not as text.
    EXPECT_EQ(db.one("SELECT count(*), typeof(deleted_at) FROM deleted_messages"), "2|integer");
    EXPECT_EQ(db.rows("SELECT * FROM known_keys"), std::vector<std::string>{"bob|abcd|10|20|"});
    EXPECT_EQ(db.rows("SELECT * FROM groups"), std::vector<std::string>{"group-1|Friends|30|"});
    EXPECT_EQ(db.rows("SELECT * FROM group_members ORDER BY peer_id"),
              (std::vector<std::string>{"group-1|alice", "group-1|bob"}));
    EXPECT_EQ(db.rows("SELECT * FROM group_keys"), std::vector<std::string>{"group-1|k"});
    EXPECT_EQ(db.rows("SELECT * FROM message_reactions"), std::vector<std::string>{"m1|bob|+1"});
    // encrypted_data is declared BLOB, but its default is the text '' and a BLOB column converts
    // nothing, so the old row reports type text and length 0.
    EXPECT_EQ(db.rows("SELECT peer_id, display_name, added_at, status, direction, typeof(encrypted_data), "
                      "length(encrypted_data), is_encrypted, updated_at FROM contacts"),
              std::vector<std::string>{"bob|Bob|40|pending|incoming|text|0|0|0"});
    EXPECT_EQ(db.rows("SELECT * FROM cr_sync_state"), std::vector<std::string>{"bob|AB|7"});
}

TEST(DbMigrations, MessagesMarkedReplicatedNeedTheAlterBracketAtVersion17) {
    TempDir dir;
    // Version 16 = version 15 plus deleted_at.
    make_fixture(dir.file("tarnwick.db"), kSchemaV15, kRowsV15, 15);
    {
        RawDb db(dir.file("tarnwick.db"));
        // The marker row alone says that messages is replicated; no extension was involved in
        // making this file. The version is set last, and with 16 stored the next step is 17, the
        // first to alter messages.
        db.exec("ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0;"
                "CREATE TABLE _crr_meta (table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0);"
                "INSERT INTO _crr_meta VALUES ('messages', 1);"
                "PRAGMA user_version = 16;");
    }
    // Without the extension the bracket's functions do not exist.
    auto opened = open_capturing(dir.file("tarnwick.db"));
    ASSERT_FALSE(opened.db.has_value());
    // The message names the call inside the step that failed, followed by SQLite's own error text.
    EXPECT_EQ(opened.db.error(), "migration v17 crsql_begin_alter failed: no such function: crsql_begin_alter");
    // Only the line for step 17 is expected, with no closing line after a failure.
    EXPECT_EQ(opened.lines, applying_lines(16, 17));
    RawDb db(dir.file("tarnwick.db"));
    EXPECT_EQ(db.version(), 16);
    // The version and the columns must agree after a failure: a file at 16 that already had the
    // column would fail on a duplicate at the next try.
    EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'delivered'"), "0");

    // A row that is not an integer does not count as replicated.
    db.exec("UPDATE _crr_meta SET enabled = 'yes'");
    // 'yes' cannot be converted to an integer, so SQLite keeps it as text even in an INTEGER
    // column. The step then alters the table without the bracket and needs no extension.
    auto plain = open_capturing(dir.file("tarnwick.db"));
    ASSERT_TRUE(plain.db.has_value()) << plain.db.error();
    EXPECT_EQ(db.version(), 30);
}

TEST(DbMigrations, ReplicatedMessagesUpgradeThroughTheBracketWithTheExtension) {
    const std::string ext = testing_support::built_extension();
    TempDir dir;
    make_fixture(dir.file("tarnwick.db"), kSchemaV15, kRowsV15, 15);
    {
        RawDb db(dir.file("tarnwick.db"));
        // SQLite keeps extension loading off for each new connection. This switch enables the C
        // call below without also enabling the load_extension() SQL function.
        sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
        char* err = nullptr;
        ASSERT_EQ(sqlite3_load_extension(db.get(), ext.c_str(), nullptr, &err), SQLITE_OK) << (err ? err : "");
        // The table is really turned into a replicated one here, with the marker row beside it,
        // unlike the fixture in the test before.
        db.exec("ALTER TABLE deleted_messages ADD COLUMN deleted_at INTEGER NOT NULL DEFAULT 0;"
                "SELECT crsql_as_crr('messages');"
                "CREATE TABLE _crr_meta (table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0);"
                "INSERT INTO _crr_meta VALUES ('messages', 1);"
                "PRAGMA user_version = 16;");
        // cr-sqlite holds prepared statements on the connection, and they have to be released
        // before it can close.
        db.exec("SELECT crsql_finalize();");
    }
    auto opened = open_capturing(dir.file("tarnwick.db"), ext);
    ASSERT_TRUE(opened.db.has_value()) << opened.db.error();
    RawDb db(dir.file("tarnwick.db"));
    EXPECT_EQ(db.version(), 30);
    // Step 17 marks both old messages as delivered here too, and step 26 gives them an empty
    // device id.
    EXPECT_EQ(db.rows("SELECT id, delivered, sender_device_id FROM messages ORDER BY id"),
              (std::vector<std::string>{"m1|1|", "m2|1|"}));

    // The replication follows the columns the bracketed steps added.
    auto lock = (*opened.db)->conn.lock();
    ASSERT_TRUE(lock.has_value());
    sqlite3* conn = (*lock)->get();
    // The write goes through the Database's own connection because the triggers on a replicated
    // table call functions of the extension, which the raw connection has not loaded. The column
    // dates from step 26: had its bracket not rebuilt the triggers, the update would succeed but
    // leave no entry in crsql_changes.
    ASSERT_TRUE(sql::exec(conn, "UPDATE messages SET sender_device_id = 'dev-1' WHERE id = 'm1'").has_value());
    auto st = sql::Stmt::prepare(conn, "SELECT count(*) FROM crsql_changes WHERE \"table\" = 'messages' AND "
                                       "cid = 'sender_device_id' AND val = 'dev-1'");
    ASSERT_TRUE(st.has_value()) << st.error();
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_int(0), 1);
}

TEST(DbMigrations, FailingStepStopsAtTheLastCommittedVersion) {
    TempDir dir;
    {
        // Lives only in this block, so the upgraded file is closed before its version is changed.
        auto first = Database::open(dir.file("tarnwick.db"), std::nullopt);
        ASSERT_TRUE(first.has_value());
    }
    // A fully upgraded file whose version was set back: version 1 only
    // re-creates what exists, version 3 meets its column again.
    RawDb db(dir.file("tarnwick.db"));
    db.exec("PRAGMA user_version = 0");
    auto opened = open_capturing(dir.file("tarnwick.db"));
    ASSERT_FALSE(opened.db.has_value());
    EXPECT_EQ(opened.db.error(), "migration v3 failed: duplicate column name: encrypted");
    // Two lines, for steps 1 and 3, as there is no step 2.
    EXPECT_EQ(opened.lines, applying_lines(0, 3));
    // Step 1 was committed with its version before step 3 began. The failure takes back only step
    // 3, so the file stays at 1 and does not return to 0.
    EXPECT_EQ(db.version(), 1);
    // Nothing is left open: the file takes writers again.
    db.exec("CREATE TABLE probe (x); DROP TABLE probe;");
}

TEST(DbMigrations, FailedCommitRollsTheStepBack) {
    TempDir dir;
    make_fixture(dir.file("tarnwick.db"), kSchemaV15, kRowsV15, 15);
    {
        // A deferred foreign key that the version 16 update violates: the
        // batch runs, the COMMIT refuses it.
        RawDb db(dir.file("tarnwick.db"));
        // Step 16 fills deleted_at with an UPDATE, which fires the trigger and inserts a child
        // without a parent. As the constraint is deferred, the insert itself passes and the check
        // waits for the COMMIT. This works only while the connection under test enforces foreign
        // keys, which SQLite by default does not.
        db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY);"
                "CREATE TABLE child (pid TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                "CREATE TRIGGER orphan AFTER UPDATE ON deleted_messages BEGIN INSERT INTO child VALUES ('none'); END;");
    }
    auto opened = open_capturing(dir.file("tarnwick.db"));
    ASSERT_FALSE(opened.db.has_value());
    EXPECT_EQ(opened.db.error(), "migration v16 failed to commit: FOREIGN KEY constraint failed");
    EXPECT_EQ(opened.lines, applying_lines(15, 16));
    RawDb db(dir.file("tarnwick.db"));
    // SQLite keeps user_version in the database file's header, so a rollback restores it together
    // with the tables.
    EXPECT_EQ(db.version(), 15);
    // The new column and the row the trigger inserted must both be gone: the ALTER, the UPDATE and
    // the trigger's work belong to one transaction.
    EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('deleted_messages') WHERE name = 'deleted_at'"), "0");
    EXPECT_EQ(db.one("SELECT count(*) FROM child"), "0");
    EXPECT_EQ(db.rows("SELECT id FROM deleted_messages ORDER BY id"), (std::vector<std::string>{"gone1", "gone2"}));
}

TEST(DbMigrations, VersionsThisBuildDoesNotKnowAreLeftAlone) {
    struct Case {
        int64_t stored;
        bool opens;
        std::string error;
    };
    const Case cases[] = {
        {30, true, ""},
        {31, true, ""},
        {2147483647, true, ""},
        {-1, false, "failed to read user_version: integer -1 out of range for an unsigned 32-bit version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TempDir dir;
        {
            RawDb db(dir.file("tarnwick.db"));
            db.exec("CREATE TABLE keep (x); INSERT INTO keep VALUES (1);");
            // SQLite stores user_version as a signed 32-bit number, so 2147483647 is the highest a
            // file can hold, and negative values are possible.
            db.exec("PRAGMA user_version = " + std::to_string(c.stored));
        }
        auto opened = open_capturing(dir.file("tarnwick.db"));
        // Fatal, because the checks below read the value or the error depending on this result. A
        // mismatch ends the whole test, and the remaining cases do not run.
        ASSERT_EQ(opened.db.has_value(), c.opens);
        // The line names the newest version this build knows, not the stored one: a file at 31 is
        // reported as v30 as well.
        if (c.opens) EXPECT_EQ(opened.lines, std::vector<std::string>{"[db] schema up to date at v30"});
        else {
            EXPECT_EQ(opened.db.error(), c.error);
            EXPECT_TRUE(opened.lines.empty());
        }
        RawDb db(dir.file("tarnwick.db"));
        // An open must not write 30 over a higher number, or a newer build would run its later
        // steps on the file again.
        EXPECT_EQ(db.version(), c.stored);
        // No step touches the file; an open adds only the profile's own tables.
        const std::vector<std::string> kept = {"keep"},
                                       opened_tables = {"keep", "sealed_nonces", "idx_sealed_nonces_peer",
                                                        "nonce_tag_salt"};
        // Without ORDER BY the names come in the order they were created, so the fixture's table
        // is first. A refused file must still hold that table alone.
        EXPECT_EQ(db.rows("SELECT name FROM sqlite_schema"), c.opens ? opened_tables : kept);
    }
}

TEST(DbMigrations, MigrationVersionCommand) {
    TestApp app(Extension::None);
    EXPECT_EQ(app.ok("db_get_migration_version"), Json(30));
    // Marks the connection's lock as one whose holder failed, after which the command must answer
    // with an error and not with a version.
    app.states().try_get<DbState>()->db->conn.poison_for_test();
    EXPECT_EQ(app.err("db_get_migration_version"), "db lock failed: poisoned lock: another task failed inside");
}

TEST(DbMigrations, MigrationVersionCommandReportsAnUnreadableVersion) {
    TestApp app(Extension::None);
    {
        // The lock is held only inside this block; the command takes the same one and could not go
        // on while the test kept it.
        auto lock = lock_db(*app.states().try_get<DbState>());
        ASSERT_TRUE(lock.has_value());
        // Set after the open succeeded, so the error below can appear only if the command reads
        // the version from the file at each call and does not repeat what the open found.
        ASSERT_TRUE(sql::exec((*lock)->get(), "PRAGMA user_version = -5").has_value());
    }
    EXPECT_EQ(app.err("db_get_migration_version"),
              "failed to read user_version: integer -5 out of range for an unsigned 32-bit version");
}

}  // namespace
