/*
 * Runs the real daemon program for a test and reads back its output files, its entries under /proc
 * and its answers on the socket. start forks and executes the program, then polls until the
 * socket, the rate limiter and the pid file are all there; stop and wait collect the exit status
 * through wait_for. These share pid_, which is positive while there is a listener to signal or
 * wait for. rate_limiter also remembers the process it found, so that the destructor can kill it
 * after the listener has gone.
 */
#include "tests/e2e/daemon_rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/hosting.h"
#include "tests/support/program.h"

namespace qvtest {

namespace {

constexpr long kWaitMs = 30000;

// waitpid with a limit; the status as ProgramRun gives it, -1 when it did not end in time.
int wait_for(pid_t pid, long limit_ms) {
    const long long deadline = now_ms() + limit_ms;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // An interrupted call is tried again; another error, such as no such child, ends the wait
        // at once.
        if (done < 0 && errno != EINTR) return -1;
        if (now_ms() > deadline) return -1;
        sleep_ms(10);
    }
}

}  // namespace

void lay_out_installation(const TempRoot &root) {
    lay_out_installed_tree(root);
    root.write("/etc/quorvane/control/enabled", "1\n");
    root.write("/etc/hosts", "127.0.0.1\tlocalhost\n::1\tlocalhost\n");
}

Daemon::~Daemon() {
    if (pid_ > 0 && process_exists(pid_)) {
        kill(pid_, SIGKILL);
        wait_for(pid_, kWaitMs);
    }
    const pid_t limiter = rate_limiter_;
    if (limiter > 0 && process_exists(limiter)) kill(limiter, SIGKILL);
}

bool Daemon::start(const std::vector<std::string> &args) {
    static int runs = 0;
    // The counter is shared by all Daemon objects, so a second start below the same root does not
    // overwrite the first run's output.
    const std::string stem = root_.path("/daemon-run" + std::to_string(++runs));
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    std::vector<std::string> words{program_path(program_)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // _exit ends the forked copy without running the test program's exit handlers; the parent
        // sees 126 or 127 as an early end.
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (std::find(args.begin(), args.end(), "-f") == args.end()) {
        // The start-up process ends once the listener has detached; the listener and the first
        // rate limiter then become children of the test.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        if (wait_for(pid_, kWaitMs) != 0) {
            pid_ = -1;
            return false;
        }
        pid_ = -1;
        const long long deadline = now_ms() + kWaitMs;
        while (pid_ <= 0) {
            const std::string text = read_file(root_.path(kDaemonPidFile));
            // Empty text means that nothing is written yet. From here on pid_ is the detached
            // listener, not the forked process.
            if (!text.empty()) pid_ = std::stoi(text);
            if (now_ms() > deadline) return false;
            sleep_ms(10);
        }
    }
    // Started once it listens, its rate limiter runs and its pid file names it (written after the
    // socket is made).
    const std::string socket = root_.path(kDaemonSocket);
    const std::string pid_file = root_.path(kDaemonPidFile);
    // With -f pid_ comes from fork, so a pid file left by an earlier run with another number does
    // not count as ready.
    const auto named = [&] {
        std::ifstream in(pid_file);
        std::string text;
        return std::getline(in, text) && text == std::to_string(pid_);
    };
    const long long deadline = now_ms() + kWaitMs;
    struct stat st {};
    // lstat comes first because it fills st for the type check; calling rate_limiter here also
    // stores the limiter's pid for the destructor.
    while (lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || rate_limiter() == 0 ||
           !named()) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has just been reaped and its number may go to another, which the
            // destructor must not kill.
            pid_ = -1;
            return false;
        }
        // pid_ stays set, so the destructor still ends a daemon that was too slow.
        if (now_ms() > deadline) return false;
        sleep_ms(10);
    }
    return true;
}

int Daemon::stop() {
    // Needed before kill: with -1 the signal would go to every process the test may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    return wait();
}

int Daemon::wait() {
    if (pid_ <= 0) return -1;
    const int status = wait_for(pid_, kWaitMs);
    if (status >= 0) pid_ = -1;
    return status;
}

std::string Daemon::out() const { return read_file(out_path_); }
std::string Daemon::err() const { return read_file(err_path_); }

std::vector<pid_t> Daemon::children() const { return children_of(pid_); }

pid_t Daemon::rate_limiter() const {
    // The listener's child, or one started before the listener detached, which the test adopted.
    std::vector<pid_t> candidates = children_of(pid_);
    const std::vector<pid_t> adopted = children_of(getpid());
    candidates.insert(candidates.end(), adopted.begin(), adopted.end());
    for (const pid_t child : candidates) {
        // rfind at position 0 tests for the prefix alone. The listener is left out because with -f
        // it is itself a child of the test.
        if (child != pid_ && proc_text(child, "cmdline").rfind("quorvane-rate-limiter", 0) == 0) {
            rate_limiter_ = child;
            return child;
        }
    }
    return 0;
}

std::string proc_text(pid_t pid, const std::string &name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool process_exists(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

std::vector<Segment> segments_created_by(pid_t pid) {
    std::vector<Segment> found;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key = 0, id = 0, creator = 0;
        std::string perms;
        size_t size = 0;
        if (fields >> key >> id >> perms >> size >> creator && creator == pid) {
            // The permissions are octal text and may carry flag bits above the lowest nine: 1600
            // becomes 0600.
            found.push_back({size, static_cast<unsigned>(std::stoul(perms, nullptr, 8) & 0777)});
        }
    }
    return found;
}

std::string exchange(const std::string &socket_path, const std::string &request) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("connect " + socket_path + ": " + strerror(errno));
    }
    size_t written = 0;
    while (written < request.size()) {
        // A short send resumes at the first unsent byte. MSG_NOSIGNAL turns a closed connection
        // into an error instead of a SIGPIPE that would end the test, and the reply is still read
        // afterwards.
        const ssize_t n = send(fd, request.data() + written, request.size() - written,
                               MSG_NOSIGNAL);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    // Blocks until the daemon closes; on an error, what has arrived so far is returned.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

}  // namespace qvtest
