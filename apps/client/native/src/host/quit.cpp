#include "host/quit.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace host {

// A filter on the application sees every event of the main thread before
// its receiver does: QCoreApplication::quit() and the desktop's request to
// end both reach the application as a Quit event, and the window's close
// reaches the window as a Close event. Either is turned down while the page
// is asked; the quit made afterwards passes.
QuitAfterPage::QuitAfterPage(QCoreApplication& app, std::chrono::milliseconds limit) : QObject(&app), limit_(limit) {
    app.installEventFilter(this);
}

void QuitAfterPage::hold_for(QObject* window, Ask ask) {
    window_ = window;
    ask_ = std::move(ask);
}

bool QuitAfterPage::eventFilter(QObject* watched, QEvent* event) {
    const bool quit = event->type() == QEvent::Quit;
    const bool close = event->type() == QEvent::Close && watched == window_ && window_;
    if (!(quit || close) || phase_ == Phase::Quitting || !ask_) return false;
    event->ignore();
    if (phase_ == Phase::Asking) return true;
    phase_ = Phase::Asking;
    QTimer::singleShot(limit_, this, &QuitAfterPage::quit_now);
    ask_([self = QPointer<QuitAfterPage>(this)] {
        if (self) self->quit_now();
    });
    return true;
}

// Once: the answer and the limit may both come. The quit is made from the
// event loop, not from inside the answer or the event that was turned down.
void QuitAfterPage::quit_now() {
    if (phase_ != Phase::Asking) return;
    phase_ = Phase::Quitting;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace host
