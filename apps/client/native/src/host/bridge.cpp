/*
 * Takes JSON requests from the page, checks them, hands them to the core commands or the plugins
 * and sends the results back as signals. Requests enter through invoke, invokeChunk or
 * takeRequests, and all three paths pass admit before a command runs. The load number in force at
 * entry travels with the call, and a reply whose number no longer equals loads_ is dropped.
 * Callbacks hold the bridge through a QPointer because they may run after it is gone.
 */
#include "host/bridge.h"

#include "host/app.h"
#include "host/bridge_requests.h"
#include "host/plugins.h"
#include "host/scheme.h"
#include "host/window.h"
#include "json_text.h"
#include "lib.h"

#include <QFile>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <cstdio>

namespace host {

Bridge::Bridge(DesktopApp& app, AppPage* page, QString key) : app_(app), page_(page), key_(std::move(key)) {
    // Counting replaced documents makes earlier calls stale: a call admitted at load 1 finds
    // loads_ at 2 after the next document, and its reply is dropped. Without a page the count
    // stays 0 and admit refuses every request.
    if (page) connect(page, &AppPage::documentReplaced, this, [this] { ++loads_; });
}

void Bridge::answer(const Json& id, const Result<Json>& out, unsigned load) {
    if (!current(load)) return;
    emit reply(QString::fromStdString(core::bridge_reply_text(id, out)));
}

std::optional<core::BridgeRequest> Bridge::admit(const QString& request) {
    auto req = core::read_bridge_request(request.toStdString());
    if (!req) {
        std::fputs("[ipc] dropped a malformed request\n", stderr);
        return std::nullopt;
    }
    // A missing key is refused just like a wrong one. No reply is sent for a dropped request, so
    // the page's call stays unanswered.
    if (!req->key || QString::fromStdString(*req->key) != key_) {
        std::fputs("[ipc] dropped a request without the invocation key\n", stderr);
        return std::nullopt;
    }
    if (!page_ || !is_app_url(page_->url())) {
        std::fputs("[ipc] dropped a request from outside the application's origin\n", stderr);
        return std::nullopt;
    }
    return req;
}

void Bridge::takeRequests() {
    if (!page_) return;
    // The script's result arrives later, when the bridge may already be destroyed; the guarded
    // pointer then reads as null.
    QPointer<Bridge> self(this);
    // The requests were made in the document the take asks, which a load
    // may have replaced by the time its result comes: they run, and their
    // replies go nowhere.
    page_->runJavaScript(QString::fromLatin1(kTakeRequestsScript), QWebEngineScript::ApplicationWorld,
                         [self, load = loads_](const QVariant& taken) {
                             for (auto& request : read_taken_requests(taken)) {
                                 // Checked again for each request, since running the one before
                                 // may have ended the bridge.
                                 if (!self) return;
                                 if (request.chunk) self->run_chunk(request.text, *request.chunk, load);
                                 else self->run(request.text, load);
                             }
                         });
}

void Bridge::invoke(const QString& request) { run(request, loads_); }

void Bridge::run(const QString& request, unsigned load) {
    auto req = admit(request);
    if (!req) return;
    // Taken out before the name is checked, so that the error reply can carry the id too.
    const Json id = std::move(req->id);
    if (!req->name) {
        answer(id, fail("invalid command name"), load);
        return;
    }
    const std::string name = std::move(*req->name);
    QPointer<Bridge> self(this);
    // Holds copies of the id and load number, so it can be called after run has returned.
    auto respond = [self, id, load](Result<Json> out) {
        if (self) self->answer(id, out, load);
    };
    if (name.rfind("plugin:", 0) == 0) return plugins::call(app_, name, std::move(req->args), std::move(respond));
    // A false result means that no command took the name, so the error reply is made here. The
    // responder is passed as a copy, and answer is called directly instead.
    if (!core::dispatch(app_, app_.states(), name, std::move(req->args), false, respond))
        answer(id, fail(core::not_found_text(name)), load);
}

namespace {
// The chunk commands and the argument their chunk text fills (none: the text
// is the result).
struct ChunkCommand {
    const char* name;
    const char* argument;
};
constexpr ChunkCommand kChunkCommands[] = {{"read_file_chunk", nullptr}, {"save_file_chunk", "chunkBase64"}};

// An absent name equals no table entry, so it gives null like an unknown name does.
const ChunkCommand* find_chunk_command(const std::optional<std::string>& name) {
    for (const auto& c : kChunkCommands)
        if (name == c.name) return &c;
    return nullptr;
}
}  // namespace

void Bridge::invokeChunk(const QString& request, const QString& chunk) { run_chunk(request, chunk, loads_); }

void Bridge::run_chunk(const QString& request, const QString& chunk, unsigned load) {
    auto req = admit(request);
    if (!req) return;
    QPointer<Bridge> self(this);
    auto respond = [self, id = std::move(req->id), load](Result<Json> out) {
        if (!self || !self->current(load)) return;
        // A text result travels beside the reply text rather than inside it: for id 7 the reply is
        // {"id":7,"chunk":true} and the text is the second argument. Errors and results of other
        // types go out as an ordinary reply with a null chunk.
        if (out && out->is_string()) {
            const auto& text = out->get_ref<const std::string&>();
            emit self->chunkReply(QString::fromStdString("{\"id\":" + json_text::write(id) + ",\"chunk\":true}"),
                                  QString::fromUtf8(text.data(), qsizetype(text.size())));
        } else {
            emit self->chunkReply(QString::fromStdString(core::bridge_reply_text(id, out)), QString());
        }
    };
    const ChunkCommand* cmd = find_chunk_command(req->name);
    // Other commands are refused here even if the core knows them, because only the table says
    // where the chunk text belongs.
    if (!cmd) return respond(fail("invalid command name"));
    // Arguments that are no object are refused by the command, as any call's.
    if (cmd->argument && !req->args.unreadable && req->args.value.is_object())
        req->args.value[cmd->argument] = chunk.toStdString();
    core::dispatch(app_, app_.states(), cmd->name, std::move(req->args), false, respond);
}

void Bridge::emit_event(const std::string& name, const Json& payload) {
    std::string text = "{\"event\":";
    // Written as a JSON value so that quotes and backslashes in the name are escaped. An event
    // "done" with payload 3 becomes {"event":"done","payload":3}.
    json_text::write(Json(name), text);
    text += ",\"payload\":";
    json_text::write(payload, text);
    text += '}';
    emit event(QString::fromStdString(text));
}

namespace {
QString read_resource(const QString& path) {
    QFile f(path);
    // A resource that cannot be opened yields a null string, so the resulting script is empty and
    // no error is raised.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// One of the page scripts of bridge/ (embedded through bridge.qrc), with its
// placeholder replaced by the JSON text of `value`.
QString page_script(const char* name, const char* placeholder, const QString& value) {
    // dump() adds the quotes and escapes, so the placeholder must stand bare in the script: the
    // value abc is inserted as "abc", quotes included.
    return read_resource(QStringLiteral(":/tarnwick/bridge/") + QString::fromLatin1(name))
        .replace(QString::fromLatin1(placeholder), QString::fromStdString(Json(value.toStdString()).dump()));
}
}  // namespace

QString Bridge::main_world_script(const QString& key, bool test_hooks) {
    // Inserted without quotes, as a JavaScript boolean; the string "false" would count as true.
    return page_script("main-world.js", "__TARNWICK_KEY__", key)
        .replace(QStringLiteral("__TARNWICK_TEST_HOOKS__"), test_hooks ? QStringLiteral("true") : QStringLiteral("false"));
}

QString Bridge::channel_script() { return read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")); }

QString Bridge::relay_script() { return page_script("relay.js", "__TARNWICK_ORIGIN__", app_origin()); }

}  // namespace host
