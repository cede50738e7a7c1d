/*
 * Records how the process was started, and later replaces it with a fresh run of the same command.
 * The record owns copies of the strings, and the pointer arrays built for the exec call borrow
 * from it.
 */
#include "host/restart.h"

#include "base/os_error.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <linux/close_range.h>

namespace restart {

Invocation capture(int argc, char** argv, char** envp) {
    Invocation run;
    for (int i = 0; i < argc; ++i) run.args.emplace_back(argv[i]);
    for (char** e = envp; e && *e; ++e) run.env.emplace_back(*e);
    run.program = argc > 0 ? argv[0] : "";
    run.search_path = run.program.find('/') == std::string::npos;
    // Started as "./app" in /opt, the program becomes "/opt/./app"; a bare "app" is left for the
    // PATH search. An empty name has no slash either, so front() is not reached for it.
    if (!run.search_path && run.program.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) run.program = std::string(cwd) + "/" + run.program;
    }
    return run;
}

std::string exec(const Invocation& run) {
    if (run.program.empty()) return "the program's path is unknown";
    std::vector<char*> argv, envp;
    for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Nothing this run opened (sockets, the database, the web engine's
    // pipes) passes to the next one.
    ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
    // The range above only marks descriptors to be closed by a successful exec, so they are still
    // open if this call fails.
    if (run.search_path) ::execvpe(run.program.c_str(), argv.data(), envp.data());
    else ::execve(run.program.c_str(), argv.data(), envp.data());
    return "cannot run " + run.program + " again: " + os_error(errno);
}

}  // namespace restart
