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
// these. The program runs as root (user and group, no supplementary groups) with umask 022, working
// directory "/", default signal handling, no descriptor but 0 to 2, and only when every component
// of its path is owned by root, writable by nobody else and no symbolic link. Its environment is
// empty; with --pass-env it is a fixed PATH plus the few caller's variables that cannot change what
// a program loads or runs (locale and terminal names, the debug switch), checked for harmless
// values.
//
// Its standard output is copied byte for byte to the launcher's standard output, its standard
// error is the launcher's. The launcher prints nothing of its own and exits with the program's
// exit status, 1 when a signal ended it, and 1 for every refusal and failure of its own.
// Everything on the command line comes from the caller and is untrusted: it is only compared,
// logged (neutralised by the log calls) and handed to the registered program. Every run and
// every refusal is logged to syslog.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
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
#include "library/hf_root.h"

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
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    umask(022);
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

// The command line as given, each word in brackets, for the log.
std::string command_line(int argc, char **argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line.append("[").append(argv[i]).append("]");
    }
    return line;
}

// Copies the program's output until it ends. False when it could not be written; the pipe is
// still read to its end, so the program never blocks on it.
bool copy_output(int from) {
    bool written = true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            HF_LOG_ERROR("Failed to read the program's output: %s", strerror(errno));
            break;
        }
        for (ssize_t done = 0; written && done < n;) {
            const ssize_t w = write(STDOUT_FILENO, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                HF_LOG_ERROR("Failed to write the program's output: %s", strerror(errno));
                written = false;
                break;
            }
            done += w;
        }
    }
    return written;
}

}  // namespace

int main(int argc, char **argv) {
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
    if (!become_root()) return 1;
    const std::string path = hf_root_path(program);
    if (!trusted_path(path)) return 1;
    std::vector<char *> env = program_environment(pass_env);

    HF_LOG_INFO("user %d runs %s", static_cast<int>(caller), command_line(argc, argv).c_str());
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        HF_LOG_ERROR("Failed to create pipe: %s", strerror(errno));
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        HF_LOG_ERROR("Failed to fork: %s", strerror(errno));
        return 1;
    }
    if (pid == 0) {
        if (dup2(ends[1], STDOUT_FILENO) < 0) _exit(1);
        close(ends[0]);
        close(ends[1]);
        execve(path.c_str(), argv + first, env.data());
        _exit(1);
    }
    close(ends[1]);
    // The program keeps the default; the launcher reports a closed output as a failure.
    signal(SIGPIPE, SIG_IGN);
    const bool copied = copy_output(ends[0]);
    close(ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            HF_LOG_ERROR("Failed to wait for [%s]: %s", program, strerror(errno));
            return 1;
        }
    }
    if (!copied || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}
