#include "host/plugins.h"

#include "host/app.h"
#include "plugin_commands.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

namespace host::plugins {

Result<void> notify(const std::string& title, const std::string& body) {
    QDBusInterface bus("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", QDBusConnection::sessionBus());
    if (!bus.isValid()) return fail("notification service not available");
    QDBusReply<uint> reply = bus.call("Notify", QStringLiteral("tarnwick"), uint(0), QString(),
                                      QString::fromStdString(title), QString::fromStdString(body), QStringList(),
                                      QVariantMap(), int(-1));
    if (!reply.isValid()) return fail("notify failed: " + reply.error().message().toStdString());
    return {};
}

const std::vector<std::string>& registered() {
    static const std::vector<std::string> names = {"notification", "dialog", "updater", "process"};
    return names;
}

void call(DesktopApp& app, const std::string& name, Payload args, core::Responder respond) {
    if (!app.context().window_permissions.count(name)) return respond(fail("Command " + name + " not allowed by ACL"));
    const Command* cmd = core::find_plugin(name);
    if (!cmd) return respond(fail("plugin command " + name + " is not available in this build"));
    respond(core::run_command(*cmd, app, app.states(), std::move(args), false));
}

}  // namespace host::plugins
