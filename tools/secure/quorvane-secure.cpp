// quorvane-secure: the one door through which the service account runs a fixed set of
// administration programs as root. Installed set-user-ID root as
// /usr/share/quorvane/bin/quorvane-secure.
//
//     quorvane-secure [--pass-env] <registered program path> [arguments...]
//
// The caller must be root or the service account. The program path must be one of the registered
// paths, spelled exactly; it is also the started program's argv[0], and the arguments follow
// unchanged. The outside programs whose arguments name files and configuration (postmap and
// doveadm) are root's alone: the service account may start every other registered program, but not
// these. The program runs only when every component of its path is owned by root, writable by
// nobody else and no symbolic link. Its environment is empty; with --pass-env it is a fixed PATH
// plus the few caller's variables that cannot change what a program loads or runs (locale and
// terminal names, the debug switch), checked for harmless values.
//
// Nothing else of the caller's process reaches the program, so that a caller can neither end
// nor starve nor slow it. It is started by hf_spawn (hf_spawn.h) and runs as root (user and
// group, no supplementary groups) with umask 022, working directory "/", no descriptor but 0 to
// 2, default signal handling and an empty signal mask, the fixed resource limits of
// hf_fixed_limits, the default scheduling (normal policy, nice 0, no I/O class of its own, OOM
// score adjustment 0, the kernel's usual timer slack of 50 microseconds, every CPU that the
// launcher's control group allows), in a session of its own without a controlling terminal, with
// standard input on /dev/null. The launcher disarms the caller's interval timers first, and from
// the moment it is root for good it has the same limits and scheduling and ignores the
// terminal's signals and SIGPIPE, until the program has ended. A caller with
// memory-deny-write-execute, which no process can clear and every child inherits, is refused
// like one whose limits cannot be reset.
//
// The program's standard output and standard error go through pipes that the launcher reads to
// their end whatever its caller does, and copies to its own, byte for byte, through a writer
// thread for each, so that a caller that does not read holds neither the program nor the reading.
// What the caller has not taken yet is kept, up to QV_LAUNCHER_PENDING_MAX_BYTES of each stream;
// with that full, the program waits for the caller at most kProgramWaitSeconds in all, and from
// then on what does not fit is dropped. Once the program has ended, the caller has
// kCallerWaitSeconds to take what is kept; the rest is dropped. What was dropped is logged with
// its size. When one of the launcher's outputs cannot be written any more, the rest of that stream
// is read and dropped, so the program still runs to its end. The launcher prints nothing of its
// own and exits with the program's exit status, 1 when a signal ended it, and 1 for every refusal
// and failure of its own (an output that could not be written among them). Everything on the
// command line comes from the caller and is untrusted: it is only compared, logged (neutralised
// by the log calls, and in as many lines as it takes, so that no argument is cut off the log) and
// handed to the registered program. Every run and every refusal is logged to syslog.
#include <fcntl.h>
#include <grp.h>
#include <linux/ioprio.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_root.h"
#include "library/hf_spawn.h"

extern char **environ;

// Memory-deny-write-execute, newer than this system's kernel headers.
#ifndef PR_GET_MDWE
#define PR_GET_MDWE 66
#endif

namespace {

using steady = std::chrono::steady_clock;

constexpr const char *kServiceAccount = "quorvane";
constexpr const char *kPassEnv = "--pass-env";
constexpr const char *kSafePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Variables passed on with --pass-env; a value must also pass harmless_value.
constexpr std::string_view kAllowedVariables[] = {
    "LANG",       "LANGUAGE",    "LC_ALL",   "LC_COLLATE", "LC_CTYPE", "LC_MESSAGES",
    "LC_MONETARY", "LC_NUMERIC", "LC_TIME",  "TERM",       "VERBOSEDEBUG",
};
constexpr size_t kMaxValue = 128;
// /proc is the system's, never below the installation root.
constexpr const char *kOomScoreAdj = "/proc/self/oom_score_adj";
// The widest stretch of the command line that one log line carries. With its text ("user <id>
// runs (continued) ", at most 34 characters) a line stays well under the 254 characters at which
// the log calls cut it.
constexpr size_t kLogStretch = 200;
// What the caller's terminal sends (its interrupt, quit, suspend and hang-up, and the stops of
// background reads and writes) and what a closed output sends: ignored by the launcher once it is
// root, so that neither ends or stops it before the program has ended.
constexpr int kIgnoredSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE};
// The kernel's usual timer slack. A process gets its default slack from its parent, which the
// caller is: the program's timed waits would stretch as long as the caller liked.
constexpr unsigned long kTimerSlackNs = 50000;
// CPUs of the affinity mask set; the kernel narrows it to those the control group allows.
constexpr int kMaxCpus = 8192;
// How long, in all, the program may wait for a caller that leaves a full store of its output
// untaken, and how long, once the program has ended, the caller has to take what is kept.
constexpr auto kProgramWaitSeconds = std::chrono::seconds(2);
constexpr auto kCallerWaitSeconds = std::chrono::seconds(5);
// The most one read from the program, or one write to the caller, moves.
constexpr size_t kChunk = 65536;
// The most of each stream kept for the caller.
constexpr size_t kPendingMax = QV_LAUNCHER_PENDING_MAX_BYTES;

constexpr const char *registered_programs[] = {
    "/usr/share/quorvane/bin/initdb",
    "/usr/share/quorvane/bin/quorvane-plesk-activator",
    "/usr/share/quorvane/bin/quorvane-plesk-deactivator",
    "/usr/local/psa/admin/sbin/modules/quorvane/init_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvane/quorvane-plesk-activator",
    "/usr/local/psa/admin/sbin/modules/quorvane/activate_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvane/quorvane-plesk-deactivator",
    "/usr/local/psa/admin/sbin/modules/quorvane/deactivate_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvane/deinit_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvane/package-updater",
    "/usr/local/psa/admin/sbin/modules/quorvane/plesk-mailmng-wrapper",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/init_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/quorvane-plesk-activator",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/activate_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/quorvane-plesk-deactivator",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/deactivate_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/deinit_plugin",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/package-updater",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/uinit",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/quorvane-sa-manager",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/plesk-mailmng-wrapper",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/plesk-domalias-wrapper",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/qv_repair_user_permission",
    "/usr/sbin/postmap",
    "/usr/share/quorvane/bin/activate_module",
    "/usr/share/quorvane/bin/deactivate_module",
    "/usr/share/quorvane/bin/check-service.sh",
    "/usr/share/quorvane/bin/start-service.sh",
    "/opt/zimbra/common/sbin/postmap",
    "/usr/share/quorvane/bin/qv_read_migration_file.sh",
    "/usr/share/quorvane/bin/init_plugin",
    "/usr/share/quorvane/bin/activate_plugin",
    "/usr/share/quorvane/bin/deactivate_plugin",
    "/usr/share/quorvane/bin/deinit_plugin",
    "/usr/share/quorvane/bin/package-updater",
    "/usr/share/quorvane/bin/qv_httpd_ssl_sync",
    "/usr/share/quorvane/bin/quorvane-sa-manager",
    "/usr/share/quorvane/bin/qv_repair_user_permission",
    "/usr/share/quorvane/bin/quorvane-qmail-activator",
    "/usr/share/quorvane/bin/quorvane-qmail-deactivator",
    "/usr/share/quorvane/bin/quorvane-ds-sync",
    "/usr/share/quorvane/bin/quorvane-panel-version",
    "/usr/local/psa/admin/sbin/modules/quorvanepro/quorvane-panel-version",
    "/usr/local/psa/admin/sbin/modules/quorvane/quorvane-panel-version",
    "/usr/bin/doveadm",
};

// Registered programs that only root may start. Their arguments reach files and configuration:
// postmap reads the configuration directory of -c and writes a database beside any file it is
// given; doveadm reads the configuration file of -c, takes any setting with -o (a plug-in
// directory among them), and its commands read, write and delete files. Started as root for the
// service account, whoever holds that account would be root. No program of this system starts
// them through the launcher.
constexpr const char *root_only_programs[] = {
    "/usr/sbin/postmap",
    "/opt/zimbra/common/sbin/postmap",
    "/usr/bin/doveadm",
};

bool listed(const char *path, const auto &table) {
    for (const char *entry : table) {
        if (strcmp(path, entry) == 0) return true;
    }
    return false;
}

// Descriptors 0 to 2 on /dev/null where the caller closed them, so that nothing opened later
// (the syslog socket, the output pipe) takes their place.
bool open_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) return false;
    }
    return true;
}

// Forgets what the caller set up for the process: descriptors above 2, signal dispositions and
// the signal mask, the file mode mask.
void reset_process() {
    close_range(STDERR_FILENO + 1, ~0U, 0);
    hf_default_signals();
    umask(022);
}

// Disarms the interval timers the caller may have armed before starting the launcher: they
// survive the start and their signals would end it at a moment of the caller's choosing.
void cancel_timers() {
    const struct itimerval off {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) setitimer(timer, &off, nullptr);
}

// True for root and the service account. A failed lookup of the account refuses.
bool caller_allowed(uid_t caller) {
    if (caller == 0) return true;
    errno = 0;
    const struct passwd *pw = getpwnam(kServiceAccount);
    if (pw == nullptr) {
        HF_LOG_ERROR("Failed to look up the account %s: %s", kServiceAccount,
                     errno != 0 ? strerror(errno) : "no such account");
        return false;
    }
    return caller == pw->pw_uid;
}

// Root for good: no supplementary groups, then group, then user.
bool become_root() {
    if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        HF_LOG_ERROR("Failed to become root: %s", strerror(errno));
        return false;
    }
    if (chdir("/") != 0) {
        HF_LOG_ERROR("Failed to change to /: %s", strerror(errno));
        return false;
    }
    return true;
}

// The default scheduling for the launcher and so for the program: the normal policy at nice 0,
// no I/O class of its own (it follows the nice value) and the OOM killer's default weight. The
// caller could have made it idle, last in line for the disk or the first to be killed. False,
// logged, when a step fails.
bool reset_scheduling() {
    const struct sched_param normal {};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0) {
        HF_LOG_ERROR("Failed to set the scheduling policy: %s", strerror(errno));
        return false;
    }
    if (setpriority(PRIO_PROCESS, 0, 0) != 0) {
        HF_LOG_ERROR("Failed to set the nice value: %s", strerror(errno));
        return false;
    }
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) !=
        0) {
        HF_LOG_ERROR("Failed to set the I/O priority: %s", strerror(errno));
        return false;
    }
    const hf_unique_fd oom(open(kOomScoreAdj, O_WRONLY | O_CLOEXEC));
    if (!oom || write(oom.get(), "0", 1) != 1) {
        HF_LOG_ERROR("Failed to set %s: %s", kOomScoreAdj, strerror(errno));
        return false;
    }
    if (prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0) != 0) {
        HF_LOG_ERROR("Failed to set the timer slack: %s", strerror(errno));
        return false;
    }
    std::vector<unsigned long> every_cpu(CPU_ALLOC_SIZE(kMaxCpus) / sizeof(unsigned long), ~0UL);
    if (sched_setaffinity(0, every_cpu.size() * sizeof(unsigned long),
                          reinterpret_cast<cpu_set_t *>(every_cpu.data())) != 0) {
        HF_LOG_ERROR("Failed to set the CPU affinity: %s", strerror(errno));
        return false;
    }
    return true;
}

// False, logged, when the caller has set memory-deny-write-execute: it cannot be cleared, and
// the program would inherit it (a program that maps code it writes would fail).
bool memory_protection_clear() {
    const int flags = prctl(PR_GET_MDWE, 0, 0, 0, 0);
    if (flags == 0 || (flags < 0 && errno == EINVAL)) return true;  // EINVAL: no such setting
    if (flags < 0) {
        HF_LOG_ERROR("Failed to read memory-deny-write-execute: %s", strerror(errno));
    } else {
        HF_LOG_ERROR("Refused: the caller has set memory-deny-write-execute (%d), which cannot be "
                     "cleared",
                     flags);
    }
    return false;
}

// Every component of `path`, from "/" down to the program itself, must be owned by root,
// writable by nobody else and no symbolic link; the program a regular file. Then nobody but root
// can change what the path names between this check and the start.
bool trusted_path(const std::string &path) {
    if (path.empty() || path.front() != '/') return false;
    for (size_t end = 0; end <= path.size(); ++end) {
        if (end < path.size() && path[end] != '/') continue;
        const std::string part = end == 0 ? "/" : path.substr(0, end);
        struct stat st {};
        const char *fault = nullptr;
        if (lstat(part.c_str(), &st) != 0) {
            HF_LOG_ERROR("program [%s] refused: cannot check [%s]: %s", path.c_str(), part.c_str(),
                         strerror(errno));
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            fault = "is a symbolic link";
        } else if (st.st_uid != 0) {
            fault = "is not owned by root";
        } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            fault = "is writable by group or others";
        } else if (end == path.size() && !S_ISREG(st.st_mode)) {
            fault = "is not a regular file";
        }
        if (fault != nullptr) {
            HF_LOG_ERROR("program [%s] refused: [%s] %s", path.c_str(), part.c_str(), fault);
            return false;
        }
    }
    return true;
}

// A value that names no file and holds nothing a parser could take for more than a name.
bool harmless_value(std::string_view value) {
    if (value.size() > kMaxValue || value.find("..") != std::string_view::npos) return false;
    for (unsigned char c : value) {
        if (c <= ' ' || c >= 0x7f || c == '/' || c == '%' || c == '\\') return false;
    }
    return true;
}

// The started program's environment: nothing, or with --pass-env the fixed PATH and the
// allowed variables of the caller that have harmless values.
std::vector<char *> program_environment(bool pass_env) {
    std::vector<char *> env;
    if (pass_env) {
        env.push_back(const_cast<char *>(kSafePath));
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const size_t equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view name = text.substr(0, equals);
            bool allowed = false;
            for (std::string_view variable : kAllowedVariables) allowed = allowed || name == variable;
            if (allowed && harmless_value(text.substr(equals + 1))) env.push_back(*entry);
        }
    }
    env.push_back(nullptr);
    return env;
}

// The command line as given, each word in brackets, in stretches of at most kLogStretch
// characters for the log: a word that does not fit on the current stretch starts the next one,
// and a word longer than a stretch is split across stretches.
std::vector<std::string> command_line(int argc, char **argv) {
    std::vector<std::string> stretches(1);
    for (int i = 1; i < argc; ++i) {
        std::string word = std::string("[") + argv[i] + "]";
        if (!stretches.back().empty()) {
            if (stretches.back().size() + 1 + word.size() <= kLogStretch) {
                stretches.back() += ' ';
            } else {
                stretches.emplace_back();
            }
        }
        for (;;) {
            const size_t room = kLogStretch - stretches.back().size();
            stretches.back().append(word, 0, room);
            if (word.size() <= room) break;
            word.erase(0, room);
            stretches.emplace_back();
        }
    }
    return stretches;
}

// Logs every word of the command line: "user <id> runs ..." and, for what does not fit on that
// line, "user <id> runs (continued) ..." lines, so that no argument is cut off the log.
void log_command_line(uid_t caller, int argc, char **argv) {
    const std::vector<std::string> stretches = command_line(argc, argv);
    for (size_t i = 0; i < stretches.size(); ++i) {
        if (i == 0) {
            HF_LOG_INFO("user %d runs %s", static_cast<int>(caller), stretches[i].c_str());
        } else {
            HF_LOG_INFO("user %d runs (continued) %s", static_cast<int>(caller),
                        stretches[i].c_str());
        }
    }
}

// One of the launcher's own outputs, fed from one of the program's pipes. The main thread reads
// the program and keeps what its caller has not taken yet; the writer thread of the stream writes
// it to the caller, and may wait there as long as the caller likes.
struct outlet {
    outlet(int descriptor, const char *name, int event)
        : to(descriptor), what(name), wake(event), piece(piece_for(descriptor)) {}

    // The most one write moves. Into a pipe, no more than the system writes whole or not at all:
    // a larger write may deliver part and then wait for ever, and what it delivered would be
    // counted as dropped.
    static size_t piece_for(int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? PIPE_BUF : kChunk;
    }

    const int to;            // the launcher's own descriptor
    const char *const what;  // for the log
    const int wake;          // an event the writer signals after each write
    const size_t piece;      // piece_for(to)
    std::mutex lock;
    std::condition_variable ready;  // something to write, or the end
    // Read from the program, not yet taken by the caller: blocks as they were read, the first
    // one taken in part. The writer writes from the first block with the lock released: the
    // main thread only adds blocks at the end, which leaves the others where they are.
    std::deque<std::string> blocks;
    size_t taken = 0;                // bytes of the first block written
    size_t kept = 0;                 // bytes of all the blocks not written
    bool ended = false;              // nothing more comes from the program
    bool failed = false;             // the descriptor takes no more; the rest is dropped
    bool dropping = false;           // the program's wait for the caller is used up
    unsigned long long dropped = 0;  // bytes the caller did not take
};

// The writer thread: writes what is kept to the caller, retrying after a signal and waiting for
// a descriptor that the caller left non-blocking. A write that fails ends it, logged.
void write_out(outlet *o) {
    std::unique_lock held(o->lock);
    for (;;) {
        o->ready.wait(held, [o] { return o->kept > 0 || o->ended; });
        if (o->kept == 0) return;
        const char *data = o->blocks.front().data() + o->taken;
        const size_t size = std::min(o->piece, o->blocks.front().size() - o->taken);
        held.unlock();
        ssize_t w;
        while ((w = write(o->to, data, size)) < 0) {
            if (errno == EAGAIN) {
                struct pollfd writable = {o->to, POLLOUT, 0};
                if (poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
            }
            if (errno != EINTR) break;
        }
        const int err = errno;
        held.lock();
        if (w < 0) {
            HF_LOG_ERROR("Failed to write the program's %s: %s", o->what, strerror(err));
            o->failed = true;
            o->blocks.clear();
            o->taken = o->kept = 0;
        } else {
            o->taken += static_cast<size_t>(w);
            o->kept -= static_cast<size_t>(w);
            if (o->taken == o->blocks.front().size()) {
                o->blocks.pop_front();
                o->taken = 0;
            }
        }
        const uint64_t one = 1;
        (void)!write(o->wake, &one, sizeof one);
        if (o->failed) return;
    }
}

// The room left in the store of `o`, whose lock the caller holds.
size_t room_of(const outlet &o) { return kPendingMax - std::min(o.kept, kPendingMax); }

// Whether the program is held by a store that its caller leaves full.
bool waits_for(outlet *o) {
    const std::lock_guard held(o->lock);
    return !o->failed && !o->dropping && room_of(*o) == 0;
}

// From now on, what does not fit in the store of `o` is dropped.
void stop_waiting(outlet *o) {
    const std::lock_guard held(o->lock);
    o->dropping = true;
}

// Reads one chunk of the program's pipe into `o`: no more than there is room for, unless the
// program's wait is over (then what does not fit is dropped). False when the pipe has ended.
bool take_from(int from, outlet *o) {
    size_t wanted;
    {
        const std::lock_guard held(o->lock);
        wanted = o->failed || o->dropping ? kChunk : std::min(kChunk, room_of(*o));
    }
    char buffer[kChunk];
    ssize_t n;
    while ((n = read(from, buffer, wanted)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        if (n < 0) HF_LOG_ERROR("Failed to read the program's %s: %s", o->what, strerror(errno));
        return false;
    }
    const std::lock_guard held(o->lock);
    if (o->failed) return true;
    const size_t kept = std::min(room_of(*o), static_cast<size_t>(n));
    if (kept > 0) o->blocks.emplace_back(buffer, kept);
    o->kept += kept;
    o->dropped += static_cast<size_t>(n) - kept;
    o->ready.notify_one();
    return true;
}

// Copies the program's standard output and standard error to the launcher's own until the
// program (with whatever it started) has closed both pipes, which it then closes, and waits for
// the program. Then gives the caller kCallerWaitSeconds to take what is kept. The program's
// wait status in *status; false when an output could not be written. The writer threads may
// still be waiting in a write: the launcher ends without them.
bool relay_output(hf_unique_fd &out, hf_unique_fd &err, hf_spawned *child, int *status) {
    // Neither closed nor freed: a writer thread may outlive the launcher's last word.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        HF_LOG_ERROR("Failed to create an event: %s", strerror(errno));
        return false;
    }
    outlet *outlets[2] = {new outlet(STDOUT_FILENO, "output", wake),
                          new outlet(STDERR_FILENO, "error output", wake)};
    hf_unique_fd *from[2] = {&out, &err};
    for (outlet *o : outlets) std::thread(write_out, o).detach();

    // The program waits, its pipe unread, while a store is full, kProgramWaitSeconds in all.
    steady::duration waited{};
    std::optional<steady::time_point> waiting_since;
    for (;;) {
        if (!out && !err) break;
        const steady::time_point now = steady::now();
        // A stream whose store its caller leaves full is not read for now.
        const bool held[2] = {out && waits_for(outlets[0]), err && waits_for(outlets[1])};
        const bool waiting = held[0] || held[1];
        if (waiting && !waiting_since) waiting_since = now;
        if (!waiting && waiting_since) {
            waited += now - *waiting_since;
            waiting_since.reset();
        }
        int timeout = -1;
        if (waiting_since) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                kProgramWaitSeconds - waited - (now - *waiting_since));
            if (left.count() <= 0) {
                for (outlet *o : outlets) stop_waiting(o);
                continue;
            }
            timeout = static_cast<int>(left.count());
        }
        struct pollfd fds[3];
        outlet *polled[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (!*from[i] || held[i]) continue;
            polled[n] = outlets[i];
            fds[n++] = {from[i]->get(), POLLIN, 0};
        }
        fds[n] = {wake, POLLIN, 0};
        if (poll(fds, n + 1, timeout) < 0 && errno != EINTR) {
            HF_LOG_ERROR("Failed to wait for the program's output: %s", strerror(errno));
            return false;
        }
        uint64_t events;
        (void)!read(wake, &events, sizeof events);
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const int which = polled[i] == outlets[0] ? 0 : 1;
            if (!take_from(fds[i].fd, polled[i])) from[which]->reset();
        }
    }
    for (outlet *o : outlets) {
        const std::lock_guard held(o->lock);
        o->ended = true;
        o->ready.notify_one();
    }
    *status = hf_spawn_wait(child);

    const steady::time_point deadline = steady::now() + kCallerWaitSeconds;
    for (;;) {
        bool taken = true;
        for (outlet *o : outlets) {
            const std::lock_guard held(o->lock);
            taken = taken && o->kept == 0;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (taken || left.count() <= 0) break;
        struct pollfd event = {wake, POLLIN, 0};
        if (poll(&event, 1, static_cast<int>(left.count())) > 0) {
            uint64_t events;
            (void)!read(wake, &events, sizeof events);
        }
    }
    bool written = true;
    for (outlet *o : outlets) {
        const std::lock_guard held(o->lock);
        written = written && !o->failed;
        const unsigned long long dropped = o->dropped + o->kept;
        if (dropped > 0) {
            HF_LOG_ERROR("Dropped %llu bytes of the program's %s that its caller did not take",
                         dropped, o->what);
        }
    }
    return written;
}

}  // namespace

int main(int argc, char **argv) {
    cancel_timers();
    if (argc < 2) return 1;
    if (!open_standard_descriptors()) return 1;
    reset_process();
    openlog("quorvane-secure", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);

    const uid_t caller = getuid();
    if (!caller_allowed(caller)) {
        HF_LOG_ERROR("invalid run as user: %d", static_cast<int>(caller));
        return 1;
    }
    const bool pass_env = strcmp(argv[1], kPassEnv) == 0;
    const int first = pass_env ? 2 : 1;
    if (first >= argc) return 1;
    const char *program = argv[first];
    if (!listed(program, registered_programs)) {
        HF_LOG_ERROR("program [%s] is not on the registered list", program);
        return 1;
    }
    if (caller != 0 && listed(program, root_only_programs)) {
        HF_LOG_ERROR("program [%s] refused to user %d: only root may run it", program,
                     static_cast<int>(caller));
        return 1;
    }
    if (!memory_protection_clear() || !become_root() || !hf_set_fixed_limits(true) ||
        !reset_scheduling()) {
        return 1;
    }
    for (int sig : kIgnoredSignals) signal(sig, SIG_IGN);
    const std::string path = hf_root_path(program);
    if (!trusted_path(path)) return 1;
    std::vector<char *> env = program_environment(pass_env);

    log_command_line(caller, argc, argv);
    // A session of its own, without the caller's terminal; input from /dev/null, output and
    // errors to the launcher; every signal at its default again (hf_spawn.h).
    hf_unique_fd out, out_end, err, err_end;
    if (!hf_make_pipe(&out, &out_end) || !hf_make_pipe(&err, &err_end)) {
        HF_LOG_ERROR("Failed to create pipe: %s", strerror(errno));
        return 1;
    }
    hf_spawn_options options;
    options.output = out_end.get();
    options.error_output = err_end.get();
    options.environment = env.data();
    hf_spawned child;
    if (!hf_spawn(path.c_str(), argv + first, options, &child)) {
        HF_LOG_ERROR("Failed to start [%s]: %s", program, strerror(errno));
        return 1;
    }
    out_end.reset();
    err_end.reset();
    int status = -1;
    const bool copied = relay_output(out, err, &child, &status);
    // A writer thread may still wait for the caller: the process ends without it.
    _exit(status < 0 || !copied || !WIFEXITED(status) ? 1 : WEXITSTATUS(status));
}
