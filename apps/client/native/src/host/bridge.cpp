#include "host/bridge.h"

#include "host/app.h"
#include "host/plugins.h"
#include "host/scheme.h"
#include "lib.h"

#include <QWebEnginePage>

#include <cstdio>

namespace host {

Bridge::Bridge(DesktopApp& app, QWebEnginePage* page, QString key) : app_(app), page_(page), key_(std::move(key)) {}

void Bridge::answer(const Json& id, const Result<Json>& out) {
    Json msg = Json::object();
    msg["id"] = id;
    if (out) msg["ok"] = *out;
    else msg["err"] = out.error();
    emit reply(QString::fromStdString(msg.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void Bridge::invoke(const QString& request) {
    Json req = Json::parse(request.toStdString(), nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
        std::fputs("[ipc] dropped a malformed request\n", stderr);
        return;
    }
    auto key = req.find("key");
    if (key == req.end() || !key->is_string() || QString::fromStdString(key->get<std::string>()) != key_) {
        std::fputs("[ipc] dropped a request without the invocation key\n", stderr);
        return;
    }
    if (!page_ || !is_app_url(page_->url())) {
        std::fputs("[ipc] dropped a request from outside the application's origin\n", stderr);
        return;
    }
    const Json id = req.value("id", Json(nullptr));
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) {
        answer(id, fail("invalid command name"));
        return;
    }
    const std::string name = cmd->get<std::string>();
    const Json args = req.value("args", Json::object());
    QPointer<Bridge> self(this);
    auto respond = [self, id](Result<Json> out) {
        if (self) self->answer(id, out);
    };
    if (name.rfind("plugin:", 0) == 0) return plugins::call(app_, name, args, std::move(respond));
    if (!core::dispatch(app_, app_.states(), name, args, false, respond)) answer(id, fail(core::not_found_text(name)));
}

void Bridge::emit_event(const std::string& name, const Json& payload) {
    Json msg = Json::object();
    msg["event"] = name;
    msg["payload"] = payload;
    emit event(QString::fromStdString(msg.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

QString Bridge::main_world_script(const QString& key, bool test_hooks) {
    // The key is kept in a closure: the page can use the bridge, not read the key.
    return QStringLiteral(R"JS((function () {
  if (window.__TARNWICK_IPC__) return;
  var key = %1;
  var testHooks = %2;
  var seq = 0;
  var pending = new Map();
  var listeners = new Map();
  document.addEventListener('tarnwick-ipc-reply', function (e) {
    if (typeof e.detail !== 'string') return;
    var m = JSON.parse(e.detail);
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'err')) p.reject(m.err); else p.resolve(m.ok);
  });
  document.addEventListener('tarnwick-ipc-event', function (e) {
    if (typeof e.detail !== 'string') return;
    var m = JSON.parse(e.detail);
    var set = listeners.get(m.event);
    if (!set) return;
    Array.from(set).forEach(function (fn) { try { fn({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); } });
  });
  Object.defineProperty(window, '__TARNWICK_IPC__', { value: Object.freeze({
    testHooks: testHooks,
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = ++seq;
        pending.set(id, { resolve: resolve, reject: reject });
        document.dispatchEvent(new CustomEvent('tarnwick-ipc-request', {
          detail: JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args, key: key })
        }));
      });
    },
    listen: function (name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return function () { var s = listeners.get(name); if (s) s.delete(fn); };
    }
  }) });
})();)JS")
        .arg(QString::fromStdString(Json(key.toStdString()).dump()), test_hooks ? QStringLiteral("true") : QStringLiteral("false"));
}

QString Bridge::relay_script() {
    return QStringLiteral(R"JS((function () {
  if (window.top !== window || location.origin !== %1) return;
  var bridge = null;
  var queue = [];
  document.addEventListener('tarnwick-ipc-request', function (e) {
    if (typeof e.detail !== 'string') return;
    if (bridge) bridge.invoke(e.detail); else queue.push(e.detail);
  });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.reply.connect(function (text) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-reply', { detail: text }));
    });
    bridge.event.connect(function (text) {
      document.dispatchEvent(new CustomEvent('tarnwick-ipc-event', { detail: text }));
    });
    queue.splice(0).forEach(function (t) { bridge.invoke(t); });
  });
})();)JS")
        .arg(QString::fromStdString(Json(app_origin().toStdString()).dump()));
}

}  // namespace host
