// The application's own origin: the custom scheme that serves the asset table.
#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace host {
inline constexpr const char* kScheme = "tarnwick";
inline constexpr const char* kHost = "localhost";
// The origin as the page sees it, and the start address of the window.
QString app_origin();
QUrl start_url();
inline bool is_app_url(const QUrl& url) { return url.scheme() == kScheme && url.host() == kHost; }

// Must run before the application object exists.
void register_app_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};
}  // namespace host
