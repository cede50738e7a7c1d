// Start-up, the setup hook, the exit handler, the dispatcher and the
// database open, on real files and the real headless runner.
#include "app_info.h"
#include "base/panic.h"
#include "db/connection.h"
#include "headless_app.h"
#include "identity/credential.h"
#include "identity/storage.h"
#include "lib.h"
#include "plugin_commands.h"
#include "profile/directory.h"
#include "state_registry.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <vector>
#include <set>
#include <sstream>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using testing_support::Extension;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

// `status` is the exit code, or -1 when the command did not exit normally.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Runs the headless runner with the given standard input, environment and options.
RunResult run_cmd(const std::string& input, const std::string& env, const std::string& options = "") {
    // Holds the three redirected streams for this one call, apart from the profile under test. The
    // results are read into strings before the directory goes away.
    TempDir io;
    // The temporary stream is closed at the end of this statement, so the input is on disk before
    // the command starts. Passing it through a file also keeps its quotes and brackets away from
    // the shell.
    std::ofstream(io.file("in")) << input;
    // `env` stands unquoted in front of the command, so a caller can put other shell text there as
    // well as an assignment, as the file-size test does with `ulimit`.
    std::string cmd = env + " " + TARNWICK_BIN_DIR + "/tarnwick-cmd " + options + " <" + io.file("in") + " >" +
                      io.file("out") + " 2>" + io.file("err");
    int rc = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(io.file("out")), slurp(io.file("err"))};
}

TEST(HeadlessRunner, AnswersEachCallOnItsOwnLineAndRunsTheExitHandler) {
    TempDir dir;
    // The three calls cover a command that fails, a name that does not exist and a command that
    // succeeds. The profile directory does not exist yet, so the runner has to create it, with the
    // mode checked below.
    auto r = run_cmd("voice_start {\"peerId\":\"x\"}\nnope\np2p_close {\"peerId\":\"x\"}\n",
                     "TARNWICK_DATA_DIR=" + dir.path() + "/profile");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ext_line = "[db] cr-sqlite extension loaded, CRR enabled";
    // The migration lines come first; then the extension line and one answer per call.
    const std::string tail = ext_line + "\n{\"err\":\"native P2P transport is Linux-only\"}\n"
                                        "{\"err\":\"Command nope not found\"}\n{\"ok\":null}\n";
    // Without this the subtraction in the next check could wrap below zero and substr() would
    // throw instead of the test failing with the output shown.
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.err, "") << "the exit handler finalizes the extension without an error";
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/profile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(dir.path() + "/profile/tarnwick.db"));
}

// The last `n` lines of a text.
std::vector<std::string> last_lines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A line counts once its newline is there; text after the last newline is left out. "a\nb\nc"
    // with `n` 1 gives "b".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // A text with fewer than `n` lines comes back whole, so callers check the size before they
    // index.
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

// `levels` arrays, one inside the other.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Lines an outside caller can send that once ended the runner (a stack
// overflow while copying a deep document) or held it for seconds (a
// linear look-up per key): each is answered, and so is the line after it.
// The runner writes every answer in one buffer: a short answer after a long
// one is the short one alone.
TEST(HeadlessRunner, AShortAnswerAfterALongOneHoldsNothingOfIt) {
    TempDir dir;
    const std::string env = "TARNWICK_DATA_DIR=" + dir.path() + "/profile";
    const std::string value(100000, 'v');
    // The reference answer comes from a run of its own, where nothing long was written before it.
    // The second run uses the same profile.
    auto alone = run_cmd("nope\n", env);
    auto after = run_cmd("db_set_app_setting {\"key\":\"k\",\"value\":\"" + value + "\"}\ndb_get_app_setting {\"key\":\"k\"}\nnope\n", env);
    ASSERT_EQ(after.status, 0) << after.err;
    // Keeps the answers, which start with a brace, and drops the migration and extension lines
    // that the first start of a profile prints.
    auto lines_of = [](const std::string& out) {
        std::vector<std::string> lines;
        std::stringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l[0] == '{') lines.push_back(l);
        return lines;
    };
    const auto long_run = lines_of(after.out), short_run = lines_of(alone.out);
    ASSERT_EQ(long_run.size(), 3u);
    ASSERT_EQ(short_run.size(), 1u);
    EXPECT_EQ(long_run[1], "{\"ok\":\"" + value + "\"}");
    // Bytes left over from the 100,000-character value would make this line differ from the one
    // printed alone.
    EXPECT_EQ(long_run[2], short_run[0]);
}

TEST(HeadlessRunner, HostileLinesAreAnsweredAndTheRunnerGoesOn) {
    TempDir dir;
    // 200,000 distinct keys with the needed `peerId` last, so the look-up has to get past all the
    // others to find it.
    std::string many_keys = "{";
    for (int i = 0; i < 200000; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    many_keys += "\"peerId\":\"x\"}";
    const std::string deep = R"({"err":"invalid args `peerId` for command `voice_start`: the arguments nest deeper than 32 levels"})";
    const std::string not_json = R"({"err":"invalid args `peerId` for command `voice_start`: the arguments are not well-formed JSON"})";
    // The answer of the command itself. Where a case expects it, the arguments were accepted and
    // the command ran; the other texts come from reading the arguments.
    const std::string refused = R"({"err":"native P2P transport is Linux-only"})";
    // An open prefix: the cases add the reason and the closing quote and brace.
    const std::string signal = R"({"err":"invalid args `payload` for command `p2p_handle_signal`: )";
    struct Case {
        std::string line;
        std::string answer;
    };
    // Answers are compared by position, so the order here is the order in which the runner must
    // reply. For the depth limit the outer object counts as one level: 31 arrays inside it make 32
    // and pass, 32 arrays make 33 and are refused.
    const Case cases[] = {
        {"voice_start " + nested(50000), deep},
        {"voice_start {\"peerId\":\"x\",\"n\":" + nested(50000) + "}", deep},
        {"voice_start {\"peerId\":\"x\",\"n\":" + nested(31) + "}", refused},  // 32 levels: the limit
        {"voice_start {\"peerId\":\"x\",\"n\":" + nested(32) + "}", deep},
        {"voice_start {\"peerId\":\"x\"", not_json},
        // A command that takes no argument does not run on arguments that
        // cannot be read: there is no argument to name.
        {"has_identity {\"x\":", R"({"err":"invalid JSON arguments"})"},
        {"voice_start " + many_keys, refused},
        // A key repeated at the top keeps its last value; a repeated record
        // field and an array of the wrong length get the record's texts.
        {R"(voice_start {"peerId":1,"peerId":"x"})", refused},
        {R"(p2p_handle_signal {"peerId":"x","payload":{"type":"offer","type":"answer"}})",
         signal + "duplicate field `type`\"}"},
        {R"(p2p_handle_signal {"peerId":"x","payload":["offer","answer"]})",
         signal + "invalid length 2, expected struct SignalIn with 1 element\"}"},
        {R"(p2p_handle_signal {"peerId":"x","payload":[]})",
         signal + "invalid length 0, expected struct SignalIn with 1 element\"}"},
        {R"(p2p_handle_signal {"peerId":"x","payload":["offer"]})", refused},
    };
    std::string input;
    for (const auto& c : cases) input += c.line + "\n";
    // A plain call after all the others shows that the runner is still reading and answering.
    input += "p2p_close {\"peerId\":\"x\"}\n";
    auto r = run_cmd(input, "TARNWICK_DATA_DIR=" + dir.path() + "/profile");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = last_lines(r.out, std::size(cases) + 1);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << r.out;
    // The label is cut to 80 characters, since some lines hold 100,000 brackets or 200,000 keys.
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].answer) << cases[i].line.substr(0, 80);
    EXPECT_EQ(lines.back(), R"({"ok":null})");
}

// Under a file-size limit a write fails with its error instead of the
// process ending on SIGXFSZ.
TEST(HeadlessRunner, AWriteBeyondTheFileSizeLimitFailsOnlyThatCommand) {
    TempDir dir;
    const std::string out = dir.path() + "/out";
    // 4 << 20 is 4,194,304 characters; four of them carry three bytes, which makes 3,145,728
    // bytes, above the limit under either shell.
    const std::string chunk(4 << 20, 'A');  // base64 of 3 MiB of zero bytes
    const std::string input = "save_file_chunk {\"path\":\"" + out + "/big.bin\",\"chunkBase64\":\"" + chunk +
                              "\",\"append\":false,\"baseDir\":\"" + out + "\"}\np2p_close {\"peerId\":\"x\"}\n";
    // 2048 blocks: 1 MiB under dash, 2 MiB under bash; the profile stays below either.
    auto r = run_cmd(input, "ulimit -f 2048; TARNWICK_DATA_DIR=" + dir.path() + "/profile");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = last_lines(r.out, 2);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // The delimiter `x` is needed because the text itself contains a closing parenthesis followed
    // by a quote, which would end a plain raw string early.
    EXPECT_EQ(lines[0], R"x({"err":"failed to write chunk: File too large (os error 27)"})x");
    EXPECT_EQ(lines[1], R"({"ok":null})");
}

// Permission bits together with setuid, setgid and sticky. A file that cannot be examined gives 0,
// so a missing file fails a comparison with 0600 rather than passing unseen.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The database, its -wal and -shm files and a backup are the user's alone
// whatever the umask, and an existing profile directory is made so at start.
TEST(SetupHook, TheProfileIsPrivateWhateverTheUmask) {
    // With a umask of 0 nothing is masked out, so private modes can come only from the code that
    // creates the files. The umask belongs to the whole process and is put back at the end.
    const mode_t saved = ::umask(0);
    TempDir dir;
    // The directory starts out readable by others, so the 0700 expected after the set-up hook
    // shows that an existing directory is tightened too.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ::setenv("TARNWICK_DATA_DIR", dir.path().c_str(), 1);
    {
        HeadlessApp app;
        StateRegistry states;
        core::register_initial_states(states);
        ASSERT_TRUE(core::setup_hook(app, states));
        EXPECT_EQ(mode_of(dir.path()), 0700u);
        // Checked while the connection is open: SQLite normally removes the -wal and -shm files
        // when the last connection closes.
        for (const char* f : {"tarnwick.db", "tarnwick.db-wal", "tarnwick.db-shm"})
            EXPECT_EQ(mode_of(dir.file(f)), 0600u) << f;
        // The copy goes outside the profile, where the private profile directory does not cover it
        // and the mode of the file itself has to.
        TempDir elsewhere;
        std::optional<Result<Json>> answer;
        // The callback fills `answer` during the call, and the next line relies on that: nothing
        // here pumps an event loop.
        ASSERT_TRUE(core::dispatch(app, states, "db_backup", Json{{"path", elsewhere.file("copy.db")}}, false,
                                   [&](Result<Json> o) { answer = std::move(o); }));
        ASSERT_TRUE(answer && answer->has_value()) << answer->error();
        EXPECT_EQ(mode_of(elsewhere.file("copy.db")), 0600u);
    }
    // A shared directory (sticky, like /tmp) or one of another user is not ours to change.
    TempDir shared;
    // Mode 01777 must come back unchanged while the call still reports success.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    ASSERT_TRUE(profile::create_private_dir(shared.path()));
    EXPECT_EQ(mode_of(shared.path()), 01777u);
    ::umask(saved);
}

// A rotation killed between its renames (here: the new verifier in place,
// the old user name still there) is finished when the runner starts, and
// the new user name and password unlock.
TEST(HeadlessRunner, StartFinishesAnInterruptedIdentityWrite) {
    TempDir dir;
    ::setenv("TARNWICK_DATA_DIR", dir.path().c_str(), 1);
    HeadlessApp app;
    auto fresh = credential::derive_identity("new", "pw-new");
    ASSERT_TRUE(fresh.has_value());
    // The profile as it was before the rotation: user name "old", display name "Old". The rotation
    // below passes no display name, and "Old" is still expected at the end.
    ASSERT_TRUE(storage::save_derived_profile(app, "old", Identity::from_secret_bytes(testing_support::seed_of(3)),
                                              std::string("Old")));
    // The last argument is asked before each step and stops the write by returning false. Refusing
    // "put username.txt" leaves what was put in place earlier and the old user name beside it.
    auto stopped = storage::save_derived_profile(app, "new", *fresh, std::nullopt, storage::KeyFile::Remove,
                                                 [](const std::string& step) { return step != "put username.txt"; });
    ASSERT_FALSE(stopped.has_value());
    // Confirms the half-finished state; without it the test could pass on a rotation that had
    // already completed.
    ASSERT_EQ(storage::load_username(app).value(), "old");

    // The repair happens in another process, which sees nothing but the files in the shared
    // directory. Unlocking with the new password comes first because the identity is then read
    // back.
    auto r = run_cmd("unlock_identity {\"password\":\"pw-new\"}\nget_identity_info {}\n",
                     "TARNWICK_DATA_DIR=" + dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = last_lines(r.out, 2);
    EXPECT_EQ(lines[0], R"({"ok":null})");
    // The fingerprint is the public key from character 58 to its end.
    EXPECT_EQ(lines[1], R"({"ok":{"public_key":")" + fresh->peer_id() + R"(","fingerprint":")" +
                            fresh->peer_id().substr(58) + R"(","display_name":"Old"}})");
    // Neither the pending record nor the staged user name may remain once the write is finished.
    EXPECT_FALSE(fs::exists(dir.file("identity.pending")));
    EXPECT_FALSE(fs::exists(dir.file("username.txt.staged")));
}

TEST(HeadlessRunner, AProfilePathThatIsAFileEndsStartUp) {
    TempDir dir;
    // A regular file sits where the profile directory should go, so the directory cannot be
    // created.
    std::ofstream(dir.file("taken")) << "x";
    auto r = run_cmd("nope\n", "TARNWICK_DATA_DIR=" + dir.file("taken"));
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    // rfind() with position 0 tests for a prefix, because the rest of the message is the system's
    // own error text.
    EXPECT_EQ(r.err.rfind("Failed to setup app: error encountered during setup hook: failed to create data dir: ", 0), 0u)
        << r.err;
}

TEST(HeadlessRunner, ListsEveryCommandWithTheKeysItReads) {
    TempDir dir;
    auto r = run_cmd("", "TARNWICK_DATA_DIR=" + dir.path() + "/profile", "--list-commands");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    Json listing = Json::parse(r.out);
    ASSERT_TRUE(listing.is_object());
    // The native commands, then the plugin commands, each with its declared keys.
    Json expected = Json::object();
    // The expected listing is built from the same tables that hold the commands, so adding a
    // command needs no change here, only in the count below.
    for (const auto* table : {&core::command_table(), &core::plugin_table()})
        for (const auto& c : *table) expected[c.name] = c.keys;
    EXPECT_EQ(listing, expected);
    // An object holds a name once, so a name present in both tables would bring the total below
    // 136.
    EXPECT_EQ(listing.size(), 125u + 11u);
    // The comparison above takes its keys from the tables and would follow a misspelt one. These
    // literals pin the names that callers send.
    EXPECT_EQ(listing["x25519_public_key_of_peer"], Json({"peerId"}));
    EXPECT_EQ(listing["db_mark_delivered"], Json({"id", "status"}));
    EXPECT_EQ(listing["has_identity"], Json::array());
    EXPECT_EQ(listing["setup_identity"], Json({"username", "password", "displayName"}));
    EXPECT_EQ(listing["db_apply_changes"], Json({"changes", "purgeScope"}));
    EXPECT_EQ(listing["share_resolve_file"], Json({"shareId", "peerId", "relPath"}));
    EXPECT_EQ(listing["plugin:notification|notify"], Json({"options"}));
    EXPECT_EQ(listing["plugin:process|restart"], Json::array());
    // Listing starts nothing: no profile, no database.
    EXPECT_FALSE(fs::exists(dir.path() + "/profile"));
}

TEST(Dispatcher, MatchesNamesExactly) {
    TestApp app;
    // Wrong case, a leading space, one letter too many, one too few, and a plugin name that is not
    // offered: none may be trimmed, folded or completed to a known command.
    for (const char* name : {"VOICE_START", " voice_start", "voice_startx", "voice_star", "plugin:process|exit"})
        EXPECT_EQ(app.err(name, {{"peerId", "x"}}), std::string("Command ") + name + " not found");
    // An unknown extra key is ignored, whereas the next case shows that a key differing in case
    // counts as missing.
    EXPECT_EQ(app.err("voice_start", {{"peerId", "x"}, {"extra", 1}}), "native P2P transport is Linux-only");
    EXPECT_EQ(app.err("voice_start", {{"PeerId", "x"}}),
              "invalid args `peerId` for command `voice_start`: command voice_start missing required key peerId");
    EXPECT_TRUE(app.ok("voice_set_muted", {{"peerId", "x"}, {"muted", true}}).is_null());
    // The number 1 is not taken for true; the type has to match.
    EXPECT_EQ(app.err("voice_set_muted", {{"peerId", "x"}, {"muted", 1}}),
              "invalid args `muted` for command `voice_set_muted`: invalid type: integer `1`, expected a boolean");
    // The signal record: an object with `type`, or an array of one element.
    EXPECT_EQ(app.err("p2p_handle_signal", {{"peerId", "x"}, {"payload", Json::array({"offer"})}}),
              "native P2P transport is Linux-only");
    EXPECT_EQ(app.err("voice_handle_signal", {{"peerId", "x"}, {"payload", {{"sdp", "v=0"}}}}),
              "invalid args `payload` for command `voice_handle_signal`: missing field `type`");
}

// A page's request whose arguments cannot be read is still answered, by
// the id it gave before them, with the argument texts; one that names no
// id cannot be answered.
TEST(Dispatcher, ABridgeRequestWhoseArgumentsCannotBeReadIsAnswered) {
    TestApp app;
    // Takes the path of a page's request: read the text, dispatch it by name, turn the outcome
    // into the reply text. "(dropped)" stands for a request that could not be read far enough to
    // be answered.
    const auto answer = [&](const std::string& text) -> std::string {
        auto req = core::read_bridge_request(text);
        if (!req) return "(dropped)";
        EXPECT_EQ(req->key, std::optional<std::string>("k"));
        std::optional<Result<Json>> out;
        EXPECT_TRUE(core::dispatch(app.app(), app.states(), *req->name, std::move(req->args), false,
                                   [&](Result<Json> o) { out = std::move(o); }));
        return core::bridge_reply_text(req->id, *out);
    };
    // Ends just before the argument value, so each case adds its arguments and the brace that
    // closes the request.
    const std::string voice = R"({"id":4,"key":"k","cmd":"voice_start","args":)";
    EXPECT_EQ(answer(voice + R"({"peerId":"x"}})"), R"({"id":4,"err":"native P2P transport is Linux-only"})");
    // `\q` is not an escape that JSON knows, so the arguments are malformed although the braces
    // balance.
    EXPECT_EQ(answer(voice + R"({"peerId":"x\q"}})"),
              R"({"id":4,"err":"invalid args `peerId` for command `voice_start`: the arguments are not well-formed JSON"})");
    EXPECT_EQ(answer(voice + "{\"peerId\":" + std::string(40, '[') + std::string(40, ']') + "}}"),
              R"({"id":4,"err":"invalid args `peerId` for command `voice_start`: the arguments nest deeper than 32 levels"})");
    // A lone half of a surrogate pair is no reason to refuse a text.
    EXPECT_EQ(answer(voice + R"({"peerId":"Bob \ud83d"}})"), R"({"id":4,"err":"native P2P transport is Linux-only"})");
    EXPECT_EQ(answer(R"({"id":5,"key":"k","cmd":"has_identity","args":{"x":)"), R"({"id":5,"err":"invalid JSON arguments"})");
    // In order: no id at all, an id that breaks off, an array instead of an object, and text that
    // is not JSON.
    for (const char* none : {R"({"key":"k","cmd":"has_identity","args":{"x":)", R"({"id":[1,)", "[1,", "x"})
        EXPECT_FALSE(core::read_bridge_request(none)) << none;
}

TEST(Dispatcher, AMissingStateIsReportedWithItsFieldAndCommand) {
    HeadlessApp app;
    // Nothing is registered, so the command is found but the state it asks for is not. dispatch()
    // still returns true, as the name is known, and the failure arrives through the callback.
    StateRegistry empty;
    std::optional<Result<Json>> answer;
    ASSERT_TRUE(core::dispatch(app, empty, "p2p_close", Json{{"peerId", "x"}}, false,
                               [&](Result<Json> o) { answer = std::move(o); }));
    ASSERT_TRUE(answer && !answer->has_value());
    EXPECT_EQ(answer->error(),
              "state not managed for field `state` on command `p2p_close`. You must call `.manage()` before using this "
              "command");
}

TEST(DatabaseOpen, FailsWithTheStepThatFailed) {
    TempDir dir;
    auto missing = Database::open(dir.file("no/such/dir/tarnwick.db"), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to open database: unable to open database file: " + dir.file("no/such/dir/tarnwick.db"));

    // SQLite opens a file without reading its header, so 4096 bytes of noise pass the open step
    // and fail at the first statement that touches the file, the switch to WAL.
    std::ofstream(dir.file("noise.db"), std::ios::binary) << std::string(4096, '\x5a');
    auto noise = Database::open(dir.file("noise.db"), std::nullopt);
    ASSERT_FALSE(noise);
    EXPECT_EQ(noise.error(), "failed to set WAL mode: file is not a database");

    // The length is given so that the string keeps its inner NUL. Handed on as a C string, the
    // path would end there and name the file "a".
    auto nul = Database::open(std::string("a\0b", 3), std::nullopt);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().rfind("failed to open database: ", 0), 0u);

    std::ofstream(dir.file("fake.so")) << "not a library";
    auto ext = Database::open(dir.file("ext.db"), dir.file("fake.so"));
    ASSERT_FALSE(ext);
    EXPECT_EQ(ext.error().rfind("failed to load cr-sqlite extension: ", 0), 0u) << ext.error();
    // The file was opened and set to WAL before the extension was refused.
    auto again = open_raw_connection(dir.file("ext.db"));
    ASSERT_TRUE(again);
    // WAL mode is stored in the database file, so a fresh connection reports what the failed open
    // had set.
    auto mode = sql::Stmt::prepare(again->get(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
}

TEST(ExitHandler, ReportsAFinalizeWithoutTheExtension) {
    // Without the extension the SQL function does not exist, so the finalizing statement fails.
    // on_exit() has to report that on standard error and return normally.
    TestApp app(Extension::None);
    ::testing::internal::CaptureStderr();
    core::on_exit(app.states());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[db] crsql_finalize error on exit: crsql_finalize failed: no such function: crsql_finalize\n");
}

TEST(ExitHandler, ReportsAPoisonedLockWithoutRunningTheStatement) {
    TestApp app;
    auto db = app.states().try_get<DbState>();
    // Marks the lock as if a task had failed while holding it. The message expected below is the
    // lock's and not one from SQL, which shows that on_exit() gave up before the statement.
    db->db->conn.poison_for_test();
    ::testing::internal::CaptureStderr();
    core::on_exit(app.states());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[db] crsql_finalize error on exit: database lock failed: poisoned lock: another task failed inside\n");
}

TEST(ExitHandler, DoesNothingBeforeTheDatabaseExists) {
    StateRegistry states;
    ::testing::internal::CaptureStderr();
    // No database state is registered, as when start-up ends early; that is no error and prints
    // nothing.
    core::on_exit(states);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// An app whose framework data directory is a chosen folder.
class DirApp : public HeadlessApp {
public:
    explicit DirApp(std::string dir) : dir_(std::move(dir)) {}
    std::optional<std::string> app_data_dir() const override { return dir_; }

private:
    std::string dir_;
};

TEST(ProfileDirectory, EnvironmentWinsThenTheFrameworkDirectory) {
    // The paths in this test need not exist, since data_dir() is compared as text.
    DirApp app("/data/com.tarnwick.client");
    ::setenv("TARNWICK_DATA_DIR", "/chosen", 1);
    EXPECT_EQ(profile::data_dir(app), "/chosen");
    ::setenv("TARNWICK_DATA_DIR", "", 1);
    // A variable that is set but empty still counts as set and means the current directory; it
    // does not fall back to the framework's one.
    EXPECT_EQ(profile::data_dir(app), ".");
    ::setenv("TARNWICK_DATA_DIR", "\xff\xfe", 1);
    // These bytes are not valid UTF-8, and the variable is then treated as if it were not set.
    EXPECT_EQ(profile::data_dir(app), "/data/com.tarnwick.client");
    ::unsetenv("TARNWICK_DATA_DIR");
    EXPECT_EQ(profile::data_dir(app), "/data/com.tarnwick.client");
}

TEST(ProfileDirectory, LegacyProfilesAreCopiedOnlyIntoAnEmptyDefault) {
    struct Case {
        std::vector<std::string> existing;  // files already in the default directory
        bool copied;
    };
    // A database, a user name or an encrypted key marks the default directory as a profile in use
    // and prevents the copy. A display name or a plain identity.key alone does not.
    const Case cases[] = {
        {{}, true},
        {{"display_name.txt"}, true},
        {{"identity.key"}, true},
        {{"tarnwick.db"}, false},
        {{"username.txt"}, false},
        {{"identity.key.enc"}, false},
    };
    for (const auto& c : cases) {
        TempDir root;
        const std::string data = root.file("com.tarnwick.client");
        fs::create_directories(data);
        for (const auto& f : c.existing) std::ofstream(data + "/" + f) << "x";
        // Both legacy directories lie beside the default one and hold a file with their own name
        // in it, so the content of the copy tells which was used. The subdirectory shows that the
        // copy goes into nested folders.
        for (const char* legacy : {"com.tarnwick.app", "com.tarnwick.desktop"}) {
            fs::create_directories(root.file(legacy) + "/sub");
            std::ofstream(root.file(legacy) + "/sub/from.txt") << legacy;
        }
        ::unsetenv("TARNWICK_DATA_DIR");
        ::testing::internal::CaptureStdout();
        profile::migrate_legacy_bundle_data_dir(DirApp(data));
        std::string out = ::testing::internal::GetCapturedStdout();
        SCOPED_TRACE(c.existing.empty() ? "empty" : c.existing[0]);
        EXPECT_EQ(fs::exists(data + "/sub/from.txt"), c.copied);
        if (c.copied) {
            std::ifstream f(data + "/sub/from.txt");
            std::string from((std::istreambuf_iterator<char>(f)), {});
            EXPECT_EQ(from, "com.tarnwick.app");  // only the first legacy directory
            EXPECT_EQ(out, "[migrate] copied legacy com.tarnwick.app profile \u2192 " + data + " (bundle-ID change)\n");
        }
    }
    // An explicit profile directory is never filled from elsewhere.
    TempDir root;
    fs::create_directories(root.file("com.tarnwick.app"));
    std::ofstream(root.file("com.tarnwick.app") + "/x") << "x";
    ::setenv("TARNWICK_DATA_DIR", root.file("explicit").c_str(), 1);
    // The default directory does not exist and a legacy one lies beside it, so the variable is
    // what has to prevent the copy.
    profile::migrate_legacy_bundle_data_dir(DirApp(root.file("com.tarnwick.client")));
    EXPECT_FALSE(fs::exists(root.file("com.tarnwick.client") + "/x"));
    ::unsetenv("TARNWICK_DATA_DIR");
}

TEST(ExtensionLookup, TheDevelopmentDirectoryComesFirst) {
    class ResApp : public HeadlessApp {
    public:
        explicit ResApp(std::optional<std::string> d) : d_(std::move(d)) {}
        std::optional<std::string> resource_dir() const override { return d_; }
        std::optional<std::string> d_;
    };
    TempDir res;
    fs::create_directories(res.file("extensions"));
    // The content does not matter: the path is looked up here and the library is not loaded.
    std::ofstream(res.file("extensions/crsqlite.so")) << "x";
    const std::string dev = TARNWICK_BIN_DIR;
    // Both copies exist at this point, so the result shows which one is preferred.
    EXPECT_EQ(core::resolve_extension_path(ResApp(res.path()), dev), testing_support::built_extension());
    // Without the development copy, the resource directory's.
    const std::string none = res.file("no-dev");
    EXPECT_EQ(core::resolve_extension_path(ResApp(res.path()), none), res.file("extensions/crsqlite.so"));
    EXPECT_EQ(core::resolve_extension_path(ResApp(std::nullopt), none), std::nullopt);
    // A resource directory without the file gives no path, the same as having no resource
    // directory.
    EXPECT_EQ(core::resolve_extension_path(ResApp(res.file("none")), none), std::nullopt);
}

}  // namespace

namespace {

// The exception leaves while `lock` is held, so unwinding releases the lock during a failure and
// poisons it. TRY returns early if the lock cannot be taken.
Result<Json> throws_while_locked(std::shared_ptr<DbState> db) {
    TRY(lock, lock_db(*db));
    throw std::runtime_error("boom");
}

Result<Json> thread_of_call() { return Json(panic::thread_name()); }

TEST(Dispatcher, AsynchronousCommandsRunOnCommandWorkers) {
    HeadlessApp app;
    StateRegistry states;
    const Command cmd = command("test_thread", Mode::Async, thread_of_call);
    std::optional<Result<Json>> answer;
    // The command runs on the worker, and its result is handed back through the main queue.
    // `answer` is therefore written and read on the main thread and needs no lock; `out` is copied
    // because the worker's local is gone by then.
    app.spawn([&] {
        Result<Json> out = core::run_command(cmd, app, states, Json::object(), false);
        app.post_to_main([&answer, out] { answer = out; });
    });
    app.pump_until([&] { return answer.has_value(); });
    // The first star opens the optional, the second the result inside it.
    EXPECT_EQ(**answer, Json("command-worker"));
    EXPECT_EQ(panic::thread_name(), "main");
}

TEST(Dispatcher, APanickingCommandIsReportedAnsweredAndPoisonsItsLock) {
    TestApp app;
    std::vector<PanicInfo> seen;
    // The hook is shared by the process. It is put back right after the call, before the first
    // ASSERT can return, because the replacement refers to the local `seen`.
    PanicHook previous = panic::take_hook();
    panic::set_hook([&](const PanicInfo& info) { seen.push_back(info); });
    Command cmd = command("db_throwing", Mode::Sync, throws_while_locked, in::state<DbState>("state"));
    Result<Json> out = core::run_command(cmd, app.app(), app.states(), Json::object(), false);
    panic::set_hook(previous);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "command db_throwing panicked: boom");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "boom");
    auto db = app.states().try_get<DbState>();
    // The panic has ended, but its mark on the lock stays: later users get an error instead of
    // state that may be half changed.
    auto again = lock_db(*db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "database lock failed: poisoned lock: another task failed inside");
    // The process and the dispatcher go on.
    EXPECT_EQ(app.err("voice_start", {{"peerId", "x"}}), "native P2P transport is Linux-only");
}

TEST(PluginCommands, AnswerThroughTheSameArgumentRules) {
    TestApp app;
    auto run = [&](const char* name, const Json& args) {
        const Command* cmd = core::find_plugin(name);
        EXPECT_NE(cmd, nullptr) << name;
        // EXPECT_NE does not stop the test, so a missing command gives an error result here
        // instead of a null dereference.
        return cmd ? core::run_command(*cmd, app.app(), app.states(), args, false) : fail("no such plugin command");
    };
    EXPECT_EQ(*run("plugin:app|version", Json::object()), Json(app_info::kVersion));
    EXPECT_EQ(*run("plugin:app|identifier", Json::object()), Json("com.tarnwick.client"));
    EXPECT_EQ(*run("plugin:notification|is_permission_granted", Json::object()), Json(true));
    // The headless handle has no desktop session to notify.
    EXPECT_EQ(run("plugin:notification|notify", {{"options", {{"title", "t"}, {"body", "b"}}}}).error(),
              "notification service not available");
    EXPECT_EQ(run("plugin:notification|notify", {{"title", "t"}}).error(),
              "invalid args `options` for command `plugin:notification|notify`: command plugin:notification|notify "
              "missing required key options");
    EXPECT_EQ(run("plugin:notification|notify", {{"options", {{"title", 5}}}}).error(),
              "invalid args `options` for command `plugin:notification|notify`: invalid type: integer `5`, expected "
              "a string");
    EXPECT_EQ(run("plugin:updater|check", Json::object()).error(), "the updater is not available in this build");
    // Leaving the process is not offered to callers, although restart is in the listing.
    EXPECT_EQ(core::find_plugin("plugin:process|exit"), nullptr);
}

}  // namespace

TEST(CommandTable, HoldsEveryCommandOnceWithTheThreeAsyncOnes) {
    const auto& table = core::command_table();
    std::set<std::string> names;
    std::set<std::string> async;
    for (const auto& c : table) {
        // insert() reports false for a name already in the set, so a duplicate is named in the
        // failure and not merely missed in the count.
        EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
        if (c.mode == Mode::Async) async.insert(c.name);
    }
    EXPECT_EQ(names.size(), 125u);
    // Compared as a whole set, so a command that changes its mode in either direction fails here.
    EXPECT_EQ(async, (std::set<std::string>{"fetch_link_preview", "pick_directory", "pick_files"}));
}
