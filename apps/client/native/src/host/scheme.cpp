/*
 * Serves the embedded interface to the web engine under the application's own scheme. Once the
 * scheme is registered, each request for it is checked against the application's address, mapped
 * to an asset and answered with the decoded bytes.
 */
#include "host/scheme.h"

#include "host/assets.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace host {

QString app_origin() { return QStringLiteral("%1://%2").arg(kScheme, kHost); }
QUrl start_url() { return QUrl(app_origin() + "/index.html"); }

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (!is_app_url(url)) {
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    std::string path = url.path().toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    const AssetEntry* entry = assets::find(path);
    // Routes of the interface ("/setup", "/unlock", ...) are answered with the shell.
    if (!entry) {
        // The path is replaced along with the entry because the content type is derived from it
        // below; "/setup" must be answered as HTML.
        path = "/index.html";
        entry = assets::find(path);
    }
    std::optional<std::string> body = entry ? assets::decode(*entry) : std::nullopt;
    if (!body) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The engine reads the buffer after this function has returned, so the job owns it and the
    // bytes are copied out of the local `body`.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(body->data(), static_cast<qsizetype>(body->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray::fromStdString(assets::content_type(path)), buffer);
}

}  // namespace host
