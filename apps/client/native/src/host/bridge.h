// The command bridge between the page and the native core. It lives in an
// isolated script world of the top frame only; the page's main world talks
// to it through DOM events carrying JSON text and a per-process key.
#pragma once

#include "command.h"
#include "lib.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QWebEnginePage;

namespace host {
class AppPage;
class DesktopApp;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(DesktopApp& app, AppPage* page, QString key);

    // One request from the page: {"id", "cmd", "args", "key"} as JSON text.
    Q_INVOKABLE void invoke(const QString& request);
    // A chunk command (read_file_chunk, save_file_chunk) whose chunk text is
    // its own argument, beside the request's JSON text instead of inside it:
    // the web channel then writes and parses it once, not twice. The reply
    // comes as chunkReply: the reply text, and a text result apart from it.
    Q_INVOKABLE void invokeChunk(const QString& request, const QString& chunk);
    // The relay has requests waiting (a long one, and those behind it): the
    // bridge takes every one waiting from the relay's world
    // (bridge/relay.js has why) and runs them in the order they were made.
    Q_INVOKABLE void takeRequests();

    // Delivers a framework event to the page's listeners.
    void emit_event(const std::string& name, const Json& payload);

    // The scripts injected into the page: the main-world entry (which holds
    // the key), Qt's web channel client and the relay, both of these in the
    // isolated world. Ours are bridge/*.js. With test_hooks the entry also
    // tells the interface to expose its test hooks (TARNWICK_TEST_HOOKS=1,
    // set only by the end-to-end harness).
    static QString main_world_script(const QString& key, bool test_hooks);
    static QString channel_script();
    static QString relay_script();

signals:
    void reply(const QString& text);
    void chunkReply(const QString& text, const QString& chunk);
    void event(const QString& text);

private:
    // `load` is the page's document a call was admitted in (see loads_):
    // calls taken from the relay keep the document of their take.
    void run(const QString& request, unsigned load);
    void run_chunk(const QString& request, const QString& chunk, unsigned load);
    // A reply goes only to the document that made the call: the page's
    // call ids start again at 1 in every document, so a late reply of an
    // earlier one would settle the new document's call of the same id.
    bool current(unsigned load) const { return load == loads_; }
    void answer(const Json& id, const Result<Json>& out, unsigned load);
    // The request when it may run: the key is the page's and the page is
    // the application's (dropped with a line on standard error otherwise).
    std::optional<core::BridgeRequest> admit(const QString& request);

    DesktopApp& app_;
    QPointer<QWebEnginePage> page_;
    QString key_;
    // The main frame's loads the page let through so far: one for each of
    // its documents.
    unsigned loads_ = 0;
};
}  // namespace host
