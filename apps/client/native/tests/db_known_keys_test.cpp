// Pinned peer keys: pin on first save, refresh on later saves.
#include "db_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace testing_support;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

using std::chrono::seconds;

// A whole expected row, with its keys in the order in which the command returns them. The times
// are whole seconds, as `save_at` sets them.
Json key_row(const std::string& peer, const std::string& key, int64_t first, int64_t last, const std::string& name) {
    return {{"peerId", peer}, {"x25519Public", key}, {"firstSeen", first}, {"lastSeen", last}, {"displayName", name}};
}

// Saves a key with the clock set to `t` seconds for the length of this call, so each save in a
// test has its own known time.
void save_at(TestApp& app, int64_t t, const std::string& peer, const std::string& key) {
    ClockAt at{seconds(t)};
    EXPECT_EQ(app.ok("db_save_known_key", {{"peerId", peer}, {"x25519Public", key}}), Json(nullptr));
}

// One peer through three saves. The first pins k1 with both times at 100. The same key at 200
// moves only `lastSeen`. Another key at 300 replaces k1 without an error, while `firstSeen` stays
// 100 and the name "Alice" is kept.
TEST(DbKnownKeys, PinRefreshAndReplace) {
    TestApp app;
    // A peer without a pinned key gives null and not an error, so callers must check for it.
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}}), Json(nullptr));
    save_at(app, 100, "aa", "k1");
    Json row = app.ok("db_get_known_key", {{"peerId", "aa"}});
    EXPECT_EQ(row, key_row("aa", "k1", 100, 100, ""));
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"peerId", "x25519Public", "firstSeen", "lastSeen", "displayName"}));

    save_at(app, 200, "aa", "k1");
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}}), key_row("aa", "k1", 100, 200, ""));
    EXPECT_EQ(app.ok("db_update_known_key_display_name", {{"peerId", "aa"}, {"displayName", "Alice"}}), Json(nullptr));
    save_at(app, 300, "aa", "k2");
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}}), key_row("aa", "k2", 100, 300, "Alice"));
    // Peer ids are matched with their case: "AA" is not "aa".
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "AA"}}), Json(nullptr));
    EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM known_keys"), 1);
}

// Naming a peer that has no pinned key answers null but creates no row. The name is not kept for
// later either: once "bb" is pinned, its row starts without "Bob".
TEST(DbKnownKeys, DisplayNameNeedsAPinnedKey) {
    TestApp app;
    EXPECT_EQ(app.ok("db_update_known_key_display_name", {{"peerId", "bb"}, {"displayName", "Bob"}}), Json(nullptr));
    EXPECT_EQ(app.ok("db_get_all_known_keys"), Json::array());
    save_at(app, 5, "bb", "k");
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "bb"}})["displayName"], "");
    EXPECT_EQ(app.ok("db_update_known_key_display_name", {{"peerId", "bb"}, {"displayName", ""}}), Json(nullptr));
}

TEST(DbKnownKeys, ListClearAndPinAgain) {
    TestApp app;
    save_at(app, 10, "aa", "ka");
    save_at(app, 20, "bb", "placeholder");
    Json all = app.ok("db_get_all_known_keys");
    // The list is compared in any order, so no order is promised here.
    EXPECT_THAT(std::vector<Json>(all.begin(), all.end()),
                UnorderedElementsAre(key_row("aa", "ka", 10, 10, ""), key_row("bb", "placeholder", 20, 20, "")));
    EXPECT_EQ(app.ok("db_clear_known_keys"), Json(nullptr));
    EXPECT_EQ(app.ok("db_get_all_known_keys"), Json::array());
    // Clearing forgets the first sighting too: the same key pinned again starts at 30 and not at
    // the earlier 10.
    save_at(app, 30, "aa", "ka");
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}}), key_row("aa", "ka", 30, 30, ""));
}

// A time before the epoch is stored as 0 and not as a negative number: -50 seconds gives 0 for
// both times.
TEST(DbKnownKeys, ClockBeforeTheEpochGivesZero) {
    TestApp app;
    save_at(app, -50, "aa", "k");
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}}), key_row("aa", "k", 0, 0, ""));
}

TEST(DbKnownKeys, UnreadableRowsFailTheRead) {
    struct Case {
        const char* name;
        const char* corrupt;
    };
    // Values the columns accept but the reader does not: text for a time, a blob for the key, and
    // 2.5, which has no exact integer form and therefore stays a real number.
    const Case cases[] = {
        {"text time", "UPDATE known_keys SET last_seen = 'later' WHERE peer_id = 'bb'"},
        {"blob key", "UPDATE known_keys SET x25519_public = x'01' WHERE peer_id = 'bb'"},
        {"real time", "UPDATE known_keys SET first_seen = 2.5 WHERE peer_id = 'bb'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        save_at(app, 1, "aa", "k");
        save_at(app, 1, "bb", "k");
        exec_sql(app, c.corrupt);
        EXPECT_THAT(app.err("db_get_known_key", {{"peerId", "bb"}}), StartsWith("row read failed: "));
        EXPECT_THAT(app.err("db_get_all_known_keys"), StartsWith("row read failed: "));
        // Reading one peer touches only its own row, so the damage to "bb" does not keep "aa" from
        // being read; only the full list fails.
        EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}})["x25519Public"], "k");
    }
}

TEST(DbKnownKeys, StatementFailures) {
    TestApp app;
    save_at(app, 1, "aa", "k");
    // No value may now be longer than 100 bytes, so the 200 characters fail when they are handed
    // to a statement. That reaches error paths that ordinary arguments do not.
    limit_value_length(app, 100);
    const std::string long_text(200, 'x');
    EXPECT_EQ(app.err("db_get_known_key", {{"peerId", long_text}}), "query failed: string or blob too big");
    EXPECT_EQ(app.err("db_save_known_key", {{"peerId", "aa"}, {"x25519Public", long_text}}),
              "upsert known_key failed: string or blob too big");
    EXPECT_EQ(app.err("db_update_known_key_display_name", {{"peerId", "aa"}, {"displayName", long_text}}),
              "update known_key display_name failed: string or blob too big");
    // After the refused save and rename the row is just as it was pinned.
    EXPECT_EQ(app.ok("db_get_known_key", {{"peerId", "aa"}}), key_row("aa", "k", 1, 1, ""));
    // Raised again, so that the failures below come from the trigger and the missing table alone.
    limit_value_length(app, 1'000'000'000);

    exec_sql(app, "CREATE TRIGGER hold BEFORE DELETE ON known_keys BEGIN SELECT RAISE(ABORT, 'held'); END");
    EXPECT_EQ(app.err("db_clear_known_keys"), "clear known_keys failed: held");
    exec_sql(app, "DROP TABLE known_keys");
    EXPECT_EQ(app.err("db_get_known_key", {{"peerId", "aa"}}), "prepare failed: no such table: known_keys");
    EXPECT_EQ(app.err("db_get_all_known_keys"), "prepare failed: no such table: known_keys");
    EXPECT_EQ(app.err("db_save_known_key", {{"peerId", "aa"}, {"x25519Public", "k"}}),
              "upsert known_key failed: no such table: known_keys");
    // The table is gone by now, yet the error is about the argument: arguments are checked before
    // a statement is prepared.
    EXPECT_EQ(app.err("db_save_known_key", {{"peerId", "aa"}}),
              "invalid args `x25519Public` for command `db_save_known_key`: command db_save_known_key missing required "
              "key x25519Public");
}

TEST(DbKnownKeys, PoisonedLock) {
    TestApp app;
    poison(app);
    // Well-formed arguments for the commands of this table, so that only the poisoned lock can
    // make them fail.
    const std::pair<const char*, Json> calls[] = {
        {"db_save_known_key", {{"peerId", "a"}, {"x25519Public", "k"}}},
        {"db_get_known_key", {{"peerId", "a"}}},
        {"db_get_all_known_keys", Json::object()},
        {"db_update_known_key_display_name", {{"peerId", "a"}, {"displayName", "A"}}},
        {"db_clear_known_keys", Json::object()},
    };
    for (const auto& [cmd, args] : calls) EXPECT_EQ(app.err(cmd, args), kPoisoned) << cmd;
}

}  // namespace
