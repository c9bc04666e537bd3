// Runs a built program (or any executable) the way its real callers do: as a given account, with
// an exact environment, some standard input and whatever descriptor games the test plays, and
// collects its standard output, standard error and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct ProgramOptions {
    // Account to become (groups, real and effective IDs) before the program starts; none: stay.
    const char *user = nullptr;
    // The environment: the test's own plus `env` (NAME=value entries override), or exactly
    // `env` when `inherit_env` is false.
    bool inherit_env = true;
    std::vector<std::string> env;
    std::string input;
    // Runs in the child just before the program starts, after the standard descriptors are set.
    std::function<void()> before_exec;
    // The program is killed after this many seconds.
    int timeout_seconds = 60;
};

struct ProgramResult {
    bool exited = false;
    int exit_code = -1;  // when exited
    int signal = 0;      // when a signal ended it
    bool timed_out = false;
    std::string out;
    std::string err;
};

// The path of a program of this build.
std::string program_path(const std::string &name);

// Runs `path` with `argv` (argv[0] included).
ProgramResult run_program(const std::string &path, const std::vector<std::string> &argv,
                          const ProgramOptions &options = {});

}  // namespace qvtest
