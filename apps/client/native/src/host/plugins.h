// The framework plugins the window may reach with "plugin:" commands:
// desktop notifications, native dialogs, the updater and process restart,
// behind the window's permission table.
#pragma once

#include "command.h"
#include "host/context.h"

#include <string>

namespace host::plugins {
// The plugins in the order they are registered at start-up.
const std::vector<std::string>& registered();

// Answers one plugin command, refusing those the window was not granted
// with "Command {} not allowed by ACL".
Outcome call(const AppContext& context, const std::string& name, const Json& args);
}  // namespace host::plugins
