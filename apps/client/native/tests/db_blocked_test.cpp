// The block list: kept with the time in milliseconds and an optional reason.
#include "db_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace testing_support;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

using std::chrono::milliseconds;

// Drives the block list commands through a TestApp and compares their whole JSON answers, with
// this helper building the expected records. Times come from ClockAt guards, so the braces around
// a group of calls decide which blockedAt they store. Raw SQL is used where the commands cannot
// show or cause a state: it lists grants, stores a value of the wrong type, and installs triggers
// that make one step fail. Each test has its own app, so no rows pass from one to the next.
Json blocked(const std::string& peer, int64_t at, const std::string& reason) {
    return {{"peerId", peer}, {"blockedAt", at}, {"reason", reason}};
}

TEST(DbBlocked, BlockUnblockAndList) {
    TestApp app;
    EXPECT_EQ(app.ok("db_get_blocked_peers"), Json::array());
    {
        ClockAt t{milliseconds(1'700'000'000'123)};
        EXPECT_EQ(app.ok("db_block_peer", {{"peerId", "a"}}), Json(nullptr));
        EXPECT_EQ(app.ok("db_block_peer", {{"peerId", "b"}, {"reason", nullptr}}), Json(nullptr));
        EXPECT_EQ(app.ok("db_block_peer", {{"peerId", "c"}, {"reason", "reported"}}), Json(nullptr));
    }
    Json all = app.ok("db_get_blocked_peers");
    // The three rows share one blockedAt, so the comparison asks for no particular order.
    EXPECT_THAT(std::vector<Json>(all.begin(), all.end()),
                UnorderedElementsAre(blocked("a", 1'700'000'000'123, ""), blocked("b", 1'700'000'000'123, ""),
                                     blocked("c", 1'700'000'000'123, "reported")));
    // Reads the keys in the sequence the answer holds them, which is not alphabetical.
    std::vector<std::string> keys;
    for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "blockedAt", "reason"}));

    EXPECT_EQ(app.ok("db_unblock_peer", {{"peerId", "b"}}), Json(nullptr));
    // Unblocking a peer that was never blocked succeeds and answers null, like a real removal.
    EXPECT_EQ(app.ok("db_unblock_peer", {{"peerId", "never"}}), Json(nullptr));
    EXPECT_EQ(app.ok("db_get_blocked_peers").size(), 2u);
}

TEST(DbBlocked, BlockingAgainReplacesTimeAndReason) {
    TestApp app;
    {
        ClockAt t{milliseconds(1000)};
        app.ok("db_block_peer", {{"peerId", "a"}, {"reason", "spam"}});
    }
    {
        ClockAt t{milliseconds(2500)};
        // Without a reason the second block clears the old one: "spam" becomes an empty string and
        // does not linger.
        app.ok("db_block_peer", {{"peerId", "a"}});
    }
    EXPECT_EQ(app.ok("db_get_blocked_peers"), Json::array({blocked("a", 2500, "")}));
    {
        // One millisecond before the epoch would be -1; the stored time is held at 0.
        ClockAt t{-milliseconds(1)};
        app.ok("db_block_peer", {{"peerId", "a"}, {"reason", "again"}});
    }
    EXPECT_EQ(app.ok("db_get_blocked_peers"), Json::array({blocked("a", 0, "again")}));
}

TEST(DbBlocked, BlockingTouchesNothingElse) {
    TestApp app;
    add(app, message("m1", "a", "me"));
    app.ok("db_save_known_key", {{"peerId", "a"}, {"x25519Public", "k"}});
    // A plain insert needs no unlocked identity, which db_add_contact would require.
    exec_sql(app, "INSERT INTO contacts (peer_id, display_name) VALUES ('a', 'A')");
    app.ok("db_block_peer", {{"peerId", "a"}, {"reason", "r"}});
    EXPECT_EQ(app.ok("db_get_all_messages").size(), 1u);
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "a"}})["x25519Public"], "k");
    EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM contacts"), 1);
}

// A blocked peer keeps nothing of the user's folders: its grants end in the
// block's own transaction, which a failure undoes whole.
TEST(DbBlocked, BlockingEndsThePeersFolderGrantsInOneTransaction) {
    TestApp app;
    for (const char* share : {"s1", "s2"})
        for (const char* peer : {"a", "b"}) app.ok("db_grant_share_access", {{"shareId", share}, {"peerId", peer}});
    // Joins each grant into text such as "s1:b" and sorts by it, so the lists can be compared
    // exactly.
    const std::string grants = "SELECT share_id || ':' || peer_id FROM share_grants ORDER BY 1";
    app.ok("db_block_peer", {{"peerId", "a"}});
    EXPECT_EQ(column0(app, grants), (std::vector<std::string>{"s1:b", "s2:b"}));
    // Unblocking gives nothing back.
    app.ok("db_unblock_peer", {{"peerId", "a"}});
    EXPECT_EQ(column0(app, grants), (std::vector<std::string>{"s1:b", "s2:b"}));

    // The trigger fires per deleted row. Peer b still holds two grants, so blocking it reaches the
    // abort.
    exec_sql(app, "CREATE TRIGGER held BEFORE DELETE ON share_grants BEGIN SELECT RAISE(ABORT, 'held'); END");
    EXPECT_EQ(app.err("db_block_peer", {{"peerId", "b"}, {"reason", "reported"}}), "revoke share grants failed: held");
    // Peer a was unblocked above, so an empty list shows that the failed call left no row for b.
    EXPECT_EQ(app.ok("db_get_blocked_peers"), Json::array());
    EXPECT_EQ(column0(app, grants), (std::vector<std::string>{"s1:b", "s2:b"}));
}

TEST(DbBlocked, Failures) {
    TestApp app;
    EXPECT_EQ(app.err("db_block_peer", {{"peerId", "a"}, {"reason", 3}}),
              "invalid args `reason` for command `db_block_peer`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(app.err("db_unblock_peer"),
              "invalid args `peerId` for command `db_unblock_peer`: command db_unblock_peer missing required key peerId");
    app.ok("db_block_peer", {{"peerId", "a"}});
    // Installed only after a is blocked, because no_add would refuse that insert as well.
    exec_sql(app, "CREATE TRIGGER hold BEFORE DELETE ON blocked_peers BEGIN SELECT RAISE(ABORT, 'held'); END;"
                  "CREATE TRIGGER no_add BEFORE INSERT ON blocked_peers BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(app.err("db_unblock_peer", {{"peerId", "a"}}), "unblock peer failed: held");
    EXPECT_EQ(app.err("db_block_peer", {{"peerId", "b"}, {"reason", "x"}}), "block peer failed: refused");
    EXPECT_EQ(ids_of(app.ok("db_get_blocked_peers"), "peerId"), std::vector<std::string>{"a"});

    // SQLite cannot turn this text into a number, so it stays text in the column, and the whole
    // list fails on that one row.
    exec_sql(app, "UPDATE blocked_peers SET blocked_at = 'yesterday'");
    EXPECT_THAT(app.err("db_get_blocked_peers"), StartsWith("row read failed: "));
    exec_sql(app, "DROP TABLE blocked_peers");
    EXPECT_EQ(app.err("db_get_blocked_peers"), "prepare failed: no such table: blocked_peers");
}

TEST(DbBlocked, PoisonedLock) {
    TestApp app;
    // The failed calls do not clear the poison: three commands in a row give the same error.
    poison(app);
    EXPECT_EQ(app.err("db_block_peer", {{"peerId", "a"}}), kPoisoned);
    EXPECT_EQ(app.err("db_unblock_peer", {{"peerId", "a"}}), kPoisoned);
    EXPECT_EQ(app.err("db_get_blocked_peers"), kPoisoned);
}

}  // namespace
