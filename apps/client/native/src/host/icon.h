// The application's icon, embedded as resources: the window, its dialogs and
// the desktop's task bar show it.
#pragma once

#include <QIcon>

namespace host {

// Every embedded size (32, 128 and 256 pixels square).
QIcon app_icon();

}  // namespace host
