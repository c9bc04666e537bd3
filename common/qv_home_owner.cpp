#include "common/qv_home_owner.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"

namespace {

// Takes the identity of `uid` for good; a process without privileges keeps its own.
bool become(uid_t uid, gid_t home_gid) {
    if (getuid() != 0 && geteuid() != 0) return true;
    // Started by root but working as the service account: root comes back first.
    if (geteuid() != 0 && seteuid(0) != 0) {
        HF_LOG_ERROR("Failed to regain root to switch to UID %d: %s", static_cast<int>(uid),
                     strerror(errno));
        return false;
    }
    const struct passwd *pw = getpwuid(uid);
    const gid_t gid = pw != nullptr ? pw->pw_gid : home_gid;
    const int groups = pw != nullptr ? initgroups(pw->pw_name, gid) : setgroups(0, nullptr);
    if (groups != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
        getuid() != uid || geteuid() != uid || (uid != 0 && setuid(0) == 0)) {
        HF_LOG_ERROR("Failed to switch to UID %d: %s", static_cast<int>(uid), strerror(errno));
        return false;
    }
    return true;
}

[[noreturn]] void child(const char *home, const std::function<int(const struct stat &)> &work) {
    signal(SIGPIPE, SIG_DFL);
    struct stat st {};
    if (home[0] == '/' && lstat(home, &st) != 0 && errno == ENOENT) _exit(QV_HOME_MISSING);
    if (home[0] != '/' || !S_ISDIR(st.st_mode)) {
        HF_LOG_ERROR("The home directory [%s] is not an absolute path of a directory", home);
        _exit(QV_HOME_REFUSED);
    }
    if (!become(st.st_uid, st.st_gid)) _exit(QV_HOME_REFUSED);
    const int status = work(st);
    fflush(nullptr);
    _exit(status);
}

long long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the child has ended or the deadline has passed: through a process descriptor, or
// (where the kernel has none) by looking every 10 milliseconds. False at the deadline.
bool ended_before(pid_t pid, long long deadline) {
    hf_unique_fd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) return false;
        if (handle) {
            struct pollfd ready = {handle.get(), POLLIN, 0};
            const int n = poll(&ready, 1, static_cast<int>(left));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) handle.reset();
            continue;
        }
        siginfo_t info {};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            return true;
        }
        usleep(10000);
    }
}

// Waits for the child; after `timeout_seconds` it is killed. The wait status, or -1.
int wait_bounded(pid_t pid, unsigned timeout_seconds) {
    if (!ended_before(pid, now_ms() + static_cast<long long>(timeout_seconds) * 1000)) {
        HF_LOG_ERROR("Killing process %d after %u seconds", static_cast<int>(pid), timeout_seconds);
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            HF_LOG_ERROR("Failed to wait for process %d: %s", static_cast<int>(pid),
                         strerror(errno));
            return -1;
        }
    }
    return status;
}

}  // namespace

int qv_run_as_home_owner(const char *home, unsigned timeout_seconds,
                         const std::function<int(const struct stat &home_status)> &work) {
    if (home == nullptr || *home == '\0' || !work) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        HF_LOG_ERROR("Failed to fork: %s", strerror(errno));
        return -1;
    }
    if (pid == 0) child(home, work);
    const int status = wait_bounded(pid, timeout_seconds);
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
