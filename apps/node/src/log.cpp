/*
 * Builds a logger whose two functions share write_line, which flushes after each line so that it
 * shows at once even when the stream is a pipe or a file.
 */
#include "log.h"

#include <cstdio>

namespace node {

namespace {
void write_line(std::FILE* stream, const QString& text) {
    const QByteArray line = QStringLiteral("[node] %1\n").arg(text).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fflush(stream);
}
}  // namespace

Logger stdio_logger() {
    return Logger{[](const QString& t) { write_line(stdout, t); }, [](const QString& t) { write_line(stderr, t); }};
}

QString short_id(const QString& id) { return id.left(8) + QStringLiteral("..."); }

}  // namespace node
