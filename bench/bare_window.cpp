// A bare web-engine window: one QWebEngineView of the app's size on a
// profile of its own, showing one page, with nothing of the app in it (no
// scheme, no bridge, no scripts). The benchmarks set the app beside it: its
// start against the app's start to the setup screen, and two of them, joined
// by a data channel, as the ceiling of what crosses a link between two web
// engines.
//
//   bench-bare-window [FILE]
//
// FILE is an HTML page, loaded as a local file; without it a trivial page
// (one line of text) is shown. The profile lives in BENCH_BARE_PROFILE (a
// directory the caller made), else in memory. It prints one line,
// "[bare] loaded MS", MS the milliseconds from the process's start to the
// end of the page's load. DevTools are reached as the app's are, through
// QTWEBENGINE_REMOTE_DEBUGGING; as root the web engine runs without its
// sandbox, as the app does.
#include <QApplication>
#include <QElapsedTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* const kTrivialPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare window</p></body></html>";

void prepare_chromium_flags() {
    std::string flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") ? std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") : "";
    if (::geteuid() == 0 && flags.find("--no-sandbox") == std::string::npos) flags += " --no-sandbox";
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer since_start;
    since_start.start();
    prepare_chromium_flags();
    QApplication app(argc, argv);

    const char* dir = std::getenv("BENCH_BARE_PROFILE");
    auto* profile = dir && *dir ? new QWebEngineProfile(QStringLiteral("bare"), &app) : new QWebEngineProfile(&app);
    if (dir && *dir) {
        profile->setPersistentStoragePath(QString::fromUtf8(dir) + QStringLiteral("/storage"));
        profile->setCachePath(QString::fromUtf8(dir) + QStringLiteral("/cache"));
    }
    // The view goes before the application, and the page with it, before
    // the profile they use.
    QWebEngineView view;
    auto* page = new QWebEnginePage(profile, &view);
    view.setPage(page);
    view.resize(768, 600);
    QObject::connect(page, &QWebEnginePage::loadFinished, [&since_start](bool) {
        std::printf("[bare] loaded %lld\n", static_cast<long long>(since_start.elapsed()));
        std::fflush(stdout);
    });
    if (argc > 1) {
        page->load(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    } else {
        page->setHtml(QString::fromUtf8(kTrivialPage), QUrl(QStringLiteral("http://localhost/")));
    }
    view.show();
    return app.exec();
}
