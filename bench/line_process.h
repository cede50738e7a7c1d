// A child process spoken to by lines (tarnwick-cmd, a minimal line server):
// one request line in, one answer line out. Shared by the benchmarks that
// time a command through the runner beside a baseline process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

class LineProcess {
public:
    // `env` is added to this process's environment.
    LineProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) fail("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) fail("cannot start " + argv[0]);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
    }
    ~LineProcess() {
        ::close(to_);
        std::fclose(from_);
        int status;
        ::waitpid(pid_, &status, 0);
        std::free(buf_);
    }
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // The answer line to one request line (lines that are no JSON object,
    // such as start-up notes, skipped).
    std::string ask(const std::string& line) {
        send(line);
        return answer();
    }
    // The same in two steps, so that two servers can work on a line at once.
    void send(const std::string& line) {
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(to_, line.data() + done, line.size() - done);
            if (n <= 0) fail("write to a line server failed");
            done += static_cast<size_t>(n);
        }
    }
    std::string answer() {
        for (;;) {
            const ssize_t got = ::getline(&buf_, &cap_, from_);
            if (got < 0) fail("a line server ended");
            if (got > 0 && buf_[0] == '{') return std::string(buf_, static_cast<size_t>(got));
        }
    }

    // The child's own processor time so far (user and system), in seconds.
    double cpu_seconds() const {
        clockid_t clock;
        timespec t{};
        if (::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0) fail("no processor clock");
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

private:
    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "bench: %s\n", what.c_str());
        std::exit(1);
    }

    pid_t pid_ = 0;
    int to_ = -1;
    FILE* from_ = nullptr;
    char* buf_ = nullptr;
    size_t cap_ = 0;
};

}  // namespace bench
