#include "host/icon.h"

// A static library's resources are linked in only when named (outside any
// namespace, as Qt requires).
static void load_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace host {

QIcon app_icon() {
    load_icon_resources();
    QIcon icon;
    for (const char* file : {"32x32.png", "128x128.png", "128x128@2x.png"})
        icon.addFile(QStringLiteral(":/tarnwick/icons/") + QLatin1String(file));
    return icon;
}

}  // namespace host
