#include "host/icon.h"

// A static library's resources are linked in only when named (outside any
// namespace, as Qt requires).
static void load_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace host {

QIcon app_icon() {
    load_icon_resources();
    QIcon icon;
    // By pixel size: an "@2x" name would make Qt read the 256-pixel image
    // as a 128-pixel one for double-density screens.
    for (const char* file : {"32x32.png", "128x128.png", "256x256.png"})
        icon.addFile(QStringLiteral(":/tarnwick/icons/") + QLatin1String(file));
    return icon;
}

}  // namespace host
