// SIGTERM and SIGINT turned into a byte on a socket: a signal handler may do
// almost nothing, so the program's event loop watches the socket and ends
// normally when it becomes readable (exit handlers and orderly closes run).
#pragma once

namespace quit_signals {
// Installs the handlers; the descriptor that becomes readable when one of
// the signals arrives, or -1 when no socket could be made (the signals then
// keep their default action).
int install();
// Takes the byte one signal wrote.
void consume(int fd);
}  // namespace quit_signals
