#include "base/quit_signals.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace quit_signals {
namespace {
// Written by the handler, so it cannot be reached through an argument.
int g_pipe[2] = {-1, -1};

void on_signal(int) {
    char c = 1;
    (void)!::write(g_pipe[1], &c, 1);
}
}  // namespace

int install() {
    if (g_pipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return g_pipe[0];
}

void consume(int fd) {
    char c;
    (void)!::read(fd, &c, 1);
}
}  // namespace quit_signals
