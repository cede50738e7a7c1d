#include "db/crash_hook.h"

#include "app_info.h"
#include "db/connection.h"
#include "db/crash_reports.h"
#include "db/query_support.h"

#include <cstdio>
#include <string_view>

namespace crash_hook {
namespace {

constexpr const char* kPlatform = "linux";
constexpr const char* kSource = "native-panic";
// How many "-N" suffixes are tried when the millisecond id is taken.
constexpr int kIdSuffixes = 8;

// A fatal signal reaches the hook inside the signal handler, where opening
// a database (locks, allocation) could deadlock on the very state that
// faulted; those reports go to the previous hook only.
bool raised_in_signal_handler(const PanicInfo& info) {
    return std::string_view(info.message).starts_with("fatal signal ");
}

std::string report_id(int64_t millis) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "crash-%llx", static_cast<unsigned long long>(millis));
    return buf;
}

}  // namespace

void install(const std::string& db_path) {
    PanicHook previous = panic::take_hook();
    panic::set_hook([db_path, previous = std::move(previous)](const PanicInfo& info) {
        record(db_path, info);
        previous(info);
    });
}

void record(const std::string& db_path, const PanicInfo& info) {
    if (raised_in_signal_handler(info)) return;
    try {
        db::CrashReport report;
        report.error = info.message.empty() ? "unknown panic" : info.message;
        report.stack = info.location;
        report.id = report_id(db::wall_clock::now_millis());
        report.timestamp = db::wall_clock::now_seconds();
        report.app_version = app_info::kVersion;
        report.os = kPlatform;
        report.source = kSource;

        // Its own connection, without pragmas or migrations, and no lock:
        // the panicking thread may hold the main connection's lock.
        auto conn = open_raw_connection(db_path);
        if (!conn) return;
        // Two panics in one millisecond would share an id; the later one
        // takes the next free suffix instead of being dropped.
        const std::string base = report.id;
        for (int n = 1; n <= kIdSuffixes; ++n) {
            auto added = db::insert_crash_report(conn->get(), report);
            if (!added || *added) return;
            report.id = base + "-" + std::to_string(n);
        }
    } catch (...) {
        // The hook must not fail the panic path; an unrecorded crash is all
        // that is lost.
    }
}
}  // namespace crash_hook
