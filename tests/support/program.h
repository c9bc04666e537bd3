// Runs a built program of the system (or any program by absolute path) the way a user would:
// with arguments, optional standard input, optionally under another account, and captures its
// standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace qvtest {

struct ProgramRun {
    int status;       // the exit status, or 128 + the signal that ended it; -1 when it did not run
    std::string out;  // standard output
    std::string err;  // standard error
};

struct ProgramOptions {
    std::string input;             // written to standard input, which is then closed
    const char *user = nullptr;    // the account to run as (real and effective IDs)
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the environment;
                                   // "NAME" alone removes the variable
    bool clear_env = false;        // start from an empty environment instead of the test's own
    // Runs in the child just before the program starts (as the account, with the standard
    // descriptors set): descriptor and signal games of a hostile caller.
    std::function<void()> before_exec;
};

// For ProgramOptions::env of a program that changes its effective user: such a process is not
// dumpable, so the sanitizers' leak check cannot inspect it at exit and would fail the run.
inline constexpr const char *kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

// `program` is a name in QV_PROGRAM_DIR or an absolute path; `args` follow argv[0], which is
// the program's path.
ProgramRun run_program(const std::string &program, const std::vector<std::string> &args,
                       const ProgramOptions &options = {});

// The path of a built program.
std::string program_path(const std::string &name);

// The children of a process (from /proc), those it adopted included.
std::vector<pid_t> children_of(pid_t pid);

// The processes other than this one that hold `path` open (through a descriptor), from /proc.
std::vector<pid_t> processes_holding(const std::string &path);

// For programs that detach (the updater, the daemon without -f): this process becomes a
// subreaper, so that it adopts what they leave running and can wait for it.
void become_subreaper();
// Reaps the adopted processes as they end until none is left (true) or `seconds` have passed
// (false; what is left is killed). With `one`, returns as soon as one has ended.
bool wait_adopted(int seconds, bool one = false);

// Waits until `done` holds, at most `seconds`.
template <typename Condition>
bool eventually(Condition done, int seconds = 20) {
    const long long until = now_ms() + seconds * 1000LL;
    while (!done()) {
        if (now_ms() > until) return false;
        sleep_ms(20);
    }
    return true;
}

}  // namespace qvtest
