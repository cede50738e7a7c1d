// tarnwick-node: a small discovery node for tests and for trying tarnwick on
// one machine or a LAN. See help_text() in options.cpp.
#include "base/quit_signals.h"
#include "log.h"
#include "options.h"
#include "server.h"

#include <QStringList>

#include <csignal>
#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const node::ParsedOptions parsed = node::parse_options(args);
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "tarnwick-node: %s\n", qPrintable(parsed.error));
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(qPrintable(node::help_text()), stdout);
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT end the wait below, so sockets are closed in order.
    const int quit_fd = quit_signals::install();
    node::Logger log = node::stdio_logger();
    QString error;
    {
        node::NodeServer server(parsed.options, log);
        if (!server.listen(&error)) {
            log.warn(QStringLiteral("cannot listen on %1:%2: %3").arg(parsed.options.host).arg(parsed.options.port).arg(error));
            return 1;
        }
        log.info(QStringLiteral("listening on %1:%2 as %3").arg(parsed.options.host).arg(server.port()).arg(server.url()));
        if (parsed.options.test_controls) log.info(QStringLiteral("test controls are on (loopback only)"));
        if (quit_fd < 0) {
            for (;;) ::pause();  // the signals keep their default action
        }
        quit_signals::consume(quit_fd);
    }
    log.info(QStringLiteral("stopped"));
    return 0;
}
