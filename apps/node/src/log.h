// The node's log lines: every line starts with "[node] "; information goes to
// standard output, warnings to standard error. Modules receive a Logger, so
// tests collect the lines instead.
#pragma once

#include <QString>

#include <functional>

namespace node {

struct Logger {
    std::function<void(const QString&)> info;
    std::function<void(const QString&)> warn;
};

// Writes to the process's standard streams, flushing each line.
Logger stdio_logger();

// The first 8 characters of a peer or device id followed by "...".
QString short_id(const QString& id);

}  // namespace node
