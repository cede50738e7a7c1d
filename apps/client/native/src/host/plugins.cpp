/*
 * Answers the page's plugin commands and sends desktop notifications. A command passes the
 * window's permission set, is looked up in the host's table and then in the core's, and is run by
 * the core's shared call path. The updater and restart commands get their objects from the
 * application's managed state as shared pointers, so a worker keeps its updater alive while it
 * runs.
 */
#include "host/plugins.h"

#include "host/app.h"
#include "host/updater.h"
#include "plugin_commands.h"

#include <QCoreApplication>
#include <QTimer>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QVariantMap>

namespace host::plugins {

Result<void> notify(const std::string& title, const std::string& body) {
    QDBusInterface bus("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", QDBusConnection::sessionBus());
    if (!bus.isValid()) return fail("notification service not available");
    // The casts fix the D-Bus types, which the service checks along with the order. The 0 means
    // that no earlier notification is replaced, and the -1 leaves the display time to the service.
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

namespace {

// The updater's network and disk work runs on a worker, never on the window's thread.
Result<Json> updater_check(std::shared_ptr<Updater> u) { return u->check(); }
Result<Json> updater_download(std::shared_ptr<Updater> u) { return u->download(); }
Result<Json> updater_install(std::shared_ptr<Updater> u) { return u->install(); }
Result<Json> updater_download_and_install(std::shared_ptr<Updater> u) { return u->download_and_install(); }

// Answers first, then ends the event loop: the exit handler runs, and run()
// starts the program again once the loop is gone.
Result<Json> process_restart(std::shared_ptr<RestartRequest> r) {
    // The flag is set before the quit is scheduled, so it is in place when the loop ends. The zero
    // timer fires only from the event loop, and with `qApp` as its context it runs in the
    // application's thread.
    r->requested = true;
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    return Json(nullptr);
}

const std::vector<Command>& host_table() {
    // Built on first use and not changed afterwards, so the pointers find_host_command() hands out
    // stay valid.
    static const std::vector<Command> table = {
        command("plugin:updater|check", Mode::Async, updater_check, in::state<Updater>("updater")),
        command("plugin:updater|download", Mode::Async, updater_download, in::state<Updater>("updater")),
        command("plugin:updater|install", Mode::Async, updater_install, in::state<Updater>("updater")),
        command("plugin:updater|download_and_install", Mode::Async, updater_download_and_install,
                in::state<Updater>("updater")),
        command("plugin:process|restart", Mode::Sync, process_restart, in::state<RestartRequest>("restart")),
    };
    return table;
}

const Command* find_host_command(const std::string& name) {
    for (const auto& c : host_table())
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace

void call(DesktopApp& app, const std::string& name, Payload args, core::Responder respond) {
    // The permission check comes before any lookup, so a name that was not granted gets the same
    // answer whether or not such a command exists.
    if (!app.context().window_permissions.count(name)) return respond(fail("Command " + name + " not allowed by ACL"));
    const Command* cmd = find_host_command(name);
    // The host's table is asked first, so its entry wins if the core has a command of the same
    // name.
    if (!cmd) cmd = core::find_plugin(name);
    if (!cmd) return respond(fail("plugin command " + name + " is not available in this build"));
    core::run_call(*cmd, app, app.states(), std::move(args), false, std::move(respond));
}

}  // namespace host::plugins
