#include "host/window.h"

#include "host/scheme.h"

#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QMimeData>

namespace host {
namespace {
bool is_web_url(const QUrl& url) { return url.scheme() == "http" || url.scheme() == "https"; }

std::vector<std::string> local_paths(const QMimeData* mime) {
    std::vector<std::string> out;
    if (!mime || !mime->hasUrls()) return out;
    for (const QUrl& u : mime->urls())
        if (u.isLocalFile()) out.push_back(u.toLocalFile().toStdString());
    return out;
}
}  // namespace

// Stands in for a new window just long enough to learn where it would go:
// web addresses go to the desktop browser, anything else is dropped.
class PopupCatcher : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (isMainFrame) {
            if (is_web_url(url)) QDesktopServices::openUrl(url);
            deleteLater();
        }
        return false;
    }
};

QWebEnginePage* AppPage::createWindow(WebWindowType) { return new PopupCatcher(profile(), this); }

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                bool ours = is_app_url(origin);
                bool wanted = feature == QWebEnginePage::Notifications ||
                              feature == QWebEnginePage::MediaAudioCapture;
                setFeaturePermission(origin, feature,
                                     ours && wanted ? QWebEnginePage::PermissionGrantedByUser
                                                    : QWebEnginePage::PermissionDeniedByUser);
            });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    if (!isMainFrame) return true;  // subframes are confined by the page's policy
    if (is_app_url(url)) return true;
    if (is_web_url(url) && type == NavigationTypeLinkClicked) QDesktopServices::openUrl(url);
    return false;
}

MainWindow::MainWindow(QWebEngineProfile* profile, std::function<void(const DragEvent&)> on_drag)
    : page_(new AppPage(profile, this)), on_drag_(std::move(on_drag)) {
    setPage(page_);
    setAcceptDrops(true);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
    dragged_ = local_paths(e->mimeData());
    if (dragged_.empty()) return QWebEngineView::dragEnterEvent(e);
    e->acceptProposedAction();
    on_drag_(DragEvent{"enter", dragged_, e->position().x(), e->position().y()});
}

void MainWindow::dragMoveEvent(QDragMoveEvent* e) {
    if (dragged_.empty()) return QWebEngineView::dragMoveEvent(e);
    e->acceptProposedAction();
    on_drag_(DragEvent{"over", {}, e->position().x(), e->position().y()});
}

void MainWindow::dragLeaveEvent(QDragLeaveEvent* e) {
    if (dragged_.empty()) return QWebEngineView::dragLeaveEvent(e);
    dragged_.clear();
    on_drag_(DragEvent{"leave", {}, 0, 0});
}

void MainWindow::dropEvent(QDropEvent* e) {
    auto paths = local_paths(e->mimeData());
    if (paths.empty()) return QWebEngineView::dropEvent(e);
    // Handled here and never passed on: a dropped file must not navigate the page.
    e->acceptProposedAction();
    dragged_.clear();
    on_drag_(DragEvent{"drop", std::move(paths), e->position().x(), e->position().y()});
}

}  // namespace host
