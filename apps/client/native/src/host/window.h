// The one window "main": a web view on the application's origin that never
// navigates away from it, that turns file drops into events for the native
// drop handler and the page instead of letting the page open the file, whose
// context menu holds only editing actions (host/context_menu.h), and that
// goes full screen for the video player alone (host/full_screen.h), until
// the page leaves it or the user presses Escape.
#pragma once

#include "host/context_menu.h"

#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <string>
#include <vector>

class QShortcut;

namespace host {

class AppPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit AppPage(QWebEngineProfile* profile, QObject* parent = nullptr);

signals:
    // A navigation of the main frame to a new document was let through
    // (a reload too): the page's document is on its way out. A route change
    // of the interface stays in its document and asks nothing here, and a
    // navigation refused leaves the document as it was. (loadStarted comes
    // for a refused one as well.)
    void documentReplaced();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
};

// What a drag over the window reports: its kind, the dropped paths (for a
// drop) and the position in logical pixels.
struct DragEvent {
    std::string type;  // "enter", "over", "drop", "leave"
    std::vector<std::string> paths;
    double x = 0, y = 0;
};

class MainWindow : public QWebEngineView {
    Q_OBJECT
public:
    // frame_sources: the frame sources of the page's content policy, which
    // may take the window full screen besides the page itself. on_menu, when
    // given, hears the entries of every context menu the window is asked for
    // (none included), before the menu shows.
    MainWindow(QWebEngineProfile* profile, std::vector<std::string> frame_sources,
               std::function<void(const DragEvent&)> on_drag,
               std::function<void(const std::vector<MenuEntry>&)> on_menu = {});
    AppPage* app_page() const { return page_; }

protected:
    void contextMenuEvent(QContextMenuEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dragLeaveEvent(QDragLeaveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void full_screen_requested(QWebEngineFullScreenRequest request);

    AppPage* page_;
    std::vector<std::string> frame_sources_;
    QShortcut* leave_full_screen_;
    bool was_maximized_ = false;
    std::function<void(const DragEvent&)> on_drag_;
    std::function<void(const std::vector<MenuEntry>&)> on_menu_;
    std::vector<std::string> dragged_;
};

}  // namespace host
