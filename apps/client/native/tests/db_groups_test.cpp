// Groups, members and group keys; the fresh random group key.
#include "db_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace testing_support;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Arguments for `db_create_group`, without `creatorPeerId`; a test that needs a creator sets the
// key on the result. The members are passed as Json, so that a caller can give a repeated id or an
// empty list. Write the empty list as `Json::array()`, since `{}` would become null and not an
// array.
Json group(const std::string& id, const std::string& name, Json members) {
    return {{"id", id}, {"name", name}, {"members", std::move(members)}};
}

// Turns the members into plain strings, so that the matchers can compare them in any order. A
// missing key or an element that is no string throws here and so fails the test.
std::vector<std::string> members_of(const Json& g) { return g.at("members").get<std::vector<std::string>>(); }

// The groups are made at 2000, 1000 and 3000 seconds and come back as g1, g2, g3, so the list is
// not in the order of creation calls. Both the times and the ids rise in the listed order, so this
// test does not tell which of the two sorts it.
TEST(DbGroups, CreateAndList) {
    TestApp app;
    EXPECT_EQ(app.ok("db_get_groups"), Json::array());
    {
        ClockAt t{std::chrono::seconds(2000)};
        // "bob" is given twice and stored once: the list further down shows just bob and carol.
        Json g = group("g2", "Second", {"bob", "carol", "bob"});
        g["creatorPeerId"] = "alice";
        EXPECT_EQ(app.ok("db_create_group", g), Json(nullptr));
    }
    {
        ClockAt t{std::chrono::seconds(1000)};
        // Neither members nor a creator: both are accepted, and the group still appears in the
        // list.
        EXPECT_EQ(app.ok("db_create_group", group("g1", "First", Json::array())), Json(nullptr));
    }
    {
        ClockAt t{std::chrono::seconds(3000)};
        Json g = group("g3", "", {"dave"});
        // A null creator is taken like an absent one, unlike a creator of the wrong type, which
        // ArgumentsAreCheckedByTheBridge shows refused.
        g["creatorPeerId"] = nullptr;
        app.ok("db_create_group", g);
    }
    Json groups = app.ok("db_get_groups");
    ASSERT_EQ(groups.size(), 3u);
    std::vector<std::string> keys;
    // Collects the keys as the object holds them, because their order is part of what is checked
    // here.
    for (auto it = groups[0].begin(); it != groups[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "createdAt", "members", "creatorPeerId"}));
    EXPECT_EQ(groups[0], (Json{{"id", "g1"}, {"name", "First"}, {"createdAt", 1000}, {"members", Json::array()},
                               {"creatorPeerId", ""}}));
    EXPECT_EQ(groups[1]["id"], "g2");
    EXPECT_EQ(groups[1]["createdAt"], 2000);
    EXPECT_EQ(groups[1]["creatorPeerId"], "alice");
    EXPECT_THAT(members_of(groups[1]), UnorderedElementsAre("bob", "carol"));  // the creator is not made a member
    EXPECT_EQ(groups[2]["creatorPeerId"], "");
    EXPECT_EQ(groups[2]["name"], "");
}

// Creating is safe to repeat for a known id. The second call brings another name, creator and time
// (20), but the row keeps "Old", "x" and 10. Of its members "a" is there already and raises no
// error, and "b" is added.
TEST(DbGroups, CreatingAnExistingGroupOnlyAddsMembers) {
    TestApp app;
    {
        ClockAt t{std::chrono::seconds(10)};
        Json g = group("g", "Old", {"a"});
        g["creatorPeerId"] = "x";
        app.ok("db_create_group", g);
    }
    {
        ClockAt t{std::chrono::seconds(20)};
        Json g = group("g", "New", {"a", "b"});
        g["creatorPeerId"] = "y";
        app.ok("db_create_group", g);
    }
    Json groups = app.ok("db_get_groups");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["name"], "Old");
    EXPECT_EQ(groups[0]["createdAt"], 10);
    EXPECT_EQ(groups[0]["creatorPeerId"], "x");
    EXPECT_THAT(members_of(groups[0]), UnorderedElementsAre("a", "b"));
}

// Removing members and deleting groups both answer null whether or not there was something to
// remove. Each group gets its own key first, so that the test can see which keys a deletion takes
// along.
TEST(DbGroups, RemoveMembersAndDeleteGroups) {
    TestApp app;
    app.ok("db_create_group", group("g", "G", {"a", "b"}));
    app.ok("db_create_group", group("h", "H", {"a"}));
    app.ok("db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "k1"}});
    app.ok("db_save_group_key", {{"groupId", "h"}, {"symmetricKey", "k2"}});

    EXPECT_EQ(app.ok("db_remove_group_member", {{"groupId", "g"}, {"peerId", "a"}}), Json(nullptr));
    // A peer that is no member is not an error; the call changes nothing.
    EXPECT_EQ(app.ok("db_remove_group_member", {{"groupId", "g"}, {"peerId", "nobody"}}), Json(nullptr));
    EXPECT_EQ(app.ok("db_remove_group_member", {{"groupId", "g"}, {"peerId", "b"}}), Json(nullptr));
    Json groups = app.ok("db_get_groups");
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["members"], Json::array());  // the last member gone, the group stays
    // Emptying a group touches neither its row nor its key: both keys are still there.
    EXPECT_EQ(app.ok("db_get_all_group_keys").size(), 2u);

    EXPECT_EQ(app.ok("db_delete_group", {{"id", "h"}}), Json(nullptr));
    EXPECT_EQ(app.ok("db_delete_group", {{"id", "no-such-group"}}), Json(nullptr));
    EXPECT_EQ(ids_of(app.ok("db_get_groups")), std::vector<std::string>{"g"});
    // Deleting "h" took its key "k2" along and left the key of "g" alone.
    EXPECT_EQ(app.ok("db_get_all_group_keys"), Json::array({{{"groupId", "g"}, {"symmetricKey", "k1"}}}));
    // Asked of the table itself, because member rows left behind by a deleted group would not show
    // in the list of groups.
    EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM group_members WHERE group_id = 'h'"), 0);
}

// Saving a key is an insert or a replacement by group id: after "first" and "second" for "g" one
// row with "second" is left. No row in `groups` is needed, and none is made, as the last check
// shows.
TEST(DbGroups, KeysAreReplacedAndNeedNoGroup) {
    TestApp app;
    EXPECT_EQ(app.ok("db_get_all_group_keys"), Json::array());
    EXPECT_EQ(app.ok("db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "first"}}), Json(nullptr));
    EXPECT_EQ(app.ok("db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "second"}}), Json(nullptr));
    EXPECT_EQ(app.ok("db_save_group_key", {{"groupId", "orphan"}, {"symmetricKey", ""}}), Json(nullptr));
    Json keys = app.ok("db_get_all_group_keys");
    EXPECT_THAT(std::vector<Json>(keys.begin(), keys.end()),
                UnorderedElementsAre(Json{{"groupId", "g"}, {"symmetricKey", "second"}},
                                     Json{{"groupId", "orphan"}, {"symmetricKey", ""}}));
    EXPECT_EQ(app.ok("db_get_groups"), Json::array());
}

TEST(DbGroups, GeneratedKeysAreFreshLowerCaseHexAndNeedNoLock) {
    TestApp app;
    // With the lock poisoned, a command that takes it would fail. That `generate_group_key` still
    // answers shows that it works without the database.
    poison(app);
    std::set<std::string> seen;
    // Sixteen keys of 64 hex digits, 32 bytes each. The set drops repeats, so a size of 16 at the
    // end means that no two were equal.
    for (int i = 0; i < 16; ++i) {
        Json key = app.ok("generate_group_key");
        ASSERT_TRUE(key.is_string());
        std::string k = key.get<std::string>();
        EXPECT_EQ(k.size(), 64u);
        EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 16u);
}

// Wrong arguments are refused before anything is stored, and the error names the argument at
// fault. For a list, the fault may lie in one element: the 5 beside "a" refuses the whole
// `members`. A missing `name` is an error, while the other tests leave out `creatorPeerId` freely.
TEST(DbGroups, ArgumentsAreCheckedByTheBridge) {
    TestApp app;
    EXPECT_EQ(app.err("db_create_group", {{"id", "g"}, {"name", "G"}, {"members", {"a", 5}}}),
              "invalid args `members` for command `db_create_group`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(app.err("db_create_group", {{"id", "g"}, {"name", "G"}, {"members", Json::array()}, {"creatorPeerId", 1}}),
              "invalid args `creatorPeerId` for command `db_create_group`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(app.err("db_create_group", {{"id", "g"}, {"members", Json::array()}}),
              "invalid args `name` for command `db_create_group`: command db_create_group missing required key name");
    EXPECT_EQ(app.ok("db_get_groups"), Json::array());
}

// Creating is not one transaction. The group row is written first and then the members in the
// order given, and a failure keeps what came before it: with "c" refused, the group stays with "a"
// and "b", and "d" is not stored.
TEST(DbGroups, CreateFailures) {
    {
        TestApp app;
        exec_sql(app, "CREATE TRIGGER no_c BEFORE INSERT ON group_members WHEN NEW.peer_id = 'c' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        EXPECT_EQ(app.err("db_create_group", group("g", "G", {"a", "b", "c", "d"})), "add group member failed: refused");
        Json groups = app.ok("db_get_groups");
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_THAT(members_of(groups[0]), UnorderedElementsAre("a", "b"));
    }
    {
        TestApp app;
        exec_sql(app, "DROP TABLE groups");
        EXPECT_EQ(app.err("db_create_group", group("g", "G", {"a"})), "create group failed: no such table: groups");
        // The group row comes first, so when it fails no member has been written.
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM group_members"), 0);
        EXPECT_EQ(app.err("db_get_groups"), "prepare failed: no such table: groups");
    }
}

// One bad row fails the whole list, even though g1 reads well; the caller gets an error and no
// shortened list. The message lists behave differently: they leave the bad row out and return the
// rest.
TEST(DbGroups, ListFailuresReturnNoPartialList) {
    struct Case {
        const char* name;
        const char* setup;
        std::string prefix;
    };
    // Each setup damages what belongs to g2 or removes the members table. SQLite lets a column
    // hold a value of another type, so 'late' stays text in `created_at` and x'00' stays a blob
    // among the members.
    const Case cases[] = {
        {"group row unreadable", "UPDATE groups SET created_at = 'late' WHERE id = 'g2'", "row read failed: "},
        {"members table gone", "DROP TABLE group_members", "prepare members failed: no such table: group_members"},
        {"member row unreadable", "INSERT INTO group_members VALUES ('g2', x'00')", "collect members failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        {
            // g1 is given the earlier time, so that it is listed before g2 and the failure comes
            // when a good group has already been read.
            ClockAt t{std::chrono::seconds(1)};
            app.ok("db_create_group", group("g1", "A", {"a"}));
        }
        {
            ClockAt t{std::chrono::seconds(2)};
            app.ok("db_create_group", group("g2", "B", {"b"}));
        }
        exec_sql(app, c.setup);
        EXPECT_THAT(app.err("db_get_groups"), StartsWith(c.prefix));
    }
}

// Deletion runs through members, group and key in this order, each kept once done. Blocking one
// table shows how far it came: blocked at `groups`, the two members are gone (0) while the group
// and the key remain (1 and 1).
TEST(DbGroups, DeleteStopsAtTheFirstFailureAndKeepsEarlierDeletions) {
    struct Case {
        const char* table;
        std::string error;
        int64_t members, groups, keys;  // rows left for the group
    };
    const Case cases[] = {
        {"group_members", "delete group members failed: held", 2, 1, 1},
        {"groups", "delete group failed: held", 0, 1, 1},
        {"group_keys", "delete group key failed: held", 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        TestApp app;
        app.ok("db_create_group", group("g", "G", {"a", "b"}));
        app.ok("db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "k"}});
        // The trigger refuses deletions on this one table, so the steps before it still succeed.
        exec_sql(app, std::string("CREATE TRIGGER hold BEFORE DELETE ON ") + c.table +
                          " BEGIN SELECT RAISE(ABORT, 'held'); END");
        EXPECT_EQ(app.err("db_delete_group", {{"id", "g"}}), c.error);
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM group_members"), c.members);
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM groups"), c.groups);
        EXPECT_EQ(scalar(app, "SELECT COUNT(*) FROM group_keys"), c.keys);
    }
}

TEST(DbGroups, MemberAndKeyStatementFailures) {
    TestApp app;
    app.ok("db_create_group", group("g", "G", {"a"}));
    app.ok("db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "k"}});
    // A blob in place of the key text: the list of keys fails as a whole, as the list of groups
    // does.
    exec_sql(app, "INSERT INTO group_keys VALUES ('bad', x'01')");
    EXPECT_THAT(app.err("db_get_all_group_keys"), StartsWith("row read failed: "));
    // From here on members cannot be deleted and keys cannot be inserted. Saving a key for a group
    // that has one starts as an insert too, so the trigger stops it before the stored key changes.
    exec_sql(app, "CREATE TRIGGER hold BEFORE DELETE ON group_members BEGIN SELECT RAISE(ABORT, 'held'); END;"
                  "CREATE TRIGGER no_key BEFORE INSERT ON group_keys BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(app.err("db_remove_group_member", {{"groupId", "g"}, {"peerId", "a"}}), "remove group member failed: held");
    EXPECT_EQ(app.err("db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "new"}}), "save group key failed: refused");
    // Read by SQL, since the list command still fails on the 'bad' row. The old key "k" has
    // survived the refused save.
    EXPECT_EQ(column0(app, "SELECT symmetric_key FROM group_keys WHERE group_id = 'g'"), std::vector<std::string>{"k"});
    exec_sql(app, "DROP TABLE group_keys");
    EXPECT_EQ(app.err("db_get_all_group_keys"), "prepare failed: no such table: group_keys");
}

TEST(DbGroups, PoisonedLock) {
    TestApp app;
    poison(app);
    // The arguments are all well formed, so that the lock is the one thing left to fail.
    // `generate_group_key` is not in the table, because it answers even then.
    const std::pair<const char*, Json> calls[] = {
        {"db_create_group", group("g", "G", {"a"})},
        {"db_get_groups", Json::object()},
        {"db_delete_group", {{"id", "g"}}},
        {"db_remove_group_member", {{"groupId", "g"}, {"peerId", "a"}}},
        {"db_save_group_key", {{"groupId", "g"}, {"symmetricKey", "k"}}},
        {"db_get_all_group_keys", Json::object()},
    };
    for (const auto& [cmd, args] : calls) EXPECT_EQ(app.err(cmd, args), kPoisoned) << cmd;
}

}  // namespace
