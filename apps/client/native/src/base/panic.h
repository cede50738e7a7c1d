// The process-wide panic hook: what runs when a command throws, when
// std::terminate is called or on a fatal signal. Hooks chain: the crash
// recorder is installed over the default reporter and calls it after itself.
#pragma once

#include <functional>
#include <string>

struct PanicInfo {
    std::string message;   // what failed (the exception's text, the signal name, ...)
    std::string location;  // where, as "file:line" or the command name; may be empty
    std::string thread;    // the thread's name
};

using PanicHook = std::function<void(const PanicInfo&)>;

namespace panic {
// Removes the current hook and returns it (the default reporter when none was set).
PanicHook take_hook();
void set_hook(PanicHook hook);
// Runs the installed hook. Safe to call from any thread.
void report(const PanicInfo& info);
// The default: prints "thread '{}' panicked at {}:\n{}" on standard error.
void default_hook(const PanicInfo& info);
// Routes std::terminate and fatal signals through the hook (the signals on
// an alternate stack, so that a stack overflow still reports), and ignores
// SIGXFSZ. Called once by the host, on the main thread. With
// `print_stack`, a fatal signal also writes the raw frames of the thread
// that faulted to standard error after the report (for test runs, whose
// logs are all that is left of a crash).
void install_process_handlers(bool print_stack = false);
// Names the calling thread, for panic reports and for the system's thread
// list (which keeps the first 15 bytes), and gives it its own alternate
// signal stack. Every thread the native core starts calls it first.
void set_thread_name(const std::string& name);
// The calling thread's name: the one set_thread_name gave it, "main" on the
// main thread, else the kernel's name of the thread.
std::string thread_name();
}  // namespace panic
