// tarnwick-node: a small discovery node for tests and for trying tarnwick on
// one machine or a LAN. See help_text() in options.cpp.
#include "base/quit_signals.h"
#include "log.h"
#include "options.h"
#include "server.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

namespace {

// SIGTERM and SIGINT end the event loop, so sockets are closed in order.
void quit_on_signals(QCoreApplication& app) {
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = quit_signals::install();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, fd] {
        quit_signals::consume(fd);
        app.quit();
    });
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const node::ParsedOptions parsed = node::parse_options(app.arguments().mid(1));
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "tarnwick-node: %s\n", qPrintable(parsed.error));
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(qPrintable(node::help_text()), stdout);
        return 0;
    }
    quit_on_signals(app);
    node::Logger log = node::stdio_logger();
    node::NodeServer server(parsed.options, log);
    QString error;
    if (!server.listen(&error)) {
        log.warn(QStringLiteral("cannot listen on %1:%2: %3").arg(parsed.options.host).arg(parsed.options.port).arg(error));
        return 1;
    }
    log.info(QStringLiteral("listening on %1:%2 as %3").arg(parsed.options.host).arg(server.port()).arg(server.url()));
    if (parsed.options.test_controls) log.info(QStringLiteral("test controls are on (loopback only)"));
    const int code = app.exec();
    log.info(QStringLiteral("stopped"));
    return code;
}
