// Naming a completed receive through the real headless runner: the
// temporary file written by save_file_chunk takes the first free name in the
// save folder and never replaces what is there, a planted link included.
#include "base/base64.h"
#include "files_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

using namespace files_test;
using testing_support::TempDir;

namespace {

// One call per line through build/bin/tarnwick-cmd; its answers in order.
std::vector<nlohmann::json> run_calls(const TempDir& io, const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
    {
        // The inner block closes the stream, so the whole input is on disk before the runner opens
        // it.
        std::ofstream in(io.file("in"));
        // dump() without an indent writes one line and escapes control characters, so a newline or
        // NUL inside an argument cannot break the one-call-per-line form.
        for (const auto& [name, args] : calls) in << name << ' ' << args.dump() << '\n';
    }
    // The profile lives in the test's own folder. grep keeps the lines that begin a JSON object,
    // and the pipeline's exit status is grep's: zero once at least one answer came through.
    // Callers therefore check the number of answers themselves.
    std::string cmd = "TARNWICK_DATA_DIR=" + io.path() + "/profile " + TARNWICK_BIN_DIR + "/tarnwick-cmd <" +
                      io.file("in") + " 2>/dev/null | grep '^{' >" + io.file("out");
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<nlohmann::json> out;
    std::ifstream f(io.file("out"));
    for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// All rounds share one save folder and run in table order, so each sees the names taken before it.
// The second "x.pdf" becomes "x (1).pdf" only because the first is already there.
TEST(FinishReceivedFile, TakesTheFirstFreeNameAndNeverReplacesAnything) {
    TempDir io;
    // The answers are compared as text and carry resolved paths, so the expected ones are built on
    // the resolved folder too.
    const std::string save = real(io.path()) + "/save";
    make_dir(save);
    make_dir(io.path() + "/outside");
    const std::string outside = real(io.path()) + "/outside/secret";
    write_file(outside, "keep me");
    write_file(save + "/old.txt", "old");
    // One link leads to an existing file outside the folder, the other to nothing. A test for
    // existence that follows links would take the second name for free, and writing through it
    // would create the target.
    make_link(outside, save + "/linked.txt");
    make_link(save + "/missing-target", save + "/dangling.txt");
    // 150 two-byte characters and ".bin" make 304 bytes, more than the 255 a file name may have.
    std::string long_name;
    for (int i = 0; i < 150; ++i) long_name += "\xC3\xA9";  // 300 bytes of "é"
    long_name += ".bin";

    // Each case: the offered name and the name it must end up under.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"x.pdf", "x.pdf"},
        {"x.pdf", "x (1).pdf"},
        {"x.pdf", "x (2).pdf"},
        {"old.txt", "old (1).txt"},
        {"notes", "notes"},
        {"notes", "notes (1)"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {".hidden", ".hidden"},
        {".hidden", ".hidden (1)"},
        {"linked.txt", "linked (1).txt"},
        {"dangling.txt", "dangling (1).txt"},
    };
    // Two calls for each round, so round i is answered at 2 * i and 2 * i + 1. The extra round at
    // the end offers the long name, and its result is the last answer.
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (size_t i = 0; i < cases.size() + 1; ++i) {
        const std::string temp = save + "/.part-" + std::to_string(i);
        // The content differs in each round, so reading a file back tells which receive ended up
        // under that name.
        const std::string body = "content " + std::to_string(i);
        calls.push_back({"save_file_chunk", {{"path", temp}, {"chunkBase64", base64::encode(body)}, {"append", false}, {"baseDir", save}}});
        const std::string name = i < cases.size() ? cases[i].first : long_name;
        calls.push_back({"finish_received_file", {{"tempPath", temp}, {"fileName", name}, {"baseDir", save}}});
    }
    auto answers = run_calls(io, calls);
    // Must hold before the loop indexes into the answers.
    ASSERT_EQ(answers.size(), calls.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first + " -> " + cases[i].second);
        ASSERT_EQ(answers[2 * i], nlohmann::json({{"ok", nullptr}}));
        // The number goes before the last dot, hence "archive.tar (1).gz". A leading dot starts no
        // extension, so ".hidden" becomes ".hidden (1)".
        EXPECT_EQ(answers[2 * i + 1], nlohmann::json({{"ok", save + "/" + cases[i].second}}));
        EXPECT_EQ(read_file(save + "/" + cases[i].second), "content " + std::to_string(i));
        // The temporary file was moved, not copied.
        EXPECT_FALSE(exists(save + "/.part-" + std::to_string(i)));
    }
    // The file that was there first, the outside file behind the link and the absent target of the
    // dangling link are all as they were.
    EXPECT_EQ(read_file(save + "/old.txt"), "old");
    EXPECT_EQ(read_file(outside), "keep me");
    EXPECT_FALSE(exists(save + "/missing-target"));
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(::lstat((save + "/linked.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A name too long for the file system keeps its extension and is cut at a character.
    const std::string got = answers.back()["ok"].get<std::string>();
    const std::string base = got.substr(got.rfind('/') + 1);
    EXPECT_LE(base.size(), 255u);
    EXPECT_EQ(base.substr(base.size() - 4), ".bin");
    // ".bin" has four bytes and every character before it two, so a cut between characters leaves
    // an even length and a cut inside one an odd length.
    EXPECT_EQ(base.size() % 2, 0u) << "a cut inside a two-byte character";
    EXPECT_EQ(read_file(got), "content " + std::to_string(cases.size()));
}

TEST(FinishReceivedFile, RefusesNamesThatAreNoPlainFileNameAndTempFilesOutsideTheFolder) {
    TempDir io;
    const std::string save = real(io.path()) + "/save";
    make_dir(save);
    // Shared by the five calls with a bad name. Each must be refused without touching it, which
    // the content check at the end confirms.
    const std::string temp = save + "/.part";
    write_file(temp, "data");
    write_file(io.path() + "/elsewhere", "data");
    // The link itself lies inside the folder and only its target is outside, so a check of the
    // path as written would let it pass.
    make_link(real(io.path()) + "/elsewhere", save + "/.link-part");
    auto finish = [&](const std::string& path, const std::string& name) {
        return nlohmann::json{{"tempPath", path}, {"fileName", name}, {"baseDir", save}};
    };
    // The name with the NUL is built with an explicit length, since a plain literal would end at
    // the NUL and arrive as "a". The last path leaves the folder and comes back, so it passes the
    // containment check and fails later, when the absent file is opened.
    auto answers = run_calls(io, {
                                     {"finish_received_file", finish(temp, ".")},
                                     {"finish_received_file", finish(temp, "..")},
                                     {"finish_received_file", finish(temp, "a/b")},
                                     {"finish_received_file", finish(temp, "")},
                                     {"finish_received_file", finish(temp, std::string("a\0b", 3))},
                                     {"finish_received_file", finish(real(io.path()) + "/elsewhere", "x")},
                                     {"finish_received_file", finish(save + "/.link-part", "x")},
                                     {"finish_received_file", finish(save + "/../save/.missing", "x")},
                                 });
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0]["err"], "invalid file name: .");
    EXPECT_EQ(answers[1]["err"], "invalid file name: ..");
    EXPECT_EQ(answers[2]["err"], "invalid file name: a/b");
    EXPECT_EQ(answers[3]["err"], "invalid file name: ");
    // Only the start is compared; how the NUL appears in the message is left open.
    EXPECT_EQ(answers[4]["err"].get<std::string>().rfind("invalid file name: ", 0), 0u);
    EXPECT_EQ(answers[5]["err"], "path escapes allowed directory: " + real(io.path()) + "/elsewhere");
    // The message names the link's target, which shows that the link was resolved before the
    // folder was checked.
    EXPECT_EQ(answers[6]["err"], "path escapes allowed directory: " + real(io.path()) + "/elsewhere");
    EXPECT_EQ(answers[7]["err"], "failed to open received file: No such file or directory (os error 2)");
    EXPECT_EQ(read_file(temp), "data");
    // None of the three calls that offered "x" may leave a file under that name.
    EXPECT_FALSE(exists(save + "/x"));
}

// Deleting takes a path from the caller, so three things must agree: the folder, the form of the
// name and the kind of file. Each refused call breaks one of them.
TEST(DiscardReceivedFile, RemovesOnlyAReceivesOwnTemporaryFileInsideTheFolder) {
    TempDir io;
    const std::string save = real(io.path()) + "/save";
    make_dir(save);
    // The accepted form is a fixed prefix, an identifier and ".part". The variant with nothing
    // between prefix and ending is refused further down.
    const std::string part = save + "/.tarnwick-receive-01J.part";
    write_file(part, "half a file");
    write_file(save + "/report.pdf", "kept");
    write_file(io.path() + "/.tarnwick-receive-02J.part", "outside");
    // This link and the folder after it have fitting names and lie inside the save folder, so only
    // the kind of file can rule them out.
    make_link(save + "/report.pdf", save + "/.tarnwick-receive-03J.part");
    make_dir(save + "/.tarnwick-receive-04J.part");
    auto discard = [&](const std::string& path) {
        return std::pair<std::string, nlohmann::json>{"discard_received_file", {{"tempPath", path}, {"baseDir", save}}};
    };
    // The first path is sent twice on purpose, to show that a repeated discard succeeds.
    auto answers = run_calls(io, {
                                     discard(part),
                                     discard(part),
                                     discard(save + "/report.pdf"),
                                     discard(save + "/.tarnwick-receive-.part"),
                                     discard(real(io.path()) + "/.tarnwick-receive-02J.part"),
                                     discard(save + "/../.tarnwick-receive-02J.part"),
                                     discard(save + "/.tarnwick-receive-03J.part"),
                                     discard(save + "/.tarnwick-receive-04J.part"),
                                 });
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0], nlohmann::json({{"ok", nullptr}}));
    EXPECT_FALSE(exists(part));
    EXPECT_EQ(answers[1], nlohmann::json({{"ok", nullptr}})) << "one already gone";
    EXPECT_EQ(answers[2]["err"], "not a received file's temporary file: " + save + "/report.pdf");
    EXPECT_EQ(answers[3]["err"], "not a received file's temporary file: " + save + "/.tarnwick-receive-.part");
    const std::string outside = real(io.path()) + "/.tarnwick-receive-02J.part";
    // The file has a fitting name but lies one level up. Given directly or through "..", it is
    // reported under the same resolved path.
    EXPECT_EQ(answers[4]["err"], "path escapes allowed directory: " + outside);
    EXPECT_EQ(answers[5]["err"], "path escapes allowed directory: " + outside);
    // The message names the link and not report.pdf, so the last part of the path was judged
    // without following it.
    EXPECT_EQ(answers[6]["err"], "not a received file's temporary file: " + save + "/.tarnwick-receive-03J.part");
    EXPECT_EQ(answers[7]["err"], "not a received file's temporary file: " + save + "/.tarnwick-receive-04J.part");
    // The link's target survives, and so does the link.
    EXPECT_EQ(read_file(save + "/report.pdf"), "kept");
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_TRUE(exists(save + "/.tarnwick-receive-03J.part"));
}

}  // namespace
