#include "base/panic.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <execinfo.h>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace panic {
namespace {
std::mutex g_mutex;
PanicHook g_hook;  // empty means the default
// The name set_thread_name gave this thread; empty on a thread the core did
// not start (the web engine's, Qt's), which report under the kernel's name.
thread_local std::string t_name;
std::terminate_handler g_prev_terminate = nullptr;
bool g_print_stack = false;  // set once, before the handlers are installed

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

// The stack the fatal-signal handler runs on: a thread whose own stack
// overflowed has none left for it. One per thread, freed when it ends.
struct SignalStack {
    void* memory = nullptr;
    SignalStack() {
        const long min = ::sysconf(_SC_SIGSTKSZ);
        const size_t size = std::max<size_t>(64 * 1024, min > 0 ? static_cast<size_t>(min) : 0);
        memory = std::malloc(size);
        if (!memory) return;
        stack_t st{};
        st.ss_sp = memory;
        st.ss_size = size;
        if (::sigaltstack(&st, nullptr) != 0) {
            std::free(memory);
            memory = nullptr;
        }
    }
    ~SignalStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        (void)::sigaltstack(&off, nullptr);
        std::free(memory);
    }
};

void prepare_signal_stack() { thread_local SignalStack stack; }

void on_signal(int sig) {
    // Restore the default first, so a fault inside the hook ends the process.
    std::signal(sig, SIG_DFL);
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                     : sig == SIGILL ? "SIGILL" : "SIGABRT";
    report(PanicInfo{std::string("fatal signal ") + name, "", thread_name()});
    if (g_print_stack) {
        // The innermost frames: a test's log keeps a window's last lines.
        void* frames[24];
        ::backtrace_symbols_fd(frames, ::backtrace(frames, 24), STDERR_FILENO);
    }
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

void install_process_handlers(bool print_stack) {
    if (print_stack) {
        // The first backtrace() loads the unwinder, which allocates: not
        // inside the signal handler.
        void* frame[1];
        (void)::backtrace(frame, 1);
        g_print_stack = true;
    }
    g_prev_terminate = std::set_terminate(on_terminate);
    prepare_signal_stack();
    struct sigaction fatal {};
    fatal.sa_handler = on_signal;
    fatal.sa_flags = SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &fatal, nullptr);
    // A write beyond the file-size limit (ulimit -f) then fails with EFBIG,
    // which the writing command answers, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

void set_thread_name(const std::string& name) {
    prepare_signal_stack();
    t_name = name;
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
std::string thread_name() {
    if (!t_name.empty()) return t_name;
    if (::gettid() == ::getpid()) return "main";
    // The kernel's name: what the library that started the thread called it
    // (at most 15 bytes). prctl is a plain system call, safe in the handler.
    char name[16] = {};
    if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}
}  // namespace panic
