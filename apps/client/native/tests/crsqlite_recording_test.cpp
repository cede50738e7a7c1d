// What the CRDT extension records for local writes, its packed keys, site
// id and versions, schema changes, loads after a time without it, and the
// changes it refuses.
#include "crsqlite_db.h"

#include <cstdio>
#include <unistd.h>

using crsqlite_testing::Db;
using crsqlite_testing::Rows;
using testing_support::TempDir;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE items (id TEXT NOT NULL PRIMARY KEY, a TEXT NOT NULL DEFAULT '', b INTEGER NOT NULL DEFAULT 0);"
    "SELECT crsql_as_crr('items');";

// The recorded changes as "cid=val@col_version/cl", in feed order.
std::string feed(Db& d, const std::string& where = "1") {
    std::string out;
    for (const auto& r : d.rows("SELECT cid, quote(val), col_version, cl FROM crsql_changes WHERE " + where +
                                " ORDER BY db_version, seq"))
        out += r[0] + "=" + r[1] + "@" + r[2] + "/" + r[3] + " ";
    return out;
}

// A text as an SQL literal.
std::string lit(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
    return out;
}

TEST(CrsqliteRecording, LocalWritesOfEveryKind) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    struct Case {
        const char* what;
        const char* sql;
        std::string expected;  // the feed of row 'r' afterwards
    };
    const Case cases[] = {
        {"insert records the row and every column", "INSERT INTO items VALUES ('r', 'x', 1)", "-1=NULL@1/1 a='x'@1/1 b=1@1/1 "},
        {"an update records only the changed column", "UPDATE items SET a = 'y', b = 1 WHERE id = 'r'", "-1=NULL@1/1 b=1@1/1 a='y'@2/1 "},
        {"an update that changes nothing records nothing", "UPDATE items SET a = 'y' WHERE id = 'r'", "-1=NULL@1/1 b=1@1/1 a='y'@2/1 "},
        {"an upsert records its update", "INSERT INTO items VALUES ('r', 'q', 1) ON CONFLICT (id) DO UPDATE SET b = 5",
         "-1=NULL@1/1 a='y'@2/1 b=5@2/1 "},
        {"insert or replace writes every column anew", "INSERT OR REPLACE INTO items VALUES ('r', 'z', 5)",
         "-1=NULL@1/1 a='z'@3/1 b=5@3/1 "},
        {"a delete leaves only the even causal length", "DELETE FROM items WHERE id = 'r'", "-1=NULL@2/2 "},
        {"a re-insert starts a new generation", "INSERT INTO items (id) VALUES ('r')", "-1=NULL@3/3 a=''@1/3 b=0@1/3 "},
    };
    for (const auto& c : cases) {
        d.exec(c.sql);
        EXPECT_EQ(feed(d, "pk = crsql_pack_pk('r')"), c.expected) << c.what;
    }
    // Local changes carry the local site id, never NULL.
    EXPECT_EQ(d.one("SELECT count(*) FROM crsql_changes WHERE site_id IS NOT crsql_site_id()"), "0");
}

TEST(CrsqliteRecording, VersionsGrowPerTransactionAndWorkInsideOne) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    EXPECT_EQ(d.one("SELECT crsql_db_version()"), "0");
    d.exec("INSERT INTO items VALUES ('a', '', 0)");
    d.exec("BEGIN; INSERT INTO items VALUES ('b', '', 0); UPDATE items SET a = 'n' WHERE id = 'a'; COMMIT;");
    d.exec("BEGIN; INSERT INTO items VALUES ('c', '', 0); ROLLBACK;");
    d.exec("SELECT 1");  // no write: no version
    d.exec("UPDATE items SET b = 3 WHERE id = 'b'");
    EXPECT_EQ(d.one("SELECT crsql_db_version()"), "3");
    EXPECT_EQ(d.rows("SELECT db_version, count(*) FROM crsql_changes GROUP BY 1 ORDER BY 1"),
              (Rows{{"1", "2"}, {"2", "3"}, {"3", "1"}}));
    // A failed statement inside a transaction takes its version raise with
    // it; the transaction's later writes still get a version of their own.
    d.exec("BEGIN");
    EXPECT_NE(d.try_exec("INSERT INTO items VALUES ('d', '', 0), ('d', '', 0)"), "");
    d.exec("INSERT INTO items VALUES ('e', '', 0); COMMIT;");
    d.exec("INSERT INTO items VALUES ('f', '', 0)");
    EXPECT_EQ(d.rows("SELECT db_version, count(*) FROM crsql_changes WHERE db_version > 3 GROUP BY 1 ORDER BY 1"),
              (Rows{{"4", "3"}, {"5", "3"}}));
}

TEST(CrsqliteRecording, LargeTransactionsAreSplitIntoBoundedVersions) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    d.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
           " INSERT INTO items SELECT 'k' || i, '', i FROM n");  // 1200 changes in one statement
    d.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)"
           " INSERT INTO items SELECT 'big' || i, zeroblob(20000), i FROM n");  // 600 KB in 90 changes
    // Each version: at most a whole row past 500 changes, or past 160 KiB of
    // values and 200 bytes a change.
    auto versions = d.rows("SELECT db_version, count(*), sum(coalesce(length(val), 0)) + 200 * count(*), count(DISTINCT pk)"
                           " FROM crsql_changes GROUP BY 1");
    ASSERT_GE(versions.size(), 7u);
    int rows = 0;
    for (const auto& v : versions) {
        EXPECT_LE(std::stoi(v[1]), 502) << "version " << v[0];
        EXPECT_LE(std::stoll(v[2]), 160 * 1024 + 20000 + 600) << "version " << v[0];
        rows += std::stoi(v[3]);
    }
    EXPECT_EQ(rows, 430);  // versions end at row boundaries: no row is split
    // And a merged copy of such a history is bounded in the same way.
    Db e(dir.file("b.db"));
    e.exec(kSchema);
    crsqlite_testing::send_changes(d, e);
    for (const auto& v : e.rows("SELECT db_version, count(*) FROM crsql_changes GROUP BY 1"))
        EXPECT_LE(std::stoi(v[1]), 502) << "merged version " << v[0];
}

// A new row keeps one clock row; the feed lists its columns all the same,
// in the same order read forwards or backwards, until one of them changes.
TEST(CrsqliteRecording, ANewRowKeepsOneClockRowAndTheFeedListsEveryColumn) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    d.exec("BEGIN; INSERT INTO items VALUES ('r', 'x', 1), ('s', 'y', 2); COMMIT;");
    EXPECT_EQ(d.num("SELECT count(*) FROM items__crsql_clock"), 2);
    const std::string both = "-1=NULL@1/1 a='x'@1/1 b=1@1/1 -1=NULL@1/1 a='y'@1/1 b=2@1/1 ";
    EXPECT_EQ(feed(d), both);
    EXPECT_EQ(d.rows("SELECT seq FROM crsql_changes ORDER BY db_version, seq"),
              (Rows{{"0"}, {"1"}, {"2"}, {"3"}, {"4"}, {"5"}}));
    d.exec("UPDATE items SET b = 7 WHERE id = 's'");
    const std::string after = "-1=NULL@1/1 a='x'@1/1 b=1@1/1 -1=NULL@1/1 a='y'@1/1 b=7@2/1 ";
    EXPECT_EQ(feed(d), after);
    std::string backwards;
    for (const auto& r : d.rows("SELECT cid, quote(val), col_version, cl FROM crsql_changes ORDER BY db_version DESC, seq DESC"))
        backwards = r[0] + "=" + r[1] + "@" + r[2] + "/" + r[3] + " " + backwards;
    EXPECT_EQ(backwards, after);
    EXPECT_EQ(d.one("SELECT max(db_version) FROM crsql_changes"), "2");
}

// The feed reads a row's values once for all of its columns; a write made
// while the feed is being read shows in the columns read after it.
TEST(CrsqliteRecording, TheFeedGivesEachValueAsItIsWhenRead) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    d.exec("INSERT INTO items VALUES ('r', 'x', 1)");
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(d.get(), "SELECT cid, quote(val) FROM crsql_changes ORDER BY db_version, seq", -1, &s, nullptr),
              SQLITE_OK);
    auto next = [&] {
        if (sqlite3_step(s) != SQLITE_ROW) return std::string("<end>");
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "=" +
               reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    };
    EXPECT_EQ(next(), "-1=NULL");
    EXPECT_EQ(next(), "a='x'");
    d.exec("UPDATE items SET b = 9 WHERE id = 'r'");
    EXPECT_EQ(next(), "b=9");
    sqlite3_finalize(s);
}

// A database whose clocks were written before sentinels could imply their
// columns (every column clock a row of its own, no column markers): the
// first load takes it over, and the feed stays what it was.
TEST(CrsqliteRecording, ClocksOfTheEarlierShapeAreTakenOver) {
    TempDir dir;
    const std::string path = dir.file("a.db");
    std::string before;
    {
        Db d(path);
        d.exec(kSchema);
        d.exec("INSERT INTO items VALUES ('r', 'x', 1)");
        before = feed(d);
    }
    {
        Db plain(path, false);
        plain.exec("INSERT INTO items__crsql_clock (pk, cid, col_version, db_version, site_id, seq)"
                   " SELECT pk, 'a', 1, db_version, site_id, seq + 1 FROM items__crsql_clock;"
                   "INSERT INTO items__crsql_clock (pk, cid, col_version, db_version, site_id, seq)"
                   " SELECT pk, 'b', 1, db_version, site_id, seq + 2 FROM items__crsql_clock WHERE cid = '-1';"
                   "ALTER TABLE items__crsql_clock DROP COLUMN implied; DELETE FROM crsql_meta WHERE key LIKE 'columns:%';"
                   "DROP TRIGGER items__crsql_away_insert; DROP TRIGGER items__crsql_away_delete;");
    }
    Db d(path);
    EXPECT_EQ(feed(d), before);
    d.exec("INSERT INTO items VALUES ('s', 'y', 2); UPDATE items SET b = 3 WHERE id = 'r'");
    EXPECT_EQ(feed(d), "-1=NULL@1/1 a='x'@1/1 -1=NULL@1/1 a='y'@1/1 b=2@1/1 b=3@2/1 ");
}

TEST(CrsqliteRecording, PackedKeysRoundTripAndAreAcceptedAsText) {
    TempDir dir;
    Db a(dir.file("a.db")), b(dir.file("b.db"));
    a.exec(kSchema);
    b.exec(kSchema);
    const std::string id = "01HZX3K4Q9ABCDEFGHJKMNPQRS";
    a.exec("INSERT INTO items VALUES ('" + id + "', 'hello', 1)");
    const std::string quoted = "X'010B1A" + hex(id) + "'";
    EXPECT_EQ(a.one("SELECT DISTINCT quote(pk) FROM crsql_changes"), quoted);
    EXPECT_EQ(a.one("SELECT quote(crsql_pack_pk('" + id + "'))"), quoted);
    // Other key types round-trip through the feed as well.
    a.exec("CREATE TABLE pairs (n INTEGER NOT NULL, t TEXT NOT NULL, v TEXT, PRIMARY KEY (n, t));"
           "SELECT crsql_as_crr('pairs');"
           "INSERT INTO pairs VALUES (-300, '', 'neg'), (4294967296, 'x''y', 'big');");
    b.exec("CREATE TABLE pairs (n INTEGER NOT NULL, t TEXT NOT NULL, v TEXT, PRIMARY KEY (n, t)); SELECT crsql_as_crr('pairs');");

    // The feed's text form of the key, in either case, and the blob itself.
    const std::string site = a.one("SELECT quote(crsql_site_id())");
    b.exec("INSERT INTO crsql_changes VALUES ('items', " + lit(quoted) + ", 'a', 'upper', 1, 1, " + site + ", 1, 0)");
    std::string lower = quoted;
    for (size_t i = 2; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    lower[0] = 'x';
    b.exec("INSERT INTO crsql_changes VALUES ('items', " + lit(lower) + ", 'b', 7, 1, 1, " + site + ", 1, 1)");
    EXPECT_EQ(b.rows("SELECT id, a, b FROM items"), (Rows{{id, "upper", "7"}}));
    crsqlite_testing::send_changes(a, b);
    EXPECT_EQ(b.rows("SELECT id, a, b FROM items"), (Rows{{id, "upper", "7"}}));  // 'upper' > 'hello', 7 > 1
    EXPECT_EQ(b.rows("SELECT n, t, v FROM pairs ORDER BY n"), (Rows{{"-300", "", "neg"}, {"4294967296", "x'y", "big"}}));
}

TEST(CrsqliteRecording, SiteIdIsMadeOnceAndKept) {
    TempDir dir;
    std::string first;
    {
        Db d(dir.file("a.db"));
        first = d.one("SELECT hex(crsql_site_id())");
        EXPECT_EQ(first.size(), 32u);
    }
    Db again(dir.file("a.db"));
    EXPECT_EQ(again.one("SELECT hex(crsql_site_id())"), first);
    Db other(dir.file("b.db"));
    EXPECT_NE(other.one("SELECT hex(crsql_site_id())"), first);
}

TEST(CrsqliteRecording, SchemaChangesBetweenBeginAndCommitAlterAreNotRecorded) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    d.exec("INSERT INTO items VALUES ('r', 'x', 1), ('s', 'y', 2)");
    const std::string before = feed(d);
    d.exec("BEGIN; SELECT crsql_begin_alter('items');"
           "ALTER TABLE items ADD COLUMN c INTEGER NOT NULL DEFAULT 0; UPDATE items SET c = 1;"
           "SELECT crsql_commit_alter('items'); COMMIT;");
    EXPECT_EQ(feed(d), before);
    d.exec("UPDATE items SET c = 2 WHERE id = 'r'");  // the new column is covered from now on
    EXPECT_EQ(feed(d, "db_version = crsql_db_version()"), "c=2@1/1 ");
    // A rolled-back schema change leaves the recording as it was.
    d.exec("BEGIN; SELECT crsql_begin_alter('items'); ROLLBACK;");
    d.exec("UPDATE items SET a = 'z' WHERE id = 's'");
    EXPECT_EQ(feed(d, "db_version = crsql_db_version()"), "a='z'@2/1 ");
    EXPECT_NE(d.try_exec("SELECT crsql_begin_alter('nope')"), "");
}

TEST(CrsqliteRecording, LoadRecordsWhatHappenedWithoutTheExtension) {
    TempDir dir;
    const std::string path = dir.file("a.db");
    {
        Db d(path);
        d.exec(kSchema);
        d.exec("INSERT INTO items VALUES ('gone', 'x', 1), ('kept', 'y', 2)");
    }
    {
        Db plain(path, false);  // no extension: no triggers, still writable
        plain.exec("DELETE FROM items WHERE id = 'gone'; INSERT INTO items VALUES ('new', 'z', 3)");
    }
    Db d(path);
    EXPECT_EQ(feed(d, "pk = crsql_pack_pk('gone')"), "-1=NULL@2/2 ");
    EXPECT_EQ(feed(d, "pk = crsql_pack_pk('new')"), "-1=NULL@1/1 a='z'@1/1 b=3@1/1 ");
    // Nothing more on the next load.
    const int64_t v = d.num("SELECT crsql_db_version()");
    Db again(dir.file("a.db"));
    EXPECT_EQ(again.num("SELECT crsql_db_version()"), v);
}

// A load reads the whole table only when a write may have escaped the
// recording. To see whether it did, the clocks of row 'lost' are removed
// before the load: a full pass records it again, a cheap load leaves it out.
TEST(CrsqliteRecording, ReloadScansOnlyWhenSomethingEscapedTheRecording) {
    struct Case {
        const char* what;
        const char* without_extension;  // run on a plain connection before the load ("" for none)
        const char* with_extension;     // then run on a connection with it, before the reload
        bool full_pass;
    };
    const Case cases[] = {
        {"nothing happened", "", "", false},
        {"a write recorded by the extension", "", "INSERT INTO items VALUES ('x', 'x', 1)", false},
        {"an empty alter bracket",
         "", "BEGIN; SELECT crsql_begin_alter('items'); SELECT crsql_commit_alter('items'); COMMIT;", false},
        {"an update without the extension (a backfill could not find it)", "UPDATE items SET a = 'q'", "", false},
        {"an insert without the extension", "INSERT INTO items VALUES ('n', 'n', 1)", "", true},
        {"a delete without the extension", "DELETE FROM items WHERE id = 'kept'", "", true},
        {"a column added without the extension", "ALTER TABLE items ADD COLUMN c TEXT NOT NULL DEFAULT ''", "", true},
        {"a column added outside an alter bracket", "", "ALTER TABLE items ADD COLUMN c TEXT NOT NULL DEFAULT ''", true},
        {"the table rebuilt without the extension, same columns",
         "CREATE TABLE items_new (id TEXT NOT NULL PRIMARY KEY, a TEXT NOT NULL DEFAULT '', b INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO items_new SELECT * FROM items; DROP TABLE items; ALTER TABLE items_new RENAME TO items;",
         "", true},
        {"an insert inside an alter bracket",
         "", "BEGIN; SELECT crsql_begin_alter('items'); INSERT INTO items VALUES ('y', 'y', 2);"
         " SELECT crsql_commit_alter('items'); COMMIT;", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("a.db");
        {
            Db d(path);
            d.exec(kSchema);
            d.exec("INSERT INTO items VALUES ('lost', 'l', 1), ('kept', 'k', 2)");
            d.exec("DELETE FROM items__crsql_clock WHERE pk = crsql_pack_pk('lost')");
        }
        if (*c.without_extension) Db(path, false).exec(c.without_extension);
        if (*c.with_extension) Db(path).exec(c.with_extension);
        Db d(path);
        EXPECT_EQ(d.one("SELECT count(*) FROM crsql_changes WHERE pk = crsql_pack_pk('lost') AND cid = '-1'"),
                  c.full_pass ? "1" : "0")
            << c.what;
        // Either way the recording goes on, new columns included.
        d.exec("INSERT INTO items (id, a) VALUES ('after', 'z')");
        EXPECT_EQ(d.one("SELECT quote(val) FROM crsql_changes WHERE pk = crsql_pack_pk('after') AND cid = 'a'"), "'z'")
            << c.what;
        if (d.num("SELECT count(*) FROM pragma_table_info('items') WHERE name = 'c'") == 1) {
            d.exec("UPDATE items SET c = 'new' WHERE id = 'kept'");
            EXPECT_EQ(d.one("SELECT quote(val) FROM crsql_changes WHERE pk = crsql_pack_pk('kept') AND cid = 'c'"),
                      "'new'")
                << c.what;
        }
        // What the full pass found is not found again.
        const int64_t v = d.num("SELECT crsql_db_version()");
        d.exec("DELETE FROM items__crsql_clock WHERE pk = crsql_pack_pk('lost')");
        EXPECT_EQ(Db(path).num("SELECT crsql_db_version()"), v) << c.what;
    }
}

TEST(CrsqliteRecording, TablesThatCannotBeReplicatedAreRefused) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec("CREATE TABLE nokey (a TEXT); CREATE TABLE strict_col (id TEXT PRIMARY KEY, v TEXT NOT NULL);");
    EXPECT_NE(d.try_exec("SELECT crsql_as_crr('nokey')"), "");
    EXPECT_NE(d.try_exec("SELECT crsql_as_crr('strict_col')"), "");
    EXPECT_NE(d.try_exec("SELECT crsql_as_crr('missing')"), "");
    d.exec(kSchema);
    d.exec("SELECT crsql_as_crr('items')");  // a second call changes nothing
    EXPECT_EQ(d.one("SELECT count(*) FROM crsql_tables"), "1");
    d.exec("INSERT INTO items VALUES ('r', '', 0)");
    EXPECT_NE(d.try_exec("DELETE FROM crsql_changes"), "");
}

// Redirects standard error into a file for the scope.
class CapturedStderr {
public:
    CapturedStderr() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = dup(fileno(stderr));
        dup2(fileno(file_), fileno(stderr));
    }
    std::string text() {
        std::fflush(stderr);
        dup2(saved_, fileno(stderr));
        close(saved_);
        std::rewind(file_);
        std::string out;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        return out;
    }

private:
    FILE* file_;
    int saved_;
};

TEST(CrsqliteRecording, BadChangesAreSkippedWithOneLineEach) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    const std::string pk = "X'010B0172'";  // 'r'
    const std::string site = "X'000102030405060708090A0B0C0D0E0F'";
    const std::vector<std::string> bad = {
        "'nosuch', " + pk + ", 'a', 'v', 1, 1, " + site + ", 1, 0",
        "'items', " + pk + ", 'nosuch', 'v', 1, 1, " + site + ", 1, 0",
        "'items', " + pk + ", 'id', 'v', 1, 1, " + site + ", 1, 0",
        "'items', X'010B0272', 'a', 'v', 1, 1, " + site + ", 1, 0",
        "'items', 'r', 'a', 'v', 1, 1, " + site + ", 1, 0",
        "'items', " + pk + ", 'a', 'v', 1, 1, NULL, 1, 0",
        "'items', " + pk + ", 'a', 'v', 1, 1, X'0001', 1, 0",
        "'items', " + pk + ", 'a', 'v', 1, 1, " + site + ", 0, 0",
        "'items', " + pk + ", 'a', 'v', -9007199254740992, 1, " + site + ", 1, 0",
        "'items', " + pk + ", 'a', 'v', 1, 9007199254740992, " + site + ", 1, 0",
        "'items', " + pk + ", 'a', 'v', 1, 1, " + site + ", 1, 'x'",
    };
    CapturedStderr err;
    for (const auto& values : bad) d.exec("INSERT INTO crsql_changes VALUES (" + values + ")");
    d.exec("INSERT INTO crsql_changes VALUES ('items', " + pk + ", 'a', 'fine', 1, 9007199254740991, " + site + ", 1, 0)");
    std::string text = err.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("[db] ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, bad.size()) << text;
    EXPECT_EQ(d.rows("SELECT id, a FROM items"), (Rows{{"r", "fine"}}));
}

TEST(CrsqliteRecording, ConnectionClosesCleanlyAfterUse) {
    TempDir dir;
    Db d(dir.file("a.db"));
    d.exec(kSchema);
    d.exec("INSERT INTO items VALUES ('r', 'x', 1); UPDATE items SET a = 'y'; DELETE FROM items;");
    d.rows("SELECT * FROM crsql_changes");
    // The extension's own statements must not keep the connection open.
    EXPECT_EQ(d.close(), SQLITE_OK);
}

}  // namespace
