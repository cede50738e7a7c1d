// Running the program again after the event loop has ended: by the path it
// was started from (not the kernel's link to the running file, which still
// names the old file after an update moved it aside), with the same
// arguments and environment.
#pragma once

#include <string>
#include <vector>

namespace restart {

struct Invocation {
    std::string program;  // as started; made absolute when it named a path
    bool search_path;     // started by bare name: looked up on PATH again
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Taken at start-up, before anything changes the working directory or the
// environment.
Invocation capture(int argc, char** argv, char** envp);

// Replaces the process; returns only on failure, with the reason.
std::string exec(const Invocation& run);

}  // namespace restart
