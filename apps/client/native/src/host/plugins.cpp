#include "host/plugins.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

namespace host::plugins {
namespace {

Outcome notify(const Json& args) {
    const Json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
    auto text = [&](const char* key) {
        auto it = opts.find(key);
        return it != opts.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    };
    QDBusInterface bus("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", QDBusConnection::sessionBus());
    if (!bus.isValid()) return fail("notification service not available");
    QDBusReply<uint> reply = bus.call("Notify", QStringLiteral("tarnwick"), uint(0), QString(), text("title"),
                                      text("body"), QStringList(), QVariantMap(), int(-1));
    if (!reply.isValid()) return fail("notify failed: " + reply.error().message().toStdString());
    return Json(nullptr);
}

}  // namespace

const std::vector<std::string>& registered() {
    static const std::vector<std::string> names = {"notification", "dialog", "updater", "process"};
    return names;
}

Outcome call(const AppContext& context, const std::string& name, const Json& args) {
    if (!context.window_permissions.count(name)) return fail("Command " + name + " not allowed by ACL");
    if (name == "plugin:notification|notify") return notify(args);
    if (name == "plugin:notification|is_permission_granted") return Json(true);
    if (name == "plugin:notification|request_permission") return Json("granted");
    if (name == "plugin:app|version") return Json(context.version);
    if (name == "plugin:app|name") return Json(context.product_name);
    if (name == "plugin:app|identifier") return Json(context.identifier);
    if (name.rfind("plugin:updater|", 0) == 0) return fail("the updater is not available in this build");
    if (name == "plugin:process|restart") return fail("process restart is not available in this build");
    return fail("plugin command " + name + " is not available in this build");
}

}  // namespace host::plugins
