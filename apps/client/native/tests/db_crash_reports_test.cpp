// Crash reports: the three commands through the dispatcher, and the crash
// hook that records panics through its own connection.
#include "base/panic.h"
#include "db/connection.h"
#include "db/crash_hook.h"
#include "db/query_support.h"
#include "lib.h"
#include "support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testing_support::Extension;
using testing_support::TestApp;

namespace {

// Error text shared by the three commands once the main connection's lock is poisoned. The tests
// compare it whole, so a change of wording in the lock error shows up here.
const std::string kPoisoned = "database lock failed: poisoned lock: another task failed inside";

// Runs SQL on the app's main connection, for states the commands themselves cannot produce. The
// lock is released on return, so the next command can take it. A failed ASSERT leaves only this
// helper and not the calling test, which goes on with a recorded failure.
void exec_on(TestApp& app, const std::string& text) {
    auto lock = lock_db(*app.states().try_get<DbState>());
    ASSERT_TRUE(lock.has_value());
    auto r = sql::exec((*lock)->get(), text.c_str());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
}

// Builds a complete payload with all seven fields. Tests that need a refused form erase or
// overwrite one key of it, so that key is the only possible cause of the refusal.
Json report(const std::string& id, int64_t ts, const std::string& source = "ChatView") {
    return Json{{"id", id},           {"timestamp", ts}, {"error", "TypeError: x is undefined"},
                {"stack", "at f (a.js:1:2)"}, {"appVersion", "1.0.0"}, {"os", "linux"}, {"source", source}};
}

// Keeps the order of the rows, because the callers check sorting as well as content.
std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.at("id").get<std::string>());
    return out;
}

TEST(DbCrashReports, StoredUnchangedAndReadNewestFirst) {
    TestApp app(Extension::None);
    EXPECT_EQ(app.ok("db_get_crash_reports"), Json::array());

    // The insertion order a, c, b with timestamps 100, minimum, maximum is chosen so that the
    // expected b, a, c matches neither insertion order, nor id order, nor the reverse of either.
    // Only a sort by timestamp, newest first, gives it.
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", report("crash-a", 100)}}).is_null());
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", report("crash-c", INT64_MIN)}}).is_null());
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", report("crash-b", INT64_MAX)}}).is_null());

    Json rows = app.ok("db_get_crash_reports");
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"crash-b", "crash-a", "crash-c"}));
    // The row is the payload: same keys, same order, same values.
    EXPECT_EQ(rows[1].dump(), report("crash-a", 100).dump());
    // Both ends of the 64-bit range must come back exactly. A detour through a double would
    // already turn the maximum into 2^63.
    EXPECT_EQ(rows[0]["timestamp"].get<int64_t>(), INT64_MAX);
    EXPECT_EQ(rows[2]["timestamp"].get<int64_t>(), INT64_MIN);

    EXPECT_TRUE(app.ok("db_clear_crash_reports").is_null());
    EXPECT_EQ(app.ok("db_get_crash_reports"), Json::array());
    // Clearing a table that is already empty is a success too, with the same null result.
    EXPECT_TRUE(app.ok("db_clear_crash_reports").is_null());
}

TEST(DbCrashReports, SameIdTwiceKeepsTheFirstReport) {
    TestApp app(Extension::None);
    Json first = report("crash-1", 5, "first");
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", first}}).is_null());
    // The duplicate differs in timestamp and source and still reports success. Comparing the whole
    // stored row with the first report then shows that nothing was replaced or merged.
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", report("crash-1", 9, "second")}}).is_null());
    Json rows = app.ok("db_get_crash_reports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], first);
}

TEST(DbCrashReports, ReportArgumentForms) {
    TestApp app(Extension::None);
    // The switch does not stop recording.
    EXPECT_TRUE(app.ok("db_set_crash_reporting_enabled", {{"enabled", false}}).is_null());

    // A report may also be an array, read by position: id, timestamp, error, stack, appVersion,
    // os, source. The last check of this test shows where each element ended up.
    Json as_array = Json::array({"crash-arr", 7, "e", "s", "v", "o", "src"});
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", as_array}}).is_null());
    Json extra = report("crash-extra", 8);
    // An unknown key does not cause a refusal; it is dropped and is absent when the row is read
    // back.
    extra["user"] = "ignored";
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", extra}}).is_null());

    // An empty `reason` means that only the common prefix is checked and the rest of the message
    // is left open.
    struct Refused {
        Json report;
        std::string reason;
    };
    Json no_source = report("crash-x", 1);
    no_source.erase("source");
    Json null_error = report("crash-y", 1);
    null_error["error"] = nullptr;
    Json float_ts = report("crash-z", 1);
    float_ts["timestamp"] = 1.5;
    // Copies of the valid array with one element too many, and a short one with three, show that
    // the length must be exactly seven; missing trailing elements are not filled in.
    Json long_array = as_array;
    long_array.push_back("eighth");
    Json short_array = Json::array({"crash-short", 7, "e"});
    const Refused refused[] = {
        {no_source, "missing field `source`"},
        {null_error, ""},
        {float_ts, ""},
        {long_array, "invalid length 8, expected struct CrashReportPayload with 7 elements"},
        {short_array, "invalid length 3, expected struct CrashReportPayload with 7 elements"},
        {Json("crash"), "invalid type: string \"crash\", expected struct CrashReportPayload"},
    };
    const std::string prefix = "invalid args `report` for command `db_add_crash_report`: ";
    for (const auto& r : refused) {
        SCOPED_TRACE(r.report.dump());
        std::string text = app.err("db_add_crash_report", {{"report", r.report}});
        EXPECT_THAT(text, testing::StartsWith(prefix));
        if (!r.reason.empty()) {
            EXPECT_EQ(text, prefix + r.reason);
        }
    }
    // A missing argument gets the same prefix as a malformed one, followed by its own text.
    EXPECT_EQ(app.err("db_add_crash_report", Json::object()),
              prefix + "command db_add_crash_report missing required key report");

    // Only the two accepted forms left a row, so a refused report stores nothing. Timestamp 8 puts
    // crash-extra ahead of crash-arr with 7.
    Json rows = app.ok("db_get_crash_reports");
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"crash-extra", "crash-arr"}));
    EXPECT_FALSE(rows[0].contains("user"));
    EXPECT_EQ(rows[1], (Json{{"id", "crash-arr"}, {"timestamp", 7}, {"error", "e"}, {"stack", "s"},
                             {"appVersion", "v"}, {"os", "o"}, {"source", "src"}}));
}

TEST(DbCrashReports, DatabaseFailures) {
    TestApp app(Extension::None);
    EXPECT_TRUE(app.ok("db_add_crash_report", {{"report", report("good", 2)}}).is_null());
    // SQLite column types are loose: a string that is no number is kept as TEXT, so this insert
    // succeeds and the trouble appears only when the row is read as an integer.
    exec_on(app, "INSERT INTO crash_reports (id, timestamp) VALUES ('bad', 'noon')");
    // One bad row fails the whole list.
    EXPECT_THAT(app.err("db_get_crash_reports"), testing::StartsWith("row read failed: invalid column type TEXT"));

    // With the table gone, each command fails under its own prefix. The read already fails while
    // preparing its statement, before there is a row to convert.
    exec_on(app, "DROP TABLE crash_reports");
    EXPECT_EQ(app.err("db_get_crash_reports"), "prepare failed: no such table: crash_reports");
    EXPECT_EQ(app.err("db_add_crash_report", {{"report", report("x", 1)}}),
              "insert crash report failed: no such table: crash_reports");
    EXPECT_EQ(app.err("db_clear_crash_reports"), "clear crash reports failed: no such table: crash_reports");
}

TEST(DbCrashReports, PoisonedLock) {
    TestApp app(Extension::None);
    // Poisons the lock directly, without a panic. The crash hook test with a locked command
    // reaches the same state through a real exception.
    app.states().try_get<DbState>()->db->conn.poison_for_test();
    EXPECT_EQ(app.err("db_add_crash_report", {{"report", report("x", 1)}}), kPoisoned);
    EXPECT_EQ(app.err("db_get_crash_reports"), kPoisoned);
    EXPECT_EQ(app.err("db_clear_crash_reports"), kPoisoned);
}

// ---- The crash hook ----

// Holds the database wall clock at a fixed instant.
class FixedClock {
public:
    // The instant is stored before the source is switched, so a reader that goes through `now`
    // cannot see an older value. The exchange hands back the previous source for the destructor.
    explicit FixedClock(std::chrono::milliseconds since_epoch) {
        at() = db::wall_clock::TimePoint(since_epoch);
        previous_ = db::wall_clock::source().exchange(&now);
    }
    ~FixedClock() { db::wall_clock::source().store(previous_); }

private:
    // `now` is static and has no object to read from, so the instant lives in one static shared by
    // all instances. The destructor restores the source but not this value, so a nested clock
    // would leave the outer one showing the inner time.
    static db::wall_clock::TimePoint& at() {
        static db::wall_clock::TimePoint t;
        return t;
    }
    static db::wall_clock::TimePoint now() { return at(); }
    db::wall_clock::Source previous_;
};

// Every test starts with a recording "previous" hook under the crash hook
// and leaves the process with the default hook again.
class CrashHook : public testing::Test {
protected:
    void SetUp() override {
        // Must be set before a test calls `crash_hook::install`, which then passes each panic on
        // to it.
        panic::set_hook([this](const PanicInfo& info) { seen.push_back(info); });
    }
    // The recording hook captures `this`, so it has to be gone before the fixture is destroyed.
    void TearDown() override { panic::set_hook(PanicHook{}); }

    // Reads the reports through a connection of its own, so a poisoned main
    // lock does not hide them.
    static std::vector<std::string> stored(const std::string& path) {
        std::vector<std::string> out;
        auto conn = open_raw_connection(path);
        EXPECT_TRUE(conn.has_value());
        // Sorting by id makes the result independent of insertion order and puts an id without a
        // suffix before the same id with "-1" or "-2".
        auto st = sql::Stmt::prepare(conn->get(),
                                     "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports "
                                     "ORDER BY id");
        EXPECT_TRUE(st.has_value());
        // A failed step ends the loop through the result itself, the end of the rows through the
        // false inside it. Either way the rows read so far are returned.
        while (auto row = st->step()) {
            if (!*row) break;
            std::string line;
            // Joins the seven columns with bars, so an empty column shows as two bars in a row, as
            // in "before the epoch||1.0.0".
            for (int i = 0; i < 7; ++i) line += (i ? "|" : "") + st->column_text(i);
            out.push_back(line);
        }
        return out;
    }

    // What reached the previous hook, in order. It grows through the whole test, so later checks
    // count earlier panics too.
    std::vector<PanicInfo> seen;
};

Result<Json> throwing_command() { throw std::runtime_error("index 7 out of range"); }
// An int carries no `what()` text, so this covers exceptions outside the std::exception family.
Result<Json> throwing_non_exception() { throw 42; }
// Throws while the guard is alive, so unwinding releases the lock during an exception, and that is
// what poisons it. The insert comes first so that the command breaks off with work already done.
Result<Json> throwing_inside_lock(std::shared_ptr<DbState> state) {
    auto lock = lock_db(*state);
    if (!lock) return fail(lock.error());
    (void)sql::exec((*lock)->get(), "INSERT INTO app_settings VALUES ('half', 'done')");
    throw std::logic_error("invariant broken");
}

TEST_F(CrashHook, EscapedExceptionIsRecordedThenThePreviousHookRuns) {
    TestApp app(Extension::None);
    crash_hook::install(app.db_path());
    // One instant gives both values in the row: 1,700,000,000,000 ms is 18bcfe56800 in hex for the
    // id, and 1700000000 in whole seconds for the timestamp.
    FixedClock clock(std::chrono::milliseconds(1'700'000'000'000));

    Command cmd = command("test_throw", Mode::Sync, throwing_command);
    // The exception must not leave `run_command`; it comes back as an error naming the command.
    // The hook gets the bare message, with the command name as location.
    Result<Json> out = core::run_command(cmd, app.app(), app.states(), Json::object(), false);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "command test_throw panicked: index 7 out of range");

    EXPECT_EQ(stored(app.db_path()),
              std::vector<std::string>{
                  "crash-18bcfe56800|1700000000|index 7 out of range|command test_throw|1.0.0|linux|native-panic"});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "index 7 out of range");
    EXPECT_EQ(seen[0].location, "command test_throw");
    // The report is served like any other.
    Json rows = app.ok("db_get_crash_reports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["source"], "native-panic");
}

TEST_F(CrashHook, PanicsInOneMillisecondAreAllKept) {
    TestApp app(Extension::None);
    crash_hook::install(app.db_path());
    FixedClock clock(std::chrono::milliseconds(1'700'000'000'000));
    // The clock stands still, so all three panics start from the same id. Since an insert with a
    // known id keeps the first row, the second and third would be lost without the suffixes "-1"
    // and "-2".
    for (int i = 0; i < 3; ++i) panic::report(PanicInfo{"boom " + std::to_string(i), "src/a.cpp:42:7", "main"});
    EXPECT_EQ(stored(app.db_path()),
              (std::vector<std::string>{"crash-18bcfe56800|1700000000|boom 0|src/a.cpp:42:7|1.0.0|linux|native-panic",
                                        "crash-18bcfe56800-1|1700000000|boom 1|src/a.cpp:42:7|1.0.0|linux|native-panic",
                                        "crash-18bcfe56800-2|1700000000|boom 2|src/a.cpp:42:7|1.0.0|linux|native-panic"}));
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CrashHook, RecordsWhatItIsGiven) {
    TestApp app(Extension::None);
    crash_hook::install(app.db_path());
    struct Case {
        std::chrono::milliseconds clock;
        PanicInfo info;
        std::string row;
    };
    // A time before the epoch counts as 0 in both id and timestamp. An empty message is stored as
    // "unknown panic". 255,999 ms becomes 3e7ff in the id and 255 seconds, cut off and not rounded
    // to 256. Quotes and SQL in a message are stored as plain text.
    const Case cases[] = {
        {std::chrono::milliseconds(-5000), PanicInfo{"before the epoch", "", "main"},
         "crash-0|0|before the epoch||1.0.0|linux|native-panic"},
        {std::chrono::milliseconds(1), PanicInfo{"", "x.cpp:1:1", "worker"},
         "crash-1|0|unknown panic|x.cpp:1:1|1.0.0|linux|native-panic"},
        {std::chrono::milliseconds(255'999), PanicInfo{"quote ' and \"; DROP TABLE crash_reports; --", "y", "main"},
         "crash-3e7ff|255|quote ' and \"; DROP TABLE crash_reports; --|y|1.0.0|linux|native-panic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        FixedClock clock(c.clock);
        // Empties the table so that the comparison sees just the row of this case.
        exec_on(app, "DELETE FROM crash_reports");
        panic::report(c.info);
        EXPECT_EQ(stored(app.db_path()), std::vector<std::string>{c.row});
    }
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CrashHook, PanicInsideALockedCommandIsRecordedAndPoisonsTheLock) {
    TestApp app(Extension::None);
    crash_hook::install(app.db_path());
    Command cmd = command("test_locked", Mode::Sync, throwing_inside_lock, in::state<DbState>("state"));
    Result<Json> out = core::run_command(cmd, app.app(), app.states(), Json::object(), false);
    ASSERT_FALSE(out.has_value());

    // The row exists although the main lock is unusable by now, as the refused read below
    // confirms. No clock is fixed here, so id and timestamp vary and only the rest of the row is
    // compared.
    auto rows = stored(app.db_path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0], testing::HasSubstr("|invariant broken|command test_locked|1.0.0|linux|native-panic"));
    EXPECT_EQ(app.err("db_get_crash_reports"), kPoisoned);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CrashHook, UnrecordablePanicsStillReachThePreviousHook) {
    TestApp app(Extension::None);
    {
        // No database where the hook points.
        crash_hook::install(app.dir().file("missing/dir/tarnwick.db"));
        // Two troubles at once: a thrown value without text and a path that cannot be opened. The
        // command still ends in an error and the previous hook still runs.
        Command cmd = command("test_throw_int", Mode::Sync, throwing_non_exception);
        EXPECT_FALSE(core::run_command(cmd, app.app(), app.states(), Json::object(), false).has_value());
        EXPECT_EQ(seen.size(), 1u);
    }
    {
        // A fatal signal reaches the hook inside the signal handler, where
        // the database is not touched.
        panic::set_hook([this](const PanicInfo& info) { seen.push_back(info); });
        // The `set_hook` call above replaced the crash hook with the missing path, so this one
        // sits directly on the recorder.
        crash_hook::install(app.db_path());
        // The message is what marks a signal: a panic with an empty location on thread "main" is
        // recorded in the test of given values.
        panic::report(PanicInfo{"fatal signal SIGSEGV", "", "main"});
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_TRUE(stored(app.db_path()).empty());
    }
    {
        // A table that is gone only means no row.
        exec_on(app, "DROP TABLE crash_reports");
        panic::report(PanicInfo{"late", "", "main"});
        EXPECT_EQ(seen.size(), 3u);
    }
}

TEST_F(CrashHook, TerminateOnAnotherThreadIsRecordedBeforeTheProcessEnds) {
    TestApp app(Extension::None);
    const std::string path = app.db_path();
    // The statement runs in a child process, so its hook changes do not touch this one, while the
    // row it writes to the database file remains for the check afterwards. The default hook is
    // restored there because its output on stderr is what the pattern matches.
    EXPECT_DEATH(
        {
            panic::set_hook(PanicHook{});
            panic::install_process_handlers();
            crash_hook::install(path);
            std::thread([] {
                panic::set_thread_name("worker");
                // An exception that leaves a thread function calls std::terminate, so no command
                // wrapper catches it and only the process handlers can report it.
                throw std::runtime_error("worker failed");
            }).join();
        },
        "thread 'worker' panicked at <unknown>:\nworker failed");
    auto rows = stored(path);
    ASSERT_EQ(rows.size(), 1u);
    // The unknown location is printed as "<unknown>" but stored as an empty column, hence the two
    // bars.
    EXPECT_THAT(rows[0], testing::HasSubstr("|worker failed||1.0.0|linux|native-panic"));
}

}  // namespace
