#include "db/crash_hook.h"

namespace crash_hook {
void install(const std::string& db_path) {
    PanicHook previous = panic::take_hook();
    panic::set_hook([db_path, previous = std::move(previous)](const PanicInfo& info) {
        record(db_path, info);
        previous(info);
    });
}

// The crash_reports table comes with the schema; until then nothing is written.
void record(const std::string&, const PanicInfo&) {}
}  // namespace crash_hook
