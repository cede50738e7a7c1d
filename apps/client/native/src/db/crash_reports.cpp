/*
 * Keeps crash reports in the `crash_reports` table and offers them to the interface as commands
 * that add one, list them newest first and empty the table. An added report arrives as a JSON
 * record, is read into a `CrashReport`, and goes through `insert_crash_report`; listing runs the
 * other way, from row to `CrashReport` to JSON. The command handlers take the state's lock first,
 * while the insert works on a bare connection and takes no lock itself. That split lets the crash
 * hook reuse it on a connection of its own.
 */
#include "db/crash_reports.h"

#include "db/connection.h"
#include "db/query_support.h"

namespace db {
namespace {

// The keys accepted for the `report` argument; they must stay in step with the names `read_report`
// looks up.
const RecordShape kReportFields("CrashReportPayload", {"id", "timestamp", "error", "stack", "appVersion", "os", "source"});

Result<CrashReport> read_report(const Args& f) {
    CrashReport r;
    TRY(id, f.str("id"));
    TRY(timestamp, f.i64("timestamp"));
    TRY(error, f.str("error"));
    TRY(stack, f.str("stack"));
    TRY(app_version, f.str("appVersion"));
    TRY(os, f.str("os"));
    TRY(source, f.str("source"));
    return CrashReport{std::move(id), timestamp, std::move(error), std::move(stack), std::move(app_version),
                       std::move(os), std::move(source)};
}

Json report_json(const CrashReport& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["timestamp"] = r.timestamp;
    j["error"] = r.error;
    j["stack"] = r.stack;
    j["appVersion"] = r.app_version;
    j["os"] = r.os;
    j["source"] = r.source;
    return j;
}

// Columns are read by position, so the indexes 0 to 6 must follow the column order of the SELECT
// in `get_crash_reports`. A column that cannot be read fails the row, and with it the whole
// listing.
Result<CrashReport> report_row(const sql::Stmt& s) {
    TRY(id, q::text_col(s, 0));
    TRY(timestamp, q::int_col(s, 1));
    TRY(error, q::text_col(s, 2));
    TRY(stack, q::text_col(s, 3));
    TRY(app_version, q::text_col(s, 4));
    TRY(os, q::text_col(s, 5));
    TRY(source, q::text_col(s, 6));
    return CrashReport{std::move(id), timestamp, std::move(error), std::move(stack), std::move(app_version),
                       std::move(os), std::move(source)};
}

Result<Json> add_crash_report(std::shared_ptr<DbState> state, CrashReport report) {
    TRY(lock, lock_db(*state));
    // A report whose id is already stored is the same report sent again.
    if (auto r = insert_crash_report((*lock).get(), report); !r)
        return fail("insert crash report failed: " + r.error());
    return Json(nullptr);
}

Result<Json> get_crash_reports(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    auto st = sql::Stmt::prepare((*lock).get(),
                                 "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports "
                                 "ORDER BY timestamp DESC");
    if (!st) return fail("prepare failed: " + st.error());
    Json out = Json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return fail("row read failed: " + row.error());
        if (!*row) break;
        auto report = report_row(*st);
        if (!report) return fail("row read failed: " + report.error());
        out.push_back(report_json(*report));
    }
    return out;
}

Result<Json> clear_crash_reports(std::shared_ptr<DbState> state) {
    TRY(lock, lock_db(*state));
    if (auto r = sql::exec((*lock).get(), "DELETE FROM crash_reports"); !r)
        return fail("clear crash reports failed: " + r.error());
    return Json(nullptr);
}

}  // namespace

Result<bool> insert_crash_report(sqlite3* db, const CrashReport& r) {
    // A row skipped by OR IGNORE is no error: the statement succeeds and changes nothing, so the
    // result is false. The crash hook depends on that to tell a taken id from a failure and try
    // its next suffix.
    TRY(st, sql::Stmt::prepare(db,
                               "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, "
                               "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    st.bind(1, r.id);
    st.bind(2, r.timestamp);
    st.bind(3, r.error);
    st.bind(4, r.stack);
    st.bind(5, r.app_version);
    st.bind(6, r.os);
    st.bind(7, r.source);
    TRY_VOID(st.run());
    // The count belongs to the connection's latest change, so it has to be read before another
    // statement writes.
    return q::changes(db) > 0;
}

std::vector<Command> crash_reports_commands() {
    return {
        command("db_add_crash_report", Mode::Sync, add_crash_report, in::state<DbState>("state"),
                in::record<CrashReport>("report", kReportFields, read_report)),
        command("db_get_crash_reports", Mode::Sync, get_crash_reports, in::state<DbState>("state")),
        command("db_clear_crash_reports", Mode::Sync, clear_crash_reports, in::state<DbState>("state")),
    };
}
}  // namespace db
