// The registry of granted paths, the pick commands, the drop handler and
// stat_file, through the real dispatcher on real temporary trees.
#include "files/picked.h"
#include "files_support.h"
#include "lib.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace files_test;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

Json stat_of(const std::string& path) { return Json{{"path", path}}; }

// A tree: docs/ (granted folder) with a.txt and sub/, docs2/x beside it,
// a single granted file, and a link inside docs pointing out of it.
struct Tree {
    TempDir tmp;
    std::string root = real(tmp.path());
    std::string docs = root + "/docs";
    Tree() {
        make_dir(docs);
        make_dir(docs + "/sub");
        write_file(docs + "/a.txt", "hello");
        write_file(docs + "/sub/b.txt", "bee");
        make_dir(root + "/docs2");
        write_file(root + "/docs2/x", "x");
        write_file(root + "/single.txt", "one");
        write_file(root + "/outside.txt", "secret");
        make_link(root + "/outside.txt", docs + "/out-link");
        make_link(docs + "/a.txt", root + "/in-link");
    }
};

TEST(FilesPicked, GrantsCoverWhatWasGrantedAndNothingElse) {
    TestApp app;
    Tree t;
    grant(app, t.docs, true);
    grant(app, t.root + "/single.txt", false);

    struct Case {
        std::string path;
        bool readable;
        bool listable;
    };
    const std::vector<Case> cases = {
        {t.docs, true, true},
        {t.docs + "/a.txt", true, true},  // listable is only a prefix test; listing a file fails later
        {t.docs + "/sub", true, true},
        {t.docs + "/sub/b.txt", true, true},
        {t.docs + "/../docs/./a.txt", true, true},  // resolved before the test
        {t.root + "/in-link", true, true},          // a link from outside into the folder: judged by its target
        {t.docs + "/out-link", false, false},       // a link inside pointing out
        {t.root + "/docs2/x", false, false},        // /docs2 is not below /docs
        {t.docs + "/../outside.txt", false, false},
        {t.root + "/single.txt", true, false},  // a granted file is readable, never listable
        {t.root, false, false},
        {t.docs + "/missing", false, false},
        {"", false, false},
    };
    auto& reg = picked(app);
    for (const auto& c : cases) {
        EXPECT_EQ(reg.is_readable(c.path), c.readable) << c.path;
        EXPECT_EQ(reg.is_listable(c.path), c.listable) << c.path;
        auto r = app.call("stat_file", stat_of(c.path));
        if (c.readable) EXPECT_TRUE(r.has_value()) << c.path;
        else EXPECT_EQ(r.error(), "path is not user-authorized") << c.path;
    }
}

TEST(FilesPicked, StatFileNamesThePathAsGivenAndFollowsLinks) {
    TestApp app;
    Tree t;
    grant(app, t.docs, true);
    EXPECT_EQ(app.ok("stat_file", stat_of(t.docs + "/a.txt")), (Json{{"name", "a.txt"}, {"size", 5}, {"isFile", true}}));
    EXPECT_EQ(app.ok("stat_file", stat_of(t.root + "/in-link")), (Json{{"name", "in-link"}, {"size", 5}, {"isFile", true}}));
    Json dir = app.ok("stat_file", stat_of(t.docs + "/sub"));
    EXPECT_EQ(dir["name"], "sub");
    EXPECT_EQ(dir["isFile"], false);
    // A path whose last component is ".." has no name.
    EXPECT_EQ(app.ok("stat_file", stat_of(t.docs + "/sub/.."))["name"], "");

    // A granted file deleted afterwards: the grant test fails first.
    grant(app, t.root + "/single.txt", false);
    ::unlink((t.root + "/single.txt").c_str());
    EXPECT_EQ(app.err("stat_file", stat_of(t.root + "/single.txt")), "path is not user-authorized");
    EXPECT_EQ(app.err("stat_file", Json::object()), "invalid args `path` for command `stat_file`: command stat_file missing required key path");
}

TEST(FilesPicked, EachKindKeepsItsNewest512AndRegisteringAgainDoesNotRefresh) {
    TestApp app;
    TempDir tmp;
    std::string root = real(tmp.path());
    std::vector<std::string> paths;
    for (int i = 0; i < 513; ++i) {
        paths.push_back(root + "/f" + std::to_string(i));
        write_file(paths.back(), "data");
    }
    make_dir(root + "/folder");
    grant(app, root + "/folder", true);  // folders are counted apart; granting one must not cover the files
    for (int i = 0; i < 512; ++i) grant(app, paths[i], false);
    // Registering the first again returns the same canonical path and keeps its age.
    auto again = picked(app).register_path(root + "/./f0", false);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, paths[0]);
    grant(app, paths[512], false);

    EXPECT_EQ(app.err("read_file_chunk", {{"path", paths[0]}, {"offset", 0}, {"length", 4}}), "file is not user-authorized");
    EXPECT_EQ(app.err("stat_file", stat_of(paths[0])), "path is not user-authorized");
    for (int i : {1, 256, 512}) EXPECT_EQ(app.ok("read_file_chunk", {{"path", paths[i]}, {"offset", 0}, {"length", 4}}), "ZGF0YQ==");
    EXPECT_TRUE(picked(app).is_listable(root + "/folder"));
    auto lock = picked(app).inner.lock();
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ((*lock)->files.order.size(), 512u);
    EXPECT_EQ((*lock)->files.paths.size(), 512u);
}

TEST(FilesPicked, ShareResolvedFilesAreBoundedApartAndNeverEvictUserGrants) {
    TestApp app;
    TempDir tmp;
    std::string root = real(tmp.path());
    write_file(root + "/mine", "m");
    grant(app, root + "/mine", false);
    auto& reg = picked(app);
    for (int i = 0; i < 600; ++i) {
        std::string p = root + "/s" + std::to_string(i);
        write_file(p, "s");
        ASSERT_TRUE(reg.register_share_file(p, i % 2 ? "share-a" : "share-b", "peer1").has_value());
    }
    EXPECT_TRUE(reg.is_readable(root + "/mine"));
    EXPECT_FALSE(reg.is_readable(root + "/s0"));  // the share registry dropped its oldest
    EXPECT_TRUE(reg.is_readable(root + "/s599"));
    EXPECT_EQ(app.ok("stat_file", stat_of(root + "/s599"))["isFile"], true);

    // The same file resolved for two peers stays readable until both go.
    ASSERT_TRUE(reg.register_share_file(root + "/s599", "share-a", "peer2").has_value());
    reg.forget_share_files("share-a", std::string("peer1"));
    EXPECT_TRUE(reg.is_readable(root + "/s599"));
    EXPECT_FALSE(reg.is_readable(root + "/s597"));
    EXPECT_TRUE(reg.is_readable(root + "/s598"));  // share-b untouched
    reg.forget_share_files("share-a", std::nullopt);
    EXPECT_FALSE(reg.is_readable(root + "/s599"));
    reg.forget_share_files("share-b", std::nullopt);
    EXPECT_FALSE(reg.is_readable(root + "/s598"));
    EXPECT_TRUE(reg.is_readable(root + "/mine"));
}

TEST(FilesPicked, LockIdentityAndClearForgetEveryGrant) {
    TestApp app;
    Tree t;
    grant(app, t.docs, true);
    grant(app, t.root + "/single.txt", false);
    ASSERT_TRUE(picked(app).register_share_file(t.root + "/outside.txt", "s", "p").has_value());
    app.ok("lock_identity");
    for (const auto& p : {t.docs + "/a.txt", t.root + "/single.txt", t.root + "/outside.txt"})
        EXPECT_EQ(app.err("stat_file", stat_of(p)), "path is not user-authorized") << p;
    EXPECT_EQ(app.err("list_directory", stat_of(t.docs)), "directory is not user-authorized");
}

TEST(FilesPicked, APoisonedRegistryRefusesWithoutCrashing) {
    TestApp app;
    Tree t;
    grant(app, t.docs, true);
    auto& reg = picked(app);
    reg.inner.poison_for_test();
    EXPECT_EQ(reg.register_path(t.docs + "/a.txt", false).error(), "poisoned lock: another task failed inside");
    EXPECT_FALSE(reg.is_readable(t.docs + "/a.txt"));
    EXPECT_EQ(app.err("stat_file", stat_of(t.docs + "/a.txt")), "path is not user-authorized");
    reg.clear();  // does nothing, reports nothing
    // A missing path fails before the lock is consulted.
    EXPECT_EQ(reg.register_path(t.docs + "/none", false).error(),
              "failed to canonicalize picked path: No such file or directory (os error 2)");
}

// A dialog that answers with fixed paths.
class AnsweringApp : public HeadlessApp {
public:
    std::optional<std::vector<std::string>> files;
    std::optional<std::string> folder;
    std::optional<bool> asked_multiple;
    std::optional<std::vector<std::string>> pick_files(bool multiple) override {
        asked_multiple = multiple;
        return files;
    }
    std::optional<std::string> pick_directory() override { return folder; }
};

Result<Json> call_with(AnsweringApp& dialogs, TestApp& app, const std::string& name, const Json& args) {
    std::optional<Result<Json>> answer;
    EXPECT_TRUE(core::dispatch(dialogs, app.states(), name, args, false, [&](Result<Json> o) { answer = std::move(o); }));
    dialogs.pump_until([&] { return answer.has_value(); });
    return *answer;
}

TEST(FilesPicked, PickCommandsGrantWhatTheDialogAnswers) {
    TestApp app;
    Tree t;
    AnsweringApp dialogs;

    // Cancelled dialogs (also the headless runner's answer).
    EXPECT_EQ(app.ok("pick_files", {{"multiple", true}}), Json::array());
    EXPECT_EQ(app.ok("pick_directory"), Json(nullptr));
    EXPECT_EQ(app.err("pick_files", Json::object()),
              "invalid args `multiple` for command `pick_files`: command pick_files missing required key multiple");

    dialogs.files = std::vector<std::string>{t.docs + "/./a.txt", t.root + "/in-link"};
    auto r = call_with(dialogs, app, "pick_files", {{"multiple", false}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(dialogs.asked_multiple, false);
    EXPECT_EQ(*r, (Json{{{"path", t.docs + "/a.txt"}, {"name", "a.txt"}, {"size", 5}},
                        {{"path", t.docs + "/a.txt"}, {"name", "a.txt"}, {"size", 5}}}));
    EXPECT_TRUE(picked(app).is_readable(t.docs + "/a.txt"));
    EXPECT_FALSE(picked(app).is_listable(t.docs));

    // A failure at the second file keeps the first registered.
    dialogs.files = std::vector<std::string>{t.root + "/single.txt", t.root + "/gone"};
    r = call_with(dialogs, app, "pick_files", {{"multiple", true}});
    EXPECT_EQ(r.error(), "failed to canonicalize picked path: No such file or directory (os error 2)");
    EXPECT_TRUE(picked(app).is_readable(t.root + "/single.txt"));

    // U+FFFD in the dialog's text stands for bytes it could not carry: refused.
    write_file(t.root + "/caf\xEF\xBF\xBD", "other");
    dialogs.files = std::vector<std::string>{t.root + "/caf\xEF\xBF\xBD"};
    r = call_with(dialogs, app, "pick_files", {{"multiple", true}});
    EXPECT_EQ(r.error(), "invalid picked path: " + t.root + "/caf\xEF\xBF\xBD");
    EXPECT_FALSE(picked(app).is_readable(t.root + "/caf\xEF\xBF\xBD"));

    dialogs.folder = t.docs + "/sub/..";
    r = call_with(dialogs, app, "pick_directory", Json::object());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, t.docs);
    EXPECT_TRUE(picked(app).is_listable(t.docs + "/sub"));
    dialogs.folder = t.root + "/gone";
    EXPECT_EQ(call_with(dialogs, app, "pick_directory", Json::object()).error(),
              "failed to canonicalize picked path: No such file or directory (os error 2)");
}

TEST(FilesPicked, DroppedPathsAreGrantedAsFilesOnly) {
    TestApp app;
    Tree t;
    write_file(t.root + "/caf\xEF\xBF\xBD", "other");
    register_dropped_paths(picked(app), {t.root + "/missing", t.docs, t.root + "/single.txt", t.root + "/caf\xEF\xBF\xBD"});
    EXPECT_EQ(app.ok("stat_file", stat_of(t.docs))["isFile"], false);
    EXPECT_EQ(app.err("list_directory", stat_of(t.docs)), "directory is not user-authorized");
    EXPECT_EQ(app.err("stat_file", stat_of(t.docs + "/a.txt")), "path is not user-authorized");
    EXPECT_EQ(app.ok("stat_file", stat_of(t.root + "/single.txt"))["size"], 3);
    EXPECT_FALSE(picked(app).is_readable(t.root + "/caf\xEF\xBF\xBD"));
    // Reading a dropped folder as a file fails at the read, not the grant.
    EXPECT_EQ(app.err("read_file_chunk", {{"path", t.docs}, {"offset", 0}, {"length", 1}}),
              "failed to read: Is a directory (os error 21)");
}

TEST(FilesPicked, NamesThatAreNotUtf8AreShownReplacedAndNeverOpenAnotherFile) {
    TestApp app;
    Tree t;
    // "caf\xE9" (Latin-1) and a different file literally named with U+FFFD.
    write_file(t.docs + "/caf\xE9", "latin1");
    write_file(t.docs + "/caf\xEF\xBF\xBD", "not this one");
    grant(app, t.docs, true);
    Json listing = app.ok("list_directory", stat_of(t.docs));
    int replaced = 0;
    for (const auto& e : listing)
        if (e["name"] == "caf\xEF\xBF\xBD") {
            ++replaced;
            EXPECT_EQ(e["path"], t.docs + "/caf\xEF\xBF\xBD");
        }
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(app.err("read_file_chunk", {{"path", t.docs + "/caf\xEF\xBF\xBD"}, {"offset", 0}, {"length", 100}}),
              "file is not user-authorized");
    EXPECT_EQ(app.err("stat_file", stat_of(t.docs + "/caf\xEF\xBF\xBD")), "path is not user-authorized");
    // A granted file whose canonical name is not UTF-8 is reported replaced.
    make_link(t.docs + "/caf\xE9", t.docs + "/latin-link");
    EXPECT_EQ(app.ok("stat_file", stat_of(t.docs + "/latin-link")), (Json{{"name", "latin-link"}, {"size", 6}, {"isFile", true}}));
}

}  // namespace
