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
// Nothing else of the caller's process reaches the program, so that a caller cannot end or starve
// it halfway. It is started by hf_spawn (hf_spawn.h) and runs as root (user and group, no
// supplementary groups) with umask 022, working directory "/", no descriptor but 0 to 2, default
// signal handling and an empty signal mask, the fixed resource limits of hf_fixed_limits, the
// default scheduling (normal policy, nice 0, no I/O class of its own, OOM score adjustment 0), in
// a session of its own without a controlling terminal, with standard input on /dev/null. The
// launcher disarms the caller's interval timers first, and from the moment it is root for good it
// has the same limits and scheduling and ignores the terminal's signals and SIGPIPE, until the
// program has ended.
//
// The program's standard output and standard error go through pipes that the launcher copies to
// its own, byte for byte; when one of these cannot be written any more, the launcher goes on
// reading and dropping what the program writes there, so the program still runs to its end. The
// launcher prints nothing of its own and exits with the program's exit status, 1 when a signal
// ended it, and 1 for every refusal and failure of its own (an output it could not deliver among
// them). Everything on the command line comes from the caller and is untrusted: it is only
// compared, logged (neutralised by the log calls, and in as many lines as it takes, so that no
// argument is cut off the log) and handed to the registered program. Every run and every refusal
// is logged to syslog.
#include <fcntl.h>
#include <grp.h>
#include <linux/ioprio.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_root.h"
#include "library/hf_spawn.h"

extern char **environ;

namespace {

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
    return true;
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

// Writes all of `data` to `fd`; false, logged, when it cannot (`what` names the stream).
bool write_all(int fd, const char *data, size_t size, const char *what) {
    for (size_t done = 0; done < size;) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            HF_LOG_ERROR("Failed to write the program's %s: %s", what, strerror(errno));
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

// Copies the program's standard output and standard error to the launcher's own until the
// program (with whatever it started) has closed both pipes, which it then closes. A stream that
// cannot be written any more (nobody reads it) is logged once, and the rest of it is read and
// dropped, so that the program neither blocks on a full pipe nor dies of a closed one. False
// when something could not be written.
bool copy_output(hf_unique_fd &out, hf_unique_fd &err) {
    hf_unique_fd *from[2] = {&out, &err};
    const int to[2] = {STDOUT_FILENO, STDERR_FILENO};
    const char *what[2] = {"output", "error output"};
    bool written[2] = {true, true};
    struct pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            HF_LOG_ERROR("Failed to wait for the program's output: %s", strerror(errno));
            out.reset();
            err.reset();
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) {
                    HF_LOG_ERROR("Failed to read the program's %s: %s", what[i], strerror(errno));
                }
                from[i]->reset();
                fds[i].fd = -1;
                continue;
            }
            if (written[i]) written[i] = write_all(to[i], buffer, static_cast<size_t>(n), what[i]);
        }
    }
    return written[0] && written[1];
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
    if (!become_root() || !hf_set_fixed_limits(true) || !reset_scheduling()) return 1;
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
    const bool copied = copy_output(out, err);
    const int status = hf_spawn_wait(&child);
    if (status < 0 || !copied || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}
