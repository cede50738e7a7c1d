/*
 * Keeps the web view on the application's own pages and turns desktop events into calls on the
 * handlers given to the window. AppPage decides on navigations, new windows and permissions,
 * sending outside web links to the desktop browser. MainWindow owns the page and handles full
 * screen, the context menu and drags. A file drag is tracked in dragged_ from enter to leave or
 * drop; while that is empty, moves and leaves go to the base view.
 */
#include "host/window.h"

#include "host/full_screen.h"
#include "host/scheme.h"

#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QShortcut>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineSettings>

namespace host {
namespace {
bool is_web_url(const QUrl& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// Only addresses of local files count. An empty result means the drag holds none, for instance
// selected text or a web link, and the callers then leave it to the web view.
std::vector<std::string> local_paths(const QMimeData* mime) {
    std::vector<std::string> out;
    if (!mime || !mime->hasUrls()) return out;
    for (const QUrl& u : mime->urls())
        if (u.isLocalFile()) out.push_back(u.toLocalFile().toStdString());
    return out;
}

MenuPlace menu_place(const QWebEngineContextMenuRequest& request) {
    using Flag = QWebEngineContextMenuRequest;
    const auto flags = request.editFlags();
    return MenuPlace{request.isContentEditable(), flags.testFlag(Flag::CanCut), flags.testFlag(Flag::CanCopy),
                     flags.testFlag(Flag::CanPaste), flags.testFlag(Flag::CanSelectAll)};
}

QWebEnginePage::WebAction web_action(EditAction action) {
    switch (action) {
        case EditAction::Cut: return QWebEnginePage::Cut;
        case EditAction::Copy: return QWebEnginePage::Copy;
        case EditAction::Paste: return QWebEnginePage::Paste;
        case EditAction::SelectAll: return QWebEnginePage::SelectAll;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn about an action added without a case.
    return QWebEnginePage::NoWebAction;
}
}  // namespace

// Stands in for a new window just long enough to learn where it would go:
// web addresses go to the desktop browser, anything else is dropped.
class PopupCatcher : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // The first main-frame navigation settles the matter and ends this page. deleteLater() is used
    // because the call comes from the page's own code, which still runs after it returns. The
    // answer is false in each case, so nothing loads here.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (isMainFrame) {
            if (is_web_url(url)) QDesktopServices::openUrl(url);
            deleteLater();
        }
        return false;
    }
};

// The page is the catcher's parent, so one that never gets a navigation is freed with the page at
// the latest.
QWebEnginePage* AppPage::createWindow(WebWindowType) { return new PopupCatcher(profile(), this); }

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                // Both must hold: the application's own origin, and notifications or audio
                // capture. Any other request is denied outright, so none stays unanswered.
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
    if (is_app_url(url)) {
        emit documentReplaced();
        return true;
    }
    // Only a link the user clicked opens the desktop browser; a script or redirect that tries to
    // leave is dropped without notice.
    if (is_web_url(url) && type == NavigationTypeLinkClicked) QDesktopServices::openUrl(url);
    return false;
}

// `on_drag` is called without a test and must hold a function; `on_menu` may be empty.
MainWindow::MainWindow(QWebEngineProfile* profile, std::vector<std::string> frame_sources,
                       std::function<void(const DragEvent&)> on_drag,
                       std::function<void(const std::vector<MenuEntry>&)> on_menu)
    : page_(new AppPage(profile, this)),
      frame_sources_(std::move(frame_sources)),
      leave_full_screen_(new QShortcut(QKeySequence(Qt::Key_Escape), this)),
      on_drag_(std::move(on_drag)),
      on_menu_(std::move(on_menu)) {
    setPage(page_);
    setAcceptDrops(true);
    // Qt WebEngine refuses every full-screen request until this is on and
    // the request is accepted below.
    page_->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    // The window carries the application's icon; the page's own (a 1024-pixel
    // image) would be fetched and decoded on the page's thread while the first
    // screen renders, for nothing.
    page_->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    connect(page_, &QWebEnginePage::fullScreenRequested, this, &MainWindow::full_screen_requested);
    // Escape belongs to the page except while full screen.
    leave_full_screen_->setEnabled(false);
    // Asks the page to leave full screen instead of resizing the window here. The page answers
    // with a request to toggle off, and full_screen_requested restores the window, the same path
    // as when the page leaves by itself.
    connect(leave_full_screen_, &QShortcut::activated, page_, [this] { page_->triggerAction(QWebEnginePage::ExitFullScreen); });
}

void MainWindow::full_screen_requested(QWebEngineFullScreenRequest request) {
    if (request.toggleOn()) {
        if (!full_screen_allowed(request.origin(), frame_sources_)) return request.reject();
        request.accept();
        // Recorded only on the way in: a second request while already full screen must not
        // overwrite the state to return to.
        if (!isFullScreen()) was_maximized_ = isMaximized();
        showFullScreen();
        leave_full_screen_->setEnabled(true);
        return;
    }
    // Leaving is accepted from any origin; only entering is checked.
    request.accept();
    leave_full_screen_->setEnabled(false);
    if (was_maximized_) showMaximized();
    else showNormal();
}

// Replaces the view's standard menu, which is a browser's (back, forward,
// reload, save page, view source).
void MainWindow::contextMenuEvent(QContextMenuEvent* e) {
    e->accept();
    const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
    // With no request there are no entries: the handler still hears the empty list, but no menu is
    // shown.
    const auto entries = request ? context_menu_entries(menu_place(*request)) : std::vector<MenuEntry>{};
    if (on_menu_) on_menu_(entries);
    if (entries.empty()) return;
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu cannot live on the stack; it deletes itself when
    // closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const MenuEntry& entry : entries) {
        QAction* action = menu->addAction(QString::fromUtf8(action_label(entry.action)));
        action->setEnabled(entry.enabled);
        // The action is captured by value because `entries` is gone by the time the user picks
        // one.
        connect(action, &QAction::triggered, page_,
                [page = page_, which = web_action(entry.action)] { page->triggerAction(which); });
    }
    menu->popup(e->globalPos());
}

// Fills dragged_, which marks a file drag for the move and leave handlers. This event carries the
// paths too; "over" and "leave" are sent without them.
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
    // The paths are read from the drop itself, not taken from dragged_.
    auto paths = local_paths(e->mimeData());
    if (paths.empty()) return QWebEngineView::dropEvent(e);
    // Handled here and never passed on: a dropped file must not navigate the page.
    e->acceptProposedAction();
    // Ends the file drag, so that later drag events are not mistaken for part of it.
    dragged_.clear();
    on_drag_(DragEvent{"drop", std::move(paths), e->position().x(), e->position().y()});
}

}  // namespace host
