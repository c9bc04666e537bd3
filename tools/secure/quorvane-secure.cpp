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
// launcher's control group allows), the default personality, in a session of its own without a
// controlling terminal, with standard input on /dev/null. The launcher disarms the caller's
// interval timers first, and from the moment it is root for good it has the same limits,
// scheduling and personality and ignores the terminal's signals and SIGPIPE, until the program
// has ended. A caller with memory-deny-write-execute, which no process can clear and every child
// inherits, is refused like one whose limits cannot be reset.
//
// The program's standard output and standard error go through pipes that the launcher reads to
// their end, and copies to its own, byte for byte. One loop does it all, and everything it needs
// is had before the program starts: the program runs to its end, or does not start, whatever its
// caller's process may have (a ceiling on its tasks leaves room for the program or for nothing).
// What the caller has not taken yet is kept, up to QV_LAUNCHER_PENDING_MAX_BYTES of each stream;
// a write to the caller delivers what its descriptor takes at once, and says exactly how much
// (write_kept). Root is waited for as in a pipeline: with a store full the program waits until
// root takes some, and the launcher ends once root has taken everything. Any other caller is
// waited for only while it keeps taking bytes, counted for each stream from its last progress (a
// write that delivered bytes, or the caller's pipe, socket or terminal holding less than at the
// launcher's last look, as far as it can tell: holds): with a store full, the program waits
// until the caller has taken nothing of that stream for kProgramWait, and then what does not fit
// is dropped; once the program has ended, what the caller does not take within kCallerWait of its
// last progress is dropped. What was dropped is logged with its size. When one of the launcher's
// outputs cannot be written any more, the rest of that stream is read and dropped, so the program
// still runs to its end. The launcher prints nothing of its own and exits with the program's exit
// status, 1 when a signal ended it, and 1 for every refusal and failure of its own (an output
// that could not be written among them).
// Everything on the command line comes from the caller and is untrusted: it is only compared,
// logged (neutralised by the log calls, and in as many lines as it takes, so that no argument is
// cut off the log) and handed to the registered program. Every run and every refusal is logged to
// syslog.
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/ioprio.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// How long a caller that takes nothing of a stream holds the program, while the store of that
// stream is full, and, once the program has ended, the launcher; each counted from the caller's
// last progress on that stream. Root is waited for as long as it likes.
constexpr auto kProgramWait = std::chrono::seconds(2);
constexpr auto kCallerWait = std::chrono::seconds(5);
// The most one read from the program moves.
constexpr size_t kChunk = 65536;
// The most of each stream kept for the caller.
constexpr size_t kPendingMax = QV_LAUNCHER_PENDING_MAX_BYTES;
// How long one write to the caller waits for it before it returns what it delivered.
constexpr suseconds_t kWriteWaitMicros = 10000;
// How often the launcher looks whether a program that has closed its outputs has ended, while
// it still keeps some of them for the caller.
constexpr auto kEndCheck = std::chrono::milliseconds(50);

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

// The default execution domain, without the flags that its caller may have set and the program
// would inherit (the version of an old kernel in uname, a fixed or old memory layout, readable
// memory executable). False, logged, when it cannot be set.
bool reset_personality() {
    if (personality(PER_LINUX) < 0) {
        HF_LOG_ERROR("Failed to reset the personality: %s", strerror(errno));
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

// The peer of a Unix stream socket, and how many bytes it has not read yet, as the kernel's socket
// diagnostics tell them (through a netlink socket of the launcher's own). That is what a caller
// on such a socket still holds of what the launcher wrote: the socket's own count (SIOCOUTQ)
// falls only once the peer has read a whole buffer of some 32 KiB, which takes a reader of a byte
// at a time for hours.
class unix_peer {
public:
    // Finds the peer of the connected Unix stream socket `fd`; false when the diagnostics cannot
    // be had or know no peer (one in another network namespace, say).
    bool find(int fd) {
        struct stat st {};
        netlink_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        uint32_t bytes = 0;
        return netlink_ && fstat(fd, &st) == 0 &&
               ask(static_cast<uint32_t>(st.st_ino), UDIAG_SHOW_PEER, UNIX_DIAG_PEER, &inode_) &&
               inode_ != 0 && unread(&bytes);
    }
    // The bytes the peer has not read yet; false when it cannot be asked (it is gone, say).
    bool unread(uint32_t *bytes) {
        return ask(inode_, UDIAG_SHOW_RQLEN, UNIX_DIAG_RQLEN, bytes);
    }

private:
    // Asks about the socket `inode` for what `show` names, and takes the first 32 bits of the
    // answer's attribute `type` into *value (the peer's inode; the bytes waiting to be read). The
    // answer is there as soon as the request has been sent: none is waited for.
    bool ask(uint32_t inode, uint32_t show, unsigned type, uint32_t *value) {
        struct {
            nlmsghdr header;
            unix_diag_req request;
        } message {};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = ++sequence_;
        message.request.sdiag_family = AF_UNIX;
        message.request.udiag_states = ~0U;
        message.request.udiag_ino = inode;
        message.request.udiag_show = show;
        message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
        if (send(netlink_.get(), &message, sizeof message, 0) != sizeof message) return false;
        alignas(nlmsghdr) char answer[1024];
        for (;;) {
            const ssize_t n = recv(netlink_.get(), answer, sizeof answer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
            if (n < 0 || !NLMSG_OK(header, static_cast<int>(n))) return false;
            if (header->nlmsg_seq != sequence_) continue;  // an answer to an earlier request
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                return false;
            }
            return attribute(header, type, value);
        }
    }

    // The first 32 bits of the attribute `type` of the answer `header` into *value.
    static bool attribute(const nlmsghdr *header, unsigned type, uint32_t *value) {
        const char *at = static_cast<const char *>(NLMSG_DATA(header)) +
                         NLMSG_ALIGN(sizeof(unix_diag_msg));
        const char *end = reinterpret_cast<const char *>(header) + header->nlmsg_len;
        while (end - at >= static_cast<ptrdiff_t>(NLA_HDRLEN)) {
            nlattr attribute {};
            memcpy(&attribute, at, sizeof attribute);
            if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > end - at) return false;
            if (attribute.nla_type == type && attribute.nla_len >= NLA_HDRLEN + sizeof *value) {
                memcpy(value, at + NLA_HDRLEN, sizeof *value);
                return true;
            }
            at += NLA_ALIGN(attribute.nla_len);
        }
        return false;
    }

    hf_unique_fd netlink_;
    uint32_t inode_ = 0;  // the peer's
    uint32_t sequence_ = 0;
};

// What the launcher learns of how much of what it wrote its caller's descriptor still holds, by
// the kind of descriptor. A caller's reads show there also where they free too little room for
// the launcher to write more: a pipe takes a write only in whole pages, and a socket lets the
// launcher write again only once its peer has read most of what it holds.
enum class holds {
    nothing,    // a regular file or a device: it takes what it is given
    pipe,       // the bytes in the pipe (FIONREAD)
    terminal,   // the bytes its driver has not sent yet (TIOCOUTQ). A pseudo-terminal counts none:
                // its reader is seen only once it has freed one of its buffers (some 2 KiB), when
                // a write goes through again
    socket,     // the bytes on the socket that its peer has not taken (SIOCOUTQ)
    unix_peer,  // the bytes the peer of a Unix stream socket has not read (unix_peer)
};

// One stream of the program's output: the pipe the launcher reads it from, and the launcher's own
// descriptor it is copied to. What the caller has not taken yet is kept in a store of
// kPendingMax bytes, made before the program starts and used as a ring.
struct stream {
    hf_unique_fd from;              // the program's end of it; closed once the program closed it
    int to = -1;                    // the launcher's own descriptor
    const char *what = nullptr;     // for the log
    holds kind = holds::nothing;    // what the launcher learns of what `to` holds
    unix_peer peer;                 // for holds::unix_peer
    std::unique_ptr<char[]> store;  // kPendingMax bytes
    size_t head = 0;                // where what is kept starts in the store
    size_t kept = 0;                // bytes kept, not yet taken by the caller
    bool failed = false;            // `to` takes nothing more: the rest is read and dropped
    unsigned long long dropped = 0;  // bytes the caller did not take
    // The caller's last progress on this stream, or the moment it was last given something to
    // take after it had taken all: the waits for a caller that takes nothing count from here.
    steady::time_point since;
    long long held = 0;  // what `to` held after the launcher's last look
};

// An integer option of the socket `fd`, or -1.
int socket_option(int fd, int option) {
    int value = -1;
    socklen_t size = sizeof value;
    return getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 ? value : -1;
}

// What the launcher learns of the caller's descriptor `to`; the peer of a Unix stream socket is
// found into *peer.
holds kind_of(int to, unix_peer *peer) {
    struct stat st {};
    if (fstat(to, &st) != 0) return holds::nothing;
    if (S_ISFIFO(st.st_mode)) return holds::pipe;
    if (S_ISCHR(st.st_mode)) return isatty(to) ? holds::terminal : holds::nothing;
    if (!S_ISSOCK(st.st_mode)) return holds::nothing;
    if (socket_option(to, SO_DOMAIN) == AF_UNIX && socket_option(to, SO_TYPE) == SOCK_STREAM &&
        peer->find(to)) {
        return holds::unix_peer;
    }
    return holds::socket;
}

// Prepares `s` to copy the program's pipe `from` to the launcher's descriptor `to`. False,
// logged, when its store cannot be had.
bool prepare_stream(stream *s, hf_unique_fd from, int to, const char *what) {
    s->from = std::move(from);
    s->to = to;
    s->what = what;
    s->kind = kind_of(to, &s->peer);
    s->store.reset(new (std::nothrow) char[kPendingMax]);
    if (!s->store) {
        HF_LOG_ERROR("Failed to allocate %zu bytes for the program's %s", kPendingMax, what);
        return false;
    }
    s->since = steady::now();
    return true;
}

size_t room_of(const stream &s) { return kPendingMax - s.kept; }

// Whether the program is let go on `s`: a bounded caller has taken nothing of a full store for
// kProgramWait, so what does not fit is dropped from now on (until the caller takes some again).
bool released(const stream &s, bool bounded, steady::time_point now) {
    return bounded && room_of(s) == 0 && now - s.since >= kProgramWait;
}

// Whether the launcher reads the program's pipe of `s` now: while there is room in the store,
// or when what it reads is dropped anyway.
bool reads(const stream &s, bool bounded, steady::time_point now) {
    return s.from && (s.failed || room_of(s) > 0 || released(s, bounded, now));
}

// What the caller's descriptor of `s` holds now, into *held; false when the launcher cannot tell.
bool caller_holds(stream *s, long long *held) {
    unsigned long request = 0;
    switch (s->kind) {
    case holds::nothing: return false;
    case holds::unix_peer: {
        uint32_t unread = 0;
        if (!s->peer.unread(&unread)) return false;
        *held = unread;
        return true;
    }
    case holds::pipe: request = FIONREAD; break;
    case holds::terminal: request = TIOCOUTQ; break;
    case holds::socket: request = SIOCOUTQ; break;
    }
    int bytes = 0;
    if (ioctl(s->to, request, &bytes) != 0) return false;
    *held = bytes;
    return true;
}

// A caller that takes bytes makes progress, even where that frees too little room for the
// launcher to write more: what its descriptor holds is compared with what it held at the last
// look, which the launcher takes once a turn, after its own writes (a write that delivered bytes
// is progress in itself).
void look_at_caller(stream *s, steady::time_point now) {
    long long held = 0;
    if (s->failed || !caller_holds(s, &held)) return;
    if (held < s->held) s->since = now;
    s->held = held;
}

// Does nothing: its signal ends a write that waits (below).
void end_wait(int) {}

// The timer of a write to the caller: the first signal after kWriteWaitMicros, then one every
// as long, in case the first came before the write began to wait.
constexpr struct itimerval kWriteTimer = {{0, kWriteWaitMicros}, {0, kWriteWaitMicros}};
constexpr struct itimerval kNoTimer = {{0, 0}, {0, 0}};

// Writes what `s` keeps, as much as the caller's descriptor takes at once: a write that has to
// wait for the caller is ended by the timer's signal after kWriteWaitMicros and says how much it
// delivered (the system reports the bytes a write delivered before a signal), so no write is left
// waiting, and what is counted as dropped was never delivered. A failed write ends the stream,
// logged.
void write_kept(stream *s, steady::time_point now) {
    const size_t first = std::min(s->kept, kPendingMax - s->head);
    struct iovec pieces[2] = {{s->store.get() + s->head, first},
                              {s->store.get(), s->kept - first}};
    setitimer(ITIMER_REAL, &kWriteTimer, nullptr);
    const ssize_t w = writev(s->to, pieces, s->kept > first ? 2 : 1);
    const int err = errno;
    setitimer(ITIMER_REAL, &kNoTimer, nullptr);
    if (w < 0) {
        if (err == EINTR || err == EAGAIN) return;  // nothing delivered in time
        HF_LOG_ERROR("Failed to write the program's %s: %s", s->what, strerror(err));
        s->failed = true;
        s->head = s->kept = 0;
        return;
    }
    if (w == 0) return;
    s->since = now;
    s->kept -= static_cast<size_t>(w);
    s->head = s->kept == 0 ? 0 : (s->head + static_cast<size_t>(w)) % kPendingMax;
}

// Reads what the program wrote on `s` into the store, as much as there is room for; when the
// stream has failed or the program is let go, a piece that is dropped. Closes the pipe at its end.
void read_program(stream *s, bool bounded, steady::time_point now) {
    if (!reads(*s, bounded, now)) return;
    const size_t room = s->failed ? 0 : room_of(*s);
    ssize_t n;
    if (room > 0) {
        const size_t wanted = std::min(room, kChunk);
        const size_t tail = (s->head + s->kept) % kPendingMax;
        const size_t first = std::min(wanted, kPendingMax - tail);
        struct iovec pieces[2] = {{s->store.get() + tail, first},
                                  {s->store.get(), wanted - first}};
        n = readv(s->from.get(), pieces, wanted > first ? 2 : 1);
    } else {
        char dropped[kChunk];
        n = read(s->from.get(), dropped, sizeof dropped);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        if (n < 0) HF_LOG_ERROR("Failed to read the program's %s: %s", s->what, strerror(errno));
        s->from.reset();
        return;
    }
    if (room > 0) {
        if (s->kept == 0) s->since = now;  // something for the caller to take again
        s->kept += static_cast<size_t>(n);
    } else if (!s->failed) {
        s->dropped += static_cast<size_t>(n);
    }
}

// True once the program has ended (its wait status in *status, -1 when the wait failed); with
// `wait`, waits for it.
bool program_ended(hf_spawned *child, bool wait, int *status) {
    if (wait) {
        *status = hf_spawn_wait(child);
        return true;
    }
    int got = 0;
    const pid_t done = waitpid(child->pid, &got, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) return false;
    const int err = errno;
    hf_spawn_release(child);
    if (done < 0) {
        HF_LOG_ERROR("Failed to wait for process: %s", strerror(err));
        *status = -1;
    } else {
        *status = got;
    }
    return true;
}

// The time left until `deadline`, in whole milliseconds rounded up, for poll; never below 0.
int millis_until(steady::time_point deadline, steady::time_point now) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Copies the program's standard output and standard error (`streams`) to the launcher's own
// until the program (with whatever it started) has closed both pipes and has ended, and its
// caller has taken what is kept. A `bounded` caller (not root) is waited for only as long as it
// keeps taking bytes: a full store holds the program until the caller has taken nothing of that
// stream for kProgramWait, and once the program has ended, what the caller does not take of a
// stream within kCallerWait of its last progress is dropped. For root, the program and the
// launcher wait as long as root leaves them, as in a pipeline. The program's wait status in
// *status (-1 when the wait failed); false when an output could not be written or the copy
// failed.
bool relay_output(stream (&streams)[2], hf_spawned *child, bool bounded, int *status) {
    std::optional<steady::time_point> ended;
    for (;;) {
        steady::time_point now = steady::now();
        const bool open = streams[0].from || streams[1].from;
        const bool kept = streams[0].kept > 0 || streams[1].kept > 0;
        if (!open && !ended && program_ended(child, !kept, status)) {
            ended = now;
            for (stream &s : streams) s.since = std::max(s.since, now);
        }
        if (ended) {
            for (stream &s : streams) {
                if (bounded && s.kept > 0 && now - s.since >= kCallerWait) {
                    s.dropped += s.kept;
                    s.head = s.kept = 0;
                }
            }
            if (streams[0].kept == 0 && streams[1].kept == 0) break;
        }

        struct pollfd fds[4];
        stream *polled[4];
        nfds_t n = 0;
        std::optional<steady::time_point> next;
        const auto wake_at = [&](steady::time_point t) { next = next ? std::min(*next, t) : t; };
        for (stream &s : streams) {
            if (reads(s, bounded, now)) {
                polled[n] = &s;
                fds[n++] = {s.from.get(), POLLIN, 0};
            } else if (s.from && bounded) {
                wake_at(s.since + kProgramWait);
            }
            if (s.kept > 0) {
                polled[n] = &s;
                fds[n++] = {s.to, POLLOUT, 0};
                if (ended && bounded) wake_at(s.since + kCallerWait);
            }
        }
        if (!open && !ended) wake_at(now + kEndCheck);
        if (poll(fds, n, next ? millis_until(*next, now) : -1) < 0) {
            if (errno == EINTR) continue;
            HF_LOG_ERROR("Failed to wait for the program's output: %s", strerror(errno));
            return false;
        }
        now = steady::now();
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents != 0 && fds[i].events == POLLOUT) write_kept(polled[i], now);
        }
        for (stream &s : streams) look_at_caller(&s, now);
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents != 0 && fds[i].events == POLLIN) {
                read_program(polled[i], bounded, now);
            }
        }
    }
    bool written = true;
    for (const stream &s : streams) {
        written = written && !s.failed;
        if (s.dropped > 0) {
            HF_LOG_ERROR("Dropped %llu bytes of the program's %s that its caller did not take",
                         s.dropped, s.what);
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
        !reset_scheduling() || !reset_personality()) {
        return 1;
    }
    for (int sig : kIgnoredSignals) signal(sig, SIG_IGN);
    // Without SA_RESTART: the timer's signal ends a write to the caller that waits.
    struct sigaction timer {};
    timer.sa_handler = end_wait;
    sigemptyset(&timer.sa_mask);
    sigaction(SIGALRM, &timer, nullptr);
    const std::string path = hf_root_path(program);
    if (!trusted_path(path)) return 1;
    std::vector<char *> env = program_environment(pass_env);

    log_command_line(caller, argc, argv);
    // Everything the copy needs is had before the program starts, so that it runs to its end or
    // not at all. A session of its own, without the caller's terminal; input from /dev/null,
    // output and errors to the launcher; every signal at its default again (hf_spawn.h).
    hf_unique_fd out, out_end, err, err_end;
    if (!hf_make_pipe(&out, &out_end) || !hf_make_pipe(&err, &err_end)) {
        HF_LOG_ERROR("Failed to create pipe: %s", strerror(errno));
        return 1;
    }
    stream streams[2];
    if (!prepare_stream(&streams[0], std::move(out), STDOUT_FILENO, "output") ||
        !prepare_stream(&streams[1], std::move(err), STDERR_FILENO, "error output")) {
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
    const bool copied = relay_output(streams, &child, caller != 0, &status);
    return status < 0 || !copied || !WIFEXITED(status) ? 1 : WEXITSTATUS(status);
}
