// The "plugin:" commands that the host answers itself: desktop
// notifications, the application's own information, the updater and
// process restart. They have the shape of the command table, so their
// argument keys are declared once and listed with the others. Which of them
// a window may call is the host's permission table; the bridge checks it
// before looking here.
#pragma once

#include "command.h"

#include <string>
#include <vector>

namespace core {
const std::vector<Command>& plugin_table();
const Command* find_plugin(const std::string& name);
}  // namespace core
