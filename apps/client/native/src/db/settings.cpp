/*
 * Reads and writes text settings in app_settings, by a caller's key or for the fixed
 * crash-reporting switch. Each command takes the database lock and passes the connection to
 * read_setting or write_setting, whose bare error reasons the command prefixes or, for the
 * switch's read, drops. The switch is stored as "true" or "false" in the same table, so the
 * generic commands reach that row too.
 */
#include "db/settings.h"

#include "db/connection.h"
#include "db/query_support.h"

#include <optional>

namespace db {
namespace {

constexpr const char* kCrashReportingKey = "crash_reporting_enabled";

// The value stored under `key`, or none when there is no row.
Result<std::optional<std::string>> read_setting(sqlite3* db, std::string_view key) {
    TRY(st, sql::Stmt::prepare(db, "SELECT value FROM app_settings WHERE key = ?1"));
    st.bind(1, key);
    TRY(row, st.step());
    // No row is a successful empty result, kept apart from a failed step. A row whose value is
    // NULL or not TEXT fails in text_col instead.
    if (!row) return std::optional<std::string>{};
    TRY(value, q::text_col(st, 0));
    return std::optional<std::string>(std::move(value));
}

Result<void> write_setting(sqlite3* db, std::string_view key, std::string_view value) {
    // Replacing relies on app_settings keeping its keys unique; a second write for a key then
    // takes the place of the first.
    TRY(st, sql::Stmt::prepare(db, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)"));
    st.bind(1, key);
    st.bind(2, value);
    // A failed bind surfaces here, since the first step inside run returns it.
    return st.run();
}

Result<Json> get_app_setting(std::shared_ptr<DbState> state, std::string key) {
    TRY(lock, lock_db(*state));
    auto value = read_setting((*lock).get(), key);
    if (!value) return fail("get app setting failed: " + value.error());
    // An unset key answers null, while a stored empty text answers "", so the caller can tell them
    // apart.
    if (!*value) return Json(nullptr);
    return Json(std::move(**value));
}

Result<Json> set_app_setting(std::shared_ptr<DbState> state, std::string key, std::string value) {
    TRY(lock, lock_db(*state));
    if (auto r = write_setting((*lock).get(), key, value); !r) return fail("set app setting failed: " + r.error());
    return Json(nullptr);
}

// Only the exact text "true" switches it on; a missing row, any other value
// and an unreadable table all read as off.
Result<Json> get_crash_reporting_enabled(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto value = read_setting((*lock).get(), kCrashReportingKey);
    // The comparison is exact: "TRUE" or "1" gives false.
    return Json(value && *value && **value == "true");
}

Result<Json> set_crash_reporting_enabled(std::shared_ptr<DbState> state, bool enabled) {
    TRY(lock, lock_db(*state));
    if (auto r = write_setting((*lock).get(), kCrashReportingKey, enabled ? "true" : "false"); !r)
        return fail("set crash reporting enabled failed: " + r.error());
    return Json(nullptr);
}

}  // namespace

std::vector<Command> settings_commands() {
    return {
        command("db_get_app_setting", Mode::Sync, get_app_setting, in::state<DbState>("state"), in::str("key")),
        command("db_set_app_setting", Mode::Sync, set_app_setting, in::state<DbState>("state"), in::str("key"),
                in::str("value")),
        command("db_get_crash_reporting_enabled", Mode::Sync, get_crash_reporting_enabled, in::state<DbState>("state")),
        command("db_set_crash_reporting_enabled", Mode::Sync, set_crash_reporting_enabled,
                in::state<DbState>("state"), in::boolean("enabled")),
    };
}
}  // namespace db
