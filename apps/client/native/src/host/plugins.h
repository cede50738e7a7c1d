// The framework plugins the window may reach with "plugin:" commands:
// desktop notifications, native dialogs, the updater and process restart,
// behind the window's permission table.
#pragma once

#include "command.h"
#include "host/context.h"
#include "lib.h"

#include <atomic>
#include <string>

namespace host {
class DesktopApp;

namespace plugins {
// The plugins in the order they are registered at start-up.
const std::vector<std::string>& registered();

// Managed state of the process plugin: set by "plugin:process|restart",
// read by run() once the event loop has ended.
struct RestartRequest {
    std::atomic<bool> requested{false};
};

// Answers one plugin command, refusing those the window was not granted
// with "Command {} not allowed by ACL". The updater and process commands
// are the host's own; the rest are the core's plugin table.
void call(DesktopApp& app, const std::string& name, Payload args, core::Responder respond);

// The desktop notification, through the session bus.
Result<void> notify(const std::string& title, const std::string& body);
}  // namespace plugins
}  // namespace host
