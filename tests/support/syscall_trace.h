// A test body run in a child whose system calls the test watches from outside (ptrace): which of
// some chosen calls it made, in order, and a SIGKILL the moment a given one of them has returned,
// as a crash of the process at that very step leaves the files it was writing.
#pragma once

#include <functional>
#include <vector>

namespace qvtest {

struct TracedRun {
    std::vector<long> calls;  // the numbers of the watched calls that returned, in order
    bool killed = false;      // killed after the kill_after-th of them
    int status = -1;          // when not killed: as run_in_child gives it
};

// Runs `body` in a forked child (as `user` when given, as run_in_child does) and notes each of
// its system calls whose number is in `watched` once it has returned. With `kill_after` > 0 the
// child is killed with SIGKILL right after the kill_after-th watched call returns, before it runs
// another instruction; when it makes fewer, it ends as it would have. The child must not fork.
TracedRun run_traced(const std::function<void()> &body, const std::vector<long> &watched,
                     int kill_after, const char *user = nullptr);

}  // namespace qvtest
