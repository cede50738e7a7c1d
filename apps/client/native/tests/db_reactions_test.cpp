// Reactions: one row per (message, peer, emoji), independent of messages.
#include "db_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace testing_support;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// Drives the reaction commands through a TestApp and checks what ends up in the message_reactions
// table. `reaction` builds the arguments of a command and `row` the record expected back from the
// listing. Each test starts from its own TestApp and adds rows by command, or by raw SQL where it
// needs a row with an unreadable column. Failures are provoked with triggers, a dropped table or a
// poisoned lock, and the error texts are compared in full.
Json reaction(const std::string& message_id, const std::string& emoji, const std::string& peer_id) {
    return {{"messageId", message_id}, {"emoji", emoji}, {"peerId", peer_id}};
}
// The parameter order differs from `reaction`: here the peer comes before the emoji. All three are
// strings, so swapped arguments still compile.
Json row(const std::string& message_id, const std::string& peer_id, const std::string& emoji) {
    return {{"messageId", message_id}, {"peerId", peer_id}, {"emoji", emoji}};
}

TEST(DbReactions, AddRemoveAndList) {
    TestApp app;
    EXPECT_EQ(app.ok("db_get_all_reactions"), Json::array());
    EXPECT_EQ(app.ok("db_add_reaction", reaction("m1", "👍", "alice")), Json(nullptr));
    // Adding the same triple again succeeds and leaves one row, so the five adds here list as four
    // rows.
    EXPECT_EQ(app.ok("db_add_reaction", reaction("m1", "👍", "alice")), Json(nullptr));
    EXPECT_EQ(app.ok("db_add_reaction", reaction("m1", "🎉", "alice")), Json(nullptr));
    EXPECT_EQ(app.ok("db_add_reaction", reaction("m1", "👍", "bob")), Json(nullptr));
    EXPECT_EQ(app.ok("db_add_reaction", reaction("", "", "")), Json(nullptr));
    Json all = app.ok("db_get_all_reactions");
    // The order of the listing is left open; the key check below reads `all[0]` and holds for
    // whichever row comes first.
    EXPECT_THAT(std::vector<Json>(all.begin(), all.end()),
                UnorderedElementsAre(row("m1", "alice", "👍"), row("m1", "alice", "🎉"), row("m1", "bob", "👍"),
                                     row("", "", "")));
    // Keys in record order, values bound to their own columns.
    std::vector<std::string> keys;
    for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"messageId", "peerId", "emoji"}));
    // Reads the columns directly: if adding and listing both swapped peer and emoji, the round
    // trip above would still look right.
    EXPECT_EQ(column0(app, "SELECT peer_id FROM message_reactions WHERE emoji = '🎉'"), std::vector<std::string>{"alice"});

    EXPECT_EQ(app.ok("db_remove_reaction", reaction("m1", "👍", "alice")), Json(nullptr));
    // Removing a reaction that has no row answers null like a real removal, and the other rows
    // stay.
    EXPECT_EQ(app.ok("db_remove_reaction", reaction("m1", "😀", "alice")), Json(nullptr));
    EXPECT_EQ(app.ok("db_remove_reaction", reaction("m1", "alice", "👍")), Json(nullptr));  // emoji and peer swapped
    all = app.ok("db_get_all_reactions");
    EXPECT_THAT(std::vector<Json>(all.begin(), all.end()),
                UnorderedElementsAre(row("m1", "alice", "🎉"), row("m1", "bob", "👍"), row("", "", "")));
}

TEST(DbReactions, OutliveTheirMessage) {
    TestApp app;
    add(app, message("m1", "a", "b"));
    app.ok("db_add_reaction", reaction("m1", "❤", "a"));
    // A reaction needs no stored message: this id never gets one, and its row still counts among
    // the two at the end.
    app.ok("db_add_reaction", reaction("never-stored", "❤", "a"));
    app.ok("db_delete_single_message", {{"id", "m1"}});
    app.ok("db_clear_messages");
    EXPECT_EQ(app.ok("db_get_all_reactions").size(), 2u);
}

TEST(DbReactions, Failures) {
    TestApp app;
    EXPECT_EQ(app.err("db_add_reaction", {{"messageId", "m"}, {"peerId", "p"}}),
              "invalid args `emoji` for command `db_add_reaction`: command db_add_reaction missing required key emoji");
    EXPECT_EQ(app.err("db_remove_reaction", {{"messageId", "m"}, {"emoji", 1}, {"peerId", "p"}}),
              "invalid args `emoji` for command `db_remove_reaction`: invalid type: integer `1`, expected a string");

    // A row that cannot be read is left out, logged once; the rest loads.
    exec_sql(app, "INSERT INTO message_reactions VALUES ('m', 'p', x'ff'), ('m', 'p', 'ok')");
    // Both passes read the same two rows. The blob x'ff' is skipped each time, but only the first
    // pass may log it, so the second expects an empty stderr.
    for (const char* logged : {"[db] skipping unreadable reaction of message \"m\": invalid column type BLOB at index 2 "
                               "(emoji), expected TEXT\n",
                               ""}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(app.ok("db_get_all_reactions"), Json::array({row("m", "p", "ok")}));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), logged);
    }

    // The trigger makes SQLite refuse the insert with a chosen text, which must follow the
    // command's own prefix. It comes after the raw insert above, which it would have blocked too.
    exec_sql(app, "CREATE TRIGGER no_add BEFORE INSERT ON message_reactions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(app.err("db_add_reaction", reaction("m", "x", "p")), "add reaction failed: refused");
}

TEST(DbReactions, FailuresOfTheStatements) {
    TestApp app;
    app.ok("db_add_reaction", reaction("m", "x", "p"));
    // SQLite fires this trigger for each deleted row, so the reaction has to exist first; a delete
    // that matches nothing would succeed.
    exec_sql(app, "CREATE TRIGGER no_rm BEFORE DELETE ON message_reactions BEGIN SELECT RAISE(ABORT, 'kept'); END");
    EXPECT_EQ(app.err("db_remove_reaction", reaction("m", "x", "p")), "remove reaction failed: kept");
    // ABORT undoes the failed delete, so the row is still listed.
    EXPECT_EQ(app.ok("db_get_all_reactions").size(), 1u);
    // Dropping the table drops its trigger as well, so the errors below come from the missing
    // table. Listing reports it under `prepare failed`, adding under its own prefix.
    exec_sql(app, "DROP TABLE message_reactions");
    EXPECT_EQ(app.err("db_get_all_reactions"), "prepare failed: no such table: message_reactions");
    EXPECT_EQ(app.err("db_add_reaction", reaction("m", "x", "p")), "add reaction failed: no such table: message_reactions");
}

TEST(DbReactions, PoisonedLock) {
    TestApp app;
    // Poisoning comes first, so all three commands, the read included, must report the lock rather
    // than touch the table.
    poison(app);
    EXPECT_EQ(app.err("db_add_reaction", reaction("m", "x", "p")), kPoisoned);
    EXPECT_EQ(app.err("db_remove_reaction", reaction("m", "x", "p")), kPoisoned);
    EXPECT_EQ(app.err("db_get_all_reactions"), kPoisoned);
}

}  // namespace
