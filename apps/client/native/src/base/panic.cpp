#include "base/panic.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace panic {
namespace {
std::mutex g_mutex;
PanicHook g_hook;  // empty means the default
thread_local std::string t_name = "main";
std::terminate_handler g_prev_terminate = nullptr;

[[noreturn]] void on_terminate() {
    PanicInfo info{"std::terminate called", "", thread_name()};
    if (auto e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            info.message = ex.what();
        } catch (...) {
            info.message = "unknown exception";
        }
    }
    report(info);
    std::abort();
}

void on_signal(int sig) {
    // Restore the default first, so a fault inside the hook ends the process.
    std::signal(sig, SIG_DFL);
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL ? "SIGILL" : "SIGABRT";
    report(PanicInfo{std::string("fatal signal ") + name, "", thread_name()});
    std::raise(sig);
}
}  // namespace

void default_hook(const PanicInfo& info) {
    std::fprintf(stderr, "thread '%s' panicked at %s:\n%s\n", info.thread.c_str(),
                 info.location.empty() ? "<unknown>" : info.location.c_str(), info.message.c_str());
    std::fflush(stderr);
}

PanicHook take_hook() {
    std::lock_guard lk(g_mutex);
    PanicHook h = g_hook ? std::move(g_hook) : PanicHook(default_hook);
    g_hook = nullptr;
    return h;
}

void set_hook(PanicHook hook) {
    std::lock_guard lk(g_mutex);
    g_hook = std::move(hook);
}

void report(const PanicInfo& info) {
    PanicHook h;
    {
        std::lock_guard lk(g_mutex);
        h = g_hook;
    }
    if (h)
        h(info);
    else
        default_hook(info);
}

void install_process_handlers() {
    g_prev_terminate = std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, on_signal);
}

void set_thread_name(const std::string& name) {
    t_name = name;
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
const std::string& thread_name() { return t_name; }
}  // namespace panic
