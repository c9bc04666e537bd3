#include "tools/quorvane-update/qv_update_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "library/hf_clibs.h"
#include "library/hf_compat.h"
#include "library/hf_fd.h"
#include "library/hf_spawn.h"

namespace {

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t termination = 0;
// The mask outside the waits (the termination signals and SIGCHLD blocked) and inside them.
sigset_t blocked_mask;
sigset_t waiting_mask;

void note_termination(int sig) { termination = sig; }
// Only interrupts the wait, which then looks at the child.
void note_child(int) {}

long long now_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The longest single wait: SIGCHLD ends a wait at once, but a caller that has not set up the
// signals still looks at its child this often.
constexpr long long kWaitSliceMs = 100;

// Waits until `fd` is ready for `events` (fd < 0: only for a signal), `until` has passed or a
// slice is over, letting the blocked signals in meanwhile. True when `fd` is ready.
bool wait_event(int fd, short events, long long until) {
    long long left = until - now_ms();
    if (left <= 0) return false;
    if (left > kWaitSliceMs) left = kWaitSliceMs;
    struct timespec span {};
    span.tv_sec = static_cast<time_t>(left / 1000);
    span.tv_nsec = static_cast<long>(left % 1000) * 1000000;
    pollfd watched{fd, events, 0};
    const int ready = ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0, &span, &waiting_mask);
    return ready > 0;
}

// True when the child has ended (it is left unreaped, so its process ID, which is also its group
// ID, cannot be reused meanwhile).
bool has_ended(pid_t pid) {
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            HF_LOG_ERROR("Failed to wait for process %d: %s", static_cast<int>(pid),
                         strerror(errno));
            return 0;
        }
    }
    return status;
}

// Ends the child's whole group: SIGTERM, SIGKILL for whatever is left after the grace period
// (or at once when the leader has ended), then reaps the leader.
void end_group(pid_t pid, int timeout) {
    kill(-pid, SIGTERM);
    const int grace = timeout < QV_UPDATE_STEP_GRACE ? timeout : QV_UPDATE_STEP_GRACE;
    const long long until = now_ms() + static_cast<long long>(grace) * 1000;
    while (!has_ended(pid) && now_ms() < until) wait_event(-1, 0, until);
    kill(-pid, SIGKILL);
    reap(pid);
}

// Writes what `fd` takes now of `input` from `*done` on. False when the reader is gone.
bool feed(int fd, std::string_view input, size_t *done) {
    while (*done < input.size()) {
        const ssize_t n = write(fd, input.data() + *done, input.size() - *done);
        if (n > 0) {
            *done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        HF_LOG_ERROR("Failed to write to the standard input of a step: %s", strerror(errno));
        return false;
    }
    return true;
}

// Watches the child until it ends, its time is up or a termination signal arrives, feeding it
// `input` through `fd` (closed here) meanwhile.
qv_step_result supervise(pid_t pid, hf_unique_fd fd, std::string_view input, int timeout) {
    const long long until = now_ms() + static_cast<long long>(timeout) * 1000;
    size_t written = 0;
    if (fd && (input.empty() || !feed(fd.get(), input, &written) || written == input.size())) {
        fd.reset();
    }
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFSIGNALED(status)) return {qv_step_end::signaled, WTERMSIG(status)};
            return {qv_step_end::exited, WEXITSTATUS(status)};
        }
        if (done < 0 && errno != EINTR) {
            HF_LOG_ERROR("Failed to wait for process %d: %s", static_cast<int>(pid),
                         strerror(errno));
            end_group(pid, timeout);
            return {qv_step_end::signaled, SIGKILL};
        }
        if (termination != 0) {
            end_group(pid, timeout);
            return {qv_step_end::terminated, termination};
        }
        if (now_ms() >= until) {
            end_group(pid, timeout);
            return {qv_step_end::timed_out, 0};
        }
        if (fd && wait_event(fd.get(), POLLOUT, until)) {
            if (!feed(fd.get(), input, &written) || written == input.size()) fd.reset();
        } else if (!fd) {
            wait_event(-1, 0, until);
        }
    }
}

// Default actions for the signals the updater catches, and an empty mask, in a step's child
// (SIGPIPE stays ignored in a function's child: it writes to pipes as the updater does).
void reset_signals() {
    for (int sig : kTerminationSignals) signal(sig, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Forks the child of a step: in its own process group, with default signal actions and an empty
// mask. The child gets 0, the updater the child's process ID (-1 with errno on failure).
pid_t fork_step() {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        reset_signals();
    } else if (pid > 0) {
        // Set here too, so the group exists before the updater may have to end it.
        setpgid(pid, pid);
    }
    return pid;
}

}  // namespace

void qv_update_signals_init() {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_termination;
    for (int sig : kTerminationSignals) sigaction(sig, &action, nullptr);
    action.sa_handler = note_child;
    sigaction(SIGCHLD, &action, nullptr);

    sigemptyset(&blocked_mask);
    for (int sig : kTerminationSignals) sigaddset(&blocked_mask, sig);
    sigaddset(&blocked_mask, SIGCHLD);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &blocked_mask, &old);
    waiting_mask = old;
    for (int sig : kTerminationSignals) sigdelset(&waiting_mask, sig);
    sigdelset(&waiting_mask, SIGCHLD);
}

int qv_update_terminated() {
    // A signal that came while no step ran is still pending: let it in now.
    struct timespec none {};
    ppoll(nullptr, 0, &none, &waiting_mask);
    return termination;
}

int qv_update_step_timeout() {
    return static_cast<int>(hf_limit_lowered_by_env(QV_UPDATE_TIMEOUT_ENV, QV_UPDATE_STEP_TIMEOUT));
}

qv_step_result qv_run_program(char *const argv[], const std::string_view *input, int timeout,
                              const char *account) {
    if (argv == nullptr || argv[0] == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return {qv_step_end::not_started, EINVAL};
    }
    if (qv_update_terminated() != 0) return {qv_step_end::terminated, termination};

    int ends[2] = {-1, -1};
    if (input != nullptr && pipe2(ends, O_CLOEXEC) != 0) {
        return {qv_step_end::not_started, errno};
    }
    hf_unique_fd read_end(ends[0]);
    hf_unique_fd write_end(ends[1]);
    // The program leads a session, and so a process group, of its own, which is what the updater
    // ends at the time limit; it has started once hf_spawn returns.
    hf_spawn_options options;
    options.input = read_end.get();
    options.account = account;
    hf_spawned child;
    if (!hf_spawn(argv[0], argv, options, &child)) return {qv_step_end::not_started, errno};
    read_end.reset();
    if (write_end) fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
    const qv_step_result result =
        supervise(child.pid, std::move(write_end), input != nullptr ? *input : "", timeout);
    hf_spawn_release(&child);
    return result;
}

qv_step_result qv_run_function(void (*work)(void *), void *data, int timeout) {
    if (work == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return {qv_step_end::not_started, EINVAL};
    }
    if (qv_update_terminated() != 0) return {qv_step_end::terminated, termination};
    const pid_t pid = fork_step();
    if (pid < 0) return {qv_step_end::not_started, errno};
    if (pid == 0) {
        work(data);
        fflush(nullptr);
        _exit(0);
    }
    return supervise(pid, hf_unique_fd(), "", timeout);
}
