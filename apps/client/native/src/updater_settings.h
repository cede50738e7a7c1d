// The updater's build settings of this program (updater_settings.cpp, built
// into each program with its own values).
#pragma once

#include "host/updater.h"

host::UpdaterSettings updater_settings();
