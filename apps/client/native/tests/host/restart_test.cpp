// Running the program again: by the path it was started from, made absolute
// against the directory it started in (a later change of directory or a
// swapped install folder must not matter), or by bare name through PATH.
#include "host/restart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

namespace {

TEST(Restart, KeepsThePathItWasStartedFromWithArgumentsAndEnvironment) {
    char cwd[PATH_MAX];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    struct Case {
        const char* argv0;
        std::string program;
        bool search_path;
    };
    for (const Case& c : {Case{"./bin/tarnwick", std::string(cwd) + "/./bin/tarnwick", false},
                          Case{"/opt/tarnwick/bin/tarnwick", "/opt/tarnwick/bin/tarnwick", false},
                          Case{"tarnwick", "tarnwick", true}}) {
        char* argv[] = {const_cast<char*>(c.argv0), const_cast<char*>("--flag"), nullptr};
        char* envp[] = {const_cast<char*>("TARNWICK_DATA_DIR=/p"), nullptr};
        const restart::Invocation run = restart::capture(2, argv, envp);
        EXPECT_EQ(run.program, c.program) << c.argv0;
        EXPECT_EQ(run.search_path, c.search_path) << c.argv0;
        EXPECT_EQ(run.args, (std::vector<std::string>{c.argv0, "--flag"}));
        EXPECT_EQ(run.env, (std::vector<std::string>{"TARNWICK_DATA_DIR=/p"}));
    }
}

TEST(Restart, AProgramThatIsGoneIsReportedNotRun) {
    char* argv[] = {const_cast<char*>("/nonexistent/tarnwick"), nullptr};
    const std::string why = restart::exec(restart::capture(1, argv, nullptr));
    EXPECT_EQ(why.rfind("cannot run /nonexistent/tarnwick again: No such file or directory", 0), 0u) << why;
}

}  // namespace
