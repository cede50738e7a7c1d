// The change-feed commands on the real schema with the real extension:
// export pages, apply with its clean-ups and the purge scope, site id and
// sync progress, the replication set-up, and convergence of several
// profiles that exchange their changes the way the sync driver does.
#include "counting_vfs.h"
#include "crsqlite_db.h"
#include "db/change.h"
#include "db/change_fit.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "db/sync.h"
#include "db_access.h"
#include "identity/state.h"
#include "lib.h"
#include "json_text.h"
#include "store_schema.h"
#include "support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unistd.h>

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::column0;
using testing_support::exec_sql;
using testing_support::Extension;
using testing_support::scalar;
using testing_support::TestApp;

namespace {

const std::vector<std::string> kAllTables = {"messages", "contacts", "deleted_contacts", "message_reactions"};
// The changes of one message row in the feed: its sentinel and each of its
// columns but the key.
const int kMessageChanges = static_cast<int>(store_schema::kReplicatedTables[0].count);

std::string ulid(int n) {
    std::string s = "01HZX3K4Q9ABCDEFGHJK";
    std::string tail = std::to_string(1000000 + n);
    return s + tail.substr(tail.size() - 6);
}

Json message(const std::string& id, const std::string& from, const std::string& to, const std::string& body = "hi") {
    return {{"id", id}, {"senderPeerId", from}, {"senderName", "n"}, {"recipientPeerId", to}, {"body", body}, {"timestamp", 1}};
}

void add_message(TestApp& app, const Json& m) { app.ok("db_add_message", {{"message", m}}); }

std::string upper_hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

std::string site_of(TestApp& app) { return app.ok("db_get_site_id").get<std::string>(); }

// Every row of a table, ordered, as text.
std::string dump(TestApp& app, const std::string& table) {
    const std::string sql =
        table == "messages"   ? "SELECT id || '|' || sender_peer_id || '|' || recipient_peer_id || '|' || body || '|' || edited FROM messages ORDER BY id"
        : table == "contacts" ? "SELECT peer_id || '|' || display_name || '|' || added_at || '|' || status FROM contacts ORDER BY peer_id"
        : table == "message_reactions"
            ? "SELECT message_id || '|' || peer_id || '|' || emoji FROM message_reactions ORDER BY message_id, peer_id, emoji"
            : "SELECT peer_id || '|' || deleted_at FROM deleted_contacts ORDER BY peer_id";
    std::string out;
    for (const auto& r : column0(app, sql)) out += r + ";";
    return out;
}

// The changes of a page as the window hands them to the apply: each the
// array of its fields.
Json as_fields(const Json& page) {
    Json out = Json::array();
    for (const auto& c : page)
        out.push_back(Json::array({c["table"], c["pk"], c["cid"], c["val"], c["colVersion"], c["dbVersion"], c["siteId"],
                                   c["cl"], c["seq"]}));
    return out;
}

// Pulls from `from` into `to` as the sync driver does: pages from the last
// seen version until an empty page, each handed to the apply as the
// window's text; gives the number of changes applied.
int pull(TestApp& from, TestApp& to, int64_t& last_seen, const std::vector<std::string>& tables = kAllTables,
         std::optional<Json> scope = std::nullopt) {
    const std::string to_site = site_of(to);
    int applied = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        Json page = from.ok("db_get_changes_since", {{"peerSiteId", to_site}, {"sinceVersion", last_seen}, {"tables", tables}});
        if (!page.is_array() || page.empty()) break;
        const Json args = {{"changes", as_fields(page)}, {"purgeScope", scope ? *scope : Json(nullptr)}};
        const std::string answer = to.line("db_apply_changes " + args.dump());
        EXPECT_THAT(answer, StartsWith("{\"ok\":"));
        for (const auto& c : page) last_seen = std::max(last_seen, c["dbVersion"].get<int64_t>());
        applied += static_cast<int>(page.size());
    }
    return applied;
}

TEST(DbSync, CommandsFailWithoutTheExtension) {
    TestApp app(Extension::None);
    EXPECT_THAT(app.err("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}),
                StartsWith("failed to prepare changes query: no such table: crsql_changes"));
    EXPECT_THAT(app.err("db_apply_changes", {{"changes", Json::array()}}),
                StartsWith("failed to prepare apply changes: no such function: crsql_merge_changes"));
    EXPECT_EQ(app.err("db_get_site_id"), "failed to prepare site_id query: no such function: crsql_site_id");
    // The progress rows are an ordinary table.
    EXPECT_EQ(app.ok("db_get_cr_sync_states"), Json::array());
    EXPECT_EQ(column0(app, "SELECT name FROM sqlite_schema WHERE name = '_crr_meta'").size(), 0u);
}

TEST(DbSync, SiteIdAndProgressRows) {
    TestApp app(Extension::Required);
    const std::string site = site_of(app);
    EXPECT_EQ(site.size(), 32u);
    EXPECT_EQ(site.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(site_of(app), site);

    EXPECT_EQ(app.ok("db_get_cr_sync_states"), Json::array());
    app.ok("db_save_cr_sync_state", {{"peerId", "self:dev1"}, {"siteId", ""}, {"lastSeenVersion", 0}});
    app.ok("db_save_cr_sync_state", {{"peerId", "self:dev1"}, {"siteId", "AB"}, {"lastSeenVersion", 42}});
    app.ok("db_save_cr_sync_state", {{"peerId", "cc"}, {"siteId", "x"}, {"lastSeenVersion", 42}});
    app.ok("db_save_cr_sync_state", {{"peerId", "cc"}, {"siteId", "x"}, {"lastSeenVersion", 10}});
    Json states = app.ok("db_get_cr_sync_states");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].dump(), R"({"peerId":"self:dev1","siteId":"AB","lastSeenVersion":42})");
    EXPECT_EQ(states[1].dump(), R"({"peerId":"cc","siteId":"x","lastSeenVersion":10})");
    EXPECT_THAT(app.err("db_save_cr_sync_state", {{"peerId", "cc"}, {"siteId", "x"}}), HasSubstr("lastSeenVersion"));
}

TEST(DbSync, ReplicationSetUpRunsOnceAndStartUpSaysSo) {
    TestApp app(Extension::Required);
    EXPECT_EQ(column0(app, "SELECT table_name || '=' || enabled FROM _crr_meta ORDER BY rowid"),
              (std::vector<std::string>{"messages=1", "contacts=1", "deleted_contacts=1", "message_reactions=1", "messages:resync_v1=1"}));
    EXPECT_EQ(column0(app, "SELECT name FROM crsql_tables ORDER BY rowid"), kAllTables);
    // A row disabled by hand is enabled again at the next open.
    exec_sql(app, "UPDATE _crr_meta SET enabled = 0 WHERE table_name = 'contacts'");
    testing::internal::CaptureStdout();
    auto again = Database::open(app.db_path(), testing_support::built_extension());
    const std::string second = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_THAT(second, testing::Not(HasSubstr("resynced")));
    again->reset();
    EXPECT_EQ(scalar(app, "SELECT enabled FROM _crr_meta WHERE table_name = 'contacts'"), 1);

    // The setup hook finds the built extension and says so.
    testing::internal::CaptureStdout();
    std::unique_ptr<TestApp> started;
    EXPECT_NO_THROW(started = std::make_unique<TestApp>(Extension::Auto));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[db] cr-sqlite extension loaded, CRR enabled\n"));
    EXPECT_THAT(out, HasSubstr("[db] resynced messages CRR triggers to current schema\n"));
}

TEST(DbSync, MessageAddedInOneProfileShowsInAnother) {
    TestApp a(Extension::Required), b(Extension::Required);
    add_message(a, message(ulid(1), "aa", "bb"));
    int64_t seen = 0;
    EXPECT_EQ(pull(a, b, seen, {"messages"}), kMessageChanges);
    Json all = b.ok("db_get_all_messages");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], ulid(1));
    EXPECT_EQ(all[0]["body"], "hi");
    // Nothing comes back to its origin, and nothing is left to send.
    EXPECT_EQ(a.ok("db_get_changes_since", {{"peerSiteId", site_of(a)}, {"sinceVersion", 0}}), Json::array());
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", "zz"}, {"sinceVersion", seen}}), Json::array());
}

// A reaction added, taken back and given again on either of two profiles
// ends the same on both; a reaction is a row of its key alone.
TEST(DbSync, ReactionsAddedAndRemovedOnEitherSideConverge) {
    TestApp a(Extension::Required), b(Extension::Required);
    int64_t ab = 0, ba = 0;
    auto react = [](TestApp& app, const std::string& peer, const std::string& emoji) {
        app.ok("db_add_reaction", {{"messageId", ulid(1)}, {"emoji", emoji}, {"peerId", peer}});
    };
    auto unreact = [](TestApp& app, const std::string& peer, const std::string& emoji) {
        app.ok("db_remove_reaction", {{"messageId", ulid(1)}, {"emoji", emoji}, {"peerId", peer}});
    };
    react(a, "aa", "👍");
    react(a, "bb", "🎉");
    EXPECT_EQ(pull(a, b, ab, {"message_reactions"}), 2);
    EXPECT_EQ(dump(b, "message_reactions"), ulid(1) + "|aa|👍;" + ulid(1) + "|bb|🎉;");
    unreact(b, "aa", "👍");
    EXPECT_EQ(pull(b, a, ba, {"message_reactions"}), 1);
    EXPECT_EQ(dump(a, "message_reactions"), ulid(1) + "|bb|🎉;");
    // Given again on one side while the other took it back once more.
    react(a, "aa", "👍");
    unreact(b, "bb", "🎉");
    pull(a, b, ab, {"message_reactions"});
    pull(b, a, ba, {"message_reactions"});
    EXPECT_EQ(dump(a, "message_reactions"), ulid(1) + "|aa|👍;");
    EXPECT_EQ(dump(b, "message_reactions"), dump(a, "message_reactions"));
    // A contact's tables carry none of them.
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", "zz"}, {"sinceVersion", 0}, {"tables", {"messages"}}}), Json::array());
}

TEST(DbSync, ExportPagesHoldWholeVersionsWithinTheBudget) {
    TestApp a(Extension::Required);
    // 200 messages of kMessageChanges changes each, one version apiece.
    for (int i = 0; i < 200; ++i) add_message(a, message(ulid(i), "aa", "bb"));
    Json page = a.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    ASSERT_FALSE(page.empty());
    EXPECT_LE(page.size(), 2000u);
    EXPECT_EQ(page.size() % kMessageChanges, 0u);  // the partly read last version was left out
    // Big values: the budget ends the page at a version boundary.
    TestApp b(Extension::Required);
    for (int i = 0; i < 30; ++i) add_message(b, message(ulid(i), "aa", "bb", std::string(30000, 'x')));
    Json big = b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    size_t cost = 0;
    for (const auto& c : big) cost += c.dump().size();
    EXPECT_EQ(big.size() % kMessageChanges, 0u);
    // Every version, as JSON, fits into one data-channel message.
    std::map<int64_t, size_t> version_bytes;
    for (const auto& c : big) version_bytes[c["dbVersion"].get<int64_t>()] += c.dump().size() + 1;
    for (const auto& [v, bytes] : version_bytes) EXPECT_LT(bytes, 262144u - 1024) << "version " << v;
    EXPECT_LT(big.size(), 30u * kMessageChanges);
    EXPECT_LT(cost, 307200u + 40000u);
    // Asking on from the last version gets the rest, each change once.
    int64_t seen = 0;
    TestApp c(Extension::Required);
    EXPECT_EQ(pull(b, c, seen, {"messages"}), 30 * kMessageChanges);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM messages WHERE length(body) = 30000"), 30);
    // Tables: absent, null and [] mean messages only; other names match nothing.
    exec_sql(b, "INSERT INTO contacts (peer_id, added_at) VALUES ('cc', 5)");
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 30}}), Json::array());
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 30}, {"tables", nullptr}}), Json::array());
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 30}, {"tables", Json::array()}}), Json::array());
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 30}, {"tables", {"contacts"}}}).size(), 8u);
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}, {"tables", {"nope"}}}), Json::array());
    // A site id that is not hex excludes nothing by accident: it matches no row.
    EXPECT_EQ(b.ok("db_get_changes_since", {{"peerSiteId", "not hex"}, {"sinceVersion", 30}, {"tables", {"contacts"}}}),
              Json::array());
}

// One row of the feed as its record reads and writes it.
struct FeedRecord {
    std::string text;
    int64_t version;
    size_t cost;
};

// The feed's rows since `since` of the rows `where` selects, every one, in
// the feed's order, read into records and written from them: the form the
// pages had before they were written straight from the statement.
std::vector<FeedRecord> feed_records(TestApp& app, int64_t since, const std::string& peer_site, const std::string& where) {
    std::vector<FeedRecord> out;
    auto lock = lock_db(testing_support::db_state(app));
    EXPECT_TRUE(lock.has_value());
    auto st = sql::Stmt::prepare((*lock)->get(),
                                 "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), "
                                 "[cl], [seq] FROM crsql_changes WHERE db_version > ?1 AND site_id != unhex(?2) AND " +
                                     where + " ORDER BY db_version, seq");
    EXPECT_TRUE(st.has_value());
    st->bind(1, since).bind(2, peer_site);
    while (auto more = st->step()) {
        if (!*more) break;
        auto c = db::sync::read_change_row(*st);
        EXPECT_TRUE(c.has_value()) << c.error();
        const size_t cost = db::sync::cost_of(*c);
        const int64_t version = c->db_version;
        out.push_back(FeedRecord{json_text::write(db::sync::to_json(std::move(*c))), version, cost});
    }
    return out;
}

// What kept a page as it is.
enum class PageRule { Whole, Budget, LastVersionLeft, AllThere };

// The page the records made of the rows since a version: up to 2,000 rows,
// all of one version when it fills them alone; otherwise those within the
// budget, never ending inside a version, and without the last version of a
// full page (it may go on).
std::pair<std::string, PageRule> page_of(const std::vector<FeedRecord>& rows) {
    const size_t read = std::min<size_t>(rows.size(), 2000);
    size_t kept = read;
    PageRule rule = PageRule::AllThere;
    if (read == 2000 && rows[0].version == rows[1999].version) {
        for (kept = 0; kept < rows.size() && rows[kept].version == rows[0].version;) ++kept;
        rule = PageRule::Whole;
    } else if (read > 0) {
        size_t total = rows[0].cost;
        for (kept = 1; kept < read; ++kept) {
            total += rows[kept].cost;
            if (rows[kept].version != rows[kept - 1].version && total > 307200) {
                rule = PageRule::Budget;
                break;
            }
        }
        if (rule != PageRule::Budget && read == 2000 && kept > 1 && rows[kept - 1].version != rows[0].version) {
            for (const int64_t last = rows[kept - 1].version; rows[kept - 1].version == last;) --kept;
            rule = PageRule::LastVersionLeft;
        }
    }
    std::string text = "[";
    for (size_t k = 0; k < kept; ++k) text += (k ? "," : "") + rows[k].text;
    return {text + "]", rule};
}

// A page is written straight from the statement; its text is, byte for
// byte, what the records it replaced wrote, in the same paging: a profile
// holding every kind of value, key and origin the feed carries, then pages
// that the budget ends, that leave out a last version, and one version that
// fills a page alone.
TEST(DbSync, APageIsWrittenAsItsRecordsWereByteForByte) {
    TestApp a(Extension::Required), b(Extension::Required);
    const char* rows[] = {
        // JSON's own escapes, every control character (NUL included), DEL,
        // UTF-8 of every length up to U+10FFFF, text that is not UTF-8, an
        // empty text, an id that is not UTF-8.
        "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp) VALUES "
        "('k1', 'L', 'q\"uo\\te/', 'P', 'tab' || char(9) || 'nl' || char(10) || 'cr' || char(13) || char(8, 12), 0), "
        "('k2', 'P', '', 'L', char(0,1,2,3,4,5,6,7,11,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,127), -4), "
        "('k3', 'L', 'Zoë', 'Q', 'naïve — 漢字 😀 ' || char(1114111), 9223372036854775807), "
        "('k''4\"', 'Q', CAST(x'c328ff41' AS TEXT), 'L', CAST(x'ff' AS TEXT), -9223372036854775808), "
        "(CAST(x'6bff' AS TEXT), 'P', 'n', 'L', 'x', 1)",
        // Reals, blobs and integers where the column keeps them as given.
        "INSERT INTO contacts (peer_id, display_name, added_at, encrypted_data) VALUES "
        "('c1', 'A', 1, 2.5), ('c2', 'B', 2, 3.0), ('c3', 'C', 3, -0.0), ('c4', 'D', 4, 1e300), ('c5', 'E', 5, 1e-300), "
        "('c6', 'F', 6, 9e999), ('c7', 'G', 7, -9e999), ('c8', 'H', 8, 0.1), ('c9', 'I', 9, x''), "
        "('c10', 'J', 10, x'00ff10ab7f80'), ('c11', 'K', 11, 12), ('c12', 'L', 12, 'text')",
        "UPDATE messages SET edited_at = 2.5, sender_name = x'01ab' WHERE id = 'k1'",
        // Keys of three columns, a tombstone, a deleted row and one made again.
        "INSERT INTO message_reactions (message_id, peer_id, emoji) VALUES ('k1', 'P', '👍'), ('k2', 'L', '\"')",
        "INSERT INTO deleted_contacts (peer_id, deleted_at) VALUES ('c12', 99)",
        "DELETE FROM messages WHERE id = 'k3'",
        "DELETE FROM message_reactions WHERE emoji = '\"'",
        "INSERT INTO message_reactions (message_id, peer_id, emoji) VALUES ('k2', 'L', '\"')",
    };
    for (const char* sql : rows) exec_sql(a, sql);
    // Rows from another origin, one of them at a column version below 0 (a
    // contact's copy).
    add_message(b, message("k9", "P", "L", "from b"));
    exec_sql(b, "INSERT INTO contacts (peer_id, display_name, added_at) VALUES ('cb', 'from b', 5)");
    Json from_b = b.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}, {"tables", kAllTables}});
    for (auto& c : from_b)
        if (c["cid"] == "body") c["colVersion"] = -7;
    a.ok("db_apply_changes", {{"changes", from_b}});
    // Pages: thirty messages of 30,000 bytes (the budget ends pages); two
    // hundred small ones made one version of 2,800 rows (a page of it alone:
    // no write makes a version that large, so their clocks are renumbered);
    // four hundred in one statement, which become versions of some thousand
    // rows each (a full page leaves its last version out); a hundred and
    // fifty small ones with a version each (the budget ends a page of them).
    for (int i = 0; i < 30; ++i) add_message(a, message(ulid(i), "L", "P", std::string(30000, 'a' + i % 26)));
    for (int i = 30; i < 230; ++i) add_message(a, message(ulid(i), i % 2 ? "L" : "Q", "P", "small"));
    exec_sql(a, "UPDATE messages__crsql_clock SET seq = (db_version - (SELECT min(db_version) FROM messages__crsql_clock "
                "WHERE pk IN (SELECT crsql_pack_pk(id) FROM messages WHERE body = 'small'))) * 100 + seq, db_version = "
                "(SELECT min(db_version) FROM messages__crsql_clock WHERE pk IN (SELECT crsql_pack_pk(id) FROM messages "
                "WHERE body = 'small')) WHERE pk IN (SELECT crsql_pack_pk(id) FROM messages WHERE body = 'small')");
    exec_sql(a, "WITH RECURSIVE n(i) AS (SELECT 230 UNION ALL SELECT i + 1 FROM n WHERE i < 629)"
                " INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body) SELECT printf('01J%023d', i), 'P', "
                "'L', 'one' FROM n");
    for (int i = 630; i < 780; ++i) add_message(a, message(ulid(i), "P", "L", "tail"));
    exec_sql(a, "UPDATE contacts SET encrypted_data = x'ab', display_name = 'after' WHERE peer_id IN ('c1', 'c6')");
    // Clock rows the extension never writes: keys and site ids that are no
    // blobs.
    exec_sql(a, "INSERT INTO contacts__crsql_clock (pk, cid, col_version, db_version, site_id, seq) VALUES "
                "('odd''key', '-1', 1, 1000000, 'é', 0), ('odd''key', 'display_name', 1, 1000000, 'é', 1), "
                "(42, '-1', 1, 1000001, 2.5, 0), (-0.5, '-1', 1, 1000001, 7, 1)");

    const std::string tables = "[table] IN ('messages', 'contacts', 'deleted_contacts', 'message_reactions')";
    const std::string conversation =
        "[table] = 'messages' AND [pk] IN (SELECT crsql_pack_pk(id) FROM messages WHERE (sender_peer_id = 'P' AND "
        "recipient_peer_id IN ('L', 'P')) OR (sender_peer_id = 'L' AND recipient_peer_id = 'P'))";
    struct Walk {
        std::string ask;  // the line, its version left out
        std::string peer_site;
        std::string where;
    };
    const std::string b_site = site_of(b);
    const Walk walks[] = {
        {R"(db_get_changes_since {"peerSiteId":"","tables":["messages","contacts","deleted_contacts","message_reactions"],"sinceVersion":)",
         "", tables},
        {R"(db_get_changes_since {"peerSiteId":")" + b_site + R"(","tables":["contacts","messages","message_reactions","deleted_contacts"],"sinceVersion":)",
         b_site, tables},
        {R"(db_get_conversation_changes_since {"peerSiteId":"","localPeerId":"L","conversationPeerId":"P","sinceVersion":)",
         "", conversation},
    };
    std::set<PageRule> rules;
    for (const auto& walk : walks) {
        SCOPED_TRACE(walk.ask);
        size_t pages = 0;
        for (int64_t since = 0;; ++pages) {
            const auto records = feed_records(a, since, walk.peer_site, walk.where);
            const auto [expected, rule] = page_of(records);
            ASSERT_EQ(a.line(walk.ask + std::to_string(since) + "}"), "{\"ok\":" + expected + "}") << "since " << since;
            if (records.empty()) break;
            rules.insert(rule);
            since = Json::parse(expected).back()["dbVersion"].get<int64_t>();
        }
        EXPECT_GT(pages, 2u);
    }
    EXPECT_EQ(rules, (std::set<PageRule>{PageRule::Whole, PageRule::Budget, PageRule::LastVersionLeft, PageRule::AllThere}));
}

// The answer line to a call whose arguments are read into a document, as a
// call built in code is (and as every call was before lists of records were
// read from their text).
std::string document_line(TestApp& app, const std::string& name, const std::string& args) {
    auto read = json_text::read(args);
    EXPECT_TRUE(read.has_value()) << args;
    std::optional<Result<Json>> answer;
    core::dispatch(app.app(), app.states(), name, std::move(read->payload), false,
                   [&](Result<Json> o) { answer = std::move(o); });
    std::string line = *answer ? "{\"ok\":" : "{\"err\":";
    json_text::write(*answer ? **answer : Json(answer->error()), line);
    return line + "}";
}

// The apply reads its changes from the call's text without a document: the
// same changes go in, and every malformed change is refused with the text
// its document gave, first fault first.
TEST(DbSync, AnApplyReadsItsChangesFromItsTextAsFromItsDocument) {
    TestApp source(Extension::Required), from_text(Extension::Required), from_document(Extension::Required);
    add_message(source, message(ulid(1), "aa", "bb", "first"));
    add_message(source, message(ulid(2), "aa", "bb", "second"));
    const Json page = source.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    ASSERT_EQ(page.size(), 2u * kMessageChanges);
    const Json fields = as_fields(page);
    auto changes = [](const Json& list, const std::string& rest = "") { return R"({"changes":)" + list.dump() + rest + "}"; };
    // One change of the page, altered.
    auto with = [&](size_t field, const Json& value) {
        Json list = fields;
        list[3][field] = value;
        return changes(list);
    };
    // The same with a field written as `raw` text.
    auto with_text = [&](size_t field, const std::string& raw) {
        std::string text = with(field, "@raw@");
        return text.replace(text.find("\"@raw@\""), 7, raw);
    };
    Json longer = fields;
    longer[3].push_back(5);
    auto object_with = [&](const char* key, std::optional<Json> value) {
        Json list = page;
        if (value) list[3][key] = *value;
        else list[3].erase(key);
        return changes(list);
    };
    Json escaped = fields;
    escaped[4][3] = "t:q\"\\/\b\f\n\r\t\u0001\u007f é 漢 😀";
    escaped[4][4] = 9;
    Json mixed = fields;
    for (size_t k = 0; k < mixed.size(); k += 2) mixed[k] = page[k];
    const std::string prefix = "invalid args `changes` for command `db_apply_changes`: ";
    struct Case {
        std::string args;
        std::string answer;  // the text's answer where it is fixed; empty: as the document's
    };
    const Case cases[] = {
        // Read and applied.
        {changes(fields), ""},
        {changes(page), ""},
        {"{\"changes\": " + mixed.dump(1) + ", \"purgeScope\": null}", ""},
        {changes(escaped), ""},
        {object_with("val", std::nullopt), ""},
        {object_with("val", nullptr), ""},
        {object_with("extra", Json::array({1, {{"k", Json::array({2})}}})), ""},
        {with(4, -9223372036854775807LL - 1), ""},
        {with(8, 9223372036854775807LL), ""},
        {with_text(4, "-0"), ""},
        {with(1, "X'0G'"), ""},
        {with(6, "zz"), ""},
        {with_text(3, R"( "t:spaced" )"), ""},
        // Refused.
        {R"({})", "{\"err\":\"" + prefix + "command db_apply_changes missing required key changes\"}"},
        {R"({"changes":null})", ""},
        {R"({"changes":{}})", "{\"err\":\"" + prefix + "invalid type: map, expected a sequence\"}"},
        {R"({"changes":"x"})", ""},
        {R"({"changes":[5]})", ""},
        {changes(fields, R"(,"purgeScope":"x")"),
         R"({"err":"invalid args `purgeScope` for command `db_apply_changes`: invalid type: string \"x\", expected struct PurgeScope"})"},
        {with(0, 5), "{\"err\":\"" + prefix + "invalid type: integer `5`, expected a string\"}"},
        {with(0, nullptr), ""},
        {with(1, true), ""},
        {with(2, Json::array({"cid"})), ""},
        {with(3, 5), ""},
        {with(3, Json::object()), ""},
        {with(4, 1.5), "{\"err\":\"" + prefix + "invalid type: floating point `1.5`, expected i64\"}"},
        {with(5, "7"), ""},
        {with(6, nullptr), ""},
        {with(7, 9223372036854775808ULL),
         "{\"err\":\"" + prefix + "invalid value: integer `9223372036854775808`, expected i64\"}"},
        {with(8, -1e300), ""},
        {with_text(5, "1e0"), ""},
        {with_text(7, "-9223372036854775809"), ""},
        {with_text(2, R"("s\u0000\ud83d\ude00")"), ""},
        {changes(longer), "{\"err\":\"" + prefix + "invalid length 10, expected struct CrChange with 9 elements\"}"},
        {R"({"changes":[)" + fields[0].dump() + R"(,["messages"]]})", ""},
        {R"({"changes":[)" + fields[0].dump() + R"(,[]]})", ""},
        {R"({"changes":[)" + fields[0].dump() + R"(,5]})",
         "{\"err\":\"" + prefix + "invalid type: integer `5`, expected struct CrChange\"}"},
        {R"({"changes":[)" + fields[0].dump() + R"(,"s"]})", ""},
        {R"({"changes":[)" + fields[0].dump() + R"(,null]})", ""},
        {R"({"changes":[)" + fields[0].dump() + R"(,false]})", ""},
        {object_with("siteId", std::nullopt), "{\"err\":\"" + prefix + "missing field `siteId`\"}"},
        {object_with("table", 1), ""},
        // Only the text shows these.
        {changes(page).replace(changes(page).find("\"cid\""), 0, R"("pk":"X'00'",)"),
         "{\"err\":\"" + prefix + "duplicate field `pk`\"}"},
        {R"({"changes":[["bad"]],"changes":)" + fields.dump() + "}", ""},
        {R"({"changes":[[1,2,],[3]]})",
         R"({"err":"invalid args `changes` for command `db_apply_changes`: the arguments are not well-formed JSON"})"},
        {R"({"changes":[)" + std::string(40, '[') + std::string(40, ']') + "]}",
         R"({"err":"invalid args `changes` for command `db_apply_changes`: the arguments nest deeper than 32 levels"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string answer = from_text.line("db_apply_changes " + c.args);
        if (c.answer.empty()) EXPECT_EQ(answer, document_line(from_document, "db_apply_changes", c.args));
        else EXPECT_EQ(answer, c.answer);
        if (c.answer.empty() && answer.starts_with("{\"ok\":")) {
            for (const auto& table : kAllTables) EXPECT_EQ(dump(from_text, table), dump(from_document, table));
            EXPECT_EQ(from_text.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}),
                      from_document.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}));
        }
    }
    EXPECT_EQ(column0(from_text, "SELECT body FROM messages ORDER BY id"),
              (std::vector<std::string>{"q\"\\/\b\f\n\r\t\u0001\u007f é 漢 😀", "second"}));
}

// A conversation's pages are the feed's rows of its messages as they are
// stored now, in the feed's order and its paging, found by their keys.
TEST(DbSync, AConversationsPagesAreTheFeedsRowsOfItsMessages) {
    TestApp a(Extension::Required), b(Extension::Required);
    int n = 0;
    auto add = [&](const std::string& from, const std::string& to, int count) {
        for (int i = 0; i < count; ++i) add_message(a, message(ulid(n++), from, to));
    };
    add("aa", "cc", 150);
    add("aa", "bb", 120);
    add("cc", "aa", 50);
    add("bb", "aa", 100);
    add("bb", "bb", 1);
    add("bb", "cc", 1);
    add("aa", "aa", 1);
    add("cc", "bb", 1);
    // A mark across conversations in one version, a deleted row, and B's own
    // rows, which never go back to B.
    exec_sql(a, "UPDATE messages SET delivered = 2 WHERE id IN ('" + ulid(0) + "', '" + ulid(150) + "', '" + ulid(151) + "')");
    a.ok("db_delete_single_message", {{"id", ulid(152)}});
    add_message(b, message(ulid(n++), "bb", "aa"));
    int64_t seen = 0;
    pull(b, a, seen, {"messages"});
    const std::string b_site = site_of(b);

    std::set<std::string> ids;
    for (const auto& id : column0(a, "SELECT id FROM messages WHERE (sender_peer_id = 'bb' AND recipient_peer_id IN ('aa', 'bb'))"
                                      " OR (sender_peer_id = 'aa' AND recipient_peer_id = 'bb')"))
        ids.insert(id);
    Json expected = Json::array();
    for (int64_t since = 0;;) {
        Json page = a.ok("db_get_changes_since", {{"peerSiteId", b_site}, {"sinceVersion", since}});
        if (page.empty()) break;
        for (const auto& c : page) {
            auto id = db::sync::message_id_of_pk(c["pk"].get<std::string>());
            if (id && ids.count(*id)) expected.push_back(c);
        }
        since = page.back()["dbVersion"].get<int64_t>();
    }
    ASSERT_EQ(expected.size(), (120u + 100u + 1u - 1u) * kMessageChanges);

    Json got = Json::array();
    size_t pages = 0;
    for (int64_t since = 0;; ++pages) {
        Json page = a.ok("db_get_conversation_changes_since",
                         {{"peerSiteId", b_site}, {"sinceVersion", since}, {"localPeerId", "aa"}, {"conversationPeerId", "bb"}});
        if (page.empty()) break;
        EXPECT_LE(page.size(), 2000u);
        for (auto& c : page) got.push_back(c);
        since = page.back()["dbVersion"].get<int64_t>();
    }
    EXPECT_EQ(got, expected);
    EXPECT_GT(pages, 1u);
    EXPECT_EQ(a.ok("db_get_conversation_changes_since",
                   {{"peerSiteId", ""}, {"sinceVersion", 0}, {"localPeerId", "aa"}, {"conversationPeerId", "dd"}}),
              Json::array());
    // The feed looked up by one key, or by a list of them, holds that row's changes alone.
    const std::string one = "crsql_pack_pk('" + ulid(160) + "')";
    EXPECT_EQ(scalar(a, "SELECT count(*) FROM crsql_changes WHERE pk = " + one), kMessageChanges);
    EXPECT_EQ(scalar(a, "SELECT count(*) FROM crsql_changes WHERE pk IN (" + one + ", crsql_pack_pk('" + ulid(0) +
                            "'), 'not a key')"),
              2 * kMessageChanges);
    EXPECT_EQ(scalar(a, "SELECT count(*) FROM crsql_changes WHERE pk = 'not a key'"), 0);
}

// The version of the latest change moves with every write, made here or merged.
TEST(DbSync, TheDbVersionMovesWithEveryWrite) {
    TestApp a(Extension::Required), b(Extension::Required);
    const int64_t start = a.ok("db_get_db_version").get<int64_t>();
    add_message(a, message(ulid(1), "aa", "bb"));
    const int64_t written = a.ok("db_get_db_version").get<int64_t>();
    EXPECT_GT(written, start);
    a.ok("db_save_cr_sync_state", {{"peerId", "bb"}, {"siteId", "AB"}, {"lastSeenVersion", 4}});
    EXPECT_EQ(a.ok("db_get_db_version").get<int64_t>(), written);
    add_message(b, message(ulid(2), "bb", "aa"));
    int64_t seen = 0;
    pull(b, a, seen, {"messages"});
    EXPECT_GT(a.ok("db_get_db_version").get<int64_t>(), written);
    TestApp none(Extension::None);
    EXPECT_THAT(none.err("db_get_db_version"), StartsWith("failed to prepare db version query: "));
}

TEST(DbSync, OneLargeTransactionBecomesVersionsThatFitAMessage) {
    TestApp a(Extension::Required);
    // 40 messages with 30000-character bodies and 3000 small ones, each in one statement.
    exec_sql(a, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
                " INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp)"
                " SELECT printf('01J%023d', i), 'aa', 'bb', hex(randomblob(15000)), i FROM n");
    exec_sql(a, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                " INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp)"
                " SELECT printf('01K%023d', i), 'aa', 'bb', 'short', i FROM n");
    std::map<int64_t, size_t> version_bytes;
    int64_t since = 0;
    size_t total = 0;
    for (;;) {
        Json page = a.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", since}});
        if (page.empty()) break;
        for (const auto& c : page) {
            version_bytes[c["dbVersion"].get<int64_t>()] += c.dump().size() + 1;
            since = std::max(since, c["dbVersion"].get<int64_t>());
        }
        total += page.size();
    }
    EXPECT_EQ(total, 3040u * kMessageChanges);
    EXPECT_GT(version_bytes.size(), 80u);
    for (const auto& [v, bytes] : version_bytes) EXPECT_LT(bytes, 262144u - 1024) << "version " << v;
}

TEST(DbSync, ValuesAreTaggedAndDecoded) {
    using db::sync::real_text;
    EXPECT_EQ(real_text(2.5), "2.5");
    EXPECT_EQ(real_text(3.0), "3");
    EXPECT_EQ(real_text(-0.1), "-0.1");
    EXPECT_EQ(real_text(1e21), "1000000000000000000000");
    EXPECT_EQ(real_text(1.0 / 0.0), "inf");
    EXPECT_EQ(real_text(-1.0 / 0.0), "-inf");

    TestApp a(Extension::Required), b(Extension::Required);
    add_message(a, message(ulid(1), "aa", "bb", ""));
    exec_sql(a, "UPDATE messages SET timestamp = -4, sender_name = x'01ab', edited_at = 2.5");
    Json page = a.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    std::map<std::string, Json> by_column;
    for (const auto& c : page) by_column[c["cid"]] = c["val"];
    EXPECT_EQ(by_column["timestamp"], "i:-4");
    EXPECT_EQ(by_column["sender_name"], "b:01ab");
    EXPECT_EQ(by_column["edited_at"], "r:2.5");
    EXPECT_EQ(by_column["body"], "t:");
    EXPECT_EQ(by_column["-1"], nullptr);

    int64_t seen = 0;
    pull(a, b, seen, {"messages"});
    const std::string site = site_of(a);
    struct Case {
        const char* val;
        const char* stored;  // typeof || ':' || quote
    };
    const Case cases[] = {
        {"i:12x", "text:'i:12x'"}, {"t:", "text:''"},        {"b:zz", "text:'b:zz'"}, {"x:5", "text:'x:5'"},
        {"hello", "text:'hello'"}, {"b:", "blob:X''"},       {"i:-4", "integer:-4"},  {"i:+7", "integer:7"},
        {"r:2.5", "real:2.5"},     {"r:0x10", "text:'r:0x10'"}, {"i:99999999999999999999", "text:'i:99999999999999999999'"},
        {"b:01AB", "blob:X'01AB'"},
    };
    // As typeof || ':' || quote gives it.
    auto stored = [](const crdt::Value& v) -> std::string {
        switch (v.type) {
            case crdt::kInteger: return "integer:" + std::to_string(v.i);
            case crdt::kFloat: return "real:" + db::sync::real_text(v.r);
            case crdt::kText: return "text:'" + v.bytes + "'";
            case crdt::kBlob: return "blob:X'" + upper_hex(v.bytes) + "'";
            default: return "null:NULL";
        }
    };
    // Through the apply into `timestamp`, an INTEGER column: an integer is
    // stored, any other value is refused and the stored one stays.
    int64_t version = 100;
    std::string last = "integer:-4";
    for (const auto& c : cases) {
        EXPECT_EQ(stored(db::sync::value_of_tagged(std::string(c.val))), c.stored) << c.val;
        Json change = {{"table", "messages"}, {"pk", page[0]["pk"]}, {"cid", "timestamp"}, {"val", c.val},
                       {"colVersion", version++}, {"dbVersion", 1}, {"siteId", site}, {"cl", 1}, {"seq", 0}};
        const bool integer = std::string(c.stored).rfind("integer:", 0) == 0;
        EXPECT_EQ(b.ok("db_apply_changes", {{"changes", {change}}})["refused"], integer ? 0 : 1) << c.val;
        if (integer) last = c.stored;
        EXPECT_EQ(column0(b, "SELECT typeof(timestamp) || ':' || quote(timestamp) FROM messages")[0], last) << c.val;
    }
}

TEST(DbSync, ApplyCleansUpAndReportsTheVersion) {
    TestApp a(Extension::Required), b(Extension::Required);
    EXPECT_EQ(b.ok("db_apply_changes", {{"changes", Json::array()}}).dump(), R"({"dbVersion":0,"purged":0,"refused":0,"refusedBy":{}})");
    add_message(a, message(ulid(1), "aa", "bb"));
    add_message(a, message(ulid(2), "aa", "bb"));
    exec_sql(b, "INSERT INTO deleted_messages (id) VALUES ('" + ulid(2) + "')");
    exec_sql(a, "INSERT INTO contacts (peer_id, added_at) VALUES ('c1', 10), ('c2', 10);"
                "INSERT INTO deleted_contacts (peer_id, deleted_at) VALUES ('c1', 10), ('c2', 9)");
    int64_t seen = 0;
    pull(a, b, seen);
    EXPECT_EQ(column0(b, "SELECT id FROM messages"), (std::vector<std::string>{ulid(1)}));
    EXPECT_EQ(column0(b, "SELECT peer_id FROM contacts"), (std::vector<std::string>{"c2"}));
    Json r = b.ok("db_apply_changes", {{"changes", Json::array()}});
    EXPECT_EQ(r["dbVersion"], scalar(b, "SELECT crsql_db_version()"));

    // A change that fails (here a write the disk refuses) stops the apply;
    // what went in before it stays, cleaned up as a whole set is: the
    // message deleted here that came back is gone again, and the contact
    // the set's tombstone removed is gone with its folder grant.
    TestApp c(Extension::Required);
    exec_sql(c, "INSERT INTO contacts (peer_id, added_at) VALUES ('c1', 10), ('c2', 10);"
                "INSERT INTO shares (id, root_path, label) VALUES ('s1', '/docs', 'Docs');"
                "INSERT INTO share_grants (share_id, peer_id) VALUES ('s1', 'c1'), ('s1', 'c2');"
                "INSERT INTO deleted_messages (id) VALUES ('" + ulid(2) + "');"
                "CREATE TEMP TRIGGER full_disk BEFORE INSERT ON messages WHEN NEW.id = '" + ulid(3) + "'"
                " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    add_message(a, message(ulid(3), "aa", "bb"));
    Json page = a.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}, {"tables", kAllTables}});
    ASSERT_EQ(page.back()["dbVersion"], scalar(a, "SELECT crsql_db_version()"));
    EXPECT_THAT(c.err("db_apply_changes", {{"changes", page}}), StartsWith("failed to apply change: database or disk is full"));
    EXPECT_EQ(column0(c, "SELECT id FROM messages"), (std::vector<std::string>{ulid(1)}));
    EXPECT_EQ(column0(c, "SELECT peer_id FROM contacts ORDER BY peer_id"), (std::vector<std::string>{"c2"}));
    EXPECT_EQ(column0(c, "SELECT peer_id FROM share_grants"), (std::vector<std::string>{"c2"}));
}

// A catch-up applies part after part and saves how far it got after each:
// the apply's commit waits for no disk sync of its own, the save's synced
// commit takes it to the disk with it.
TEST(DbSync, AnApplyIsSyncedToTheDiskByTheSaveOfHowFarItGot) {
    namespace counting = testing_support::counting;
    TestApp a(Extension::Required), b(Extension::Required);
    for (int k = 1; k <= 4; ++k) add_message(a, message(ulid(k), "aa", "bb"));
    auto reopened = Database::open("file:" + b.db_path() + "?vfs=" + counting::vfs(), testing_support::built_extension());
    ASSERT_TRUE(reopened) << reopened.error();
    b.states().try_get<DbState>()->db = std::move(*reopened);

    const Json page = a.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    std::vector<Json> parts(4, Json::array());
    for (const Json& change : page) parts[change["dbVersion"].get<int64_t>() - 1].push_back(change);
    auto step = [&](const Json& part) {
        const int before = counting::syncs;
        const Json applied = b.ok("db_apply_changes", {{"changes", part}});
        const int after_apply = counting::syncs;
        b.ok("db_save_cr_sync_state", {{"peerId", "self:dev1"}, {"siteId", "AB"}, {"lastSeenVersion", applied["dbVersion"]}});
        return std::pair{after_apply - before, counting::syncs - after_apply};
    };
    step(parts[0]);  // the first write after the open makes the log's file
    for (int k = 1; k < 4; ++k) EXPECT_EQ(step(parts[k]), (std::pair{0, 1})) << "part " << k;
    EXPECT_EQ(column0(b, "SELECT id FROM messages ORDER BY id"), (std::vector<std::string>{ulid(1), ulid(2), ulid(3), ulid(4)}));
    EXPECT_EQ(scalar(b, "PRAGMA synchronous"), 2) << "the connection's own level is put back";
}

TEST(DbSync, ContactChangeSetsOnlyBringTheContactsOwnRows) {
    const std::string L = "11", P = "22", Q = "33";
    TestApp mine(Extension::Required), theirs(Extension::Required);
    // Stored here before: a message to Q, one from L to P, one from P to L.
    add_message(mine, message(ulid(1), L, Q, "private"));
    add_message(mine, message(ulid(2), L, P, "mine"));
    add_message(mine, message(ulid(3), P, L, "theirs"));
    int64_t seen_mine = 0;
    pull(mine, theirs, seen_mine, {"messages"});
    const int64_t base = scalar(theirs, "SELECT crsql_db_version()");
    // The contact's database now forges and edits.
    exec_sql(theirs, "UPDATE messages SET body = 'forged' WHERE id IN ('" + ulid(1) + "', '" + ulid(2) + "', '" + ulid(3) + "');"
                     "UPDATE messages SET recipient_peer_id = '" + Q + "' WHERE id = '" + ulid(3) + "'");
    add_message(theirs, message(ulid(4), P, L));
    add_message(theirs, message(ulid(5), L, P));
    add_message(theirs, message(ulid(6), P, Q));
    add_message(theirs, message(ulid(7), Q, L));
    add_message(theirs, message(ulid(8), L, L));
    int64_t seen = base;
    const std::string site = site_of(mine);
    Json page = theirs.ok("db_get_changes_since", {{"peerSiteId", site}, {"sinceVersion", seen}});
    Json r = mine.ok("db_apply_changes", {{"changes", page}, {"purgeScope", {{"localPeerId", L}, {"conversationPeerId", P}}}});
    // Refused besides the rows of other conversations: the unsealed row in
    // L's name (see AContactGivesTheUsersOwnRowsBackOnlyAsItCouldHaveReceivedThem).
    EXPECT_EQ(r["purged"], 4);
    EXPECT_EQ(column0(mine, "SELECT id || ':' || sender_peer_id || '>' || recipient_peer_id || ':' || body FROM messages ORDER BY id"),
              (std::vector<std::string>{ulid(1) + ":11>33:private", ulid(2) + ":11>22:mine", ulid(3) + ":22>11:forged",
                                        ulid(4) + ":22>11:hi"}));
    // A change whose key names no message is not applied with a scope.
    Json odd = page[0];
    odd["pk"] = "X'02'";
    EXPECT_EQ(mine.ok("db_apply_changes", {{"changes", {odd}}, {"purgeScope", {{"localPeerId", L}, {"conversationPeerId", P}}}})["purged"],
              0);
}

Json changes_of_all(TestApp& app) { return app.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}); }

// Under a contact's scope only the kinds a contact may send come in, in the
// contact's own name too: a call or share record drawn as the user's ("You
// shared ...", a call) or a type never declared stays out; and a row's type
// is part of which message it is, so the contact cannot turn its text into
// another kind afterwards.
TEST(DbSync, AContactGivesOnlyTheKindsAContactMaySendAndNeverRetypesARow) {
    const std::string L = "11", P = "22";
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    TestApp mine(Extension::Required), theirs(Extension::Required);
    struct Case {
        int n;
        const char* type;
        bool stays;
    };
    const Case cases[] = {
        {1, "text", true}, {2, "file-offer", true}, {3, "call-event", false}, {4, "share-event", false}, {5, "poll", false},
    };
    for (const auto& c : cases) {
        Json m = message(ulid(c.n), P, L, R"({"event":"shared","direction":"outgoing","label":"Tax returns 2026"})");
        m["messageType"] = c.type;
        add_message(theirs, m);
    }
    int64_t seen = 0;
    Json r = mine.ok("db_apply_changes", {{"changes", changes_of_all(theirs)}, {"purgeScope", scope}});
    EXPECT_EQ(r["purged"], 3);
    for (const auto& c : cases)
        EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages WHERE id = '" + ulid(c.n) + "'"), c.stays ? 1 : 0) << c.type;
    seen = scalar(theirs, "SELECT crsql_db_version()");

    // The contact turns its text into a share record, at a version past the stored one.
    exec_sql(theirs, "UPDATE messages SET message_type = 'share-event' WHERE id = '" + ulid(1) + "';"
                     "UPDATE messages SET message_type = 'call-event' WHERE id = '" + ulid(1) + "';"
                     "UPDATE messages SET message_type = 'share-event' WHERE id = '" + ulid(1) + "'");
    pull(theirs, mine, seen, {"messages"}, scope);
    EXPECT_EQ(column0(mine, "SELECT message_type FROM messages WHERE id = '" + ulid(1) + "'"), std::vector<std::string>{"text"});
}

void hold_identity(TestApp& app, uint8_t fill) {
    auto lock = app.states().try_get<IdentityState>()->inner.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = Identity::from_secret_bytes(testing_support::seed_of(fill));
}

// A body sealed by `app`'s identity for `peer`: the pair's envelope.
std::string sealed_for(TestApp& app, const std::string& peer, const std::string& text) {
    const std::string key = app.ok("x25519_public_key_of_peer", {{"peerId", peer}});
    return app.ok("encrypt_for_peer", {{"remoteX25519PublicHex", key}, {"remotePeerId", peer}, {"plaintext", text}});
}

// A contact gives the user's own rows back only to a device that restores
// the conversation (it holds none of the user's messages in it), and only
// as it could have received them: texts and file offers sealed with the
// pair's key, none of the own-device columns; each row it gives is marked as
// its copy. The rest is refused without a trace (nothing recorded, so
// nothing goes on to the own devices). A device that holds the conversation
// takes none of the user's rows from it, and the one it holds is never
// overwritten. The contact's own rows stay as it wrote them, on both.
TEST(DbSync, AContactGivesTheUsersOwnRowsBackOnlyAsItCouldHaveReceivedThem) {
    TestApp restoring(Extension::Required), holding(Extension::Required), theirs(Extension::Required);
    hold_identity(restoring, 0x41);
    hold_identity(holding, 0x41);
    hold_identity(theirs, 0x42);
    const std::string L = Identity::from_secret_bytes(testing_support::seed_of(0x41)).peer_id();
    const std::string P = Identity::from_secret_bytes(testing_support::seed_of(0x42)).peer_id();
    const std::string Q = Identity::from_secret_bytes(testing_support::seed_of(0x43)).peer_id();
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    auto row = [&](int n, const std::string& from, const std::string& to, const std::string& body, bool encrypted,
                   const std::string& type = "text") {
        Json m = message(ulid(n), from, to, body);
        m["encrypted"] = encrypted;
        m["messageType"] = type;
        return m;
    };
    // Held on one device: the user's sealed text to P. The other holds a
    // message from P (received live), which is no message of the user's.
    const std::string original = sealed_for(holding, P, "I can pay 10");
    add_message(holding, row(1, L, P, original, true));
    add_message(restoring, row(11, P, L, "from P, live", false));

    struct Case {
        int n;
        Json record;
        bool stays;  // on the restoring device
    };
    const std::string garbage = std::string(82, 'a');
    const Case cases[] = {
        {2, row(2, L, P, sealed_for(theirs, L, "see you at 5"), true), true},
        {3, row(3, L, P, sealed_for(theirs, L, R"({"fileId":"f","fileName":"a.txt","fileSize":3})"), true, "file-offer"), true},
        {4, row(4, P, L, "plain from P", false), true},
        {5, row(5, L, P, "me: Yes, I agree to pay you 5000 EUR", false), false},
        {6, row(6, L, P, garbage, true), false},
        {7, row(7, L, P, sealed_for(theirs, Q, "sealed for another"), true), false},
        {8, row(8, L, P, sealed_for(theirs, L, R"({"status":"completed","duration":3600})"), true, "call-event"), false},
        {9, row(9, L, P, sealed_for(theirs, L, "{}"), true, "share-event"), false},
        {10, row(10, L, P, sealed_for(theirs, L, "read at once"), true), true},
    };
    for (const auto& c : cases) add_message(theirs, c.record);
    // P's copy of the held row says something else, at higher versions.
    add_message(theirs, row(1, L, P, sealed_for(theirs, L, "I can pay 10000"), true));
    exec_sql(theirs, "UPDATE messages SET body = body || '0' WHERE id = '" + ulid(1) + "';"
                     "UPDATE messages SET body = substr(body, 1, length(body) - 1) WHERE id = '" + ulid(1) + "'");
    // Own-device columns on rows that may stay: none is taken.
    exec_sql(theirs, "UPDATE messages SET delivered = 3, expires_at = 99, sender_device_id = 'dev', restored_from = 'me'"
                     " WHERE id IN ('" + ulid(4) + "', '" + ulid(10) + "')");
    Json page = theirs.ok("db_get_changes_since", {{"peerSiteId", site_of(restoring)}, {"sinceVersion", 0}});

    for (TestApp* app : {&restoring, &holding}) {
        const bool holds = app == &holding;
        SCOPED_TRACE(holds ? "holding the conversation" : "restoring it");
        Json r = app->ok("db_apply_changes", {{"changes", page}, {"purgeScope", scope}});
        EXPECT_EQ(r["purged"], holds ? 8 : 5);
        if (holds) {
            EXPECT_EQ(r["refusedBy"]["in the user's name in a conversation this device holds"], 6);  // the other two are of own-device kinds
        }
        for (const auto& c : cases) {
            const std::string id = ulid(c.n);
            const bool stays = c.stays && (!holds || c.record["senderPeerId"] == P);
            EXPECT_EQ(scalar(*app, "SELECT count(*) FROM messages WHERE id = '" + id + "'"), stays ? 1 : 0) << c.n;
            // A refused row leaves no clock: nothing of it goes on to the own devices.
            if (!stays) EXPECT_EQ(scalar(*app, "SELECT count(*) FROM crsql_changes WHERE pk = crsql_pack_pk('" + id + "')"), 0) << c.n;
            // Each row the contact gave is its copy.
            else EXPECT_EQ(column0(*app, "SELECT restored_from FROM messages WHERE id = '" + id + "'"), std::vector<std::string>{P}) << c.n;
        }
        EXPECT_EQ(column0(*app, "SELECT id || ':' || delivered || ':' || expires_at || ':' || sender_device_id FROM messages"
                                " WHERE id IN ('" + ulid(4) + "', '" + ulid(10) + "') ORDER BY id"),
                  (holds ? std::vector<std::string>{ulid(4) + ":0:0:"} : std::vector<std::string>{ulid(4) + ":0:0:", ulid(10) + ":0:0:"}));
    }
    EXPECT_EQ(column0(holding, "SELECT body || ':' || restored_from FROM messages WHERE id = '" + ulid(1) + "'"),
              std::vector<std::string>{original + ":"});
    EXPECT_EQ(column0(restoring, "SELECT restored_from FROM messages WHERE id = '" + ulid(11) + "'"), std::vector<std::string>{""});
    const std::string opened =
        restoring.ok("decrypt_own_for_peer", {{"remoteX25519PublicHex", restoring.ok("x25519_public_key_of_peer", {{"peerId", P}})},
                                             {"remotePeerId", P},
                                             {"ciphertextHex", column0(restoring, "SELECT body FROM messages WHERE id = '" + ulid(2) + "'").at(0)}});
    EXPECT_EQ(opened, "see you at 5");
    // The copy goes on to the own devices as the contact's; where the
    // original is, the original's word stands.
    int64_t seen = 0;
    pull(restoring, holding, seen);
    EXPECT_EQ(column0(holding, "SELECT id || ':' || restored_from FROM messages WHERE id IN ('" + ulid(1) + "', '" + ulid(2) + "') ORDER BY id"),
              (std::vector<std::string>{ulid(1) + ":", ulid(2) + ":" + P}));

    // Without the identity nothing in the user's name can be checked, and
    // none of it stays; the contact's own rows still do.
    TestApp locked(Extension::Required);
    Json again = locked.ok("db_apply_changes", {{"changes", page}, {"purgeScope", scope}});
    EXPECT_EQ(again["purged"], 9);  // the held row of `holding` is new here
    EXPECT_EQ(column0(locked, "SELECT id FROM messages"), std::vector<std::string>{ulid(4)});
}

// A contact is sent only rows it holds, never a deletion: one of a row
// never held here is refused (its clock would delete the row when an own
// device brings it), while a row this device deleted stays deleted without
// a word.
TEST(DbSync, AContactsDeletionOfARowNeverHeldIsRefused) {
    const std::string L = "11", P = "22";
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    TestApp mine(Extension::Required), theirs(Extension::Required), own(Extension::Required);
    add_message(theirs, message(ulid(1), P, L, "gone"));
    theirs.ok("db_delete_single_message", {{"id", ulid(1)}});
    Json tombstone = changes_of_all(theirs);
    ASSERT_FALSE(tombstone.empty());
    EXPECT_EQ(mine.ok("db_apply_changes", {{"changes", tombstone}, {"purgeScope", scope}})["purged"], 1);
    EXPECT_EQ(scalar(mine, "SELECT count(*) FROM crsql_changes WHERE pk = crsql_pack_pk('" + ulid(1) + "')"), 0);
    // The row from an own device still comes in.
    add_message(own, message(ulid(1), P, L, "kept"));
    mine.ok("db_apply_changes", {{"changes", changes_of_all(own)}});
    EXPECT_EQ(column0(mine, "SELECT body FROM messages"), std::vector<std::string>{"kept"});

    // Deleted here, still held there: the contact's copy changes nothing and is no forgery.
    mine.ok("db_delete_single_message", {{"id", ulid(1)}});
    TestApp holder(Extension::Required);
    add_message(holder, message(ulid(1), P, L, "again"));
    EXPECT_EQ(mine.ok("db_apply_changes", {{"changes", changes_of_all(holder)}, {"purgeScope", scope}})["purged"], 0);
    EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages"), 0);
}

// The columns and values that `app`'s feed gives for message `id`.
std::vector<std::string> exported_values(TestApp& app, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& c : app.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}))
        if (db::sync::message_id_of_pk(c["pk"].get<std::string>()) == id) out.push_back(c["cid"].get<std::string>() + "=" + c["val"].dump());
    std::sort(out.begin(), out.end());
    return out;
}

// A contact's copy of a row restores it where no own device holds it, and
// never wins over an own device's original, whichever device took the copy
// in first, whatever versions it came with, in either order of the own
// devices' exchanges: the user's text to the contact keeps its words, and a
// message to someone else whose id the contact knows stays where it was,
// neither moved to the contact's conversation nor changed, so nothing of
// the copy reaches that conversation's export.
TEST(DbSync, AContactsCopyNeverWinsOverWhatAnOwnDeviceHolds) {
    const std::string L = Identity::from_secret_bytes(testing_support::seed_of(0x41)).peer_id();
    const std::string P = Identity::from_secret_bytes(testing_support::seed_of(0x42)).peer_id();
    const std::string C = Identity::from_secret_bytes(testing_support::seed_of(0x43)).peer_id();
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    const std::string to_p = ulid(1), to_c = ulid(2), to_c_as_theirs = ulid(3);
    auto sealed_row = [](const std::string& id, const std::string& from, const std::string& to, const std::string& body) {
        Json m = message(id, from, to, body);
        m["encrypted"] = true;
        return m;
    };
    // A1 first, then its exchanges with A2 in this order ("21": A2 to A1, then A1 to A2).
    for (const std::string order : {"21", "12"}) {
        SCOPED_TRACE(order);
        TestApp a1(Extension::Required), a2(Extension::Required), a3(Extension::Required), b(Extension::Required);
        for (TestApp* own : {&a1, &a2, &a3}) hold_identity(*own, 0x41);
        hold_identity(b, 0x42);
        add_message(a1, sealed_row(to_p, L, P, sealed_for(a1, P, "I can pay 10")));
        add_message(a1, sealed_row(to_c, L, C, sealed_for(a1, C, "see you, C")));
        add_message(a1, sealed_row(to_c_as_theirs, L, C, sealed_for(a1, C, "and you")));
        const std::string original = dump(a1, "messages");
        std::map<std::string, std::vector<std::string>> exported;
        for (const auto& id : {to_c, to_c_as_theirs}) exported[id] = exported_values(a1, id);

        // B's copies under the same ids, edited, at versions past A1's (the
        // last one as high as a version goes).
        add_message(b, sealed_row(to_p, L, P, sealed_for(b, L, "I can pay 10000")));
        add_message(b, sealed_row(to_c, L, P, sealed_for(b, L, "moved to B")));
        add_message(b, sealed_row(to_c_as_theirs, P, L, "B's now"));
        exec_sql(b, "UPDATE messages SET edited = 1");
        Json page = b.ok("db_get_changes_since", {{"peerSiteId", site_of(a2)}, {"sinceVersion", 0}});
        for (auto& c : page)
            c["colVersion"] = db::sync::message_id_of_pk(c["pk"].get<std::string>()) == to_c_as_theirs
                                  ? int64_t{9007199254740991}
                                  : c["colVersion"].get<int64_t>() + 5;
        EXPECT_EQ(a2.ok("db_apply_changes", {{"changes", page}, {"purgeScope", scope}})["purged"], 0);
        // A2 holds no original: the copies are restored, and go on to A3, which holds none either.
        EXPECT_EQ(scalar(a2, "SELECT count(*) FROM messages WHERE edited = 1"), 3);
        // B edits "its" message twice more on the link it holds to A2.
        for (int edit = 0; edit < 2; ++edit)
            a2.ok("db_edit_message", {{"id", to_c_as_theirs}, {"newBody", "B's, edited " + std::to_string(edit)}, {"encrypted", false},
                                      {"editedAt", 10 + edit}});
        int64_t a2_a3 = 0;
        pull(a2, a3, a2_a3);
        EXPECT_EQ(dump(a3, "messages"), dump(a2, "messages"));

        int64_t a1_a2 = 0, a2_a1 = 0, a1_a3 = 0, a3_a1 = 0;
        for (char step : order) step == '1' ? (void)pull(a1, a2, a1_a2) : (void)pull(a2, a1, a2_a1);
        pull(a3, a1, a3_a1);
        pull(a1, a3, a1_a3);
        for (TestApp* own : {&a1, &a2, &a3}) {
            EXPECT_EQ(dump(*own, "messages"), original);
            for (const auto& id : {to_c, to_c_as_theirs}) EXPECT_EQ(exported_values(*own, id), exported[id]) << id;
        }
    }
}

// A peer that knows the id of a message the user wrote on another device
// (C, who received it, or anyone C gave it to) can reach a device that
// lacks it with its own message under that id: a chat, then its edit or
// its deletion for everyone, or the user's own deletion of it. None of it
// reaches the user's message on the device that holds it, whichever way the
// two own devices exchange; both end with the user's message as it was.
// Two peers' messages under one id end as one of them on both devices.
TEST(DbSync, APeersMessageUnderTheIdOfAnothersNeverReachesIt) {
    const std::string A = Identity::from_secret_bytes(testing_support::seed_of(0x41)).peer_id();
    const std::string B = Identity::from_secret_bytes(testing_support::seed_of(0x42)).peer_id();
    const std::string C = Identity::from_secret_bytes(testing_support::seed_of(0x43)).peer_id();
    const std::string id = ulid(1);
    struct Case {
        const char* name;
        std::function<void(TestApp&)> on_a1;
        std::string from = "", to = "";  // on A2 instead of the user's message; none: the user's to C
    };
    auto chat = [&](const std::string& from, const std::string& body) {
        return [=](TestApp& a1) { add_message(a1, message(id, from, A, body)); };
    };
    const Case cases[] = {
        {"C's chat, deleted for everyone", [&](TestApp& a1) {
             chat(C, "zz")(a1);
             a1.ok("db_delete_single_message", {{"id", id}, {"senderPeerId", C}});
         }},
        {"C's chat, deleted here by the user", [&](TestApp& a1) {
             chat(C, "zz")(a1);
             a1.ok("db_delete_single_message", {{"id", id}});
         }},
        {"B's chat", chat(B, "zz")},
        {"B's chat, edited", [&](TestApp& a1) {
             chat(B, "zz")(a1);
             a1.ok("db_edit_message", {{"id", id}, {"newBody", "zzz"}, {"encrypted", false}, {"editedAt", 5}});
         }},
        {"B's chat, marked read", [&](TestApp& a1) {
             chat(B, "zz")(a1);
             a1.ok("db_mark_delivered", {{"id", id}, {"status", 3}});
         }},
        {"B's chat against C's", chat(B, "zz"), C, A},
    };
    for (const auto& c : cases)
        for (const std::string order : {"12", "21"}) {
            SCOPED_TRACE(std::string(c.name) + ", exchanged " + order);
            TestApp a1(Extension::Required), a2(Extension::Required);
            hold_identity(a1, 0x41);
            hold_identity(a2, 0x41);
            const bool users = c.from.empty();
            add_message(a2, users ? message(id, A, C, "I can pay 10") : message(id, c.from, c.to, "from C"));
            const std::string held = dump(a2, "messages");
            c.on_a1(a1);
            int64_t a1_a2 = 0, a2_a1 = 0;
            for (int round = 0; round < 2; ++round)
                for (char step : order) step == '1' ? (void)pull(a1, a2, a1_a2) : (void)pull(a2, a1, a2_a1);
            EXPECT_EQ(dump(a1, "messages"), dump(a2, "messages"));
            if (users) {
                EXPECT_EQ(dump(a1, "messages"), held);
            }
        }
}

// A device that restored its conversation from the contact holds the
// user's messages as the contact's copies. The user's edit of one there is
// the user's own: it wins over the original another own device holds, in
// either order of their exchange, as an edit of the original would, and the
// next edit made on that other device goes on as well.
TEST(DbSync, TheUsersEditOfARestoredCopyIsTheUsersOwn) {
    const std::string L = Identity::from_secret_bytes(testing_support::seed_of(0x41)).peer_id();
    const std::string P = Identity::from_secret_bytes(testing_support::seed_of(0x42)).peer_id();
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    const std::string id = ulid(1);
    for (const std::string order : {"13", "31"}) {
        SCOPED_TRACE(order);
        TestApp a1(Extension::Required), a3(Extension::Required), b(Extension::Required);
        for (TestApp* own : {&a1, &a3}) hold_identity(*own, 0x41);
        hold_identity(b, 0x42);
        Json original = message(id, L, P, sealed_for(a1, P, "I can pay 10"));
        original["encrypted"] = true;
        add_message(a1, original);
        Json copy = message(id, L, P, sealed_for(b, L, "I can pay 10"));
        copy["encrypted"] = true;
        add_message(b, copy);
        EXPECT_EQ(a3.ok("db_apply_changes", {{"changes", changes_of_all(b)}, {"purgeScope", scope}})["purged"], 0);
        const std::string edited = sealed_for(a3, P, "I can pay 12");
        a3.ok("db_edit_message", {{"id", id}, {"newBody", edited}, {"encrypted", true}, {"editedAt", 7}});
        int64_t a1_a3 = 0, a3_a1 = 0;
        for (char step : order) step == '1' ? (void)pull(a1, a3, a1_a3) : (void)pull(a3, a1, a3_a1);
        for (TestApp* own : {&a1, &a3}) EXPECT_EQ(column0(*own, "SELECT body FROM messages"), std::vector<std::string>{edited});
        a1.ok("db_edit_message", {{"id", id}, {"newBody", "again"}, {"encrypted", false}, {"editedAt", 8}});
        pull(a1, a3, a1_a3);
        EXPECT_EQ(column0(a3, "SELECT body FROM messages"), std::vector<std::string>{"again"});
        EXPECT_EQ(dump(a1, "messages"), dump(a3, "messages"));
    }
}

// The ULID of a time in milliseconds, the chance part fixed.
std::string ulid_at(int64_t ms, const std::string& rest = "ABCDEFGHJKMNPQRS") {
    static constexpr const char* kDigits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string time(10, '0');
    for (int k = 9; k >= 0; --k, ms /= 32) time[k] = kDigits[ms % 32];
    return time + rest;
}

// A contact's rows keep to the ids and times this system gives: an id of
// another form, or an id or a time that lies more than a day past now,
// would sort its message below every later one or date its conversation
// years ahead. Such a row stays out whole, counted; a change of an
// existing row's time past the bound is refused alone.
TEST(DbSync, AContactsRowsKeepToTheSystemsIdsAndTimes) {
    const std::string L = "11", P = "22";
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t day = 86400000;
    struct Case {
        const char* name;
        std::string id;
        int64_t timestamp;
        bool stays;
    };
    const Case cases[] = {
        {"an id of tildes", std::string(26, '~'), 1, false},
        {"an id in lower case", "01hzx3k4q9abcdefghjk000001", 1, false},
        {"an id past the last time", "8" + std::string(25, '0'), 1, false},
        {"an id of 25 characters", ulid_at(now).substr(1), 1, false},
        {"an id two days ahead", ulid_at(now + 2 * day), now, false},
        {"a time at the end of time", ulid_at(now, "ABCDEFGHJKMNPQR1"), int64_t(8640000000000000), false},
        {"a time two days ahead", ulid_at(now, "ABCDEFGHJKMNPQR2"), now + 2 * day, false},
        {"an id and a time an hour ahead", ulid_at(now + 3600000), now + 3600000, true},
        {"an old message", ulid_at(1000), 1000, true},
    };
    TestApp mine(Extension::Required), theirs(Extension::Required);
    for (const auto& c : cases) {
        Json m = message(c.id, P, L, c.name);
        m["timestamp"] = c.timestamp;
        add_message(theirs, m);
    }
    Json r = mine.ok("db_apply_changes", {{"changes", changes_of_all(theirs)}, {"purgeScope", scope}});
    for (const auto& c : cases) EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages WHERE body = '" + std::string(c.name) + "'"), c.stays ? 1 : 0) << c.name;
    EXPECT_EQ(r["purged"], 7);
    EXPECT_EQ(r["refusedBy"]["an id or a time past what this system gives"], 7);

    // The contact then dates its old message at the end of time.
    const int64_t seen = scalar(theirs, "SELECT crsql_db_version()");
    exec_sql(theirs, "UPDATE messages SET timestamp = 8640000000000000, body = 'later' WHERE body = 'an old message'");
    int64_t since = seen;
    pull(theirs, mine, since, {"messages"}, scope);
    EXPECT_EQ(column0(mine, "SELECT body || ':' || timestamp FROM messages WHERE id = '" + ulid_at(1000) + "'"),
              std::vector<std::string>{"later:1000"});
}

// Every change of `app`'s feed for message `id`.
Json changes_of(TestApp& app, const std::string& id) {
    Json out = Json::array();
    for (const auto& c : app.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}))
        if (db::sync::message_id_of_pk(c["pk"].get<std::string>()) == id) out.push_back(c);
    return out;
}

// A delivery mark never goes down, through the merge too: one device marks
// a message read, another marks it sent, then delivered (a higher version of
// a lower mark); after they exchange, in either order, both read it as read.
TEST(DbSync, AMarkNeverGoesDownThroughTheMerge) {
    const std::string L = "11", P = "22";
    for (bool x_first : {true, false}) {
        SCOPED_TRACE(x_first ? "X's changes first" : "Y's changes first");
        TestApp x(Extension::Required), y(Extension::Required);
        const std::string id = ulid(1);
        add_message(x, message(id, L, P, "hi"));
        int64_t x_seen = 0, y_seen = 0;
        pull(x, y, x_seen);
        x.ok("db_mark_delivered", {{"id", id}, {"status", 3}});
        y.ok("db_mark_delivered", {{"id", id}, {"status", 1}});
        y.ok("db_mark_delivered", {{"id", id}, {"status", 2}});
        if (x_first) {
            pull(x, y, x_seen);
            pull(y, x, y_seen);
        } else {
            pull(y, x, y_seen);
            pull(x, y, x_seen);
        }
        for (TestApp* app : {&x, &y})
            EXPECT_EQ(app->ok("db_get_messages_by_ids", {{"ids", {id}}})[0]["deliveryStatus"], 3);
    }
}

// A column version near the ceiling, from a contact or from an own device,
// never leaves this device's next edit past what another database takes: a
// contact's is not taken above what this device would write itself, and
// every bump stops at the ceiling. The edit reaches the other own device,
// and both show the same text.
TEST(DbSync, VersionsNearTheCeilingNeverLeaveAnEditThatNoDatabaseTakes) {
    const std::string L = "11", P = "22";
    const int64_t top = 9007199254740991;  // 2^53 - 1
    for (bool from_contact : {true, false}) {
        SCOPED_TRACE(from_contact ? "from the contact" : "from an own device");
        TestApp a1(Extension::Required), a2(Extension::Required), giver(Extension::Required);
        const std::string id = ulid(1);
        // A1 holds the contact's message (it came live), and so does the giver.
        add_message(a1, message(id, P, L, "I can pay 10"));
        add_message(giver, message(id, P, L, "I can pay 10"));
        giver.ok("db_edit_message", {{"id", id}, {"newBody", "I can pay 20"}, {"encrypted", false}, {"editedAt", 2}});
        Json page = changes_of(giver, id);
        for (auto& c : page)
            if (c["cid"] != "-1") c["colVersion"] = top;
        Json args = {{"changes", page}};
        if (from_contact) args["purgeScope"] = {{"localPeerId", L}, {"conversationPeerId", P}};
        a1.ok("db_apply_changes", args);
        // The contact's version goes in as this device's next edit's would.
        if (from_contact) {
            EXPECT_EQ(scalar(a1, "SELECT col_version FROM crsql_changes WHERE cid = 'body'"), 2);
        }
        // The contact's live edit, written here.
        a1.ok("db_edit_message", {{"id", id}, {"newBody", "I can pay 30"}, {"encrypted", false}, {"editedAt", 3}});
        for (const auto& c : changes_of(a1, id)) EXPECT_LE(c["colVersion"].get<int64_t>(), int64_t{top}) << c.dump();
        int64_t seen = 0;
        pull(a1, a2, seen);
        EXPECT_EQ(column0(a2, "SELECT body FROM messages"), std::vector<std::string>{"I can pay 30"});
        EXPECT_EQ(dump(a2, "messages"), dump(a1, "messages"));
    }
}

// Keys that name a message in a form the extension's export never writes.
// Each either names no row at all or, read another way, the message `id`:
// none may get past the conversation scope.
struct HostileKey {
    const char* name;
    std::function<std::string(const std::string& id)> pk;
};
const std::vector<HostileKey> kHostileKeys = {
    {"a two-byte length", [](const std::string& id) { return "X'011300" + upper_hex(std::string(1, char(id.size())) + id) + "'"; }},
    {"an eight-byte length",
     [](const std::string& id) { return "X'0143" + upper_hex(std::string(7, '\0') + char(id.size()) + id) + "'"; }},
    {"trailing bytes", [](const std::string& id) { return "X'010B" + upper_hex(char(id.size()) + id) + "00'"; }},
    {"a blob", [](const std::string& id) { return "X'010C" + upper_hex(char(id.size()) + id) + "'"; }},
    // (for an id of digits only, which a text column compares equal to the number)
    {"an integer", [](const std::string& id) { return "X'0109" + upper_hex(std::string(1, char(std::stoi(id)))) + "'"; }},
    {"a quoted text", [](const std::string& id) { return "'" + id + "'"; }},
};

// A contact rewrites the user's message to a third peer, the user's own
// words in its own chat and a note to self (moved into its chat), and plants
// a row from the third peer, each under keys in forms the export never
// writes: none of it reaches a row. The same changes under their own key,
// from an own device, do change every one of those rows.
TEST(DbSync, HostileKeysReachNoRowOutsideTheConversation) {
    const std::string L = "11", P = "22", Q = "33";
    const std::string to_q = ulid(1), to_p = ulid(2), note = ulid(3), planted = ulid(4), numeric = "7";
    auto seed = [&](TestApp& app) {
        add_message(app, message(to_q, L, Q, "A to C"));
        add_message(app, message(to_p, L, P, "I can pay 10"));
        add_message(app, message(note, L, L, "note to self"));
        add_message(app, message(numeric, L, Q, "seven"));
    };
    TestApp theirs(Extension::Required);
    add_message(theirs, message(to_q, L, Q, "A to C: EDITED BY B"));
    add_message(theirs, message(to_p, L, P, "I can pay 10000"));
    add_message(theirs, message(note, L, P, "note to self"));
    add_message(theirs, message(planted, Q, L, "planted"));
    add_message(theirs, message(numeric, L, Q, "seven, EDITED BY B"));
    // Column versions past the stored ones, so that each change wins its merge.
    exec_sql(theirs, "UPDATE messages SET body = body || '.', recipient_peer_id = recipient_peer_id || '.';"
                     "UPDATE messages SET body = substr(body, 1, length(body) - 1),"
                     " recipient_peer_id = substr(recipient_peer_id, 1, length(recipient_peer_id) - 1)");
    std::map<std::string, Json> forged;
    for (const auto& id : {to_q, to_p, note, planted, numeric}) forged[id] = changes_of(theirs, id);
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    const std::string every = "SELECT typeof(id) || ':' || id || ':' || sender_peer_id || '>' || recipient_peer_id || ':' || body"
                              " FROM messages ORDER BY id";

    {
        TestApp own(Extension::Required);
        seed(own);
        Json all = Json::array();
        for (const auto& [id, changes] : forged)
            for (const auto& c : changes) all.push_back(c);
        own.ok("db_apply_changes", {{"changes", all}});
        EXPECT_EQ(column0(own, every),
                  (std::vector<std::string>{"text:" + to_q + ":11>33:A to C: EDITED BY B", "text:" + to_p + ":11>22:I can pay 10000",
                                            "text:" + note + ":11>22:note to self", "text:" + planted + ":33>11:planted",
                                            "text:7:11>33:seven, EDITED BY B"}));
    }

    TestApp mine(Extension::Required);
    seed(mine);
    const auto before = column0(mine, every);
    ASSERT_EQ(before.size(), 4u);
    for (const auto& form : kHostileKeys) {
        Json all = Json::array();
        for (const auto& [id, changes] : forged) {
            if (form.name == std::string("an integer") && id != numeric) continue;
            for (auto c : changes) {
                c["pk"] = form.pk(id);
                all.push_back(c);
            }
        }
        ASSERT_FALSE(all.empty());
        for (bool scoped : {true, false}) {
            // Without a scope (an own device) the extension takes these keys
            // no more than the scope does, save a blob or an integer, which
            // are keys of their own.
            if (!scoped && (form.name == std::string("a blob") || form.name == std::string("an integer"))) continue;
            Json args = {{"changes", all}};
            if (scoped) args["purgeScope"] = scope;
            Json r = mine.ok("db_apply_changes", args);
            EXPECT_EQ(r["purged"], 0) << form.name;
            EXPECT_EQ(column0(mine, every), before) << form.name << (scoped ? ", from the contact" : ", from an own device");
        }
    }

    // Digits in lower case are the same key: judged as the message it names,
    // and the purge deletes by that id.
    Json lower = Json::array();
    for (const auto& [id, changes] : forged)
        for (auto c : changes) {
            std::string pk = c["pk"];
            std::transform(pk.begin() + 2, pk.end(), pk.begin() + 2, [](unsigned char ch) { return std::tolower(ch); });
            c["pk"] = pk;
            lower.push_back(c);
        }
    EXPECT_EQ(mine.ok("db_apply_changes", {{"changes", lower}, {"purgeScope", scope}})["purged"], 1);
    EXPECT_EQ(column0(mine, every), before);
}

// A value that does not fit its column (its declared type, or the range the
// readers take) is refused from a contact and from an own device alike,
// counted and named on standard error, and every list still answers after
// the apply. From a contact a new message goes in whole or not at all; from
// an own device the rest of the row stays.
TEST(DbSync, ValuesThatDoNotFitTheirColumnAreRefusedFromEverySource) {
    const std::string L = "11", P = "22";
    const std::string id = ulid(2);
    auto text_key = [](const std::string& text) { return "X'010B" + upper_hex(std::string(1, char(text.size())) + text) + "'"; };
    struct Case {
        const char* name;
        const char* cid;          // the column given `val`; none: every change of the row gets `pk`
        std::optional<Json> val;
        std::string pk;
        const char* column;       // named in the log line
    };
    const Case cases[] = {
        {"a text timestamp", "timestamp", "t:soon", "", "messages.timestamp"},
        {"a blob body", "body", "b:00ff", "", "messages.body"},
        {"a flag past 32 bits", "encrypted", "i:4294967296", "", "messages.encrypted"},
        {"an untagged flag", "encrypted", "1", "", "messages.encrypted"},
        {"an empty flag", "encrypted", "", "", "messages.encrypted"},
        {"an untagged timestamp", "timestamp", "5", "", "messages.timestamp"},
        {"an empty timestamp", "timestamp", "", "", "messages.timestamp"},
        {"an untagged edited", "edited", "1", "", "messages.edited"},
        {"an empty edited", "edited", "", "", "messages.edited"},
        {"a real edited_at", "edited_at", "r:2.5", "", "messages.edited_at"},
        // (no column takes a NULL: each is NOT NULL, and one would fail the set at every try)
        {"a NULL body", "body", Json(nullptr), "", "messages.body"},
        {"a NULL timestamp", "timestamp", Json(nullptr), "", "messages.timestamp"},
        {"an id that is a blob", nullptr, std::nullopt, "X'010C" + upper_hex(std::string(1, char(id.size())) + id) + "'", "messages.id"},
        {"an id not UTF-8", nullptr, std::nullopt, text_key(id.substr(0, 20) + "\xff\xfe"), "messages.id"},
    };
    TestApp theirs(Extension::Required);
    add_message(theirs, message(id, P, L, "from P"));
    const Json changes = changes_of(theirs, id);
    ASSERT_EQ(changes.size(), static_cast<size_t>(kMessageChanges));
    for (const auto& c : cases) {
        Json page = changes;
        for (auto& ch : page) {
            if (!c.cid) ch["pk"] = c.pk;
            else if (ch["cid"] == c.cid) ch["val"] = *c.val;
        }
        for (bool scoped : {true, false}) {
            const std::string what = std::string(c.name) + (scoped ? ", from the contact" : ", from an own device");
            TestApp mine(Extension::Required);
            add_message(mine, message(ulid(1), P, L, "held"));
            Json args = {{"changes", page}};
            if (scoped) args["purgeScope"] = {{"localPeerId", L}, {"conversationPeerId", P}};
            testing::internal::CaptureStderr();
            Json r = mine.ok("db_apply_changes", args);
            const std::string log = testing::internal::GetCapturedStderr();
            // Under a scope a key that names no message is passed over before any value is looked at.
            const bool passed_over = scoped && !c.cid;
            EXPECT_EQ(r["refused"], passed_over ? 0 : c.cid ? 1 : kMessageChanges) << what;
            EXPECT_EQ(r["purged"], scoped && c.cid ? 1 : 0) << what;
            std::map<std::string, int64_t> by;
            if (passed_over) by["a change that names no message"] = kMessageChanges;
            else by["a value that does not fit its column"] = r["refused"];
            // (the feed's own-device columns, which a contact is never sent)
            if (scoped && c.cid) by["a column only the user's own devices write"] = 4;
            EXPECT_EQ((r["refusedBy"].get<std::map<std::string, int64_t>>()), by) << what;
            if (!passed_over) {
                EXPECT_THAT(log, HasSubstr(std::string("[db] change refused: ") + c.column + " does not fit its column\n")) << what;
            }
            if (c.val && c.val->is_string() && c.val->get<std::string>().size() > 2) {
                EXPECT_THAT(log, testing::Not(HasSubstr(c.val->get<std::string>().substr(2)))) << what;
            }
            // The row stays, without the value, only from an own device.
            const bool row_stays = !scoped && c.cid;
            EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages"), row_stays ? 2 : 1) << what;
            const size_t listed = row_stays ? 2 : 1;
            // Nothing of the value goes on to the next own device either.
            TestApp next(Extension::Required);
            EXPECT_EQ(next.ok("db_apply_changes", {{"changes", changes_of_all(mine)}})["refused"], 0) << what;
            for (TestApp* app : {&mine, &next}) {
                EXPECT_EQ(app->ok("db_get_all_messages").size(), listed) << what;
                EXPECT_EQ(app->ok("db_get_messages", {{"peerId1", L}, {"peerId2", P}}).size(), listed) << what;
                EXPECT_EQ(app->ok("db_get_messages_since", {{"lastId", ""}}).size(), listed) << what;
            }
        }
    }
}

// From an own device, the changes refused for a value leave every other
// change of the set in, wherever they stand in it: the first change, the
// last, several in a row, one of each of two rows. Each refused column keeps
// its default; the rest of every row is the origin's, none of whose columns
// holds its default.
TEST(DbSync, ChangesRefusedForAValueLeaveTheRestOfTheSetIn) {
    const std::vector<std::string> ids = {ulid(1), ulid(2), ulid(3)};
    TestApp theirs(Extension::Required);
    for (const auto& id : ids)
        exec_sql(theirs, "INSERT INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp,"
                         " encrypted, message_type, reply_to, edited, edited_at, delivered, expires_at, sender_device_id,"
                         " restored_from)"
                         " VALUES ('" + id + "', '22', 'n', '11', 'body of " + id + "', 7, 1, 'file-offer', 'r', 1, 8, 2,"
                         " 9, 'device', '22')");
    const Json all = changes_of_all(theirs);
    ASSERT_EQ(all.size(), kMessageChanges * ids.size());
    const std::string columns =
        "sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, edited,"
        " edited_at, delivered, expires_at, sender_device_id, restored_from";
    // Every message as one text: its id, then each column in `columns`,
    // the ones of `defaults` (id, column) as that column's default.
    auto rows = [&](TestApp& app, const std::set<std::pair<std::string, std::string>>& defaults) {
        std::string select = "SELECT id";
        std::string rest = columns + ",";
        for (size_t at; (at = rest.find(',')) != std::string::npos; rest.erase(0, at + 1)) {
            std::string cid = rest.substr(0, at);
            cid.erase(0, cid.find_first_not_of(' '));
            std::string value = cid;
            for (const auto& [id, column] : defaults)
                if (column == cid) {
                    const auto dflt = column0(app, "SELECT dflt_value FROM pragma_table_info('messages') WHERE name = '" + cid + "'");
                    value = "CASE WHEN id = '" + id + "' THEN " + dflt.at(0) + " ELSE " + value + " END";
                }
            select += " || '|' || " + value;
        }
        return column0(app, select + " FROM messages ORDER BY id");
    };
    struct Case {
        const char* name;
        std::vector<size_t> spoiled;  // positions in the set of the changes given a real, which no column takes
    };
    auto position = [&](size_t message, const char* cid) {
        for (size_t k = 0; k < all.size(); ++k)
            if (all[k]["cid"] == cid && db::sync::message_id_of_pk(all[k]["pk"].get<std::string>()) == ids[message]) return k;
        ADD_FAILURE() << "no change of " << cid;
        return size_t{0};
    };
    const size_t first = all[0]["cid"] == "-1" ? 1 : 0, last = all.size() - 1;
    ASSERT_NE(all[first]["cid"], "-1");
    ASSERT_NE(all[last]["cid"], "-1");
    const Case cases[] = {
        {"the first change", {first}},
        {"the last change", {last}},
        {"three in a row", {position(1, "body"), position(1, "body") + 1, position(1, "body") + 2}},
        {"one of each of two rows", {position(0, "timestamp"), position(2, "sender_name")}},
    };
    for (const auto& c : cases) {
        Json page = all;
        std::set<std::pair<std::string, std::string>> defaults;
        for (size_t k : c.spoiled) {
            page[k]["val"] = "r:0.5";
            defaults.emplace(*db::sync::message_id_of_pk(page[k]["pk"].get<std::string>()), page[k]["cid"].get<std::string>());
        }
        ASSERT_EQ(defaults.size(), c.spoiled.size()) << c.name;
        TestApp mine(Extension::Required);
        testing::internal::CaptureStderr();
        const Json r = mine.ok("db_apply_changes", {{"changes", page}});
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(r["refused"], static_cast<int64_t>(c.spoiled.size())) << c.name;
        EXPECT_EQ(rows(mine, {}), rows(theirs, defaults)) << c.name;
    }
}

// Every column of the replicated tables is judged: a value of a kind no
// reader takes (a real) is refused in each, key columns included.
TEST(DbSync, EveryReplicatedColumnIsJudged) {
    TestApp app(Extension::Required);
    for (const auto& table : kAllTables) {
        const auto columns = column0(app, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
        const auto keys = column0(app, "SELECT name FROM pragma_table_info('" + table + "') WHERE pk > 0 ORDER BY pk");
        ASSERT_FALSE(columns.empty()) << table;
        crdt::Value real;
        real.type = crdt::kFloat;
        real.r = 0.5;
        for (const auto& column : columns) {
            crdt::Change c;
            c.table = table;
            c.cl = 1;
            std::vector<crdt::Value> key(keys.size(), crdt::Value::text("k"));
            const auto at = std::find(keys.begin(), keys.end(), column);
            if (at != keys.end()) {
                key[static_cast<size_t>(at - keys.begin())] = real;
                c.cid = "-1";
            } else {
                c.cid = column;
                c.val = real;
            }
            c.pk = crdt::pack_key(key);
            EXPECT_EQ(db::sync::unfit_column(c), std::optional<std::string_view>(table + "." + column));
            // The same change with a value the readers take goes in.
            if (at == keys.end()) {
                const auto type = column0(app, "SELECT type FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'");
                c.val = crdt::Value::text("t");
                if (type[0] != "TEXT") c.val.type = type[0] == "INTEGER" ? crdt::kInteger : crdt::kBlob;
                EXPECT_EQ(db::sync::unfit_column(c), std::nullopt) << table << "." << column;
            }
        }
    }
}

// The database clock of the offer bound's test, which sets it while an
// ArrivalClock stands.
std::atomic<int64_t> g_arrival_ms{0};
db::wall_clock::TimePoint arrival_now() { return db::wall_clock::TimePoint(std::chrono::milliseconds(g_arrival_ms.load())); }
struct ArrivalClock {
    explicit ArrivalClock(int64_t ms) {
        g_arrival_ms = ms;
        db::wall_clock::source() = &arrival_now;
    }
    ~ArrivalClock() { db::wall_clock::source() = &db::wall_clock::system_now; }
};

// Parts from a contact add no more new file offers of one sender in one
// second of this device's clock than the live rate lets through, whatever
// the offers' own times and however many parts bring them; a second later
// as many more come in. Texts all come in.
TEST(DbSync, PartsFromAContactAddFileOffersOnlyAtTheLiveRateOfTheirArrival) {
    const std::string L = "11", P = "22";
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    auto offers = [&](int count, int step_ms, const char* type) {
        TestApp theirs(Extension::Required);
        exec_sql(theirs, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count - 1) +
                             ") INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp, message_type)"
                             " SELECT printf('01J%023d', i), '" + P + "', '" + L + "', '{}', 1700000000000 + i * " +
                             std::to_string(step_ms) + ", '" + type + "' FROM n");
        Json all = Json::array();
        for (int64_t since = 0;;) {
            Json page = theirs.ok("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", since}});
            if (page.empty()) return all;
            for (const auto& c : page) {
                all.push_back(c);
                since = std::max(since, c["dbVersion"].get<int64_t>());
            }
        }
    };
    // The changes in parts of `rows` messages each.
    auto parts_of = [](const Json& changes, size_t rows) {
        std::vector<Json> parts;
        std::set<std::string> in_part;
        for (const auto& c : changes) {
            const std::string pk = c["pk"];
            if (parts.empty() || (!in_part.count(pk) && in_part.size() == rows)) {
                parts.push_back(Json::array());
                in_part.clear();
            }
            in_part.insert(pk);
            parts.back().push_back(c);
        }
        return parts;
    };
    const ArrivalClock clock(1800000000000);
    struct Case {
        const char* name;
        int count, step_ms;
        const char* type;
        int64_t kept;
    };
    const Case cases[] = {
        {"700 offers at once", 700, 0, "file-offer", 20},
        {"300 offers at the live rate of their times", 300, 100, "file-offer", 20},
        {"700 offers a second apart", 700, 1000, "file-offer", 20},
        {"texts at once", 300, 0, "text", 300},
    };
    for (const auto& c : cases) {
        TestApp mine(Extension::Required);
        Json r = mine.ok("db_apply_changes", {{"changes", offers(c.count, c.step_ms, c.type)}, {"purgeScope", scope}});
        EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages"), c.kept) << c.name;
        // What is held back is no refusal, and leaves no clock behind.
        EXPECT_EQ(r["purged"], 0) << c.name;
        EXPECT_EQ(r.contains("heldVersion"), c.count > c.kept) << c.name;
        EXPECT_EQ(scalar(mine, "SELECT count(DISTINCT pk) FROM crsql_changes"), c.kept) << c.name;
    }

    // Offers a second apart in parts of 50: those of one second of arrival
    // share the bound, the next second takes as many again.
    TestApp mine(Extension::Required);
    const Json spread = offers(700, 1000, "file-offer");
    const auto parts = parts_of(spread, 50);
    ASSERT_EQ(parts.size(), 14u);
    for (const auto& part : parts) mine.ok("db_apply_changes", {{"changes", part}, {"purgeScope", scope}});
    EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages"), 20);
    g_arrival_ms += 999;
    mine.ok("db_apply_changes", {{"changes", spread}, {"purgeScope", scope}});
    EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages"), 20);
    g_arrival_ms += 1;
    mine.ok("db_apply_changes", {{"changes", spread}, {"purgeScope", scope}});
    EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages"), 40);
}

// The offers over the bound are held back, not lost: the apply names the
// lowest version among their changes, and the changes from there, applied
// again once the second has turned (as the asker asks for them), bring as
// many more, until every offer is in. Within the second they bring none.
TEST(DbSync, PartsFromAContactHoldBackTheFileOffersOverTheBoundFromTheirLowestVersion) {
    const std::string L = "11", P = "22";
    const Json scope = {{"localPeerId", L}, {"conversationPeerId", P}};
    TestApp theirs(Extension::Required);
    exec_sql(theirs, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59)"
                     " INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp, message_type)"
                     " SELECT printf('01J%023d', i), '" + P + "', '" + L + "', '{}', 1700000000000 + i, 'file-offer' FROM n");
    exec_sql(theirs, "INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp) VALUES ('" + ulid(99) + "', '" +
                         P + "', '" + L + "', 'a text after them', 1700000000100)");
    const Json all = changes_of_all(theirs);
    // The changes past `since`, as a serve from there gives them.
    auto since = [&](int64_t version) {
        Json out = Json::array();
        for (const auto& c : all)
            if (c["dbVersion"].get<int64_t>() > version) out.push_back(c);
        return out;
    };
    // The lowest version among the changes of the offer numbered `n`.
    auto first_version_of = [&](int n) {
        char id[27];
        std::snprintf(id, sizeof id, "01J%023d", n);
        int64_t low = INT64_MAX;
        for (const auto& c : all)
            if (db::sync::message_id_of_pk(c["pk"].get<std::string>()) == std::string(id)) low = std::min(low, c["dbVersion"].get<int64_t>());
        return low;
    };
    auto offers = [](TestApp& app) { return scalar(app, "SELECT count(*) FROM messages WHERE message_type = 'file-offer'"); };

    const ArrivalClock clock(1800000000000);
    TestApp mine(Extension::Required);
    int64_t from = 0;
    for (int64_t round = 1; round <= 3; ++round) {
        const Json r = mine.ok("db_apply_changes", {{"changes", since(from)}, {"purgeScope", scope}});
        EXPECT_EQ(offers(mine), 20 * round) << round;
        EXPECT_EQ(scalar(mine, "SELECT count(*) FROM messages WHERE id = '" + ulid(99) + "'"), 1) << round;
        EXPECT_EQ(r["purged"], 0) << round;
        if (round == 3) {
            EXPECT_FALSE(r.contains("heldVersion"));
            break;
        }
        ASSERT_TRUE(r.contains("heldVersion")) << round;
        EXPECT_EQ(r["heldVersion"], first_version_of(static_cast<int>(20 * round))) << round;
        // Asked again within the second, nothing more comes in.
        EXPECT_EQ(mine.ok("db_apply_changes", {{"changes", since(from)}, {"purgeScope", scope}})["heldVersion"], r["heldVersion"]);
        EXPECT_EQ(offers(mine), 20 * round) << round;
        from = r["heldVersion"].get<int64_t>() - 1;
        g_arrival_ms += 1000;
    }
    EXPECT_EQ(column0(mine, "SELECT id FROM messages ORDER BY id"), column0(theirs, "SELECT id FROM messages ORDER BY id"));
}

// A contact removed on an own device takes its folder grants with it here
// when the removal comes by change sync (and by the contact list's merge):
// taken on again, the peer is served nothing until it is granted anew.
TEST(DbSync, AContactRemovedBySyncLosesItsGrants) {
    TestApp mine(Extension::Required), other(Extension::Required);
    hold_identity(mine, 0x41);
    hold_identity(other, 0x41);
    const std::string B = Identity::from_secret_bytes(testing_support::seed_of(0x42)).peer_id();
    const std::string C = Identity::from_secret_bytes(testing_support::seed_of(0x43)).peer_id();
    const std::string D = Identity::from_secret_bytes(testing_support::seed_of(0x44)).peer_id();
    for (const auto& peer : {B, C, D}) mine.ok("db_add_contact", {{"peerId", peer}, {"displayName", "n"}});
    const std::string root = mine.dir().file("docs");
    std::filesystem::create_directory(root);
    mine.ok("db_add_share", {{"id", "s1"}, {"rootPath", root}, {"label", "Docs"}});
    for (const auto& peer : {B, C, D}) mine.ok("db_grant_share_access", {{"shareId", "s1"}, {"peerId", peer}});
    const Json list = {{"shareId", "s1"}, {"peerId", B}, {"relPath", ""}};
    mine.ok("share_list_dir", list);

    other.ok("db_add_contact", {{"peerId", B}, {"displayName", "n"}});
    other.ok("db_remove_contact", {{"peerId", B}});
    int64_t seen = 0;
    pull(other, mine, seen, {"contacts", "deleted_contacts"});
    mine.ok("db_merge_synced_contacts", {{"contacts", Json::array()}, {"tombstones", {{{"peerId", C}, {"deletedAt", int64_t(1) << 50}}}}});
    std::vector<std::string> granted;
    for (const auto& g : mine.ok("db_get_share_grants")) granted.push_back(g["peerId"]);
    EXPECT_EQ(granted, std::vector<std::string>{D});

    mine.ok("db_add_contact", {{"peerId", B}, {"displayName", "n"}});
    EXPECT_EQ(mine.err("share_list_dir", list), "access denied: no grant for this share");
}

TEST(DbSync, AProfileOpenedWithoutTheExtensionCatchesUp) {
    testing_support::TempDir dir;
    const std::string path = dir.file("tarnwick.db");
    const std::string ext = testing_support::built_extension();
    {
        auto db = Database::open(path, ext);
        ASSERT_TRUE(db.has_value()) << db.error();
    }
    {
        auto db = Database::open(path, std::nullopt);  // a start without the extension
        ASSERT_TRUE(db.has_value()) << db.error();
        auto lock = (*db)->conn.lock();
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE(sql::exec((*lock)->get(), ("INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp)"
                                               " VALUES ('" + ulid(9) + "', 'aa', 'bb', 'offline', 5)").c_str()));
    }
    auto db = Database::open(path, ext);
    ASSERT_TRUE(db.has_value()) << db.error();
    auto lock = (*db)->conn.lock();
    ASSERT_TRUE(lock.has_value());
    auto st = sql::Stmt::prepare((*lock)->get(), "SELECT count(*) FROM crsql_changes WHERE [table] = 'messages'");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->column_int(0), kMessageChanges);
}

TEST(DbSync, ColumnsAddedAfterTheLoadAreRecordedOnceSetUpRan) {
    testing_support::TempDir dir;
    const std::string path = dir.file("tarnwick.db");
    {
        auto db = Database::open(path, testing_support::built_extension());
        ASSERT_TRUE(db.has_value()) << db.error();
    }
    // As a migration would: a new column of a replicated table, added after
    // the extension was loaded and without the alter bracket.
    crsqlite_testing::Db raw(path);
    ASSERT_TRUE(migrations::run(raw.get()).has_value());
    raw.exec("ALTER TABLE contacts ADD COLUMN extra TEXT NOT NULL DEFAULT ''");
    raw.exec("INSERT INTO contacts (peer_id, added_at) VALUES ('c1', 1)");
    ASSERT_TRUE(migrations::run_crr(raw.get()).has_value());
    raw.exec("UPDATE contacts SET extra = 'now' WHERE peer_id = 'c1'");
    EXPECT_EQ(raw.one("SELECT quote(val) FROM crsql_changes WHERE [table] = 'contacts' AND cid = 'extra'"), "'now'");
}

// Opening a profile reads the messages only when their columns changed. The
// clocks of one message are removed to see it: a full pass records it again.
TEST(DbSync, AReopenScansTheMessagesOnlyWhenTheirColumnsChanged) {
    testing_support::TempDir dir;
    const std::string path = dir.file("tarnwick.db");
    const std::string ext = testing_support::built_extension();
    auto count = [](sqlite3* db, const std::string& sql) {
        auto st = sql::Stmt::prepare(db, sql);
        EXPECT_TRUE(st.has_value()) << sql;
        return st && st->step().value_or(false) ? st->column_int(0) : -1;
    };
    const std::string lost = "SELECT count(*) FROM crsql_changes WHERE [table] = 'messages' AND pk = crsql_pack_pk('" +
                             ulid(1) + "')";
    auto open_and_forget_one = [&](const std::function<void(sqlite3*)>& then) {
        auto db = Database::open(path, ext);
        ASSERT_TRUE(db.has_value()) << db.error();
        auto lock = (*db)->conn.lock();
        ASSERT_TRUE(lock.has_value());
        then((*lock)->get());
    };
    open_and_forget_one([&](sqlite3* db) {
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(sql::exec(db, ("INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp)"
                                       " VALUES ('" + ulid(i) + "', 'aa', 'bb', 'm', 1)").c_str()));
        ASSERT_TRUE(sql::exec(db, ("DELETE FROM messages__crsql_clock WHERE pk = crsql_pack_pk('" + ulid(1) + "')").c_str()));
    });
    // Same columns: no backfill, and new writes are recorded.
    open_and_forget_one([&](sqlite3* db) {
        EXPECT_EQ(count(db, lost), 0);
        ASSERT_TRUE(sql::exec(db, ("INSERT INTO messages (id, sender_peer_id, recipient_peer_id, body, timestamp)"
                                   " VALUES ('" + ulid(4) + "', 'aa', 'bb', 'later', 2)").c_str()));
        EXPECT_EQ(count(db, "SELECT count(*) FROM crsql_changes WHERE [table] = 'messages' AND val = 'later'"), 1);
    });
    // A migration that adds a column: the next open regenerates the
    // recording, backfill included, and the new column is recorded.
    {
        crsqlite_testing::Db raw(path, false);
        raw.exec("ALTER TABLE messages ADD COLUMN extra TEXT NOT NULL DEFAULT ''");
    }
    open_and_forget_one([&](sqlite3* db) {
        EXPECT_EQ(count(db, lost), kMessageChanges + 1);  // the row and its columns, the new one too
        ASSERT_TRUE(sql::exec(db, ("UPDATE messages SET extra = 'x' WHERE id = '" + ulid(2) + "'").c_str()));
        EXPECT_EQ(count(db, "SELECT count(*) FROM crsql_changes WHERE [table] = 'messages' AND cid = 'extra'"), 2);
    });
}

// Several profiles, seeded random writes on the three tables and random
// partial exchanges in random order, then a full exchange: every table is
// equal everywhere.
TEST(DbSync, RandomExchangesConverge) {
    for (unsigned seed : {11u, 12u}) {
        std::mt19937 rng(seed);
        const int n = seed % 2 ? 4 : 3;
        std::vector<std::unique_ptr<TestApp>> apps;
        for (int i = 0; i < n; ++i) apps.push_back(std::make_unique<TestApp>(Extension::Required));
        std::map<std::pair<int, int>, int64_t> seen;
        auto pick = [&](int m) { return static_cast<int>(rng() % static_cast<unsigned>(m)); };
        for (int op = 0; op < 80; ++op) {
            TestApp& app = *apps[pick(n)];
            const std::string id = ulid(pick(8));
            const std::string peer = "p" + std::to_string(pick(4));
            switch (pick(8)) {
                case 0: add_message(app, message(id, "aa", "bb", "b" + std::to_string(pick(100)))); break;
                case 1:
                    app.ok("db_edit_message", {{"id", id}, {"newBody", "e" + std::to_string(pick(100))}, {"encrypted", false},
                                               {"editedAt", pick(1000)}});
                    break;
                case 2: app.ok("db_delete_single_message", {{"id", id}}); break;
                case 3:
                    exec_sql(app, "INSERT OR REPLACE INTO contacts (peer_id, display_name, added_at) VALUES ('" + peer + "', 'n" +
                                      std::to_string(pick(9)) + "', " + std::to_string(pick(50)) + ")");
                    break;
                case 4:
                    exec_sql(app, "DELETE FROM contacts WHERE peer_id = '" + peer + "'; INSERT OR REPLACE INTO deleted_contacts VALUES ('" +
                                      peer + "', " + std::to_string(pick(50)) + ")");
                    break;
                case 5: {
                    const Json reaction = {{"messageId", id}, {"emoji", pick(2) ? "+1" : "ok"}, {"peerId", peer}};
                    app.ok(pick(2) ? "db_add_reaction" : "db_remove_reaction", reaction);
                    break;
                }
                default: {
                    int f = pick(n), t = pick(n);
                    if (f != t) pull(*apps[f], *apps[t], seen[{f, t}]);
                }
            }
        }
        auto all = testing_support::ordered_pairs(n);
        std::shuffle(all.begin(), all.end(), rng);
        for (int round = 0; round < 2; ++round)
            for (auto [f, t] : all) pull(*apps[f], *apps[t], seen[{f, t}]);
        // The clean-ups of the last apply may have changed rows after they
        // were sent; one more round carries those too.
        for (auto [f, t] : all) pull(*apps[f], *apps[t], seen[{f, t}]);
        for (const auto& table : kAllTables)
            for (int i = 1; i < n; ++i) ASSERT_EQ(dump(*apps[i], table), dump(*apps[0], table)) << "seed " << seed << ", " << table;
    }
}

}  // namespace
