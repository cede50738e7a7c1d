// Quitting after the page: every way the application quits (the event loop
// asked to end on a signal or for a restart, the desktop asking it to end,
// the window closed) is held until the page has been asked to leave the
// network and has answered, so that its peers see its links end at once
// instead of finding out by their own time-outs. The hold has a limit: a
// page that does not answer in time (hung, busy, not loaded yet) does not
// keep the program from quitting. Then the quit goes on as it would have,
// the exit handler included.
#pragma once

#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <functional>

namespace host {

class QuitAfterPage : public QObject {
public:
    // ask(done) asks the page and calls done() once it has answered; it
    // need not ever call it.
    using Ask = std::function<void(std::function<void()> done)>;

    // Watches every quit of `app` from now on; until hold_for() there is no
    // page to ask and a quit goes on at once.
    QuitAfterPage(QCoreApplication& app, std::chrono::milliseconds limit);

    // From now on a quit, and a close of `window`, first asks the page.
    void hold_for(QObject* window, Ask ask);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void quit_now();

    enum class Phase { Open, Asking, Quitting };
    Phase phase_ = Phase::Open;
    std::chrono::milliseconds limit_;
    QObject* window_ = nullptr;
    Ask ask_;
};

}  // namespace host
