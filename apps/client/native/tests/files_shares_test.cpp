// Share records and the guarded share commands through the real dispatcher,
// on a real database file and a real temporary tree.
#include "db/connection.h"
#include "db/query_support.h"
#include "files/shares.h"
#include "files_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace files_test;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

const std::string kPeer = std::string(64, 'a');
const std::string kOther = std::string(64, 'b');

// Puts the database clock at a chosen second while alive.
class FixedClock {
public:
    explicit FixedClock(int64_t seconds) {
        now() = seconds;
        db::wall_clock::source() = [] { return db::wall_clock::TimePoint(std::chrono::seconds(now())); };
    }
    ~FixedClock() { db::wall_clock::source() = &db::wall_clock::system_now; }
    static int64_t& now() {
        static int64_t s = 0;
        return s;
    }
};

TEST(FilesShares, RecordsAreAddedReplacedGrantedAndRemoved) {
    TestApp app;
    EXPECT_EQ(app.ok("db_get_shares"), Json::array());
    EXPECT_EQ(app.ok("db_get_share_grants"), Json::array());
    {
        FixedClock clock(1700000000);
        app.ok("db_add_share", {{"id", "s1"}, {"rootPath", "/not/checked/here"}, {"label", "Docs"}});
        app.ok("db_grant_share_access", {{"shareId", "s1"}, {"peerId", kPeer}});
        FixedClock::now() = 1700000005;
        app.ok("db_grant_share_access", {{"shareId", "s1"}, {"peerId", kOther}, {"perms", nullptr}});
        app.ok("db_grant_share_access", {{"shareId", "s2"}, {"peerId", kPeer}, {"perms", ""}});  // no share row
        FixedClock::now() = 1700000009;
        app.ok("db_add_share", {{"id", "s1"}, {"rootPath", "/new/root"}, {"label", "Docs 2"}});
        app.ok("db_add_share", {{"id", "s3"}, {"rootPath", ""}, {"label", ""}});
    }
    EXPECT_EQ(app.ok("db_get_shares"),
              (Json{{{"id", "s1"}, {"rootPath", "/new/root"}, {"label", "Docs 2"}, {"createdAt", 1700000009}},
                    {{"id", "s3"}, {"rootPath", ""}, {"label", ""}, {"createdAt", 1700000009}}}));
    EXPECT_EQ(app.ok("db_get_share_grants"),
              (Json{{{"shareId", "s1"}, {"peerId", kPeer}, {"perms", "browse"}, {"grantedAt", 1700000000}},
                    {{"shareId", "s1"}, {"peerId", kOther}, {"perms", "browse"}, {"grantedAt", 1700000005}},
                    {{"shareId", "s2"}, {"peerId", kPeer}, {"perms", ""}, {"grantedAt", 1700000005}}}));

    // Seconds from the real clock: ten digits.
    app.ok("db_grant_share_access", {{"shareId", "s1"}, {"peerId", kPeer}, {"perms", "browse"}});
    Json grants = app.ok("db_get_share_grants");
    ASSERT_EQ(grants.size(), 3u);
    EXPECT_EQ(grants[2]["peerId"], kPeer);
    EXPECT_EQ(std::to_string(grants[2]["grantedAt"].get<int64_t>()).size(), 10u);

    app.ok("db_revoke_share_access", {{"shareId", "s1"}, {"peerId", kOther}});
    app.ok("db_revoke_share_access", {{"shareId", "s1"}, {"peerId", "nobody"}});
    app.ok("db_remove_share", {{"id", "s2"}});  // no share row: its grants go anyway
    app.ok("db_remove_share", {{"id", "missing"}});
    EXPECT_EQ(app.ok("db_get_share_grants").size(), 1u);
    app.ok("db_remove_share", {{"id", "s1"}});
    EXPECT_EQ(app.ok("db_get_share_grants"), Json::array());
    EXPECT_EQ(app.ok("db_get_shares").size(), 1u);
    EXPECT_EQ(app.err("db_grant_share_access", {{"shareId", "s1"}}),
              "invalid args `peerId` for command `db_grant_share_access`: command db_grant_share_access missing "
              "required key peerId");
}

TEST(FilesShares, RecordCommandsReportDatabaseFailures) {
    TestApp app;
    {
        auto state = app.states().try_get<DbState>();
        auto lock = lock_db(*state);
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE(sql::exec((*lock)->get(), "INSERT INTO shares (id, root_path, label, created_at) VALUES ('x', 'r', 'l', 'soon');"
                                             "DROP TABLE share_grants;").has_value());
    }
    EXPECT_EQ(app.err("db_get_shares").rfind("row read failed: invalid column type TEXT at index 3", 0), 0u);
    EXPECT_EQ(app.err("db_get_share_grants"), "prepare failed: no such table: share_grants");
    EXPECT_EQ(app.err("db_grant_share_access", {{"shareId", "s"}, {"peerId", kPeer}}),
              "grant share access failed: no such table: share_grants");
    EXPECT_EQ(app.err("db_revoke_share_access", {{"shareId", "s"}, {"peerId", kPeer}}),
              "revoke share access failed: no such table: share_grants");
    EXPECT_EQ(app.err("db_remove_share", {{"id", "x"}}), "remove share grants failed: no such table: share_grants");
    // The failed grant delete left the share row alone.
    auto state = app.states().try_get<DbState>();
    auto lock = lock_db(*state);
    ASSERT_TRUE(lock.has_value());
    auto count = sql::Stmt::prepare((*lock)->get(), "SELECT COUNT(*) FROM shares");
    ASSERT_TRUE(count.has_value() && count->step().value_or(false));
    EXPECT_EQ(count->column_int(0), 1);
}

// A share root with visible and hidden content, links in and out, and a
// file outside the root.
struct ShareTree {
    TempDir tmp;
    std::string top = real(tmp.path());
    std::string root = top + "/share";
    ShareTree() {
        make_dir(root);
        make_dir(root + "/docs");
        make_dir(root + "/docs/.git");
        make_dir(root + "/Zdir");
        write_file(root + "/docs/a.txt", "alpha");
        write_file(root + "/docs/.git/config", "[core]");
        write_file(root + "/.env", "TOKEN=1");
        write_file(root + "/b", "b");
        write_file(root + "/C", "cc");
        write_file(top + "/secret", "secret");
        make_link(top + "/secret", root + "/link-out");
        make_link(root + "/docs/a.txt", root + "/link-in");
        make_link(top, root + "/up");
    }
};

void add_granted_share(TestApp& app, const std::string& id, const std::string& root, const std::string& peer) {
    app.ok("db_add_share", {{"id", id}, {"rootPath", root}, {"label", id}});
    app.ok("db_grant_share_access", {{"shareId", id}, {"peerId", peer}});
}

Json req(const std::string& rel, const std::string& share = "s", const std::string& peer = kPeer) {
    return {{"shareId", share}, {"peerId", peer}, {"relPath", rel}};
}

std::vector<std::string> names_of(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing) out.push_back(e["name"]);
    return out;
}

TEST(FilesShares, PathsAreConfinedToTheShareRoot) {
    TestApp app;
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    const std::string invalid = "invalid path component in share request";
    const std::string dotfile = "dotfile access rejected";
    struct Case {
        const char* command;
        std::string rel;
        std::string expected;  // "" = success
    };
    const std::vector<Case> cases = {
        {"share_list_dir", "", ""},
        {"share_list_dir", "docs", ""},
        {"share_list_dir", "./docs/", ""},
        {"share_list_dir", "docs//.", ""},
        {"share_read_text", "docs/a.txt", ""},
        {"share_read_text", "link-in", ""},  // a link inside that stays inside is followed
        {"share_read_text", "docs/../b", invalid},
        {"share_list_dir", "../share", invalid},
        {"share_list_dir", "/etc", invalid},
        {"share_read_text", "/etc/passwd", invalid},
        {"share_read_text", ".env", dotfile},
        {"share_read_text", "docs/.git/config", dotfile},
        {"share_list_dir", "docs/.git", dotfile},
        {"share_read_text", "caf\xEF\xBF\xBD", invalid},
        {"share_read_text", "link-out", "path escapes allowed directory: " + t.top + "/secret"},
        {"share_resolve_file", "link-out", "path escapes allowed directory: " + t.top + "/secret"},
        {"share_list_dir", "up", "path escapes allowed directory: " + t.top},
        {"share_read_text", "up/secret", "path escapes allowed directory: " + t.top + "/secret"},
        {"share_list_dir", "docs/a.txt", "not a directory"},
        {"share_list_dir", "missing", "not a directory"},
        {"share_read_text", "", "not a file"},
        {"share_resolve_file", "docs", "not a file"},
        {"share_read_text", "missing", "stat failed: No such file or directory (os error 2)"},
        {"share_read_text", "missing/x", "failed to canonicalize parent: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = app.call(c.command, req(c.rel));
        if (c.expected.empty()) EXPECT_TRUE(r.has_value()) << c.command << " " << c.rel << ": " << r.error();
        else EXPECT_EQ(r ? std::string("(success)") : r.error(), c.expected) << c.command << " " << c.rel;
    }
    EXPECT_EQ(app.ok("share_list_dir", req("./docs")), app.ok("share_list_dir", req("docs")));
    EXPECT_EQ(app.ok("share_read_text", req("link-in")), (Json{{"content", "alpha"}, {"truncated", false}}));
    // The path is examined before the grant.
    EXPECT_EQ(app.err("share_read_text", req(".env", "s", kOther)), dotfile);
    EXPECT_EQ(app.err("share_read_text", req("../x", "nope", kOther)), invalid);
}

TEST(FilesShares, OnlyAPeerHoldingAGrantOnThatShareGetsIn) {
    TestApp app;
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    app.ok("db_add_share", {{"id", "other"}, {"rootPath", t.root}, {"label", "o"}});
    app.ok("db_grant_share_access", {{"shareId", "other"}, {"peerId", kOther}, {"perms", ""}});
    app.ok("db_grant_share_access", {{"shareId", "rowless"}, {"peerId", kPeer}});
    app.ok("db_add_share", {{"id", "empty"}, {"rootPath", ""}, {"label", "e"}});
    app.ok("db_grant_share_access", {{"shareId", "empty"}, {"peerId", kPeer}});
    const std::string denied = "access denied: no grant for this share";
    for (const char* cmd : {"share_list_dir", "share_read_text", "share_resolve_file"}) {
        EXPECT_EQ(app.err(cmd, req("docs/a.txt", "s", kOther)), denied) << cmd;       // other peer
        EXPECT_EQ(app.err(cmd, req("docs/a.txt", "missing", kPeer)), denied) << cmd;  // no such share
        EXPECT_EQ(app.err(cmd, req("docs/a.txt", "rowless", kPeer)), "share not found") << cmd;
        EXPECT_EQ(app.err(cmd, req("docs/a.txt", "empty", kPeer)), "share has no root path") << cmd;
    }
    // Any perms value, also the empty text, allows all three.
    EXPECT_EQ(app.ok("share_read_text", req("docs/a.txt", "other", kOther))["content"], "alpha");
    app.ok("db_revoke_share_access", {{"shareId", "s"}, {"peerId", kPeer}});
    EXPECT_EQ(app.err("share_list_dir", req("", "s", kPeer)), denied);

    auto state = app.states().try_get<DbState>();
    state->db->conn.poison_for_test();
    EXPECT_EQ(app.err("share_list_dir", req("", "other", kOther)), "database lock failed: poisoned lock: another task failed inside");
    EXPECT_EQ(app.err("db_get_shares"), "database lock failed: poisoned lock: another task failed inside");
}

TEST(FilesShares, ListingsHideDotfilesAndShowLinksAsThemselves) {
    TestApp app;
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    Json listing = app.ok("share_list_dir", req(""));
    EXPECT_EQ(names_of(listing), (std::vector<std::string>{"docs", "Zdir", "b", "C", "link-in", "link-out", "up"}));
    struct stat st;
    ASSERT_EQ(::lstat((t.root + "/C").c_str(), &st), 0);
    EXPECT_EQ(listing[3], (Json{{"name", "C"},
                                {"isDir", false},
                                {"size", 2},
                                {"mtime", int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}}));
    EXPECT_EQ(listing[0]["size"], 0);  // folders have size 0
    EXPECT_EQ(listing[6]["isDir"], false);  // a link to a folder is not a folder
    EXPECT_EQ(listing[6]["size"], t.top.size());
    EXPECT_EQ(names_of(app.ok("share_list_dir", req("docs"))), (std::vector<std::string>{"a.txt"}));

    // Names that are not UTF-8 are shown replaced, and asking for the
    // replaced text never reaches another file.
    write_file(t.root + "/docs/caf\xE9", "latin1");
    write_file(t.root + "/docs/caf\xEF\xBF\xBD", "other");
    Json docs = app.ok("share_list_dir", req("docs"));
    EXPECT_EQ(names_of(docs), (std::vector<std::string>{"a.txt", "caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"}));
    EXPECT_EQ(app.err("share_read_text", req("docs/caf\xEF\xBF\xBD")), "invalid path component in share request");

    // Before 1970 the time is 0.
    struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (t.root + "/b").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(app.ok("share_list_dir", req(""))[2]["mtime"], 0);
}

TEST(FilesShares, TextPreviewsAreCutAtTheLimitAndRefuseBinaries) {
    TestApp app;
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    const size_t limit = files::shares::kTextLimit;
    struct Case {
        std::string name;
        std::string bytes;
        std::string content;  // "!" = the error
        bool truncated;
    };
    std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string cut(limit - 1, 'x');
    cut += euro + std::string(300000 - limit - 2, 'y');
    std::string long_invalid = "0123456789\xFF" + std::string(limit, 'z');
    const std::vector<Case> cases = {
        {"empty", "", "", false},
        {"exact", std::string(limit, 'a'), std::string(limit, 'a'), false},
        {"one-more", std::string(limit + 1, 'a'), std::string(limit, 'a'), true},
        {"cut-char", cut, std::string(limit - 1, 'x'), true},
        {"short-invalid", "ok\xC3(", "!not a text file", false},
        {"long-invalid", long_invalid, "0123456789", true},
        {"nul", std::string("text\0more", 9), "!not a text file", false},
        {"nul-late", std::string(limit - 1, 'a') + '\0', "!not a text file", false},
        {"nul-after-limit", std::string(limit, 'a') + '\0', std::string(limit, 'a'), true},
        {"utf8", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80", false},
    };
    for (const auto& c : cases) {
        write_file(t.root + "/" + c.name, c.bytes);
        auto r = app.call("share_read_text", req(c.name));
        if (c.content.starts_with("!")) {
            EXPECT_EQ(r ? std::string("(success)") : r.error(), c.content.substr(1)) << c.name;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ((*r)["content"].get<std::string>(), c.content) << c.name;
        EXPECT_EQ((*r)["truncated"], c.truncated) << c.name;
    }
}

TEST(FilesShares, AResolvedFileIsReadableUntilTheShareOrTheGrantGoes) {
    TestApp app;
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    app.ok("db_grant_share_access", {{"shareId", "s"}, {"peerId", kOther}});
    Json resolved = app.ok("share_resolve_file", req("link-in"));
    EXPECT_EQ(resolved, (Json{{"path", t.root + "/docs/a.txt"}, {"size", 5}}));
    write_file(t.root + "/empty", "");
    EXPECT_EQ(app.ok("share_resolve_file", req("empty", "s", kOther)), (Json{{"path", t.root + "/empty"}, {"size", 0}}));

    auto read = [&](const std::string& path) { return app.call("read_file_chunk", {{"path", path}, {"offset", 0}, {"length", 100}}); };
    EXPECT_EQ(read(t.root + "/docs/a.txt").value(), "YWxwaGE=");
    EXPECT_EQ(app.ok("stat_file", {{"path", t.root + "/docs/a.txt"}})["size"], 5);
    EXPECT_FALSE(read(t.root + "/b").has_value());  // only the resolved file, not its folder

    // Revoking one peer takes back only what was resolved for that peer.
    app.ok("db_revoke_share_access", {{"shareId", "s"}, {"peerId", kPeer}});
    EXPECT_EQ(read(t.root + "/docs/a.txt").error(), "file is not user-authorized");
    EXPECT_TRUE(read(t.root + "/empty").has_value());
    // Replacing the share (a new root, perhaps) and removing it take back the rest.
    app.ok("db_add_share", {{"id", "s"}, {"rootPath", t.root}, {"label", "again"}});
    EXPECT_EQ(read(t.root + "/empty").error(), "file is not user-authorized");
    app.ok("share_resolve_file", req("empty", "s", kOther));
    app.ok("db_remove_share", {{"id", "s"}});
    EXPECT_EQ(read(t.root + "/empty").error(), "file is not user-authorized");
    EXPECT_EQ(app.err("share_resolve_file", req("empty", "s", kOther)), "access denied: no grant for this share");
}

}  // namespace
