// Statistics, the schema version and the online backup, through the
// dispatcher on real files.
#include "db/connection.h"
#include "support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::Extension;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

// Checks the statistics record, the schema version and the online backup on real database files.
// The tests change the app's database by command or through `exec_on`, then compare the command's
// answer with counts taken by SQL. `int_on` reads from a connection the caller supplies, while
// `count_in` opens a file by path and so sees only what was committed to it. The commands take the
// same lock as `exec_on` and the tests' own blocks, so it has to be released before a command
// runs. Lock errors end in `kPoison`, after a prefix that differs by command.
const std::string kPoison = "poisoned lock: another task failed inside";

DbState& state_of(TestApp& app) { return *app.states().try_get<DbState>(); }

// Accepts several statements separated by semicolons. They run on the connection the commands use,
// so a savepoint opened here stays open around a later command.
void exec_on(TestApp& app, const std::string& text) {
    auto lock = lock_db(state_of(app));
    ASSERT_TRUE(lock.has_value());
    auto r = sql::exec((*lock)->get(), text.c_str());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
}

// Returns the first column of the first row. The caller must hold the lock if the connection is
// the app's; -1 stands for a statement that could not be prepared.
int64_t int_on(sqlite3* db, const std::string& text) {
    auto st = sql::Stmt::prepare(db, text);
    EXPECT_TRUE(st.has_value()) << text;
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row && *row) << text;
    return st->column_int(0);
}

// The order matters: the list is compared with the record's keys in sequence, so a new statistic
// must be added at the matching place.
const std::vector<std::string> kStatKeys = {
    "totalMessages", "textMessages", "fileOffers",   "callEvents",   "shareEvents",       "encryptedMessages",
    "oldestMessageTs", "newestMessageTs", "contacts", "knownKeys",   "groups",            "groupMembers",
    "groupKeys",     "reactions",    "shares",       "shareGrants",  "deletedTombstones", "crashReports",
    "appSettings",   "dbBytes",      "schemaVersion"};

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(DbStats, NewDatabaseCountsNothingAndReportsItsSize) {
    TestApp app(Extension::None);
    Json s = app.ok("db_get_data_stats");
    EXPECT_EQ(keys_of(s), kStatKeys);
    for (const auto& k : kStatKeys) {
        ASSERT_TRUE(s[k].is_number_integer()) << k;
        // These two are above zero even in an empty database: the file already has pages and the
        // schema a version.
        if (k != "dbBytes" && k != "schemaVersion") {
            EXPECT_EQ(s[k], 0) << k;
        }
    }
    EXPECT_EQ(s["schemaVersion"], 30);
    // Taken only after the record was fetched, because the command needs this lock itself.
    auto lock = lock_db(state_of(app));
    ASSERT_TRUE(lock.has_value());
    sqlite3* db = (*lock)->get();
    EXPECT_EQ(s["dbBytes"].get<int64_t>(), int_on(db, "PRAGMA page_count") * int_on(db, "PRAGMA page_size"));
    EXPECT_GT(s["dbBytes"].get<int64_t>(), 0);
}

TEST(DbStats, EachTableCountsUnderItsOwnKey) {
    // A null `key` marks an insert that must leave every count at zero.
    struct Case {
        const char* key;
        const char* insert;
    };
    const Case cases[] = {
        {"contacts", "INSERT INTO contacts (peer_id) VALUES ('p')"},
        {"knownKeys", "INSERT INTO known_keys (peer_id, x25519_public, first_seen, last_seen) VALUES ('p', 'k', 1, 1)"},
        {"groups", "INSERT INTO groups (id) VALUES ('group-1')"},
        {"groupMembers", "INSERT INTO group_members VALUES ('group-1', 'p')"},
        {"groupKeys", "INSERT INTO group_keys VALUES ('group-1', 'k')"},
        {"reactions", "INSERT INTO message_reactions VALUES ('m', 'p', '+1')"},
        {"shares", "INSERT INTO shares (id) VALUES ('s')"},
        {"shareGrants", "INSERT INTO share_grants (share_id, peer_id) VALUES ('s', 'p')"},
        {"deletedTombstones", "INSERT INTO deleted_messages (id) VALUES ('m')"},
        {"crashReports", "INSERT INTO crash_reports (id) VALUES ('c')"},
        {"appSettings", "INSERT INTO app_settings (key) VALUES ('k')"},
        // Contact tombstones are not the deleted message ids and count nowhere.
        {nullptr, "INSERT INTO deleted_contacts (peer_id) VALUES ('p')"},
    };
    TestApp app(Extension::None);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.insert);
        // Each row lives only inside a savepoint, so every case starts empty.
        exec_on(app, std::string("SAVEPOINT one_case; ") + c.insert);
        // The command runs on the same connection, so it sees the row although the savepoint was
        // never committed.
        Json s = app.ok("db_get_data_stats");
        // ROLLBACK TO removes the row but leaves the savepoint open; RELEASE then closes it, so
        // the next case can open its own.
        exec_on(app, "ROLLBACK TO one_case; RELEASE one_case;");
        for (const auto& k : kStatKeys) {
            if (k == "dbBytes" || k == "schemaVersion") continue;
            // The null test comes first so that a string is never compared with a null pointer.
            // For `shares`, that one count must be 1 and the other 18 must be 0.
            EXPECT_EQ(s[k], c.key && k == c.key ? 1 : 0) << k;
        }
    }
}

TEST(DbStats, MessagesCountByTypeEncryptionAndTimeSpan) {
    TestApp app(Extension::None);
    // The `poll` row belongs to no typed counter, so the four typed counts add up to 5 of 6
    // messages, yet it counts as encrypted together with `a`. Of the timestamps, 0 and -3 are
    // passed over, which leaves 5 as the oldest and 9 as the newest.
    exec_on(app,
            "INSERT INTO messages (id, timestamp, message_type, encrypted) VALUES "
            "('a', 0, 'text', 1), ('b', 5, 'file-offer', 0), ('c', 9, 'call-event', 0), "
            "('d', 7, 'share-event', 0), ('e', 6, 'poll', 1), ('f', -3, 'text', 0)");
    Json s = app.ok("db_get_data_stats");
    EXPECT_EQ(s["totalMessages"], 6);
    EXPECT_EQ(s["textMessages"], 2);
    EXPECT_EQ(s["fileOffers"], 1);
    EXPECT_EQ(s["callEvents"], 1);
    EXPECT_EQ(s["shareEvents"], 1);
    EXPECT_EQ(s["encryptedMessages"], 2);
    EXPECT_EQ(s["oldestMessageTs"], 5);  // 0 and below do not count
    EXPECT_EQ(s["newestMessageTs"], 9);
}

TEST(DbStats, FailingQueryNamesItsStatement) {
    {
        TestApp app(Extension::None);
        exec_on(app, "DROP TABLE shares");
        // The error quotes the failing SQL, which tells the many count queries apart.
        EXPECT_EQ(app.err("db_get_data_stats"),
                  "stat query failed (SELECT COUNT(*) FROM shares): no such table: shares");
    }
    {
        // A timestamp stored as text is no integer: the first query that
        // meets it fails the whole record.
        TestApp app(Extension::None);
        // SQLite sorts text after numbers, so 'soon' passes `timestamp > 0` and, as the only row,
        // becomes the minimum. It is then refused for its type instead of being read as 0.
        exec_on(app, "INSERT INTO messages (id, timestamp) VALUES ('a', 'soon')");
        EXPECT_THAT(app.err("db_get_data_stats"),
                    testing::StartsWith("stat query failed (SELECT COALESCE(MIN(timestamp), 0) FROM messages "
                                        "WHERE timestamp > 0): invalid column type TEXT"));
    }
}

TEST(DbStats, UnreadableVersionCountsAsZero) {
    TestApp app(Extension::None);
    exec_on(app, "PRAGMA user_version = -1");
    Json s = app.ok("db_get_data_stats");
    // The statistics put 0 in place of a version they cannot accept and still deliver the rest,
    // while the version command reports the error.
    EXPECT_EQ(s["schemaVersion"], 0);
    EXPECT_THAT(app.err("db_get_migration_version"), testing::StartsWith("failed to read user_version: "));
}

TEST(DbStats, PoisonedLockTexts) {
    TestApp app(Extension::None);
    state_of(app).db->conn.poison_for_test();
    EXPECT_EQ(app.err("db_get_data_stats"), "db lock failed: " + kPoison);
    EXPECT_EQ(app.err("db_get_migration_version"), "db lock failed: " + kPoison);
    EXPECT_EQ(app.err("db_backup", {{"path", app.dir().file("copy.db")}}), "database lock failed: " + kPoison);
    // The lock fails before the destination is created, so no empty file is left behind.
    EXPECT_FALSE(fs::exists(app.dir().file("copy.db")));
}

// Enough rows for a copy of several 100-page steps.
void seed(TestApp& app, int rows) {
    // The recursive query yields 1 up to `rows`, and at least one row even for 0. Each timestamp
    // equals its row number, which lets a test check the sum. A body is 300 random bytes as 600
    // hex digits, so 2000 rows hold about 1.2 MB.
    exec_on(app,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                ") INSERT INTO messages (id, sender_peer_id, body, timestamp) "
                "SELECT printf('m%06d', i), 'alice', hex(randomblob(300)), i FROM n");
}

// Opens a connection of its own, so the answer comes from the file at `path` and not from the
// app's open connection.
int64_t count_in(const std::string& path, const std::string& text) {
    auto conn = open_raw_connection(path);
    EXPECT_TRUE(conn.has_value());
    return conn ? int_on(conn->get(), text) : -1;
}

TEST(DbBackup, CopyOpensAtTheCurrentVersionWithTheSameRowsWhileTheSourceStaysInUse) {
    TestApp app(Extension::None);
    seed(app, 2000);
    ASSERT_TRUE(app.ok("db_set_app_setting", {{"key", "k"}, {"value", "v"}}).is_null());
    {
        // The block frees the lock again before the backup command needs it.
        auto lock = lock_db(state_of(app));
        // Above 300 pages, steps of 100 pages need at least four rounds, so a copy that stopped
        // after one step would be caught.
        ASSERT_GT(int_on((*lock)->get(), "PRAGMA page_count"), 300);
    }

    // Another connection keeps a read transaction open on the source meanwhile.
    auto reader = open_raw_connection(app.db_path());
    ASSERT_TRUE(reader.has_value());
    // BEGIN alone takes no read lock in SQLite; the SELECT is what starts the read transaction.
    ASSERT_TRUE(sql::exec(reader->get(), "BEGIN; SELECT count(*) FROM messages;").has_value());

    const std::string copy = app.dir().file("backup.db");
    EXPECT_TRUE(app.ok("db_backup", {{"path", copy}}).is_null());
    // Ending the transaction only now shows that the backup finished while the reader was still
    // open.
    ASSERT_TRUE(sql::exec(reader->get(), "COMMIT").has_value());

    // The source keeps serving commands and writes.
    ASSERT_TRUE(app.ok("db_set_app_setting", {{"key", "after"}, {"value", "x"}}).is_null());
    EXPECT_EQ(app.ok("db_get_data_stats")["totalMessages"], 2000);

    // Opening prints what happened to the schema. This exact text means the copy already carried
    // version 30 and was accepted as it is.
    testing::internal::CaptureStdout();
    auto opened = Database::open(copy, std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[db] schema up to date at v30\n");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    auto lock = (*opened)->conn.lock();
    ASSERT_TRUE(lock.has_value());
    sqlite3* db = (*lock)->get();
    EXPECT_EQ(int_on(db, "PRAGMA user_version"), 30);
    EXPECT_EQ(int_on(db, "SELECT count(*) FROM messages"), 2000);
    EXPECT_EQ(int_on(db, "SELECT count(*) FROM app_settings"), 1);  // the later write is not in the copy
    // The timestamps run from 1 to 2000, so their sum is 2001000; a lost or doubled row would
    // change it.
    EXPECT_EQ(int_on(db, "SELECT sum(timestamp) FROM messages WHERE sender_peer_id = 'alice'"), 2000 * 2001 / 2);
    EXPECT_EQ(count_in(app.db_path(), "SELECT count(*) FROM app_settings"), 2);
}

TEST(DbBackup, ReplacesAnExistingDatabaseFile) {
    TestApp app(Extension::None);
    seed(app, 3);
    const std::string copy = app.dir().file("old.db");
    {
        // The inner block closes this connection before the backup writes to the same file.
        auto old = open_raw_connection(copy);
        ASSERT_TRUE(old.has_value());
        ASSERT_TRUE(sql::exec(old->get(), "CREATE TABLE stale (x); INSERT INTO stale VALUES (1);").has_value());
    }
    EXPECT_TRUE(app.ok("db_backup", {{"path", copy}}).is_null());
    // The old table must be gone: the backup replaces the whole content and does not merge into
    // it.
    EXPECT_EQ(count_in(copy, "SELECT count(*) FROM sqlite_schema WHERE name = 'stale'"), 0);
    EXPECT_EQ(count_in(copy, "SELECT count(*) FROM messages"), 3);
    EXPECT_EQ(count_in(copy, "PRAGMA user_version"), 30);
}

TEST(DbBackup, DestinationErrors) {
    TestApp app(Extension::None);
    seed(app, 3);
    // Missing parent directories are not created; the error names the full path.
    const std::string missing = app.dir().file("no/such/dir/copy.db");
    EXPECT_EQ(app.err("db_backup", {{"path", missing}}),
              "failed to open backup destination: unable to open database file: " + missing);

    // The explicit length of 8 keeps the bytes after the NUL, which sits at position 3 counted
    // from zero. Without it the string would end at `bad` and name a valid file.
    EXPECT_EQ(app.err("db_backup", {{"path", std::string("bad\0name", 8)}}),
              "failed to open backup destination: nul byte found in provided data at position: 3");

    // Names SQLite takes for a database without a file: nothing would be written.
    EXPECT_EQ(app.err("db_backup", {{"path", ""}}), "failed to open backup destination: the path is empty");
    // The last name contains `copy.db`, but `mode=memory` still makes it a database in memory.
    for (const char* nowhere : {":memory:", "file::memory:", "file:copy.db?mode=memory"})
        EXPECT_EQ(app.err("db_backup", {{"path", nowhere}}),
                  std::string("failed to open backup destination: ") + nowhere + " names no file");

    // A file that is not a database is refused, not overwritten.
    const std::string text = app.dir().file("notes.txt");
    // The temporary stream is closed at the end of this statement, so all 8192 bytes are on disk
    // before the backup opens the file.
    std::ofstream(text) << std::string(8192, 'x');
    EXPECT_THAT(app.err("db_backup", {{"path", text}}), testing::StartsWith("backup failed: "));
    std::ifstream in(text);
    // Comparing the whole content also catches a file that was cut short or had only its start
    // overwritten.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(8192, 'x'));

    // The failures leave the source as it was.
    EXPECT_EQ(app.ok("db_get_data_stats")["totalMessages"], 3);
    EXPECT_EQ(app.err("db_backup", Json::object()),
              "invalid args `path` for command `db_backup`: command db_backup missing required key path");
}

}  // namespace
