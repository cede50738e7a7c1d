// Quitting after the page: a quit, or a close of the window, waits for the
// page's answer, or for the limit when none comes, and then goes on; the
// page is asked once however many quits come meanwhile.
#include "host/quit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using host::QuitAfterPage;

// In what order the page was asked, the page answered and the event loop
// began to end.
struct Seen {
    std::vector<std::string> seen;
    std::function<void()> answer;  // set once the page was asked
};

// Runs the event loop from `start` until it ends (or, should nothing end
// it, fails after a long while).
void run_loop(Seen& run, const std::function<void()>& start) {
    auto quitting = QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&run] { run.seen.push_back("quit"); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        ADD_FAILURE() << "the event loop never ended";
        QCoreApplication::exit(1);
    });
    guard.start(20s);
    QTimer::singleShot(0, qApp, start);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    QObject::disconnect(quitting);
}

QuitAfterPage::Ask asking(Seen& run) {
    return [&run](std::function<void()> done) {
        run.seen.push_back("asked");
        run.answer = [&run, done] {
            run.seen.push_back("answered");
            done();
        };
    };
}

TEST(QuitAfterPage, AQuitWaitsForThePagesAnswer) {
    Seen run;
    auto quitter = std::make_unique<QuitAfterPage>(*QCoreApplication::instance(), 10s);
    QObject window;
    quitter->hold_for(&window, asking(run));
    run_loop(run, [&run] {
        QCoreApplication::quit();
        // Quits that come while the page is asked change nothing.
        QCoreApplication::quit();
        QTimer::singleShot(50ms, qApp, [&run] {
            QCoreApplication::quit();
            run.answer();
        });
    });
    EXPECT_EQ(run.seen, (std::vector<std::string>{"asked", "answered", "quit"}));
}

TEST(QuitAfterPage, APageThatDoesNotAnswerDoesNotHoldTheQuit) {
    Seen run;
    auto quitter = std::make_unique<QuitAfterPage>(*QCoreApplication::instance(), 50ms);
    QObject window;
    quitter->hold_for(&window, asking(run));
    run_loop(run, [] { QCoreApplication::quit(); });
    EXPECT_EQ(run.seen, (std::vector<std::string>{"asked", "quit"}));
    // An answer after the quit is harmless.
    run.answer();
}

TEST(QuitAfterPage, TheWindowsCloseIsHeldUntilThePageAnsweredThenQuits) {
    Seen run;
    auto quitter = std::make_unique<QuitAfterPage>(*QCoreApplication::instance(), 10s);
    QObject window;
    QObject other;
    quitter->hold_for(&window, asking(run));
    std::vector<bool> accepted;
    const auto close = [&accepted](QObject& target) {
        QCloseEvent e;
        QCoreApplication::sendEvent(&target, &e);
        accepted.push_back(e.isAccepted());
    };
    run_loop(run, [&] {
        close(other);   // not the window: not held, nothing asked
        close(window);  // held: the page is asked
        close(window);  // held again, asked no more
        QTimer::singleShot(0, qApp, [&run] { run.answer(); });
    });
    // The quit that followed closes the window, which now goes.
    close(window);
    EXPECT_EQ(accepted, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(run.seen, (std::vector<std::string>{"asked", "answered", "quit"}));
}

TEST(QuitAfterPage, WithoutAPageAQuitGoesOnAtOnce) {
    Seen run;
    auto quitter = std::make_unique<QuitAfterPage>(*QCoreApplication::instance(), 10s);
    run_loop(run, [] { QCoreApplication::quit(); });
    EXPECT_EQ(run.seen, (std::vector<std::string>{"quit"}));
}

}  // namespace
