// The crash-recording panic hook: records a crash report through its own
// connection to the database file, then calls the hook it replaced.
#pragma once

#include "base/panic.h"

#include <string>

namespace crash_hook {
// Installs the hook over the one in place now.
void install(const std::string& db_path);
// Writes one crash report row for a panic; takes no lock of the process and
// never throws. A panic that cannot be recorded leaves no trace.
void record(const std::string& db_path, const PanicInfo& info);
}  // namespace crash_hook
