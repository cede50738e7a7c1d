// Native settings and the crash-reporting switch, through the dispatcher.
#include "db/connection.h"
#include "support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using testing_support::Extension;
using testing_support::TestApp;

namespace {

// Exercises the app_settings table through the general get and set commands and through the
// crash-reporting commands, which keep their state in one row of the same table. `get` and `set`
// go through the dispatcher, while `exec_on` runs SQL on the app's own connection to store blobs
// and numbers or to drop the table. It holds the database lock in a local, so the lock is free
// again for the next command. An ASSERT that fails in it ends only the helper; the calling test
// goes on.
void exec_on(TestApp& app, const std::string& text) {
    auto lock = lock_db(*app.states().try_get<DbState>());
    ASSERT_TRUE(lock.has_value());
    auto r = sql::exec((*lock)->get(), text.c_str());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
}

// A key without a row gives null, not an error, which keeps "never set" apart from a stored empty
// string.
Json get(TestApp& app, const std::string& key) { return app.ok("db_get_app_setting", {{"key", key}}); }
void set(TestApp& app, const std::string& key, const std::string& value) {
    EXPECT_TRUE(app.ok("db_set_app_setting", {{"key", key}, {"value", value}}).is_null());
}

TEST(DbSettings, ValuesRoundTripUnchanged) {
    TestApp app(Extension::None);
    EXPECT_TRUE(get(app, "never").is_null());

    // Pasted into SQL, this text would end the statement and drop the table. It serves as key and
    // as value, so both have to be passed as data.
    const std::string tricky = "x'); DROP TABLE app_settings; --";
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"plain", "value"},
        {"unicode ключ ✓", "значение 🙂"},
        {tricky, tricky},
        {"", "empty key"},
    };
    // All writes come before the first read, so a write that landed on another key's row would
    // show up.
    for (const auto& [key, value] : cases) set(app, key, value);
    for (const auto& [key, value] : cases) EXPECT_EQ(get(app, key), Json(value)) << key;

    // A second write replaces the first, keeping one row.
    set(app, "plain", "second");
    EXPECT_EQ(get(app, "plain"), Json("second"));
    // Five cases make five rows: neither the second write to `plain` nor the earlier read of
    // `never` adds one.
    EXPECT_EQ(app.ok("db_get_data_stats")["appSettings"], 5);
}

TEST(DbSettings, CrashReportingSwitchReadsOnlyTheExactTextTrue) {
    TestApp app(Extension::None);
    // Without a stored row the switch is off.
    EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(false));

    EXPECT_TRUE(app.ok("db_set_crash_reporting_enabled", {{"enabled", true}}).is_null());
    // The boolean is stored as the text `true` or `false` under an ordinary key, so the general
    // command can read it and, as below, overwrite it.
    EXPECT_EQ(get(app, "crash_reporting_enabled"), Json("true"));
    EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(true));

    EXPECT_TRUE(app.ok("db_set_crash_reporting_enabled", {{"enabled", false}}).is_null());
    EXPECT_EQ(get(app, "crash_reporting_enabled"), Json("false"));
    EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(false));

    // The comparison neither folds case nor trims: `TRUE` and `true ` with its trailing space both
    // read as off.
    for (const char* text : {"TRUE", "1", "true ", "yes", ""}) {
        set(app, "crash_reporting_enabled", text);
        EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(false)) << text;
    }
    set(app, "crash_reporting_enabled", "true");
    // The switch must be on before the blob is written, or the false that follows would prove
    // nothing about the blob.
    EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(true));

    // The bytes of "true" stored as a blob are no text and no switch.
    exec_on(app, "UPDATE app_settings SET value = x'74727565' WHERE key = 'crash_reporting_enabled'");
    EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(false));
}

TEST(DbSettings, DatabaseFailures) {
    TestApp app(Extension::None);
    // The column's text affinity turns numbers into text; a blob stays one.
    exec_on(app, "INSERT INTO app_settings VALUES ('number', 5), ('blob', x'00ff')");
    EXPECT_EQ(get(app, "number"), Json("5"));
    EXPECT_THAT(app.err("db_get_app_setting", {{"key", "blob"}}),
                testing::StartsWith("get app setting failed: invalid column type BLOB"));

    exec_on(app, "DROP TABLE app_settings");
    EXPECT_EQ(app.err("db_get_app_setting", {{"key", "k"}}), "get app setting failed: no such table: app_settings");
    EXPECT_EQ(app.err("db_set_app_setting", {{"key", "k"}, {"value", "v"}}),
              "set app setting failed: no such table: app_settings");
    // Failing to store the switch is reported to the caller, unlike failing to read it below.
    EXPECT_EQ(app.err("db_set_crash_reporting_enabled", {{"enabled", true}}),
              "set crash reporting enabled failed: no such table: app_settings");
    // The switch reads as off when its table cannot be read.
    EXPECT_EQ(app.ok("db_get_crash_reporting_enabled"), Json(false));
}

TEST(DbSettings, ArgumentsAndLock) {
    TestApp app(Extension::None);
    // The argument must be a JSON boolean; the text form is accepted only as the stored value.
    EXPECT_THAT(app.err("db_set_crash_reporting_enabled", {{"enabled", "true"}}),
                testing::StartsWith("invalid args `enabled` for command `db_set_crash_reporting_enabled`: "));
    EXPECT_THAT(app.err("db_set_app_setting", {{"key", "k"}, {"value", 3}}),
                testing::StartsWith("invalid args `value` for command `db_set_app_setting`: "));
    EXPECT_EQ(app.err("db_set_app_setting", {{"key", "k"}}),
              "invalid args `value` for command `db_set_app_setting`: command db_set_app_setting missing required key "
              "value");
    // The refused calls stored nothing under `k`.
    EXPECT_TRUE(get(app, "k").is_null());

    // Poisoning comes last because each of the commands fails from here on.
    app.states().try_get<DbState>()->db->conn.poison_for_test();
    const std::string poisoned = "database lock failed: poisoned lock: another task failed inside";
    EXPECT_EQ(app.err("db_get_app_setting", {{"key", "k"}}), poisoned);
    EXPECT_EQ(app.err("db_set_app_setting", {{"key", "k"}, {"value", "v"}}), poisoned);
    // The switch falls back to off when its table cannot be read, but a poisoned lock is still an
    // error.
    EXPECT_EQ(app.err("db_get_crash_reporting_enabled"), poisoned);
    EXPECT_EQ(app.err("db_set_crash_reporting_enabled", {{"enabled", true}}), poisoned);
}

}  // namespace
