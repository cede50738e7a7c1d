/*
 * Holds the table of "plugin:" commands and the lookup by full name. The notification command
 * reads an options record and passes it to the application handle; the version, name, identifier
 * and permission commands answer with constants; the updater and restart commands fail with a
 * fixed text.
 */
#include "plugin_commands.h"

#include "app_handle.h"
#include "app_info.h"

#include <unordered_map>

namespace core {
namespace {

// Both texts are optional, so that an absent one can be told from a refused one until notify fills
// it in.
struct Notice {
    std::optional<std::string> title;
    std::optional<std::string> body;
};
const RecordShape kNoticeFields("NotificationOptions", {"title", "body"});

// TRY returns at the first refused field, so a bad title is reported before a bad body.
Result<Notice> read_notice(const Args& f) {
    TRY(title, f.opt_str("title"));
    TRY(body, f.opt_str("body"));
    return Notice{std::move(title), std::move(body)};
}

Result<Json> notify(AppHandle& app, Notice notice) {
    // An absent title or body is sent as empty text, and a failure from the application handle
    // becomes the command's error.
    TRY_VOID(app.notify(notice.title.value_or(""), notice.body.value_or("")));
    return Json(nullptr);
}

// Notifications need no permission of their own on this desktop.
Result<Json> permission_granted() { return Json(true); }
Result<Json> request_permission() { return Json("granted"); }

Result<Json> app_version() { return Json(app_info::kVersion); }
Result<Json> app_name() { return Json(app_info::kName); }
Result<Json> app_identifier() { return Json(app_info::kIdentifier); }

// Shared by the four updater commands, so they give the same text.
Result<Json> no_updater() { return fail("the updater is not available in this build"); }
Result<Json> no_restart() { return fail("process restart is not available in this build"); }

}  // namespace

const std::vector<Command>& plugin_table() {
    // Built on the first call and kept until the program ends, so the pointers find_plugin gives
    // out stay valid.
    static const std::vector<Command> table = {
        command("plugin:notification|notify", Mode::Sync, notify, in::app(),
                in::record<Notice>("options", kNoticeFields, read_notice)),
        command("plugin:notification|is_permission_granted", Mode::Sync, permission_granted),
        command("plugin:notification|request_permission", Mode::Sync, request_permission),
        command("plugin:app|version", Mode::Sync, app_version),
        command("plugin:app|name", Mode::Sync, app_name),
        command("plugin:app|identifier", Mode::Sync, app_identifier),
        command("plugin:updater|check", Mode::Sync, no_updater),
        command("plugin:updater|download", Mode::Sync, no_updater),
        command("plugin:updater|install", Mode::Sync, no_updater),
        command("plugin:updater|download_and_install", Mode::Sync, no_updater),
        command("plugin:process|restart", Mode::Sync, no_restart),
    };
    return table;
}

// Compares the whole name, including the "plugin:" prefix, and gives null for an unknown one.
const Command* find_plugin(const std::string& name) {
    for (const auto& c : plugin_table())
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace core
