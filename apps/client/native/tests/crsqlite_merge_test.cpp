// Merge rules of the CRDT extension on a small replicated table: databases
// that exchange their changes in any order end equal, with the value each
// rule picks.
#include "crsqlite_db.h"
#include "support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <random>

using crsqlite_testing::Db;
using testing_support::TempDir;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE items (id TEXT NOT NULL PRIMARY KEY, a TEXT NOT NULL DEFAULT '', b INTEGER NOT NULL DEFAULT 0);"
    "SELECT crsql_as_crr('items');";

struct Step {
    int db;           // run `sql` on this database, or -1 to exchange
    std::string sql;  // (exchange: from, to as "F>T")
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::string expected;  // every row of items as id|a|b, ordered by id
};

Step on(int db, std::string sql) { return {db, std::move(sql)}; }
Step send(int from, int to) { return {-1, std::to_string(from) + ">" + std::to_string(to)}; }
std::vector<Step> spread(int from) { return {send(from, 0), send(from, 1), send(from, 2)}; }
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string dump(Db& d) {
    std::string out;
    for (const auto& r : d.rows("SELECT id, a, b FROM items ORDER BY id")) out += r[0] + "|" + r[1] + "|" + r[2] + ";";
    return out;
}

// Changes go one insert into crsql_changes at a time, or as one batch of
// crsql_merge_changes (as the change apply hands them over).
enum class Send { OneByOne, Batched };

int send_with(Send how, Db& from, Db& to, int64_t since = 0) {
    if (how == Send::Batched) return static_cast<int>(crsqlite_testing::send_changes_batched(from, to, since));
    return crsqlite_testing::send_changes(from, to, since);
}

struct Cluster {
    TempDir dir;
    std::vector<std::unique_ptr<Db>> dbs;
    Send how = Send::OneByOne;
    explicit Cluster(int n, Send how = Send::OneByOne) : how(how) {
        for (int i = 0; i < n; ++i) {
            dbs.push_back(std::make_unique<Db>(dir.file("db" + std::to_string(i) + ".db")));
            dbs.back()->exec(kSchema);
        }
    }
    Db& operator[](int i) { return *dbs[i]; }
    void run(const Step& s) {
        if (s.db >= 0) return dbs[s.db]->exec(s.sql);
        int from = s.sql[0] - '0', to = s.sql[2] - '0';
        if (from != to) send_with(how, *dbs[from], *dbs[to]);
    }
};

const Scenario kScenarios[] = {
    {"concurrent edits of different columns both stay",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0),
          {on(1, "UPDATE items SET a = 'one' WHERE id = 'r'"), on(2, "UPDATE items SET b = 7 WHERE id = 'r'")}}),
     "r|one|7;"},
    {"the column edited more often wins",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0),
          {on(1, "UPDATE items SET a = 'p' WHERE id = 'r'"), on(1, "UPDATE items SET a = 'b' WHERE id = 'r'"),
           on(2, "UPDATE items SET a = 'z' WHERE id = 'r'")}}),
     "r|b|1;"},
    {"equal versions: the greater value wins",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0),
          {on(1, "UPDATE items SET a = 'm', b = 5 WHERE id = 'r'"), on(2, "UPDATE items SET a = 'n', b = 4 WHERE id = 'r'")}}),
     "r|n|5;"},
    {"a delete beats a concurrent update",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)"), on(0, "INSERT INTO items VALUES ('s', 'y', 2)")}, spread(0),
          {on(1, "DELETE FROM items WHERE id = 'r'"), on(2, "UPDATE items SET a = 'late' WHERE id = 'r'")}}),
     "s|y|2;"},
    {"a re-insert after a delete beats that delete",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0), {on(1, "DELETE FROM items WHERE id = 'r'")}, spread(1),
          {on(2, "INSERT INTO items VALUES ('r', 'again', 3)"), on(0, "UPDATE items SET a = 'ghost' WHERE id = 'r'")}}),
     "r|again|3;"},
    {"a second delete beats a concurrent re-insert of the first generation",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0), {on(1, "DELETE FROM items WHERE id = 'r'")}, spread(1),
          {on(1, "INSERT INTO items VALUES ('r', 'back', 2)"), on(1, "DELETE FROM items WHERE id = 'r'"),
           on(2, "INSERT INTO items VALUES ('r', 'again', 3)")}}),
     ""},
    {"the same key inserted on two sides merges per column",
     {on(1, "INSERT INTO items VALUES ('r', 'x', 9)"), on(2, "INSERT INTO items VALUES ('r', 'y', 0)")},
     "r|y|9;"},
    {"concurrent re-inserts merge per column",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0), {on(0, "DELETE FROM items WHERE id = 'r'")}, spread(0),
          {on(1, "INSERT INTO items VALUES ('r', 'k', 2)"), on(2, "INSERT INTO items VALUES ('r', 'j', 5)")}}),
     "r|k|5;"},
    {"a key change moves the row",
     cat({{on(0, "INSERT INTO items VALUES ('r', 'x', 1)")}, spread(0), {on(1, "UPDATE items SET id = 'q' WHERE id = 'r'")}}),
     "q|x|1;"},
};

// Full exchanges among all databases, pairs in the given order, twice so that
// what one learnt from another travels on.
void exchange_all(Cluster& c, const std::vector<std::pair<int, int>>& order) {
    for (int round = 0; round < 2; ++round)
        for (auto [f, t] : order) send_with(c.how, c[f], c[t]);
}

TEST(CrsqliteMerge, ScenariosConvergeInEveryExchangeOrder) {
    std::vector<std::pair<int, int>> pairs;
    for (int f = 0; f < 3; ++f)
        for (int t = 0; t < 3; ++t)
            if (f != t) pairs.emplace_back(f, t);
    std::vector<std::vector<std::pair<int, int>>> orders = {pairs, {pairs.rbegin(), pairs.rend()}};
    std::mt19937 rng(7);
    for (int k = 0; k < 2; ++k) {
        auto o = pairs;
        std::shuffle(o.begin(), o.end(), rng);
        orders.push_back(o);
    }
    for (Send how : {Send::OneByOne, Send::Batched}) {
        for (const auto& sc : kScenarios) {
            for (size_t oi = 0; oi < orders.size(); ++oi) {
                Cluster c(3, how);
                for (const auto& s : sc.steps) c.run(s);
                exchange_all(c, orders[oi]);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(dump(c[i]), sc.expected)
                        << sc.name << ", order " << oi << ", db " << i << (how == Send::Batched ? ", batched" : "");
            }
        }
    }
}

TEST(CrsqliteMerge, ReappliedChangesAreNoOps) {
    Cluster c(2);
    c[0].exec("INSERT INTO items VALUES ('r', 'x', 1); UPDATE items SET a = 'y' WHERE id = 'r'; DELETE FROM items WHERE id = 'r';"
              "INSERT INTO items VALUES ('s', 'z', 2)");
    EXPECT_GT(crsqlite_testing::send_changes(c[0], c[1]), 0);
    const int64_t version = c[1].num("SELECT crsql_db_version()");
    const auto changes = c[1].rows("SELECT [table], quote(pk), cid, val, col_version, db_version, hex(site_id), cl, seq "
                                   "FROM crsql_changes ORDER BY db_version, seq");
    const std::string tables = dump(c[1]);

    crsqlite_testing::send_changes(c[0], c[1]);  // the same changes again
    crsqlite_testing::send_changes(c[1], c[0]);  // and its own changes back to the origin
    EXPECT_EQ(c[1].num("SELECT crsql_db_version()"), version);
    EXPECT_EQ(c[1].rows("SELECT [table], quote(pk), cid, val, col_version, db_version, hex(site_id), cl, seq "
                        "FROM crsql_changes ORDER BY db_version, seq"),
              changes);
    EXPECT_EQ(dump(c[1]), tables);
    EXPECT_EQ(dump(c[0]), tables);
}

TEST(CrsqliteMerge, MergedChangesKeepTheirOriginAndAreNotRecordedAgain) {
    Cluster c(3);
    c[0].exec("INSERT INTO items VALUES ('r', 'x', 1)");
    const std::string origin = c[0].one("SELECT hex(crsql_site_id())");
    crsqlite_testing::send_changes(c[0], c[1]);
    // Every change in B still names A, at B's own (new) version.
    for (const auto& r : c[1].rows("SELECT hex(site_id), db_version FROM crsql_changes")) {
        EXPECT_EQ(r[0], origin);
        EXPECT_EQ(r[1], "1");
    }
    // C learns A's row through B (relay).
    crsqlite_testing::send_changes(c[1], c[2]);
    EXPECT_EQ(dump(c[2]), "r|x|1;");
    EXPECT_EQ(c[2].one("SELECT DISTINCT hex(site_id) FROM crsql_changes"), origin);
}

TEST(CrsqliteMerge, MergedVersionsFollowTheOriginsTransactions) {
    Cluster c(2);
    c[0].exec("BEGIN; INSERT INTO items VALUES ('a', 'x', 1); INSERT INTO items VALUES ('b', 'y', 2); COMMIT;");
    c[0].exec("INSERT INTO items VALUES ('c', 'z', 3)");
    c[1].exec("INSERT INTO items VALUES ('local', '', 0)");
    crsqlite_testing::send_changes(c[0], c[1]);  // one apply transaction carrying two origin versions
    auto r = c[1].rows("SELECT db_version, count(*), min(seq), max(seq) FROM crsql_changes GROUP BY db_version ORDER BY 1");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], (std::vector<std::string>{"2", "6", "0", "5"}));  // both rows of the first origin transaction
    EXPECT_EQ(r[2], (std::vector<std::string>{"3", "3", "0", "2"}));
}

// Seeded random writes on several databases with random partial exchanges,
// then a full one: every database must hold the same rows.
TEST(CrsqliteMerge, RandomHistoriesConverge) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        const int n = 3 + static_cast<int>(seed % 3);
        // Half the histories travel in batches.
        Cluster c(n, seed % 2 ? Send::OneByOne : Send::Batched);
        auto pick = [&](int m) { return static_cast<int>(rng() % static_cast<unsigned>(m)); };
        for (int op = 0; op < 120; ++op) {
            int d = pick(n);
            std::string id = "k" + std::to_string(pick(6));
            switch (pick(5)) {
                case 0: c[d].exec("INSERT OR REPLACE INTO items VALUES ('" + id + "', 'v" + std::to_string(pick(50)) + "', " + std::to_string(pick(9)) + ")"); break;
                case 1: c[d].exec("INSERT OR IGNORE INTO items VALUES ('" + id + "', 'w" + std::to_string(pick(50)) + "', 0)"); break;
                case 2: c[d].exec("UPDATE items SET a = 'u" + std::to_string(pick(50)) + "' WHERE id = '" + id + "'"); break;
                case 3: c[d].exec("DELETE FROM items WHERE id = '" + id + "'"); break;
                default: {
                    int to = pick(n);
                    if (to != d) send_with(c.how, c[d], c[to], pick(3) ? 0 : c[d].num("SELECT crsql_db_version()") / 2);
                }
            }
        }
        auto all = testing_support::ordered_pairs(n);
        std::shuffle(all.begin(), all.end(), rng);
        for (int round = 0; round < 2; ++round)
            for (auto [f, t] : all) send_with(c.how, c[f], c[t]);
        for (int i = 1; i < n; ++i) ASSERT_EQ(dump(c[i]), dump(c[0])) << "seed " << seed << ", db " << i;
    }
}

const char* kFeed = "SELECT [table], quote(pk), cid, quote(val), col_version, db_version, hex(site_id), cl, seq "
                    "FROM crsql_changes ORDER BY db_version, seq";

// A history of every kind at its origin: rows inserted together and alone,
// updated, deleted, inserted again after a delete, and a row merged there
// from elsewhere; then the same changes one by one into B and as one batch
// into C, twice each.
TEST(CrsqliteMerge, ABatchLeavesTheFeedAndTablesThatOneByOneLeaves) {
    Cluster c(4);
    c[3].exec("INSERT INTO items VALUES ('far', 'from d', 4)");
    crsqlite_testing::send_changes(c[3], c[0]);
    c[0].exec("BEGIN; INSERT INTO items VALUES ('a', 'x', 1); INSERT INTO items VALUES ('b', 'y', 2); COMMIT;"
              "INSERT INTO items VALUES ('c', 'z', 3); UPDATE items SET a = 'y2' WHERE id = 'b';"
              "UPDATE items SET b = 9 WHERE id = 'a'; UPDATE items SET b = 10 WHERE id = 'a';"
              "DELETE FROM items WHERE id = 'c'; INSERT INTO items VALUES ('c', 'back', 5);"
              "INSERT INTO items VALUES ('gone', 'q', 0); DELETE FROM items WHERE id = 'gone';");
    for (int round = 0; round < 2; ++round) {
        crsqlite_testing::send_changes(c[0], c[1]);
        crsqlite_testing::send_changes_batched(c[0], c[2]);
    }
    EXPECT_EQ(c[2].rows(kFeed), c[1].rows(kFeed));
    EXPECT_EQ(dump(c[2]), dump(c[1]));
    EXPECT_EQ(dump(c[2]), dump(c[0]));
    EXPECT_EQ(c[2].num("SELECT crsql_db_version()"), c[1].num("SELECT crsql_db_version()"));
    // A row inserted at its origin and not changed since keeps one clock row
    // after a batch, as at its origin; one by one, every column has its own.
    const std::string one_row = "SELECT count(*) FROM items__crsql_clock WHERE pk = crsql_pack_pk('far')";
    EXPECT_EQ(c[2].num(one_row), 1);
    EXPECT_EQ(c[1].num(one_row), 3);
    // What C holds goes on to others as B's does.
    Cluster d(2);
    crsqlite_testing::send_changes(c[1], d[0]);
    crsqlite_testing::send_changes_batched(c[2], d[1]);
    EXPECT_EQ(d[1].rows(kFeed), d[0].rows(kFeed));
    // A local write after the batch counts on from the implied version.
    c[1].exec("UPDATE items SET a = 'local' WHERE id = 'far'");
    c[2].exec("UPDATE items SET a = 'local' WHERE id = 'far'");
    const std::string far = "SELECT cid, col_version FROM crsql_changes WHERE pk = crsql_pack_pk('far') ORDER BY cid";
    EXPECT_EQ(c[2].rows(far), c[1].rows(far));
}

// A row's insert whose column was changed again at its origin comes without
// that column (its change comes with a later version): until it does, the
// column has no clock, in a batch as one by one, and a local write of it
// starts at version 1.
TEST(CrsqliteMerge, AColumnOfABatchedRowThatComesLaterHasNoClockUntilThen) {
    Cluster c(3);
    c[0].exec("INSERT INTO items VALUES ('m', 'x', 1)");
    const int64_t inserted = c[0].num("SELECT crsql_db_version()");
    c[0].exec("UPDATE items SET b = 2 WHERE id = 'm'");
    crsqlite_testing::send_changes(c[0], c[1], 0, inserted);
    crsqlite_testing::send_changes_batched(c[0], c[2], 0, inserted);
    const std::string m = "SELECT cid, col_version, quote(val) FROM crsql_changes WHERE pk = crsql_pack_pk('m') ORDER BY seq";
    EXPECT_EQ(c[1].rows(m), (crsqlite_testing::Rows{{"-1", "1", "NULL"}, {"a", "1", "'x'"}}));
    EXPECT_EQ(c[2].rows(m), c[1].rows(m));
    EXPECT_EQ(c[2].rows(kFeed), c[1].rows(kFeed));
    for (int i : {1, 2}) c[i].exec("UPDATE items SET b = 7 WHERE id = 'm'");
    EXPECT_EQ(c[2].rows(m), c[1].rows(m));
    EXPECT_EQ(c[2].one("SELECT col_version FROM crsql_changes WHERE pk = crsql_pack_pk('m') AND cid = 'b'"), "1");
    // The later change comes and wins over the local one by its version.
    crsqlite_testing::send_changes(c[0], c[1], inserted);
    crsqlite_testing::send_changes_batched(c[0], c[2], inserted);
    EXPECT_EQ(c[2].rows(m), c[1].rows(m));
    EXPECT_EQ(dump(c[2]), dump(c[1]));
}

// A contact's copy of a row, handed over as the change apply hands a
// contact's changes: it restores the row where no database holds it and
// goes on from there, and it loses to the origin's row in every order,
// whatever versions it came with. Two copies that differ end equal. A local
// write of a copy's column is that database's own: it wins over the
// origin's column as an edit of it would.
TEST(CrsqliteMerge, AContactsCopyLosesToTheOriginsRowInEveryOrder) {
    // Database 0 is the origin; 1 and 2 take the contact's copies (from 3).
    const std::vector<std::vector<std::string>> orders = {
        {"1>2", "2>1", "write", "0>1", "1>2", "2>0", "0>2"},
        {"0>1", "1>0", "write", "2>1", "1>2", "0>2", "2>0"},
        {"write", "2>0", "1>0", "0>1", "0>2", "1>2", "2>1"},
    };
    for (const auto& order : orders) {
        Cluster c(4);
        c[0].exec("INSERT INTO items VALUES ('r', 'origin', 1)");
        c[3].exec("INSERT INTO items VALUES ('r', 'copy', 2)");
        for (int edit = 0; edit < 3; ++edit) c[3].exec("UPDATE items SET a = a || '!', b = b + 1 WHERE id = 'r'");
        auto copy = crsqlite_testing::changes_of(c[3]);
        crsqlite_testing::merge_batch(c[1], copy, nullptr, true);
        for (auto& change : copy)
            if (change.cid == "a") change.val = crdt::Value::text("other copy");
        crsqlite_testing::merge_batch(c[2], copy, nullptr, true);
        EXPECT_EQ(dump(c[1]), "r|copy!!!|5;");
        EXPECT_EQ(dump(c[2]), "r|other copy|5;");
        for (const auto& step : order) {
            if (step == "write")
                c[2].exec("UPDATE items SET b = 9 WHERE id = 'r'");
            else
                send_with(Send::Batched, c[step[0] - '0'], c[step[2] - '0']);
        }
        // (the write reaches every database once each has heard from the others)
        exchange_all(c, {{2, 1}, {1, 0}, {0, 2}});
        for (int i : {0, 1, 2}) EXPECT_EQ(dump(c[i]), "r|origin|9;") << i << " after " << order[0];
    }
    // Copies alone end equal, by the contact's versions and then by value.
    Cluster c(3);
    c[2].exec("INSERT INTO items VALUES ('r', 'copy', 2)");
    auto copy = crsqlite_testing::changes_of(c[2]);
    crsqlite_testing::merge_batch(c[0], copy, nullptr, true);
    for (auto& change : copy)
        if (change.cid == "a") change.val = crdt::Value::text("a later copy");
    crsqlite_testing::merge_batch(c[1], copy, nullptr, true);
    exchange_all(c, {{0, 1}, {1, 0}});
    EXPECT_EQ(dump(c[0]), "r|copy|2;");
    EXPECT_EQ(dump(c[1]), dump(c[0]));
}

TEST(CrsqliteMerge, AFailingChangeInABatchLeavesExactlyTheOnesBeforeIt) {
    TempDir dir;
    Db d(dir.file("d.db"));
    d.exec(kSchema);
    const std::string site(16, '\x07');
    auto change = [&](const char* id, const char* cid, crdt::Value val, int64_t seq) {
        crdt::Change c;
        c.table = "items";
        c.pk = crdt::pack_key({crdt::Value::text(id)});
        c.cid = cid;
        c.site = site;
        c.val = std::move(val);
        c.col_version = 1;
        c.db_version = 1;
        c.cl = 1;
        c.seq = seq;
        return c;
    };
    const crdt::Value null;
    // The third change puts NULL into a NOT NULL column: once in a row of its
    // own, once inside the run of the row before it.
    const std::vector<std::vector<crdt::Change>> batches = {
        {change("r", "-1", null, 0), change("r", "a", crdt::Value::text("x"), 1), change("s", "a", null, 2),
         change("t", "a", crdt::Value::text("never"), 3)},
        {change("u", "-1", null, 0), change("u", "a", crdt::Value::text("y"), 1), change("u", "b", null, 2),
         change("u", "a", crdt::Value::text("z"), 3)},
    };
    for (const auto& batch : batches) {
        std::string error;
        EXPECT_EQ(crsqlite_testing::merge_batch(d, batch, &error), 2u);
        EXPECT_THAT(error, testing::HasSubstr("NOT NULL constraint failed: items."));
    }
    EXPECT_EQ(dump(d), "r|x|0;u|y|0;");
    EXPECT_EQ(d.rows("SELECT cid FROM crsql_changes WHERE pk = crsql_pack_pk('u') ORDER BY seq"),
              (crsqlite_testing::Rows{{"-1"}, {"a"}}));
}

}  // namespace
