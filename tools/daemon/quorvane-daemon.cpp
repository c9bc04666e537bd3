// quorvane-daemon: the resident filtering server. Started as root by the service manager:
//
//     quorvane-daemon [-d] [-f] [-v]
//
// -d writes debug lines, -f keeps it in the foreground with its log lines on standard output,
// -v prints the build banner and exits 0.
//
// It runs as three kinds of processes and no threads: the listener, which accepts on the local
// socket "/run/quorvane/quorvane.sock" and forks one child per connection; the connection
// children, which answer one request each; and one rate-limiter process, which the listener
// keeps alive. Started by root, the listener becomes the service account for good before
// anything else: nothing it does needs root (what it makes lies in that account's directories
// and in memory only its own processes share), and it reads what that account writes (the
// domain protection list, the administrator's files it keeps for the children). The children and
// the rate limiter, which parse what remote clients and DNS answers send, make sure again right
// after they are forked that they are the account for good. Before each fork the listener
// brings its copies of the administrator's own lists and control files up to date (one stat per
// file; a changed file is read again), which the child inherits instead of reading them
// (engine/qv_file_cache.h).
//
// Everything the daemon makes belongs to its installation root: the pid file
// "/run/quorvane/quorvane-daemon.pid", whose lock (held on the open file from the first step to
// the exit) keeps a second daemon of the same root from starting at all; the socket (mode 0600,
// so only root and the service account connect); two private shared-memory segments (mode 0600)
// and the semaphores, which live in memory only its own processes share. The segments are marked
// for removal as soon as the listener has attached them: the system removes them when the last
// process of the daemon that uses them ends, however it ends. The rate limiter is watched through
// a process descriptor, which a reused process id cannot fool.
//
// SIGTERM only raises a flag: the accept loop, the one place where the listener waits and the
// only place where SIGTERM is let in, sees it and tears down outside the handler: it stops the
// rate limiter and waits for its last pass, then detaches the segments (which the system then
// removes), removes the semaphores and the socket, and exits 0. Every start-up failure exits 1.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/syscall.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/qvd-funcs.h"
#include "daemon/qvd-rlfork.h"
#include "daemon/quorvane-lock.h"
#include "engine/quorvane-ds-funcs.h"
#include "engine/quorvane.h"
#include "engine/qv_file_cache.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_file.h"
#include "library/hf_root.h"
#include "library/hf_sock.h"
#include "library/hf_unqlite.h"

namespace {

constexpr const char *kServiceAccount = "quorvane";
constexpr const char *kSocketPath = "/run/quorvane/quorvane.sock";
constexpr const char *kPidFilePath = "/run/quorvane/quorvane-daemon.pid";
constexpr const char *kWatchdogLock = "qv_rl_watchdog_lock";
constexpr const char *kStatLock = "qv_stat_lock";
constexpr const char *kLogDbfileLock = "qv_log_dbfile_lock";
constexpr const char *kRateLimiterName = "quorvane-rate-limiter";
constexpr const char *kVersion = QV_VERSION;
constexpr uint16_t kBacklog = 1024;
constexpr mode_t kSocketMode = 0600;
constexpr time_t kWatchdogSeconds = 60;
// How long a new rate limiter may take to report that it runs, and how long the teardown waits
// for its last pass.
constexpr long kRateLimiterStartMs = 10000;
constexpr int kRateLimiterStopMs = 60000;
constexpr int kStopLookMs = 200;

// The listener's process-wide values; the processes it forks inherit them.
int run_flag_id = -1;
volatile uint8_t *run_flag = nullptr;
bool run_flag_marked = false;  // marked for removal: the system removes it after the last user
int pid_slot_id = -1;
volatile int32_t *pid_slot = nullptr;
bool pid_slot_marked = false;
pid_t rl_pid = 0;        // the rate limiter of the last start
int rl_pidfd = -1;       // its process descriptor
sem_t *rl_watchdog_lock = nullptr;
sem_t *stat_lock = nullptr;
sem_t *log_dbfile_lock = nullptr;
hf_sock *listener = nullptr;
int pid_file_fd = -1;    // holds the pid file's lock until the exit
uid_t service_uid = 0;   // the service account, looked up once for every process forked
gid_t service_gid = 0;
volatile sig_atomic_t termination_requested = 0;

// Process descriptors, through the system calls themselves (the C library's header of this
// version lacks C linkage).
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void pidfd_signal(int pidfd, int signal) { syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

void *const kNotAttached = reinterpret_cast<void *>(-1);

time_t monotonic_seconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

void set_signal_mask(int how, int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(how, &set, nullptr);
}

// A forked process starts with default signal handling and nothing blocked.
bool reset_signals() {
    sigset_t none;
    sigemptyset(&none);
    return signal(SIGTERM, SIG_DFL) != SIG_ERR && signal(SIGCHLD, SIG_DFL) != SIG_ERR &&
           sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

// True once the process behind the descriptor has ended.
bool process_ended(int pidfd, int timeout_ms) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int n;
    while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return n != 0;
}

// Marks the segment `id`, which the listener has attached, for removal, so that the system removes
// it once every process attached to it has detached or ended: a listener that is killed leaves
// nothing behind. The processes the listener forks inherit its attachments, and Linux lets a
// process attach a marked segment by its id for as long as someone is attached to it (the
// listener stays attached until its teardown), which the rate limiter does, also after a restart.
bool mark_for_removal(int id) {
    if (shmctl(id, IPC_RMID, nullptr) == 0) return true;
    HF_LOG_ERROR("failed to mark shared memory segment %d for removal: %s", id, strerror(errno));
    return false;
}

void forget_rate_limiter() {
    if (rl_pidfd >= 0) close(rl_pidfd);
    rl_pidfd = -1;
}

[[noreturn]] void run_rate_limiter(char *argv0) {
    if (!reset_signals()) _exit(0);
    hf_sock_destroy(listener);
    openlog(kRateLimiterName, LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    const size_t length = strlen(argv0);
    strncpy(argv0, kRateLimiterName, length);
    // Detached from the listener's terminal and session, without a fork of its own: the
    // listener watches this very process.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (setsid() < 0 || chdir("/") != 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
        _exit(0);
    }
    close(null);
    if (!hf_drop_privileges_to(kServiceAccount, service_uid, service_gid)) _exit(0);
    *pid_slot = getpid();
    if (!release_lock(&rl_watchdog_lock)) _exit(0);
    rate_limit_fork(run_flag_id);
    _exit(0);
}

// Starts the rate limiter unless the one started last still runs. The listener waits until the
// new process reports that it runs, at most kRateLimiterStartMs.
bool start_rate_limiter(char *argv0) {
    if (argv0 == nullptr || *argv0 == '\0') {
        errno = EINVAL;
        return false;
    }
    if (rl_pidfd >= 0) {
        if (!process_ended(rl_pidfd, 0)) return true;
        HF_LOG_INFO("rate limiter process %d has ended, starting a new one", static_cast<int>(rl_pid));
        forget_rate_limiter();
    }
    // The child stays unreaped until its process descriptor is open.
    set_signal_mask(SIG_BLOCK, SIGCHLD);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) run_rate_limiter(argv0);
    int err = errno;
    const int pidfd = pid > 0 ? pidfd_open(pid) : -1;
    if (pid > 0 && pidfd < 0) {
        err = errno;
        kill(pid, SIGKILL);
    }
    set_signal_mask(SIG_UNBLOCK, SIGCHLD);
    if (pidfd < 0) {
        errno = err;
        return false;
    }
    for (long waited = 0;; waited += 100) {
        if (wait_lock_for(&rl_watchdog_lock, 100)) break;
        if (process_ended(pidfd, 0) || waited >= kRateLimiterStartMs) {
            pidfd_signal(pidfd, SIGKILL);
            close(pidfd);
            errno = ECHILD;
            return false;
        }
    }
    rl_pid = *pid_slot;
    rl_pidfd = pidfd;
    return true;
}

void reap_children(int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void note_termination(int) { termination_requested = 1; }

// The teardown, and the one exit of the listener after its first steps.
[[noreturn]] void terminate_daemon(int status) {
    // The flag (attached before any rate limiter starts) is lowered again at every look: a rate
    // limiter that has only just started raises it once, when its loop begins.
    for (int waited = 0; rl_pidfd >= 0; waited += kStopLookMs) {
        if (run_flag != nullptr) __atomic_store_n(run_flag, 0, __ATOMIC_SEQ_CST);
        if (process_ended(rl_pidfd, kStopLookMs)) {
            forget_rate_limiter();
        } else if (waited >= kRateLimiterStopMs) {
            HF_LOG_ERROR("rate limiter %d did not stop, killing it", static_cast<int>(rl_pid));
            pidfd_signal(rl_pidfd, SIGKILL);
            forget_rate_limiter();
        }
    }
    if (run_flag != nullptr) __atomic_store_n(run_flag, 0, __ATOMIC_SEQ_CST);
    if (run_flag != nullptr) shmdt(const_cast<uint8_t *>(run_flag));
    run_flag = nullptr;
    if (pid_slot != nullptr) shmdt(const_cast<int32_t *>(pid_slot));
    pid_slot = nullptr;
    if (rl_watchdog_lock != nullptr) destroy_lock(&rl_watchdog_lock, kWatchdogLock);
    if (stat_lock != nullptr) destroy_lock(&stat_lock, kStatLock);
    if (log_dbfile_lock != nullptr) destroy_lock(&log_dbfile_lock, kLogDbfileLock);
    if (run_flag_id >= 0 && !run_flag_marked) shmctl(run_flag_id, IPC_RMID, nullptr);
    if (pid_slot_id >= 0 && !pid_slot_marked) shmctl(pid_slot_id, IPC_RMID, nullptr);
    hf_sock_destroy(listener);
    listener = nullptr;
    quorvane_destroy_rules();
    unlink(hf_root_path(kSocketPath).c_str());
    fflush(nullptr);
    exit(status);
}

// Opens the pid file and takes its lock, which lives on the open file (so it passes the
// detaching fork) until the daemon exits. False when the file cannot be opened or another
// process holds the lock.
bool lock_pid_file() {
    const std::string path = hf_root_path(kPidFilePath);
    pid_file_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (pid_file_fd < 0) {
        fprintf(stderr, "failed to open the pid file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(pid_file_fd, F_OFD_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            fprintf(stderr, "quorvane-daemon is already running: %s is locked\n", path.c_str());
        } else {
            fprintf(stderr, "failed to lock the pid file %s: %s\n", path.c_str(), strerror(errno));
        }
        return false;
    }
    return true;
}

// Writes the listener's process id into the locked pid file, replacing what it held.
bool store_pid_file() {
    char text[16];
    const int length = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    return ftruncate(pid_file_fd, 0) == 0 &&
           pwrite(pid_file_fd, text, static_cast<size_t>(length), 0) == length;
}

[[noreturn]] void serve_connection(int fd) {
    if (!reset_signals()) _exit(0);
    // No child outlives its client's wait by more than a few seconds (qvd-funcs.h).
    qvd_limit_connection_child(QV_CLIENT_TIMEOUT_SECONDS + QVD_CHILD_LIMIT_MARGIN);
    hf_sock_destroy(listener);
    close(pid_file_fd);
    if (rl_pidfd >= 0) close(rl_pidfd);
    if (!hf_drop_privileges_to(kServiceAccount, service_uid, service_gid)) _exit(0);
    HF_LOG_DEBUG("Forked and about to call child processor");
    child_proc(fd);
    close(fd);
    unqlite_lib_shutdown();
    fflush(nullptr);
    _exit(0);
}

[[noreturn]] void accept_loop(char *argv0) {
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    time_t last_check = 0;
    bool checked = false;
    for (;;) {
        if (termination_requested) terminate_daemon(0);
        const time_t now = monotonic_seconds();
        if (!checked || now - last_check > kWatchdogSeconds) {
            start_rate_limiter(argv0);
            last_check = now;
            checked = true;
        }
        // SIGTERM gets in only while waiting here; an idle listener also wakes for the watchdog.
        struct timespec timeout = {kWatchdogSeconds + 1 - (now - last_check), 0};
        struct pollfd p = {listener->fd, POLLIN, 0};
        if (ppoll(&p, 1, &timeout, &wait_mask) <= 0) continue;
        const int fd = hf_sock_accept(listener);
        if (fd < 0) continue;
        // The child inherits the administrator's files as they are now.
        qv_cache_refresh_admin();
        fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) serve_connection(fd);
        if (pid < 0) HF_LOG_ERROR("failed to fork for a connection: %s", strerror(errno));
        close(fd);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (!hf_open_std_fds()) return 1;
    signal(SIGPIPE, SIG_IGN);
    // A SIGTERM during start-up waits for the accept loop, which tears down in order.
    set_signal_mask(SIG_BLOCK, SIGTERM);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const struct passwd *service = getpwnam(kServiceAccount)) {
        service_uid = service->pw_uid;
        service_gid = service->pw_gid;
    }
    if (service_uid == 0 || !hf_set_run_as(kServiceAccount) ||
        (hf_holds_root() && !hf_drop_privileges_to(kServiceAccount, service_uid, service_gid))) {
        fputs("Failed to set runtime user. Your installation may be corrupt\n", stderr);
        return 1;
    }
    umask(026);
    bool debug = false, foreground = false, version = false;
    opterr = 0;
    for (int option; (option = getopt(argc, argv, "dfv")) != -1;) {
        switch (option) {
        case 'd': debug = true; break;
        case 'f': foreground = true; break;
        case 'v': version = true; break;
        default:
            fprintf(stderr, "unhandled option %c\n", optopt);
            return 1;
        }
    }
    if (version) {
        printf("CPANEL %s %s %s x86_64", QV_EDITION_TIER, kVersion, QV_DISTRIBUTION_LABEL);
        return 0;
    }
    if (debug) {
        setenv("VERBOSEDEBUG", "1", 1);
        hf_log_enable_debug(true);
    }
    if (!lock_pid_file()) return 1;
    hf_set_log_callback(hf_log_to_stdout);

    run_flag_id = shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (run_flag_id < 0) {
        fprintf(stderr, "failed to create shared memory segment: %s\n", strerror(errno));
        return 1;
    }
    // Attached at once, so that it can be marked for removal before anything else can fail.
    void *segment = shmat(run_flag_id, nullptr, 0);
    if (segment == kNotAttached) {
        fprintf(stderr, "failed to map IPC shared memory segment: %s\n", strerror(errno));
        terminate_daemon(1);
    }
    run_flag = static_cast<volatile uint8_t *>(segment);
    run_flag_marked = mark_for_removal(run_flag_id);
    if (!initialize_lock(&rl_watchdog_lock, kWatchdogLock, true)) {
        fputs("failed to initalize rl watchdog lock\n", stderr);
        terminate_daemon(1);
    }
    pid_slot_id = shmget(IPC_PRIVATE, sizeof(int32_t), IPC_CREAT | 0600);
    segment = pid_slot_id < 0 ? kNotAttached : shmat(pid_slot_id, nullptr, 0);
    if (segment == kNotAttached) {
        fprintf(stderr, "failed to initalize shared memory segment for rlpid: %s\n",
                strerror(errno));
        terminate_daemon(1);
    }
    pid_slot = static_cast<volatile int32_t *>(segment);
    pid_slot_marked = mark_for_removal(pid_slot_id);
    *pid_slot = 0;
    if (!start_rate_limiter(argv[0])) {
        fprintf(stderr, "failed to launch rate limiter daemon: %s\n", strerror(errno));
        terminate_daemon(1);
    }

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = reap_children;
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGCHLD, &action, nullptr) != 0) {
        HF_LOG_INFO("failed to register child process handler. aborting start");
        terminate_daemon(1);
    }
    HF_LOG_DEBUG("child process handlers registered");
    action.sa_handler = note_termination;
    action.sa_flags = 0;
    if (sigaction(SIGTERM, &action, nullptr) != 0) {
        HF_LOG_INFO("failed to register TERM signal handler. aborting start");
        terminate_daemon(1);
    }
    const std::string socket_path = hf_root_path(kSocketPath);
    listener = hf_sock_new(socket_path.c_str(), 0, AF_UNIX);
    if (listener == nullptr) {
        HF_LOG_ERRNO(ENOMEM);
        HF_LOG_INFO("Not enough memory to start the daemon! aborting");
        terminate_daemon(1);
    }
    HF_LOG_DEBUG("socket initialized");
    if (!quorvane_init()) {
        HF_LOG_ERROR("Failed to initialize the spam engine!");
        terminate_daemon(1);
    }
    qvd_install_hooks();
    HF_LOG_DEBUG("quorvane core engine initialized");
    loadDomainList();
    HF_LOG_DEBUG("SHM segments initialized");
    if (!hf_sock_listen(listener, kBacklog) || chmod(socket_path.c_str(), kSocketMode) != 0) {
        HF_LOG_INFO("failed to start listening for connections!- aborting start");
        terminate_daemon(1);
    }
    HF_LOG_DEBUG("Socket listener started");
    if (!foreground) {
        fflush(nullptr);
        if (daemon(0, 0) != 0) {
            HF_LOG_ERROR("failed to fork as daemon: %s", strerror(errno));
            terminate_daemon(1);
        }
        openlog("quorvane-daemon", LOG_PID, LOG_MAIL);
        hf_set_log_callback(syslog);
    }
    if (!store_pid_file()) {
        HF_LOG_ERROR("failed to store process id information. check permissions of files in "
                     "/run/quorvane");
        terminate_daemon(1);
    }
    HF_LOG_DEBUG("PID stored");
    if (!initialize_lock(&stat_lock, kStatLock, false) ||
        !initialize_lock(&log_dbfile_lock, kLogDbfileLock, false)) {
        terminate_daemon(1);
    }
    // The connection children inherit the resolver's configuration.
    hf_dns_prepare();
    HF_LOG_INFO("server daemon started...");
    accept_loop(argv[0]);
}
