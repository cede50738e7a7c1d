// The command bridge between the page and the native core. It lives in an
// isolated script world of the top frame only; the page's main world talks
// to it through DOM events carrying JSON text and a per-process key.
#pragma once

#include "command.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QWebEnginePage;

namespace host {
class DesktopApp;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(DesktopApp& app, QWebEnginePage* page, QString key);

    // One request from the page: {"id", "cmd", "args", "key"} as JSON text.
    Q_INVOKABLE void invoke(const QString& request);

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
    void event(const QString& text);

private:
    void answer(const Json& id, const Result<Json>& out);

    DesktopApp& app_;
    QPointer<QWebEnginePage> page_;
    QString key_;
};
}  // namespace host
