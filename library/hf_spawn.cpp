#include "library/hf_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/hf_file.h"

namespace {

constexpr char kFixedPath[] = "PATH=/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin";
// The variables a started program still gets: this system's own, which its programs read
// wherever they are started, and the machine's settings for downloads that curl reads (its
// proxies, the certificate authorities it trusts), which the downloaders need under cron as at
// a shell.
constexpr const char *kKeptVariables[] = {
    "QUORVANE_ROOT", "QUORVANE_DOWNLOAD_TIMEOUT", "QUORVANE_DOWNLOAD_MAX_SIZE",
    "QUORVANE_UPDATE_TIMEOUT", "QUORVANE_LOG_MAX_BYTES", "VERBOSEDEBUG",
    "http_proxy", "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY",
    "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR",
};
// The system's thread ceiling; the kernel gives its first process half of it as the ceiling of
// processes and of queued signals. /proc is the system's, never below the installation root.
constexpr const char *kThreadsMax = "/proc/sys/kernel/threads-max";
// Exit status of a child that could not start the program (the caller is told why).
constexpr int kNotStarted = 127;
// How many reads the relay still makes of one pipe once the program has ended: what the program
// left there fits many times over; a descendant that goes on writing does not keep it busy.
constexpr size_t kFinalReads = 16;

// Every byte that is not printable ASCII, a tab or a line feed becomes '?'.
void mask_for_terminal(char *text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 || c > 0x7e) && c != '\n' && c != '\t') text[i] = '?';
    }
}

long long monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when the two descriptors are one open file or one file (a pipe, a terminal).
bool same_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Keeps descriptors 0 to 2 and those listed (-1 for none); closes every other one.
void close_all_but(std::initializer_list<int> kept) {
    std::vector<int> sorted;
    for (int fd : kept) {
        if (fd > STDERR_FILENO) sorted.push_back(fd);
    }
    std::sort(sorted.begin(), sorted.end());
    unsigned next = STDERR_FILENO + 1;
    for (int fd : sorted) {
        if (static_cast<unsigned>(fd) > next) close_range(next, static_cast<unsigned>(fd) - 1, 0);
        next = static_cast<unsigned>(fd) + 1;
    }
    close_range(next, ~0U, 0);
}

// In the child: everything but the start of the program itself. The errno of the step that
// failed, or 0.
int prepare_child(const hf_spawn_options &options, pid_t parent, int input, int output,
                  int error_output) {
    hf_default_signals();
    if (!hf_set_fixed_limits(false)) return errno != 0 ? errno : EINVAL;
    if (options.account != nullptr && !hf_drop_privileges(options.account)) {
        return errno != 0 ? errno : EPERM;
    }
    if (setsid() < 0) return errno;
    // Set after any change of identity, which would clear it; a parent that ended before it was
    // set is seen at once.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
    if (getppid() != parent) return ECHILD;
    if (options.max_file_size > 0) {
        const struct rlimit files = {static_cast<rlim_t>(options.max_file_size),
                                     static_cast<rlim_t>(options.max_file_size)};
        if (setrlimit(RLIMIT_FSIZE, &files) != 0) return errno;
    }
    hf_unique_fd null;
    if (input < 0) {
        null.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null) return errno;
        input = null.get();
    }
    // Each source above 2 first, so that no redirection overwrites a later one's source.
    int sources[3] = {input, output, error_output};
    for (int &fd : sources) {
        if (fd <= STDERR_FILENO && (fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0) {
            return errno;
        }
    }
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (dup2(sources[target], target) < 0) return errno;
    }
    // Every other descriptor closes at the start; the report pipe is needed until then.
    if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;
    if (chdir(options.directory != nullptr ? options.directory : "/") != 0) return errno;
    return 0;
}

}  // namespace

hf_output_relay::hf_output_relay(const char *program, int output, int error_output,
                                 unsigned long long output_bound)
    : program_(program != nullptr ? program : ""),
      shared_(same_file(STDOUT_FILENO, STDERR_FILENO)) {
    const int from[2] = {output, error_output};
    for (int i = 0; i < 2; ++i) {
        if (from[i] < 0) continue;
        stream &s = streams_[count_++];
        s.from = from[i];
        s.to = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
        s.terminal = isatty(s.to) == 1;
        s.what = i == 0 ? "output" : "error output";
        s.bound = i == 0 ? output_bound : QV_PROGRAM_OUTPUT_MAX_BYTES;
        s.last = i == 0 || shared_ ? &last_output_ : &last_error_;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_pipe_);
}

hf_output_relay::~hf_output_relay() { sigaction(SIGPIPE, &old_pipe_, nullptr); }

// Copies one read's worth: `some`, `none_now` (nothing waits, or a signal came) or `ended` (the
// pipe ended or failed). Past the bound, what is read is counted and dropped.
hf_output_relay::copied hf_output_relay::copy_once(stream *s) {
    char buffer[65536];
    const ssize_t n = read(s->from, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN ? copied::none_now : copied::ended;
    if (n == 0) return copied::ended;
    const unsigned long long room = s->bound - s->copied;
    const size_t kept = static_cast<size_t>(std::min<unsigned long long>(room, n));
    s->copied += kept;
    s->dropped += static_cast<size_t>(n) - kept;
    if (kept == 0) return copied::some;
    if (s->terminal) mask_for_terminal(buffer, kept);
    *s->last = buffer[kept - 1];
    if (!s->failed && !hf_write_quietly(s->to, buffer, kept)) s->failed = true;
    return copied::some;
}

hf_output_relay::stop hf_output_relay::copy_until(int until, long long deadline_ms) {
    for (;;) {
        int timeout = -1;
        if (deadline_ms >= 0) {
            const long long left = deadline_ms - monotonic_ms();
            if (left <= 0) return stop::deadline;
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd watched[3];
        nfds_t n = 0;
        for (int i = 0; i < count_; ++i) {
            if (streams_[i].from >= 0) watched[n++] = {streams_[i].from, POLLIN, 0};
        }
        if (n == 0) return stop::drained;
        const nfds_t pipes = n;
        if (until >= 0) watched[n++] = {until, POLLIN, 0};
        if (poll(watched, n, timeout) < 0) {
            if (errno == EINTR) continue;
            HF_LOG_ERROR("Failed to wait for output: %s", strerror(errno));
            return stop::failed;
        }
        for (int i = 0, w = 0; i < count_; ++i) {
            if (streams_[i].from < 0) continue;
            if (watched[w++].revents != 0 && copy_once(&streams_[i]) == copied::ended) {
                streams_[i].from = -1;
            }
        }
        if (until >= 0 && watched[pipes].revents != 0) return stop::until;
    }
}

void hf_output_relay::finish() {
    if (finished_) return;
    finished_ = true;
    for (int i = 0; i < count_; ++i) {
        stream &s = streams_[i];
        if (s.from < 0) continue;
        const int flags = fcntl(s.from, F_GETFL);
        if (flags < 0 || fcntl(s.from, F_SETFL, flags | O_NONBLOCK) != 0) continue;
        for (size_t reads = 0; reads < kFinalReads; ++reads) {
            if (copy_once(&s) != copied::some) break;
        }
        s.from = -1;
    }
    const bool terminal = isatty(STDERR_FILENO) == 1;
    // On a line of its own: what was written last to the file of standard error, by either
    // stream when the two are one file, may have been cut in the middle of a line.
    bool line_open = (shared_ ? last_output_ : last_error_) != '\n';
    for (int i = 0; i < count_; ++i) {
        const stream &s = streams_[i];
        if (s.dropped == 0) continue;
        char line[PATH_MAX + 160];
        const int n = snprintf(line, sizeof line,
                               "%sThe %s of [%s] was cut after %llu bytes: %llu more bytes left "
                               "out\n",
                               line_open ? "\n" : "", s.what, program_, s.bound, s.dropped);
        if (n <= 0) continue;
        const size_t size = std::min(static_cast<size_t>(n), sizeof line - 1);
        if (terminal) mask_for_terminal(line, size);
        (void)hf_write_quietly(STDERR_FILENO, line, size);
        line_open = false;
    }
}

bool hf_make_pipe(hf_unique_fd *read_end, hf_unique_fd *write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int &end : ends) {
        if (end > STDERR_FILENO) continue;
        const int moved = fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int err = errno;
        close(end);
        end = moved;
        if (moved < 0) {
            if (ends[0] >= 0) close(ends[0]);
            if (ends[1] >= 0) close(ends[1]);
            errno = err;
            return false;
        }
    }
    read_end->reset(ends[0]);
    write_end->reset(ends[1]);
    return true;
}

void hf_default_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}


std::vector<std::string> hf_spawn_environment() {
    std::vector<std::string> environment{kFixedPath};
    for (const char *name : kKeptVariables) {
        const char *value = secure_getenv(name);
        if (value != nullptr) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

bool hf_fixed_limits(std::vector<hf_limit> *limits) {
    const hf_unique_fd fd(open(kThreadsMax, O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    const ssize_t n = fd ? read(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0) {
        HF_LOG_ERROR("Failed to read %s: %s", kThreadsMax, n < 0 ? strerror(errno) : "empty");
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long threads = strtoull(text, &end, 10);
    if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || threads < 2) {
        HF_LOG_ERROR("Failed to read %s: not a thread count", kThreadsMax);
        return false;
    }
    const unsigned long long tasks = threads / 2;
    constexpr unsigned long long kNone = RLIM_INFINITY;
    constexpr unsigned long long kMiB = 1024 * 1024;
    *limits = {
        {RLIMIT_FSIZE, "file size", kNone, kNone},
        {RLIMIT_CPU, "CPU time", kNone, kNone},
        {RLIMIT_AS, "address space", kNone, kNone},
        {RLIMIT_RSS, "resident size", kNone, kNone},
        {RLIMIT_DATA, "data size", kNone, kNone},
        {RLIMIT_STACK, "stack size", 8 * kMiB, kNone},
        {RLIMIT_CORE, "core file size", 0, kNone},
        {RLIMIT_NOFILE, "open files", 1024, 524288},
        {RLIMIT_NPROC, "processes", tasks, tasks},
        {RLIMIT_MEMLOCK, "locked memory", 8 * kMiB, 8 * kMiB},
        {RLIMIT_LOCKS, "file locks", kNone, kNone},
        {RLIMIT_SIGPENDING, "pending signals", tasks, tasks},
        {RLIMIT_MSGQUEUE, "message queues", 819200, 819200},
        {RLIMIT_NICE, "nice ceiling", 0, 0},
        {RLIMIT_RTPRIO, "real-time priority", 0, 0},
        {RLIMIT_RTTIME, "real-time CPU time", kNone, kNone},
    };
    return true;
}

bool hf_set_fixed_limits(bool exact) {
    std::vector<hf_limit> limits;
    if (!hf_fixed_limits(&limits)) return false;
    for (const hf_limit &limit : limits) {
        const auto resource = static_cast<__rlimit_resource>(limit.resource);
        struct rlimit value = {static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)};
        if (setrlimit(resource, &value) == 0) continue;
        struct rlimit held {};
        if (errno == EPERM && getrlimit(resource, &held) == 0 && held.rlim_max < value.rlim_max &&
            (!exact || value.rlim_cur <= held.rlim_max)) {
            value.rlim_max = held.rlim_max;
            if (value.rlim_cur > held.rlim_max) value.rlim_cur = held.rlim_max;
            if (setrlimit(resource, &value) == 0) continue;
        }
        HF_LOG_ERROR("Failed to set the limit of %s: %s", limit.name, strerror(errno));
        return false;
    }
    return true;
}

bool hf_spawn(const char *path, char *const argv[], const hf_spawn_options &options,
              hf_spawned *child) {
    if (path == nullptr || *path == '\0' || argv == nullptr || argv[0] == nullptr ||
        child == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        errno = EINVAL;
        return false;
    }
    *child = hf_spawned{};
    // The program is started from "/": a relative path is taken from here first.
    std::string program(path);
    if (program.front() != '/') {
        char *here = getcwd(nullptr, 0);
        if (here == nullptr) return false;
        program = std::string(here) + "/" + program;
        free(here);
    }

    hf_unique_fd out_read, out_write, err_read, err_write, hold_read, hold_write;
    hf_unique_fd report_read, report_write;
    const bool relay_output = options.output < 0;
    const bool relay_errors = options.error_output < 0;
    const bool relay_any = relay_output || relay_errors;
    if ((relay_output && !hf_make_pipe(&out_read, &out_write)) ||
        (relay_errors && !hf_make_pipe(&err_read, &err_write)) ||
        (relay_any && !hf_make_pipe(&hold_read, &hold_write)) ||
        !hf_make_pipe(&report_read, &report_write)) {
        return false;
    }
    std::vector<std::string> fixed;
    std::vector<char *> fixed_pointers;
    if (options.environment == nullptr) {
        fixed = hf_spawn_environment();
        for (std::string &text : fixed) fixed_pointers.push_back(text.data());
        fixed_pointers.push_back(nullptr);
    }
    char *const *environment =
        options.environment != nullptr ? options.environment : fixed_pointers.data();
    const pid_t parent = getpid();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int err = prepare_child(options, parent, options.input,
                                relay_output ? out_write.get() : options.output,
                                relay_errors ? err_write.get() : options.error_output);
        if (err == 0) {
            execve(program.c_str(), argv, environment);
            err = errno;
        }
        (void)!write(report_write.get(), &err, sizeof err);
        _exit(kNotStarted);
    }
    out_write.reset();
    err_write.reset();
    report_write.reset();

    // The relay copies while the caller goes on; it keeps only its pipes and the caller's 1, 2.
    const pid_t relay_pid = relay_any ? fork() : 0;
    if (relay_any && relay_pid == 0) {
        close_all_but({out_read.get(), err_read.get(), hold_read.get()});
        // Until the caller closes `hold` (the program has ended, or the caller has); then what
        // waits in each pipe is copied, and no more.
        hf_output_relay relay(program.c_str(), out_read.get(), err_read.get());
        relay.copy_until(hold_read.get(), -1);
        relay.finish();
        _exit(0);
    }
    const int relay_err = errno;
    out_read.reset();
    err_read.reset();
    hold_read.reset();
    child->pid = pid;
    child->relay = relay_any ? relay_pid : -1;
    child->relay_hold = hold_write.release();

    int err = 0;
    ssize_t got;
    while ((got = read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err) || relay_pid < 0) {
        if (got != static_cast<ssize_t>(sizeof err)) {
            // No relay: the program would write into pipes nobody reads.
            err = relay_err;
            kill(pid, SIGKILL);
        }
        hf_spawn_wait(child);
        errno = err;
        return false;
    }
    return true;
}

void hf_spawn_release(hf_spawned *child) {
    if (child == nullptr) return;
    if (child->relay_hold >= 0) close(child->relay_hold);
    child->relay_hold = -1;
    if (child->relay > 0) {
        while (waitpid(child->relay, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child->relay = -1;
    child->pid = -1;
}

int hf_spawn_wait(hf_spawned *child) {
    if (child == nullptr || child->pid <= 0) {
        HF_LOG_ERRNO(EINVAL);
        return -1;
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    hf_spawn_release(child);
    if (done < 0) {
        HF_LOG_ERROR("Failed to wait for process: %s", strerror(err));
        errno = err;
        return -1;
    }
    return status;
}
