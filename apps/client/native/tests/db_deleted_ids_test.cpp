// The list of deleted message ids: reading, clearing and the two-limit prune.
#include "db/deleted_ids.h"
#include "db_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using namespace testing_support;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// Fixed "now" in seconds. With the month below, the age cutoff is 10,000,000 - 2,592,000 =
// 7,408,000.
constexpr int64_t kNow = 10'000'000;
// 30 days of 86,400 seconds.
constexpr int64_t kMonth = 2'592'000;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// `n` rows "<prefix><k>" with deleted_at = first + k * step.
void seed(TestApp& app, const std::string& prefix, int64_t n, int64_t first, int64_t step = 0) {
    // One statement fills even 60,000 rows quickly. Row 0 is produced without a test, so `n` must
    // be at least 1. With n = 5, first = kNow - 100 and step = 10, the rows run from "r0" at kNow
    // - 100 to "r4" at kNow - 60.
    exec_sql(app, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " + std::to_string(n) +
                      ") INSERT INTO deleted_messages (id, deleted_at) SELECT '" + prefix + "' || i, " +
                      std::to_string(first) + " + i * " + std::to_string(step) + " FROM k");
}

// Counts with plain SQL, so the check does not depend on the commands under test.
int64_t count(TestApp& app) { return scalar(app, "SELECT COUNT(*) FROM deleted_messages"); }

TEST(DbDeletedIds, ReadAndClear) {
    TestApp app;
    EXPECT_EQ(app.ok("db_get_deleted_message_ids"), Json::array());
    EXPECT_EQ(app.ok("db_clear_deleted_messages"), Json(nullptr));
    // This test stores no message first, yet both ids land in the list.
    app.ok("db_delete_single_message", {{"id", "a"}});
    app.ok("db_delete_single_message", {{"id", "b"}});
    EXPECT_THAT(app.ok("db_get_deleted_message_ids").get<std::vector<std::string>>(), UnorderedElementsAre("a", "b"));
    EXPECT_EQ(app.ok("db_clear_deleted_messages"), Json(nullptr));
    EXPECT_EQ(app.ok("db_get_deleted_message_ids"), Json::array());
}

TEST(DbDeletedIds, ExcessSaturatesInsteadOfOverflowing) {
    struct Case {
        int64_t count, max_keep, expect;
    };
    // The result is count minus max_keep, held between 0 and kMax. A negative limit adds to the
    // count: 5 over -1 is 6. 5 - (kMin + 6) is exactly kMax and still fits, kMin + 7 gives one
    // less, and 5 - kMin would overflow and is capped.
    const Case cases[] = {
        {0, 0, 0},          {5, 5, 0},          {5, 10, 0},         {60'000, 50'000, 10'000},
        {5, 0, 5},          {5, -1, 6},         {0, -1, 1},         {5, kMin, kMax},
        {0, kMin, kMax},    {5, kMin + 6, kMax}, {5, kMin + 7, kMax - 1}, {kMax, kMax, 0},
        {kMax, 0, kMax},    {kMax, -1, kMax},
    };
    for (const auto& c : cases)
        EXPECT_EQ(db::excess_rows(c.count, c.max_keep), c.expect) << c.count << " over " << c.max_keep;
}

TEST(DbDeletedIds, PruneByAgeThenBySize) {
    // `rows` fills the table; `removed` is the sum of the age pass and the size pass.
    struct Case {
        const char* name;
        std::function<void(TestApp&)> rows;
        int64_t max_keep;
        int64_t removed;
        int64_t left;
    };
    // Where both passes have work their counts add up: at the 64-bit minimum, 2 rows go by age and
    // the remaining 4 by size, 6 in all. A limit of -3 asks for 4 + 3 = 7 rows, but only the 4
    // that exist are removed and counted.
    const Case cases[] = {
        {"empty list", [](TestApp&) {}, 50'000, 0, 0},
        {"old rows go, the rest fits",
         [](TestApp& a) {
             // Timestamps 1 to 15,000 all lie below the cutoff. The 45,000 recent rows left are
             // under the limit of 50,000, so the size pass finds nothing to do.
             seed(a, "old", 15'000, 1, 1);
             seed(a, "new", 45'000, kNow - 1000, 0);
         },
         50'000, 15'000, 45'000},
        {"all recent, the oldest beyond the limit go", [](TestApp& a) { seed(a, "r", 60'000, kNow - 60'000, 1); },
         50'000, 10'000, 50'000},
        {"exactly the cutoff stays, a second earlier goes",
         [](TestApp& a) {
             // The comparison is strict: 7,408,000 stays and 7,407,999 goes. The limit of 100
             // keeps the size pass out of it.
             seed(a, "edge", 1, kNow - kMonth);
             seed(a, "older", 1, kNow - kMonth - 1);
         },
         100, 1, 1},
        {"maxKeep 0 removes everything", [](TestApp& a) { seed(a, "o", 3, 5), seed(a, "r", 4, kNow); }, 0, 7, 0},
        {"negative maxKeep removes everything", [](TestApp& a) { seed(a, "r", 4, kNow); }, -3, 4, 0},
        {"maxKeep at the 64-bit minimum", [](TestApp& a) { seed(a, "o", 2, 5), seed(a, "r", 4, kNow); }, kMin, 6, 0},
        {"maxKeep just above the minimum", [](TestApp& a) { seed(a, "r", 4, kNow); }, kMin + 1, 4, 0},
        {"maxKeep at the 64-bit maximum", [](TestApp& a) { seed(a, "r", 4, kNow); }, kMax, 0, 4},
        {"time 0 is never old", [](TestApp& a) { seed(a, "zero", 3, 0); }, 3, 0, 3},
    };
    TestApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one app, so rows left by the previous case must go before the counts
        // mean anything.
        exec_sql(app, "DELETE FROM deleted_messages");
        c.rows(app);
        // Has to stay alive across the prune call, which takes its cutoff from this clock.
        ClockAt t{std::chrono::seconds(kNow)};
        EXPECT_EQ(app.ok("db_prune_deleted_ids", {{"maxKeep", c.max_keep}}), Json(c.removed));
        EXPECT_EQ(count(app), c.left);
    }
}

TEST(DbDeletedIds, SizeLimitRemovesTheOldestFirstAndTimeZeroBeforeAll) {
    TestApp app;
    seed(app, "r", 5, kNow - 100, 10);  // r0 oldest .. r4 newest
    // Time 0 is exempt from the age pass but sorts as the oldest in the size pass.
    seed(app, "zero", 1, 0);
    ClockAt t{std::chrono::seconds(kNow)};
    EXPECT_EQ(app.ok("db_prune_deleted_ids", {{"maxKeep", 6}}), Json(0));
    // Six rows with a limit of 3 leave an excess of 3: zero0 goes first, then r0 and r1.
    EXPECT_EQ(app.ok("db_prune_deleted_ids", {{"maxKeep", 3}}), Json(3));
    EXPECT_THAT(app.ok("db_get_deleted_message_ids").get<std::vector<std::string>>(),
                UnorderedElementsAre("r2", "r3", "r4"));
}

TEST(DbDeletedIds, ClockBeforeTheEpochLeavesOnlyTheSizeLimit) {
    TestApp app;
    seed(app, "early", 3, 1, 1);  // deleted_at 1, 2, 3: old by any real clock
    ClockAt t{-std::chrono::seconds(100)};
    // With the clock at -100 seconds no row counts as old, so nothing is removed while the limit
    // of 10 is not reached.
    EXPECT_EQ(app.ok("db_prune_deleted_ids", {{"maxKeep", 10}}), Json(0));
    // The size pass needs no clock: 3 - 1 = 2 rows go, the oldest first, which leaves early2.
    EXPECT_EQ(app.ok("db_prune_deleted_ids", {{"maxKeep", 1}}), Json(2));
    EXPECT_EQ(app.ok("db_get_deleted_message_ids"), Json::array({"early2"}));
}

TEST(DbDeletedIds, ArgumentsAreRefusedBeforeAnyWork) {
    TestApp app;
    // Both rows are old by the real clock, so a prune that ran despite a bad argument would lower
    // the final count.
    seed(app, "r", 2, 1);
    const std::string head = "invalid args `maxKeep` for command `db_prune_deleted_ids`: ";
    EXPECT_EQ(app.err("db_prune_deleted_ids"), head + "command db_prune_deleted_ids missing required key maxKeep");
    EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", 1.5}}), head + "invalid type: floating point `1.5`, expected i64");
    // One more than the largest signed 64-bit value. It is refused and not wrapped around to a
    // negative limit, which would empty the list.
    EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", 9223372036854775808ULL}}),
              head + "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", nullptr}}), head + "invalid type: null, expected i64");
    EXPECT_EQ(count(app), 2);
}

TEST(DbDeletedIds, FailuresKeepWhatEarlierStepsDid) {
    {
        TestApp app;
        seed(app, "old", 2, 1);
        // The trigger aborts each row delete. Two rows are within the limit of 10, so the prune
        // error can only come from the age pass.
        exec_sql(app, "CREATE TRIGGER hold BEFORE DELETE ON deleted_messages BEGIN SELECT RAISE(ABORT, 'held'); END");
        ClockAt t{std::chrono::seconds(kNow)};
        EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", 10}}), "prune old deleted IDs failed: held");
        EXPECT_EQ(app.err("db_clear_deleted_messages"), "clear deleted_messages failed: held");
        EXPECT_EQ(count(app), 2);
    }
    {
        TestApp app;
        seed(app, "old", 2, 1);
        seed(app, "zero", 1, 0);
        seed(app, "new", 1, kNow);
        // Blocks only rows with time 0, which the age pass skips. That pass therefore removes old0
        // and old1; the size pass then has 2 rows against a limit of 1, picks zero0 and fails.
        exec_sql(app, "CREATE TRIGGER hold BEFORE DELETE ON deleted_messages WHEN OLD.deleted_at = 0 "
                      "BEGIN SELECT RAISE(ABORT, 'held'); END");
        ClockAt t{std::chrono::seconds(kNow)};
        EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", 1}}), "prune excess deleted IDs failed: held");
        // The old rows stay deleted: a failure in the size pass does not roll back the age pass.
        EXPECT_THAT(app.ok("db_get_deleted_message_ids").get<std::vector<std::string>>(),
                    UnorderedElementsAre("zero0", "new0"));
    }
    {
        TestApp app;
        // The second id is a blob and not text, and that single row makes the whole read fail,
        // with no partial list.
        exec_sql(app, "INSERT INTO deleted_messages (id, deleted_at) VALUES ('ok', 1), (x'00ff', 2)");
        EXPECT_THAT(app.err("db_get_deleted_message_ids"), StartsWith("row read failed: "));
    }
    {
        TestApp app;
        exec_sql(app, "DROP TABLE deleted_messages");
        EXPECT_EQ(app.err("db_get_deleted_message_ids"), "prepare failed: no such table: deleted_messages");
        EXPECT_EQ(app.err("db_clear_deleted_messages"), "clear deleted_messages failed: no such table: deleted_messages");
        // The age pass comes first, so its prefix is the one reported when the table is missing.
        EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", 1}}),
                  "prune old deleted IDs failed: no such table: deleted_messages");
    }
}

TEST(DbDeletedIds, PoisonedLock) {
    TestApp app;
    // The lock error comes back unchanged from all three commands, without a prefix of their own
    // such as "prune old deleted IDs failed".
    poison(app);
    EXPECT_EQ(app.err("db_get_deleted_message_ids"), kPoisoned);
    EXPECT_EQ(app.err("db_clear_deleted_messages"), kPoisoned);
    EXPECT_EQ(app.err("db_prune_deleted_ids", {{"maxKeep", 1}}), kPoisoned);
}

}  // namespace
