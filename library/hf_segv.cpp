#include "library/hf_segv.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_stringutils.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGILL, SIGABRT, SIGFPE};
constexpr int kTermSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The remembered core directory, the process that made it, and whether it is still remembered.
// The handlers forget it with one atomic exchange, so each directory is acted on once; its text
// is freed only outside signal context (by the exit routine or a later installation).
char *core_dir = nullptr;
pid_t owner = 0;
std::atomic<bool> remembered{false};
bool atexit_registered = false;

// The actions of the termination signals before the trap, taken again when one arrives.
struct sigaction earlier_term[3];

// Forgets the directory; true when this process made it and had not forgotten it yet.
bool forget_core_dir() { return remembered.exchange(false) && getpid() == owner; }

// Restores `action` for `sig` and delivers the signal again once the handler returns.
void reraise(int sig, const struct sigaction &action) {
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

struct sigaction default_action() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

// Removes the directory (while empty) and releases its text.
void drop_core_dir() {
    if (forget_core_dir()) rmdir(core_dir);
    free(core_dir);
    core_dir = nullptr;
}

}  // namespace

void __hf_handle_segfault(int sig) {
    const int saved = errno;
    if (forget_core_dir()) {
        const int changed = chdir(core_dir);  // failing that, the core goes where it would have
        (void)changed;
    }
    reraise(sig, default_action());
    errno = saved;
}

void __hf_segv_forget_core_dir(int sig) {
    const int saved = errno;
    if (forget_core_dir()) rmdir(core_dir);
    for (size_t i = 0; i < sizeof kTermSignals / sizeof kTermSignals[0]; ++i) {
        if (kTermSignals[i] == sig) reraise(sig, earlier_term[i]);
    }
    errno = saved;
}

void __hf_segv_atexit() { drop_core_dir(); }

bool hf_trap_segfault(const char *directory, const char *name) {
    const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);

    if (directory == nullptr || *directory == '\0' || name == nullptr || *name == '\0') {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    char *pid = nullptr;
    if (!hf_ltoa(&pid, getpid())) {
        HF_LOG_DEBUG("fatal error getting and converting application PID");
        return false;
    }
    char *path = nullptr;
    const int length = hf_asprintf(&path, "%s/%s.%s.XXXXXX", directory, name, pid);
    free(pid);
    if (length < 0) {
        HF_REPORT_ENOMEM();
        return false;
    }
    if (mkdtemp(path) == nullptr) {
        HF_LOG_ERROR("Failed to create core dump directory [%s]: %s", path, strerror(errno));
        free(path);
        return false;
    }
    HF_LOG_DEBUG("generated core dump path [%s]", path);
    drop_core_dir();  // a directory of an earlier call
    owner = getpid();
    core_dir = path;
    remembered.store(true);

    struct sigaction crash = default_action();
    crash.sa_handler = __hf_handle_segfault;
    for (int sig : kCrashSignals) {
        if (sigaction(sig, &crash, nullptr) != 0) {
            HF_LOG_ERROR("fatal error trapping segmentation fault signals");
            drop_core_dir();
            return false;
        }
    }
    struct sigaction term = default_action();
    term.sa_handler = __hf_segv_forget_core_dir;
    for (size_t i = 0; i < sizeof kTermSignals / sizeof kTermSignals[0]; ++i) {
        struct sigaction earlier {};
        if (sigaction(kTermSignals[i], &term, &earlier) != 0) {
            HF_LOG_ERROR("fatal error trapping term int hup signals");
            drop_core_dir();
            return false;
        }
        // A second installation keeps what was there before the first.
        if (earlier.sa_handler != __hf_segv_forget_core_dir) earlier_term[i] = earlier;
    }
    if (!atexit_registered) {
        if (atexit(__hf_segv_atexit) != 0) {
            HF_LOG_ERROR("fatal error setting atexit cleanup routine. Continuing");
        } else {
            atexit_registered = true;
        }
    }
    HF_LOG_DEBUG("segmentation fault is trapped!");
    return true;
}
