// The desktop entry and the icon theme files that `make run` installs
// (tools/install-desktop-entry.sh), checked with the desktop's own validator.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. run() reads it to build the child's environment,
// so the test process's own variables stay as they are.
extern char** environ;

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// The native client's source folder lies three levels below the root, and folding the ".." parts
// away keeps them out of the paths handed to the script and the validator.
const std::string kRoot = fs::weakly_canonical(fs::path(TARNWICK_SOURCE_DIR) / "../../..").string();
const std::string kIcons = kRoot + "/apps/client/native/icons";

// The status is the exit code, or -1 when the child could not be started or did not exit by
// itself, for example when a signal ended it.
struct Ran {
    int status;
    std::string output;  // standard output and error together
};

// A file that cannot be opened reads as empty text rather than raising an error.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs argv[0] (looked up on PATH) with the environment changed by `env`
// (an empty value removes the variable); no shell, so any path passes as is.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    // Keyed by name, so an override replaces the inherited value instead of adding a second entry
    // for the same variable.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Split at the first '=' because values may hold more of them: "A=b=c" gives "A" and
        // "b=c".
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty()) vars.erase(k);
        else vars[k] = v;
    }
    // Owns the text that cenv points into. It is filled completely before any pointer is taken,
    // since a growing vector moves its strings and would leave earlier pointers dangling.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env_text) cenv.push_back(const_cast<char*>(e.c_str()));
    // posix_spawnp finds the end of both arrays by their null pointer.
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);

    TempDir io;
    const std::string out = io.file("out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of these two actions matters: descriptor 1 is opened on the file first and then
    // copied to 2. Both then share one file offset, so errors and normal output follow each other
    // instead of overwriting.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    // Failure comes back as the return value, not through errno, and in that case there is no
    // child to wait for.
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "cannot start " + argv[0]};
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The output is read after the child has ended, so it is complete, and while io still exists.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out)};
}

// Started through bash by name, so the script needs no execute permission. The binary's path
// travels as a single argument, spaces and quotes included.
Ran install(const std::string& binary, const std::map<std::string, std::string>& env) {
    return run({"bash", kRoot + "/tools/install-desktop-entry.sh", binary}, env);
}

// The newline is dropped from each line, and one at the very end adds no empty entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Width and height from a PNG's header, or {0, 0} when it is no PNG.
std::pair<uint32_t, uint32_t> png_size(const std::string& path) {
    const std::string d = slurp(path);
    // The signature fills bytes 0 to 7, the first chunk's type starts at 12, and width and height
    // follow at 16 and 20. That makes 24 bytes the least that can be read.
    if (d.size() < 24 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || d.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        // The cast keeps bytes from 0x80 up from being sign-extended into the higher bits. Bytes
        // 00 00 01 00 give 256.
        for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(d[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST(DesktopEntry, TheCommittedEntryValidatesAndNamesTheIconAndTheWindowClass) {
    const std::string entry = kIcons + "/tarnwick.desktop";
    // The validator can print remarks and still exit with zero, so the status and the output are
    // checked separately.
    auto r = run({"desktop-file-validate", entry});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "") << "no warnings either";
    const auto lines = lines_of(slurp(entry));
    // Whole lines are compared, so a longer value that merely starts with the wanted text does not
    // count.
    for (const char* want : {"Icon=tarnwick", "StartupWMClass=tarnwick", "Name=tarnwick", "Type=Application"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
}

TEST(DesktopEntry, InstallPlacesAValidEntryAndTheIconsUnderTheDataHome) {
    // The binary's path as given, and the Exec line that starts exactly it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/tarnwick/bin/tarnwick", R"(Exec="/opt/tarnwick/bin/tarnwick")"},
        {"/home/a user/tarnwick", R"(Exec="/home/a user/tarnwick")"},
        {R"(/q"u`o$t\e 100%/tarnwick)", R"(Exec="/q\\"u\\`o\\$t\\\\e 100%%/tarnwick")"},
    };
    const auto template_lines = lines_of(slurp(kIcons + "/tarnwick.desktop"));
    // The third path shows both layers of escaping. Inside the quotes a backslash goes before each
    // quote, backquote, dollar and backslash; then the entry's string rules double every
    // backslash. So a quote gets two in front, a single backslash becomes four, and % becomes %%
    // because a lone one starts a field code.
    for (const auto& [binary, exec] : cases) {
        SCOPED_TRACE(binary);
        TempDir home;
        const std::string data = home.file("data");
        auto r = install(binary, {{"HOME", home.path()}, {"XDG_DATA_HOME", data}});
        ASSERT_EQ(r.status, 0) << r.output;

        const std::string entry = data + "/applications/tarnwick.desktop";
        auto valid = run({"desktop-file-validate", entry});
        EXPECT_EQ(valid.status, 0) << valid.output;
        EXPECT_EQ(valid.output, "");
        auto lines = lines_of(slurp(entry));
        auto expected = template_lines;
        // rfind with position 0 can match only at the start of the line, so a key that merely ends
        // in "Exec=" is left alone.
        for (auto& l : expected)
            if (l.rfind("Exec=", 0) == 0) l = exec;
        EXPECT_EQ(lines, expected) << "the template with only its Exec line changed";
        // Exactly 0644, so the desktop can read the entry whoever installed it and no execute bit
        // is set.
        EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

        const std::string theme = data + "/icons/hicolor";
        // Placed path, source file and side in pixels. The "@2x" image is 128 doubled, so it
        // belongs in the 256x256 folder.
        const std::vector<std::tuple<std::string, std::string, uint32_t>> icons = {
            {"32x32/apps/tarnwick.png", "32x32.png", 32},
            {"128x128/apps/tarnwick.png", "128x128.png", 128},
            {"256x256/apps/tarnwick.png", "128x128@2x.png", 256},
        };
        for (const auto& [placed, source, side] : icons) {
            // The size from the header proves the image fits the folder it is in; the byte
            // comparison after it proves it is an unchanged copy.
            EXPECT_EQ(png_size(theme + "/" + placed), std::make_pair(side, side)) << placed;
            EXPECT_EQ(slurp(theme + "/" + placed), slurp(kIcons + "/" + source)) << placed;
        }
        EXPECT_EQ(slurp(theme + "/scalable/apps/tarnwick.svg"), slurp(kIcons + "/tarnwick.svg"));
        EXPECT_FALSE(fs::exists(home.file(".local"))) << "XDG_DATA_HOME is where everything goes";
    }
}

TEST(DesktopEntry, InstallDefaultsToTheHomesLocalShareAndResolvesARelativePathWhereItIsCalled) {
    TempDir home;
    // The empty value removes XDG_DATA_HOME from the child, so a setting in the tester's own
    // session cannot hide the fallback to HOME.
    auto r = install("bin/tarnwick", {{"HOME", home.path()}, {"XDG_DATA_HOME", ""}});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string entry = home.file(".local/share/applications/tarnwick.desktop");
    const auto lines = lines_of(slurp(entry));
    // The child inherits this process's working directory, which is therefore the base for the
    // relative path.
    const std::string exec = "Exec=\"" + fs::current_path().string() + "/bin/tarnwick\"";
    EXPECT_NE(std::find(lines.begin(), lines.end(), exec), lines.end()) << slurp(entry);
    EXPECT_TRUE(fs::exists(home.file(".local/share/icons/hicolor/32x32/apps/tarnwick.png")));
}

// The entry is read line by line, so a newline in the path would split the Exec line in two.
TEST(DesktopEntry, InstallRefusesAPathWithAControlCharacter) {
    TempDir home;
    auto r = install("/opt/tar\nnwick", {{"HOME", home.path()}, {"XDG_DATA_HOME", home.file("data")}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("a control character in the path"), std::string::npos) << r.output;
    // The data folder itself is absent, which shows that the refusal comes before anything is
    // created.
    EXPECT_FALSE(fs::exists(home.file("data")));
}

}  // namespace
