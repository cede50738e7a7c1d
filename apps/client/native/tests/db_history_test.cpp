// A long history read in pieces: each conversation's newest messages, pages
// before and after an id, the own messages without a receipt, the search of
// the texts kept in the clear, and the work each does, which grows with what
// it returns and not with the history.
#include "db/history_queries.h"
#include "db_access.h"
#include "lib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

namespace {

std::string id_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "m%06d", i);
    return buf;
}

Json with(Json m, const char* key, Json value) {
    m[key] = std::move(value);
    return m;
}

// `n` messages between a and b, alternating in direction, ids from `first`.
void add_conversation(TestApp& app, const std::string& a, const std::string& b, int first, int n, int step = 1) {
    exec_sql(app, "BEGIN");
    for (int i = 0; i < n; ++i) {
        const int k = first + i * step;
        add(app, message(id_of(k), i % 2 ? b : a, i % 2 ? a : b, "body " + std::to_string(k), k));
    }
    exec_sql(app, "COMMIT");
}

// The virtual machine's steps a command takes, counted by SQLite's progress
// callback every 100 instructions: the work of its statements.
int64_t work_of(TestApp& app, const std::string& cmd, const Json& args) {
    static int64_t ticks = 0;
    ticks = 0;
    {
        auto lock = lock_db(db_state(app));
        sqlite3_progress_handler((*lock)->get(), 100, [](void*) { return ++ticks, 0; }, nullptr);
    }
    app.ok(cmd, args);
    auto lock = lock_db(db_state(app));
    sqlite3_progress_handler((*lock)->get(), 0, nullptr, nullptr);
    return ticks;
}

TEST(DbHistory, RecentGivesEachConversationsNewestInIdOrder) {
    TestApp app;
    add_conversation(app, "A", "B", 0, 6);
    add_conversation(app, "A", "C", 100, 2);
    add_conversation(app, "A", "A", 200, 5);  // notes to self: each row once
    // A late row of A and B with an older id than the rest of them.
    add(app, message("l000001", "B", "A"));
    const Json rows = app.ok("db_get_recent_messages", {{"perConversation", 3}});
    // Grouped by conversation (in the peers' order), each in id order.
    EXPECT_THAT(ids_of(rows), ElementsAre("m000202", "m000203", "m000204", "m000003", "m000004", "m000005", "m000100",
                                          "m000101"));
    EXPECT_EQ(app.ok("db_get_recent_messages", {{"perConversation", 0}}), Json::array());
    EXPECT_EQ(app.err("db_get_recent_messages", {{"perConversation", -1}}), "limit must not be negative");
}

TEST(DbHistory, RecentStepsOverPairsThatAreNotText) {
    TestApp app;
    add_conversation(app, "A", "B", 0, 2);
    add_conversation(app, "C", "D", 10, 2);
    exec_sql(app, "INSERT INTO messages (id, sender_peer_id, recipient_peer_id) VALUES ('x1', x'42', 'A')");
    EXPECT_THAT(ids_of(app.ok("db_get_recent_messages", {{"perConversation", 5}})),
                ElementsAre("m000000", "m000001", "m000010", "m000011"));
}

TEST(DbHistory, PagesBeforeAndAfterAnId) {
    TestApp app;
    add_conversation(app, "A", "B", 0, 10);
    add_conversation(app, "A", "C", 20, 5);  // another conversation
    add_conversation(app, "B", "B", 50, 4);
    struct Case {
        const char* cmd;
        const char* a;
        const char* b;
        const char* from;
        int limit;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"db_get_messages_before", "A", "B", "", 3, {"m000007", "m000008", "m000009"}},
        {"db_get_messages_before", "B", "A", "m000007", 3, {"m000004", "m000005", "m000006"}},
        {"db_get_messages_before", "A", "B", "m000002", 5, {"m000000", "m000001"}},
        {"db_get_messages_before", "B", "B", "m000053", 10, {"m000050", "m000051", "m000052"}},
        {"db_get_messages_after", "A", "B", "", 2, {"m000000", "m000001"}},
        {"db_get_messages_after", "B", "A", "m000007", 5, {"m000008", "m000009"}},
        {"db_get_messages_after", "A", "C", "m000021", 2, {"m000022", "m000023"}},
        {"db_get_messages_after", "B", "B", "", 10, {"m000050", "m000051", "m000052", "m000053"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.from);
        const char* key = std::string(c.cmd) == "db_get_messages_before" ? "beforeId" : "afterId";
        EXPECT_THAT(ids_of(app.ok(c.cmd, {{"peerId1", c.a}, {"peerId2", c.b}, {key, c.from}, {"limit", c.limit}})),
                    ElementsAreArray(c.ids));
    }
    EXPECT_EQ(app.err("db_get_messages_after", {{"peerId1", "A"}, {"peerId2", "B"}, {"afterId", ""}, {"limit", -1}}),
              "limit must not be negative");
}

TEST(DbHistory, UndeliveredAreTheOwnTextsBelowDelivered) {
    TestApp app;
    add_conversation(app, "A", "B", 0, 8);  // A's are the even ids
    add(app, with(message("m000100", "A", "B"), "messageType", "call-event"));
    add(app, with(message("m000101", "A", "C"), "messageType", "text"));
    app.ok("db_mark_delivered_batch", {{"ids", {"m000000"}}, {"status", 2}});
    app.ok("db_mark_delivered_batch", {{"ids", {"m000002"}}, {"status", 3}});
    app.ok("db_mark_delivered_batch", {{"ids", {"m000004"}}, {"status", 1}});
    const Json args = {{"senderPeerId", "A"}, {"recipientPeerId", "B"}, {"limit", 10}};
    EXPECT_THAT(ids_of(app.ok("db_get_undelivered_messages", args)), ElementsAre("m000004", "m000006"));
    EXPECT_THAT(ids_of(app.ok("db_get_undelivered_messages", with(args, "limit", 1))), ElementsAre("m000004"));
}

TEST(DbHistory, FoldingFindsWhatLoweringFinds) {
    struct Case {
        const char* text;
        const char* needle;
        bool found;
    };
    const Case cases[] = {
        {"Hello World", "o w", true},
        {"hello", "HELLO", true},
        {"CAFÉ au lait", "café", true},
        {"ΟΔΟΣ", "οδος", true},        // a final sigma, lowered by its place
        {"οδος", "ΟΔΟΣ", true},
        {"İstanbul", "i̇stanbul", true},  // the dot that lowering adds
        {"temperature 5 K", "5 k", true},  // Kelvin sign
        {"ПРИВЕТ", "привет", true},
        {"abc", "abd", false},
        {"short", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(db::history::folded_contains(c.text, c.needle), c.found) << c.text << " / " << c.needle;
}

TEST(DbHistory, SearchReadsTheClearTextsNewestFirstInSlices) {
    TestApp app;
    add(app, message("m000001", "A", "B", "Hello there"));
    add(app, with(message("m000002", "A", "B", "hello sealed"), "encrypted", true));
    add(app, with(message("m000003", "A", "B", "hello file"), "messageType", "file-offer"));
    add(app, message("m000004", "B", "A", "say HELLO"));
    add(app, message("m000005", "C", "A", "nothing here"));
    const Json found = app.ok("db_search_messages", {{"needle", "hello"}, {"beforeId", ""}, {"limit", 20}});
    EXPECT_THAT(ids_of(found["rows"]), ElementsAre("m000004", "m000001"));
    EXPECT_EQ(found["next"], "");
    // A limit met: the search goes on before the last row it looked at.
    const Json one = app.ok("db_search_messages", {{"needle", "hello"}, {"beforeId", ""}, {"limit", 1}});
    EXPECT_THAT(ids_of(one["rows"]), ElementsAre("m000004"));
    EXPECT_EQ(one["next"], "m000004");
    const Json rest = app.ok("db_search_messages", {{"needle", "hello"}, {"beforeId", "m000004"}, {"limit", 1}});
    EXPECT_THAT(ids_of(rest["rows"]), ElementsAre("m000001"));

    // More rows than one call looks at: a slice, then the rest from where it stopped.
    TestApp many;
    add_conversation(many, "A", "B", 0, db::history::kSearchScanRows + 10);
    add(many, message("a000000", "A", "B", "needle in the oldest"));
    const Json first = many.ok("db_search_messages", {{"needle", "needle"}, {"beforeId", ""}, {"limit", 20}});
    EXPECT_EQ(first["rows"], Json::array());
    EXPECT_EQ(first["next"], id_of(10));
    const Json second = many.ok("db_search_messages", {{"needle", "needle"}, {"beforeId", first["next"]}, {"limit", 20}});
    EXPECT_THAT(ids_of(second["rows"]), ElementsAre("a000000"));
    EXPECT_EQ(second["next"], "");
}

// The history a hundred times as long costs the same queries about the same
// work, where reading it all costs a hundred times as much.
TEST(DbHistory, TheWorkOfAPieceDoesNotGrowWithTheHistory) {
    TestApp small, large;
    for (auto* app : {&small, &large}) {
        const int n = app == &small ? 40 : 4000;
        for (int c = 0; c < 5; ++c) add_conversation(*app, "me", "peer" + std::to_string(c), c * 100000, n);
        // The own undelivered ones are the newest few of each.
        exec_sql(*app, "UPDATE messages SET delivered = 2");
        exec_sql(*app, "UPDATE messages SET delivered = 0 WHERE id IN (SELECT id FROM messages ORDER BY id DESC LIMIT 20)");
        exec_sql(*app, "UPDATE messages SET encrypted = 1 WHERE id NOT IN (SELECT id FROM messages ORDER BY id DESC LIMIT 30)");
    }
    const Json page = {{"peerId1", "me"}, {"peerId2", "peer4"}, {"beforeId", ""}, {"limit", 20}};
    const std::pair<const char*, Json> pieces[] = {
        {"db_get_recent_messages", {{"perConversation", 20}}},
        {"db_get_messages_before", page},
        {"db_get_undelivered_messages", {{"senderPeerId", "me"}, {"recipientPeerId", "peer4"}, {"limit", 100}}},
        {"db_search_messages", {{"needle", "no such text"}, {"beforeId", ""}, {"limit", 20}}},
    };
    for (const auto& [cmd, args] : pieces) {
        const int64_t a = work_of(small, cmd, args), b = work_of(large, cmd, args);
        EXPECT_LT(b, 2 * a + 20) << cmd << ": " << a << " against " << b;
    }
    const int64_t all_small = work_of(small, "db_get_all_messages", Json::object());
    EXPECT_GT(work_of(large, "db_get_all_messages", Json::object()), 50 * all_small);
}

TEST(DbHistory, IndexesAreMadeAtOpenAndOnlyWhereMessagesAre) {
    TestApp app;
    EXPECT_THAT(column0(app, "SELECT name FROM sqlite_schema WHERE type = 'index' AND name LIKE 'idx_messages_%' ORDER BY name"),
                ElementsAre("idx_messages_conversation", "idx_messages_conversation_id", "idx_messages_plain",
                            "idx_messages_undelivered"));
    TempDir dir;
    {
        auto db = Database::open(dir.file("tarnwick.db"), std::nullopt);
        ASSERT_TRUE(db.has_value());
        auto lock = (*db)->conn.lock();
        ASSERT_TRUE(sql::exec((*lock)->get(), "DROP TABLE messages").has_value());
        db::history::create_indexes((*lock)->get());
        auto st = sql::Stmt::prepare((*lock)->get(), "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'idx_messages_%'");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(*st->step());
        EXPECT_EQ(st->column_int(0), 0);
    }
}

}  // namespace
