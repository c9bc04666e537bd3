#include "common/qv_home_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"
#include "library/hf_safe.h"
#include "library/hf_spawn.h"

namespace {

constexpr const char kServiceAccount[] = "quorvane";

// The user IDs of hosting users: those the system gives to people, as /etc/login.defs says
// (UID_MIN and UID_MAX), or the usual 1000..60000. Below are the system's own accounts, above
// them accounts such as nobody.
struct uid_range {
    unsigned long min = 1000;
    unsigned long max = 60000;
};

const uid_range &hosting_uids() {
    static uid_range range;
    static bool read = false;
    if (read) return range;
    read = true;
    hf_unique_file defs(fopen("/etc/login.defs", "re"));
    if (!defs) return range;
    char line[512];
    for (int lines = 0; lines < 10000 && fgets(line, sizeof line, defs.get()) != nullptr; ++lines) {
        char key[32];
        char value[64];
        if (sscanf(line, " %31s %63s", key, value) != 2 || key[0] == '#') continue;
        char *end = nullptr;
        errno = 0;
        const unsigned long number = strtoul(value, &end, 0);
        if (errno != 0 || *end != '\0' || value[0] == '-' || number > UINT_MAX) continue;
        if (strcmp(key, "UID_MIN") == 0) range.min = number;
        if (strcmp(key, "UID_MAX") == 0) range.max = number;
    }
    return range;
}

// Why the directory entry `st` at the normalised `path` is not a hosting user's own home; ""
// when it is one.
std::string not_a_users_home(const std::string &path, const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    const std::string uid = std::to_string(st.st_uid);
    if (st.st_uid == 0) return "belongs to root";
    if (st.st_uid == hf_service_uid()) return "belongs to the service account";
    if (st.st_uid < hosting_uids().min || st.st_uid > hosting_uids().max) {
        return "belongs to the system account " + uid;
    }
    const struct passwd *pw = getpwuid(st.st_uid);
    if (pw == nullptr) {
        return "belongs to the user ID " + uid + ", unknown to the password database";
    }
    const std::string own_home = pw->pw_dir != nullptr ? pw->pw_dir : "";
    std::string own;
    if (!qv_normalise_path(own_home, &own) || own != path) {
        return "is not the home of its owner " + std::string(pw->pw_name) +
               " in the password database (" + own_home + ")";
    }
    return "";
}

// The last component of `path`, reached without following a link that anyone but root could
// have put on the way, opened as a path without following it either (a link is opened itself).
hf_unique_fd open_without_links(const std::string &path) {
    std::string name;
    const hf_unique_fd parent = hf_walk_to_parent(path.c_str(), &name);
    if (!parent) return hf_unique_fd();
    return hf_unique_fd(openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// qv_check_home; with `opened`, the trusted home's descriptor goes there, the very directory
// that was judged.
qv_home_verdict check_home(const char *home, std::string *normal, struct stat *status,
                           std::string *reason, hf_unique_fd *opened) {
    std::string path;
    std::string why;
    qv_home_verdict verdict = qv_home_verdict::refused;
    struct stat st {};
    hf_unique_fd dir;
    if (home == nullptr || !qv_normalise_path(home, &path)) {
        path = home != nullptr ? home : "";
        why = "is not an absolute path";
    } else if (!(dir = open_without_links(path)) || fstat(dir.get(), &st) != 0) {
        if (errno == ENOENT) {
            verdict = qv_home_verdict::missing;
            why = "does not exist";
        } else {
            why = "cannot be reached: " + std::string(strerror(errno));
        }
    } else {
        why = not_a_users_home(path, st);
        if (why.empty()) {
            verdict = qv_home_verdict::trusted;
            if (status != nullptr) *status = st;
            if (opened != nullptr) *opened = std::move(dir);
        }
    }
    if (normal != nullptr) *normal = path;
    if (reason != nullptr) *reason = why;
    return verdict;
}

// Closes every descriptor above the standard ones that is not closed on exec: those the tool's
// caller left open (a shell's or cron's redirections), since every descriptor this system opens
// is closed on exec. The tool's own stay for the work. False, logged, when they cannot be listed.
bool close_inherited_descriptors() {
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        HF_LOG_ERROR("Failed to list the open descriptors: %s", strerror(errno));
        return false;
    }
    std::vector<int> inherited;
    while (const struct dirent *entry = readdir(fds)) {
        char *end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == dirfd(fds)) {
            continue;
        }
        const int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.push_back(static_cast<int>(fd));
    }
    closedir(fds);
    for (const int fd : inherited) close(fd);
    return true;
}

// In the child, while it is still root: standard input from /dev/null, standard output and
// error into the pipes the parent reads, and no other descriptor of the caller's, so that nothing
// of root's input or output is left to a process that becomes the home's owner. False, logged,
// when a step fails.
bool take_standard_descriptors(int output, int error_output) {
    const hf_unique_fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null || dup2(null.get(), STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(error_output, STDERR_FILENO) < 0) {
        HF_LOG_ERROR("Failed to redirect the standard descriptors: %s", strerror(errno));
        return false;
    }
    return close_inherited_descriptors();
}

[[noreturn]] void child(const char *home, const std::function<int(const qv_home &)> &work) {
    signal(SIGPIPE, SIG_DFL);
    struct stat st {};
    std::string normal;
    std::string reason;
    hf_unique_fd dir;
    switch (check_home(home, &normal, &st, &reason, &dir)) {
    case qv_home_verdict::missing:
        _exit(QV_HOME_MISSING);
    case qv_home_verdict::refused:
        HF_LOG_ERROR("Passing over the home [%s], which %s", home, reason.c_str());
        _exit(QV_HOME_REFUSED);
    case qv_home_verdict::trusted:
        break;
    }
    if (!qv_become_home_owner(st.st_uid, st.st_gid)) _exit(QV_HOME_NO_SWITCH);
    const int status = work(qv_home{dir.get(), normal, st});
    fflush(nullptr);
    _exit(status);
}

long long now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the child has ended or the deadline has passed: through a process descriptor, or
// (where the kernel has none) by looking every 10 milliseconds. With `relay`, what the child
// prints is copied meanwhile, until its pipes end. False at the deadline.
bool ended_before(pid_t pid, long long deadline, hf_output_relay *relay) {
    hf_unique_fd handle(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) return false;
        if (relay != nullptr) {
            const long long until = handle ? deadline : std::min(deadline, now_ms() + 10);
            const hf_output_relay::stop stop = relay->copy_until(handle.get(), until);
            if (stop == hf_output_relay::stop::until) return true;
            if (stop == hf_output_relay::stop::drained) relay = nullptr;
            if (stop == hf_output_relay::stop::failed) {
                relay = nullptr;
                handle.reset();
            }
            if (handle) continue;
        } else if (handle) {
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
        if (relay == nullptr) usleep(10000);
    }
}

// Waits for the child until the deadline, which was `timeout_seconds` after its start, and then
// kills it; with `relay`, copies what it prints meanwhile, and what is left once it has ended.
// The wait status, or -1.
int wait_until(pid_t pid, long long deadline, unsigned timeout_seconds,
               hf_output_relay *relay = nullptr) {
    if (!ended_before(pid, deadline, relay)) {
        HF_LOG_ERROR("Killing process %d after %u seconds", static_cast<int>(pid), timeout_seconds);
        kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    if (relay != nullptr) relay->finish();
    if (done < 0) {
        HF_LOG_ERROR("Failed to wait for process %d: %s", static_cast<int>(pid), strerror(err));
        return -1;
    }
    return status;
}

// Reads what the child writes until it closes the pipe (true), the deadline passes or more than
// QV_READ_MAX_BYTES come (false, logged).
bool collect(int fd, long long deadline, unsigned timeout_seconds, std::string *received) {
    char chunk[65536];
    for (;;) {
        const long long left = deadline - now_ms();
        struct pollfd ready = {fd, POLLIN, 0};
        const int n = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            HF_LOG_ERROR("Gave up reading as the service account after %u seconds",
                         timeout_seconds);
            return false;
        }
        const ssize_t got = n < 0 ? -1 : read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            HF_LOG_ERROR("Failed to read what the service account read: %s", strerror(errno));
            return false;
        }
        if (got == 0) return true;
        if (received->size() + static_cast<size_t>(got) > QV_READ_MAX_BYTES) {
            HF_LOG_ERROR("What the service account read takes more than %zu bytes: the rest is "
                         "passed over",
                         QV_READ_MAX_BYTES);
            received->append(chunk, QV_READ_MAX_BYTES - received->size());
            return false;
        }
        received->append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

bool qv_normalise_path(std::string_view path, std::string *normal) {
    if (path.empty() || path[0] != '/' || normal == nullptr) return false;
    std::vector<std::string_view> parts;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    normal->clear();
    for (const std::string_view part : parts) {
        normal->push_back('/');
        normal->append(part);
    }
    if (normal->empty()) normal->push_back('/');
    return true;
}

qv_home_verdict qv_check_home(const char *home, std::string *normal, struct stat *status,
                              std::string *reason) {
    return check_home(home, normal, status, reason, nullptr);
}

bool qv_become_home_owner(uid_t uid, gid_t home_gid) {
    if (getuid() != 0 && geteuid() != 0) return true;
    const struct passwd *pw = getpwuid(uid);
    const gid_t gid = pw != nullptr ? pw->pw_gid : home_gid;
    const int groups = pw != nullptr ? initgroups(pw->pw_name, gid) : setgroups(0, nullptr);
    if (groups != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
        getuid() != uid || geteuid() != uid || (uid != 0 && setuid(0) == 0)) {
        HF_LOG_ERROR("Failed to switch to UID %d: %s", static_cast<int>(uid), strerror(errno));
        return false;
    }
    // Root's session that this process still holds stays out of the user's reach.
    prctl(PR_SET_DUMPABLE, 0);
    return true;
}

bool qv_read_as_service_account(unsigned timeout_seconds,
                                const std::function<bool(const qv_text_sink &)> &read,
                                std::vector<std::string> *texts) {
    if (!read || texts == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        HF_LOG_ERROR("Failed to make a pipe: %s", strerror(errno));
        return false;
    }
    hf_unique_fd from_child(ends[0]);
    hf_unique_fd to_parent(ends[1]);
    fflush(nullptr);
    const long long deadline = now_ms() + static_cast<long long>(timeout_seconds) * 1000;
    const pid_t pid = fork();
    if (pid < 0) {
        HF_LOG_ERROR("Failed to fork: %s", strerror(errno));
        return false;
    }
    if (pid == 0) {
        from_child.reset();
        if (!hf_give_up_root(kServiceAccount)) _exit(1);
        const int fd = to_parent.get();
        const bool done = read([fd](std::string_view text) {
            if (text.find('\0') != std::string_view::npos) return false;
            return hf_write_quietly(fd, text.data(), text.size()) && hf_write_quietly(fd, "", 1);
        });
        _exit(done ? 0 : 1);
    }
    to_parent.reset();
    std::string received;
    const bool whole = collect(from_child.get(), deadline, timeout_seconds, &received);
    from_child.reset();
    if (!whole) kill(pid, SIGKILL);
    const int status = wait_until(pid, deadline, timeout_seconds);
    // Every text that arrived whole, up to its NUL.
    for (size_t start = 0, end; (end = received.find('\0', start)) != std::string::npos;
         start = end + 1) {
        texts->emplace_back(received, start, end - start);
    }
    return whole && status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int qv_run_as_home_owner(const char *home, unsigned timeout_seconds, const char *program,
                         const std::function<int(const qv_home &home)> &work,
                         unsigned long long output_bound) {
    if (home == nullptr || *home == '\0' || program == nullptr || !work) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    hf_unique_fd out_read, out_write, err_read, err_write;
    if (!hf_make_pipe(&out_read, &out_write) || !hf_make_pipe(&err_read, &err_write)) {
        HF_LOG_ERROR("Failed to make a pipe: %s", strerror(errno));
        return -1;
    }
    fflush(nullptr);
    const long long deadline = now_ms() + static_cast<long long>(timeout_seconds) * 1000;
    const pid_t pid = fork();
    if (pid < 0) {
        HF_LOG_ERROR("Failed to fork: %s", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        out_read.reset();
        err_read.reset();
        if (!take_standard_descriptors(out_write.get(), err_write.get())) _exit(QV_HOME_NO_SWITCH);
        out_write.reset();
        err_write.reset();
        child(home, work);
    }
    out_write.reset();
    err_write.reset();
    hf_output_relay relay(program, out_read.get(), err_read.get(), output_bound);
    const int status = wait_until(pid, deadline, timeout_seconds, &relay);
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
