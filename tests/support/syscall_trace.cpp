#include "tests/support/syscall_trace.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tests/support/qv_test.h"

namespace qvtest {

namespace {

// waitpid through interruptions; false when the child cannot be waited for.
bool wait_child(pid_t pid, int &status) {
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

TracedRun run_traced(const std::function<void()> &body, const std::vector<long> &watched,
                     int kill_after, const char *user) {
    TracedRun run;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // Stopped until the parent has set the tracing up.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) _exit(2);
        become_in_child(user);
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (!wait_child(pid, status) || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        wait_child(pid, status);
        return run;
    }
    long entered = -1;  // the call the child is in
    int signal = 0;     // a signal to pass on to the child
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 || !wait_child(pid, status)) {
            kill(pid, SIGKILL);
            wait_child(pid, status);
            return run;
        }
        signal = 0;
        if (WIFEXITED(status)) {
            run.status = WEXITSTATUS(status);
            return run;
        }
        if (WIFSIGNALED(status)) return run;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entered = static_cast<long>(info.entry.nr);
            continue;
        }
        if (info.op != PTRACE_SYSCALL_INFO_EXIT ||
            std::find(watched.begin(), watched.end(), entered) == watched.end()) {
            continue;
        }
        run.calls.push_back(entered);
        if (kill_after > 0 && static_cast<int>(run.calls.size()) == kill_after) {
            kill(pid, SIGKILL);
            // The child dies at this stop: the next it reports is its death.
            while (wait_child(pid, status) && !WIFSIGNALED(status) && !WIFEXITED(status)) {
            }
            run.killed = true;
            return run;
        }
    }
}

}  // namespace qvtest
