// Share records and the guarded share commands through the real dispatcher,
// on a real database file and a real temporary tree.
#include "db/connection.h"
#include "db/query_support.h"
#include "files/shares.h"
#include "files_support.h"
#include "identity/state.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

using namespace files_test;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

const std::string kPeer = std::string(64, 'a');
const std::string kOther = std::string(64, 'b');
const std::string kDenied = "access denied: no grant for this share";

// Whom the share commands serve: with the identity unlocked, its own peer
// id (its other devices) and accepted contacts. Makes kPeer and kOther such
// contacts; returns the own peer id.
std::string serve_contacts(TestApp& app) {
    std::string own;
    {
        auto lock = app.states().try_get<IdentityState>()->inner.lock();
        **lock = Identity::from_secret_bytes(testing_support::seed_of(0x42));
        own = (**lock)->peer_id();
    }
    for (const auto& peer : {kPeer, kOther}) app.ok("db_add_contact", {{"peerId", peer}, {"displayName", "P"}});
    return own;
}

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

// The entries of a listing's answer ({entries, omitted}), their names.
std::vector<std::string> names_of(const Json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"]);
    return out;
}

TEST(FilesShares, PathsAreConfinedToTheShareRoot) {
    TestApp app;
    serve_contacts(app);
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
        {"share_read_text", "link-out", "not found"},
        {"share_resolve_file", "link-out", "not found"},
        {"share_list_dir", "up", "not found"},
        {"share_read_text", "up/secret", "not found"},
        {"share_list_dir", "docs/a.txt", "not a directory"},
        {"share_list_dir", "missing", "not found"},
        {"share_read_text", "", "not a file"},
        {"share_resolve_file", "docs", "not a file"},
        {"share_read_text", "missing", "not found"},
        {"share_read_text", "missing/x", "not found"},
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
    serve_contacts(app);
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

// A listing offers only what a download can fetch: folders, regular files,
// and links that a download follows to a regular file inside the share,
// listed with that file's size and time. A link out of the share, to a
// folder, to nothing, or a special file is left out: its download would
// fail, and its own size would tell the length of where it leads.
TEST(FilesShares, ListingsHideDotfilesAndWhatCannotBeDownloaded) {
    TestApp app;
    serve_contacts(app);
    ShareTree t;
    make_link(t.root + "/missing", t.root + "/dangling");
    ASSERT_EQ(::mkfifo((t.root + "/pipe").c_str(), 0600), 0);
    add_granted_share(app, "s", t.root, kPeer);
    const Json answer = app.ok("share_list_dir", req(""));
    EXPECT_EQ(names_of(answer), (std::vector<std::string>{"docs", "Zdir", "b", "C", "link-in"}));
    EXPECT_EQ(answer["omitted"], 0);  // what is left out by kind is not counted
    const Json& listing = answer["entries"];
    struct stat st;
    ASSERT_EQ(::lstat((t.root + "/C").c_str(), &st), 0);
    EXPECT_EQ(listing[3], (Json{{"name", "C"},
                                {"isDir", false},
                                {"size", 2},
                                {"mtime", int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}}));
    EXPECT_EQ(listing[0]["size"], 0);  // folders have size 0
    ASSERT_EQ(::stat((t.root + "/docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(listing[4], (Json{{"name", "link-in"},
                                {"isDir", false},
                                {"size", 5},
                                {"mtime", int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}}));
    EXPECT_EQ(app.ok("share_resolve_file", req("link-in"))["size"], 5);  // what the download will carry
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
    EXPECT_EQ(app.ok("share_list_dir", req(""))["entries"][2]["mtime"], 0);
}

TEST(FilesShares, TextPreviewsAreCutAtTheLimitAndRefuseBinaries) {
    TestApp app;
    serve_contacts(app);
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
    serve_contacts(app);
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

// A link inside the share that resolves to a hidden file or folder is
// refused as the hidden path itself is, by every command and at any depth;
// a hidden folder above the share's root is the user's choice and counts
// for nothing.
// What a peer is told of a refused request names nothing of this machine:
// one of a few fixed texts, never a local path or the operating system's
// words, and whatever lies beyond a link out of the share answers as a path
// with nothing there, whether it exists or not. The detail goes to the
// local log.
TEST(FilesShares, WhatAPeerIsToldNamesNothingOfThisMachine) {
    TestApp app;
    serve_contacts(app);
    ShareTree t;
    make_dir(t.top + "/tax-2026");
    make_dir(t.top + "/tax-2026/x");
    write_file(t.top + "/tax-2026/x/return.txt", "owed");
    make_link(t.top + "/tax-2026", t.root + "/taxes");
    make_link(t.top + "/nowhere", t.root + "/dangling");
    add_granted_share(app, "s", t.root, kPeer);
    add_granted_share(app, "gone", t.top + "/removed-folder", kPeer);
    const std::vector<std::pair<std::string, std::string>> beyond = {
        {"s", "taxes/x"}, {"s", "taxes/missing"}, {"s", "taxes/x/return.txt"}, {"s", "taxes/missing/y"},
        {"s", "taxes"},   {"s", "missing"},       {"s", "missing/y"},          {"s", "dangling"},
        {"s", "up/tax-2026"}, {"gone", ""},       {"gone", "x"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& [share, rel] : beyond)
        for (const char* cmd : {"share_list_dir", "share_read_text", "share_resolve_file"})
            EXPECT_EQ(app.err(cmd, req(rel, share)), "not found") << cmd << " " << share << "/" << rel;
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The local log holds what the peer was not told.
    EXPECT_NE(log.find("[share] share_list_dir of \"taxes/x\" for aaaaaaaa... refused (\"not found\"): path escapes "
                       "allowed directory: " + t.top + "/tax-2026/x"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No such file or directory"), std::string::npos) << log;

    // Nothing of this machine in any text a peer can be given.
    ::testing::internal::CaptureStderr();
    for (const char* rel : {"", "docs", "docs/a.txt", "b", "link-in", "link-out", "up", "up/secret", "taxes/x", ".env",
                            "../x", "missing/y", "dangling"})
        for (const char* cmd : {"share_list_dir", "share_read_text", "share_resolve_file"}) {
            auto r = app.call(cmd, req(rel));
            if (r) continue;
            EXPECT_EQ(r.error().find(t.top), std::string::npos) << cmd << " " << rel << ": " << r.error();
            EXPECT_EQ(r.error().find("os error"), std::string::npos) << cmd << " " << rel << ": " << r.error();
        }
    ::testing::internal::GetCapturedStderr();

    // A folder the user's rights keep out (root reads every folder).
    if (::geteuid() != 0) {
        make_dir(t.root + "/locked");
        ASSERT_EQ(::chmod((t.root + "/locked").c_str(), 0), 0);
        EXPECT_EQ(app.err("share_list_dir", req("locked")), "not allowed");
        ::chmod((t.root + "/locked").c_str(), 0755);
    }
}

TEST(FilesShares, ALinkToAHiddenPathAnswersAsNothingThere) {
    TestApp app;
    serve_contacts(app);
    ShareTree t;
    make_dir(t.root + "/.ssh");
    write_file(t.root + "/.ssh/id_ed25519", "PRIVATE KEY");
    make_dir(t.root + "/docs/.cache");
    write_file(t.root + "/docs/.cache/visible", "cached");
    make_link(".ssh/id_ed25519", t.root + "/notes.txt");
    make_link(".ssh", t.root + "/cfg");
    make_link("../.ssh/id_ed25519", t.root + "/docs/key");
    make_link(t.root + "/.ssh", t.root + "/docs/absolute");
    make_link("cfg/id_ed25519", t.root + "/chain");             // through the link to the folder
    make_link(".cache/visible", t.root + "/docs/cached");        // a visible name inside a hidden folder
    make_link("docs/a.txt", t.root + "/plain");                  // nothing hidden on the way
    make_link(".ssh/absent", t.root + "/missing-key");           // to a hidden name with nothing there
    add_granted_share(app, "s", t.root, kPeer);
    // Asked by its hidden name, the path is refused as such; through a link
    // it is not there, as a link to a hidden name with nothing behind it.
    for (const char* rel : {"notes.txt", "cfg", "cfg/id_ed25519", "docs/key", "docs/absolute",
                            "docs/absolute/id_ed25519", "chain", "docs/cached", "missing-key"}) {
        for (const char* cmd : {"share_list_dir", "share_read_text", "share_resolve_file"})
            EXPECT_EQ(app.err(cmd, req(rel)), "not found") << cmd << " " << rel;
    }
    EXPECT_EQ(app.err("share_read_text", req(".ssh/id_ed25519")), "dotfile access rejected");
    // Nothing was made readable on the way.
    EXPECT_EQ(app.err("read_file_chunk", {{"path", t.root + "/.ssh/id_ed25519"}, {"offset", 0}, {"length", 100}}),
              "file is not user-authorized");
    // Such links are not listed; one that leads to a visible file is.
    const auto root = names_of(app.ok("share_list_dir", req("")));
    for (const char* name : {"notes.txt", "cfg", "chain"}) EXPECT_EQ(std::find(root.begin(), root.end(), name), root.end()) << name;
    EXPECT_NE(std::find(root.begin(), root.end(), "plain"), root.end());
    const auto docs = names_of(app.ok("share_list_dir", req("docs")));
    EXPECT_EQ(docs, (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(app.ok("share_read_text", req("plain"))["content"], "alpha");

    // A share whose own root lies in a hidden folder.
    make_dir(t.top + "/.config");
    make_dir(t.top + "/.config/app");
    write_file(t.top + "/.config/app/settings.txt", "on");
    make_link(t.top + "/.config", t.top + "/config-link");
    add_granted_share(app, "hidden-root", t.top + "/config-link/app", kPeer);
    EXPECT_EQ(names_of(app.ok("share_list_dir", req("", "hidden-root"))), (std::vector<std::string>{"settings.txt"}));
    EXPECT_EQ(app.ok("share_read_text", req("settings.txt", "hidden-root"))["content"], "on");
}

// Five digits: names that sort as their numbers.
std::string padded(size_t i) {
    const std::string digits = std::to_string(i);
    return std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

// A folder of any size answers with the first entries in listing order
// that fit one answer on the link: at most kListEntries of them and
// kListBytes of their JSON.
TEST(FilesShares, ListingsAreCutToWhatOneAnswerCarries) {
    TestApp app;
    serve_contacts(app);
    TempDir tmp;
    const std::string root = real(tmp.path());
    const size_t count = files::shares::kListEntries + 300;
    // Made last-first, so the file system's order is not the listing's; and
    // at time 0, so that the entries are small enough for their count to
    // reach its cap before their bytes do.
    const struct timespec epoch[2] = {{0, 0}, {0, 0}};
    for (size_t i = count; i-- > 0;) {
        write_file(root + "/f" + padded(i), "");
        ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/f" + padded(i)).c_str(), epoch, 0), 0);
    }
    make_dir(root + "/zdir");
    add_granted_share(app, "s", root, kPeer);
    const Json answer = app.ok("share_list_dir", req(""));
    const Json& listing = answer["entries"];
    ASSERT_EQ(listing.size(), files::shares::kListEntries);
    // The answer says how many more there are (the folder took a place).
    EXPECT_EQ(answer["omitted"], count + 1 - files::shares::kListEntries);
    EXPECT_EQ(listing[0]["name"], "zdir");  // folders first, as in any listing
    for (size_t i = 1; i < listing.size(); ++i) {
        ASSERT_EQ(listing[i]["name"], "f" + padded(i - 1)) << i;
    }
    EXPECT_LE(listing.dump().size(), files::shares::kListBytes);

    // Long names reach the byte cap first: whole entries, the first ones.
    TempDir wide;
    const std::string wide_root = real(wide.path());
    const size_t wide_count = 2000;
    for (size_t i = 0; i < wide_count; ++i) {
        write_file(wide_root + "/" + padded(i) + std::string(200, 'n'), "12345");
    }
    add_granted_share(app, "wide", wide_root, kPeer);
    const Json wide_answer = app.ok("share_list_dir", req("", "wide"));
    const Json& cut = wide_answer["entries"];
    const size_t bytes = cut.dump().size();
    EXPECT_LE(bytes, files::shares::kListBytes);
    ASSERT_LT(cut.size(), wide_count);
    EXPECT_GT(bytes + cut.back().dump().size() + 1, files::shares::kListBytes) << "the next entry would have fitted";
    for (size_t i = 0; i < cut.size(); ++i) {
        ASSERT_EQ(cut[i]["name"], padded(i) + std::string(200, 'n')) << i;
    }
    EXPECT_EQ(wide_answer["omitted"], wide_count - cut.size());
}

// A grant row counts only for the user's own devices and for an accepted
// contact off the block list: a removed, blocked or not yet accepted peer
// gets nothing through a grant that was left behind.
TEST(FilesShares, OnlyAnAcceptedContactOrAnOwnDeviceIsServed) {
    TestApp app;
    const std::string own = serve_contacts(app);
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    const std::string pending = std::string(64, 'c');
    const std::string stranger = std::string(64, 'd');
    app.ok("db_add_contact",
           {{"peerId", pending}, {"displayName", "C"}, {"status", "pending"}, {"direction", "incoming"}});
    for (const auto& peer : {own, kOther, pending, stranger})
        app.ok("db_grant_share_access", {{"shareId", "s"}, {"peerId", peer}});
    auto served = [&](const std::string& peer) {
        auto r = app.call("share_read_text", req("docs/a.txt", "s", peer));
        if (r) return std::string("served");
        return r.error();
    };
    EXPECT_EQ(served(kPeer), "served");
    EXPECT_EQ(served(own), "served");  // the own devices ask as the own peer id, no contact row
    EXPECT_EQ(served(pending), kDenied);
    EXPECT_EQ(served(stranger), kDenied);
    for (const char* cmd : {"share_list_dir", "share_resolve_file"})
        EXPECT_EQ(app.err(cmd, req("docs", "s", stranger)), kDenied);

    // Removed: its grant goes; one written again afterwards still counts for nothing.
    app.ok("db_remove_contact", {{"peerId", kPeer}});
    EXPECT_EQ(served(kPeer), kDenied);
    app.ok("db_grant_share_access", {{"shareId", "s"}, {"peerId", kPeer}});
    EXPECT_EQ(served(kPeer), kDenied);
    // Blocked: the same, until unblocked and granted again.
    EXPECT_EQ(served(kOther), "served");
    app.ok("db_block_peer", {{"peerId", kOther}});
    EXPECT_EQ(served(kOther), kDenied);
    app.ok("db_grant_share_access", {{"shareId", "s"}, {"peerId", kOther}});
    EXPECT_EQ(served(kOther), kDenied);
    app.ok("db_unblock_peer", {{"peerId", kOther}});
    EXPECT_EQ(served(kOther), "served");
    // Accepting the request makes its grant count.
    app.ok("db_update_contact_status", {{"peerId", pending}, {"status", "accepted"}});
    EXPECT_EQ(served(pending), "served");

    // A contact whose row no longer opens (sealed under another identity) is no accepted contact.
    {
        auto lock = app.states().try_get<IdentityState>()->inner.lock();
        **lock = Identity::from_secret_bytes(testing_support::seed_of(0x43));
    }
    EXPECT_EQ(served(pending), kDenied);
    {
        auto lock = app.states().try_get<IdentityState>()->inner.lock();
        (*lock)->reset();
    }
    EXPECT_EQ(served(pending), "Identity not unlocked");
    app.states().try_get<IdentityState>()->inner.poison_for_test();
    EXPECT_EQ(served(pending), "identity lock failed: poisoned lock: another task failed inside");
}

// Removing or blocking a contact ends every grant it held, and only its.
TEST(FilesShares, RemovingOrBlockingAContactEndsItsGrants) {
    TestApp app;
    serve_contacts(app);
    ShareTree t;
    add_granted_share(app, "s", t.root, kPeer);
    add_granted_share(app, "s2", t.root, kPeer);
    app.ok("db_grant_share_access", {{"shareId", "s"}, {"peerId", kOther}});
    auto grants_of = [&](const std::string& peer) {
        size_t n = 0;
        for (const auto& g : app.ok("db_get_share_grants")) n += g["peerId"] == peer;
        return n;
    };
    EXPECT_EQ(grants_of(kPeer), 2u);
    app.ok("db_remove_contact", {{"peerId", kPeer}});
    EXPECT_EQ(grants_of(kPeer), 0u);
    EXPECT_EQ(app.err("share_list_dir", req("", "s2", kPeer)), kDenied);
    EXPECT_EQ(grants_of(kOther), 1u);
    app.ok("db_block_peer", {{"peerId", kOther}});
    EXPECT_EQ(grants_of(kOther), 0u);
    EXPECT_EQ(app.ok("db_get_share_grants"), Json::array());
}

}  // namespace
