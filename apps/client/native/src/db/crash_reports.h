// Locally kept crash reports: recorded by the web interface's error
// boundaries through the commands and by the native crash hook.
#pragma once

#include "base/result.h"
#include "command.h"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace db {

struct CrashReport {
    std::string id;
    int64_t timestamp = 0;  // seconds
    std::string error;
    std::string stack;
    std::string app_version;
    std::string os;
    std::string source;
};

// Stores one report unless its id is already stored. Returns whether a row
// was added.
Result<bool> insert_crash_report(sqlite3* db, const CrashReport& report);

std::vector<Command> crash_reports_commands();
}  // namespace db
