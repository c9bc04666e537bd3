// The privileged launcher, installed set-user-ID root at its real path in a private mount
// namespace (it ignores the installation root), run by root, by the service account and by an
// ordinary account, against hostile callers, environments, paths, descriptors, resource limits,
// scheduling, timers, terminals, outputs and command lines.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::SandboxMount;
using qvtest::StandIn;
using qvtest::Syslog;

constexpr const char *kLauncher = "/usr/share/quorvane/bin/quorvane-secure";
constexpr const char *kBin = "/usr/share/quorvane/bin/";
constexpr const char *kPleskDir = "/usr/local/psa/admin/sbin/modules/quorvane";
constexpr const char *kFixedPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Records the signal mask and the ignored signals the started program got, before its shell
// starts any command (it changes its mask around that), with built-in commands only: a child
// reading the shell's state could catch it in the moment around a fork in which it blocks every
// signal.
constexpr const char *kSignalProbe =
    "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; "
    "esac; done < /proc/$$/status > \"$out/signals\"";
// Records the rest of what the started program found: its environment as it was given,
// descriptors 3 to 9, file mode mask, working directory and groups.
constexpr const char *kProbe =
    "/bin/cat /proc/$$/environ > \"$out/env\"\n"
    "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done > \"$out/fds\"\n"
    "umask > \"$out/umask\"; pwd > \"$out/pwd\"; /usr/bin/id -G > \"$out/groups\"\n"
    "printf 'probe output\\n'";

// Records what else of a process the started program got: its resource limits, its
// /proc/<pid>/stat line (policy, nice, session, terminal), its OOM score adjustment, its I/O
// priority, its standard input, its timer slack, the CPUs it may run on and its personality, and
// says so ("recorded"). Then it runs for a second: long
// enough for its caller's interval timer to run out and its caller's terminal to be interrupted
// and hung up.
constexpr const char *kStateProbe =
    "/bin/cat /proc/$$/limits > \"$out/limits\"; /bin/cat /proc/$$/stat > \"$out/stat\"\n"
    "/bin/cat /proc/$$/oom_score_adj > \"$out/oom_score_adj\"\n"
    "/usr/bin/ionice -p $$ > \"$out/ionice\"; /bin/readlink /proc/$$/fd/0 > \"$out/stdin\"\n"
    "/bin/cat /proc/$$/timerslack_ns > \"$out/timerslack\"\n"
    "/bin/grep Cpus_allowed_list /proc/$$/status > \"$out/cpus\"\n"
    "/bin/cat /proc/$$/personality > \"$out/personality\"\n"
    ": > \"$out/recorded\"; /bin/sleep 1";

std::string bin(const std::string &name) { return kBin + name; }

// Field `n` (counted from 1, as in proc(5)) of a /proc/<pid>/stat line.
std::string stat_field(const std::string &stat, size_t n) {
    if (n == 1) return stat.substr(0, stat.find(' '));
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (size_t i = 3; i <= n && rest >> field; ++i) {
    }
    return field;
}

// The soft and hard value of each limit of a /proc/<pid>/limits text, by name.
std::map<std::string, std::pair<std::string, std::string>> parse_limits(const std::string &text) {
    std::map<std::string, std::pair<std::string, std::string>> limits;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::string name = line.substr(0, 26);
        name.erase(name.find_last_not_of(' ') + 1);
        std::istringstream values(line.substr(std::min<size_t>(26, line.size())));
        std::string soft, hard;
        values >> soft >> hard;
        limits[name] = {soft, hard};
    }
    return limits;
}

// A limit as /proc/<pid>/limits shows it.
std::string limit_text(rlim_t value) {
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// The CPUs of a /proc/<pid>/status text ("0-7").
std::string cpus_allowed(const std::string &status) {
    constexpr std::string_view kField = "Cpus_allowed_list:";
    const size_t at = status.find(kField);
    if (at == std::string::npos) return "";
    const size_t start = status.find_first_not_of(" \t", at + kField.size());
    return status.substr(start, status.find('\n', start) - start);
}

// Memory-deny-write-execute, newer than the machine's kernel headers.
constexpr int kSetMemoryDenyWriteExecute = 65;

// True when root here may raise its hard resource limits, which a set-user-ID program gets only
// with the resource capability in the bounding set (some containers take it away).
bool may_raise_hard_limits() { return prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) == 1; }

// The text of each logged message ("<priority>date ident[pid]: text").
std::vector<std::string> message_texts(const std::vector<std::string> &messages) {
    std::vector<std::string> texts;
    for (const std::string &m : messages) {
        const size_t colon = m.find("]: ");
        texts.push_back(colon == std::string::npos ? m : m.substr(colon + 3));
    }
    return texts;
}

// The variables of a recorded environment, sorted.
std::vector<std::string> sorted_env(const std::string &raw) {
    std::vector<std::string> vars = qvtest::split_nul(raw);
    std::sort(vars.begin(), vars.end());
    return vars;
}

// The text `seq <n>` prints: an output in which every byte has its place.
std::string counted_lines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += std::to_string(i) + '\n';
    return text;
}

// The wall clock in nanoseconds, as `date +%s%N` prints it.
long long wall_ns() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// How a caller takes one of the launcher's outputs: after `start_ms`, `chunk` bytes a read with
// `pause_ms` between reads, `paced` reads so (-1: to the end), then the rest at full speed, or,
// with `stop`, nothing more until the launcher has ended.
struct Reading {
    size_t chunk = 65536;
    int pause_ms = 0;
    int paced = -1;
    bool stop = false;
    int start_ms = 0;
};

// What a caller's output is: what it takes shows differently in each.
enum class Output { pipe, socket_pair, terminal };

// The two ends of a caller's output: the one it reads, the one the launcher writes to.
struct OutputEnds {
    hf_unique_fd reader, writer;
};

// A pseudo-terminal's master, opened and unlocked (outside a mount sandbox, whose /dev has no
// pseudo-terminals of its own); not open when it cannot be had.
hf_unique_fd pseudo_terminal() {
    hf_unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master && (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)) master.reset();
    return master;
}

// A caller's output of the kind `kind`: a pipe of `pipe_size` bytes (0: the system's default), a
// Unix stream socket pair, or the pseudo-terminal of the master `terminal`, in raw mode (it
// passes the bytes as they are). Ends that are not open when it cannot be made.
OutputEnds caller_output(Output kind, int pipe_size, int terminal) {
    int ends[2] = {-1, -1};
    switch (kind) {
    case Output::pipe:
        if (pipe2(ends, O_CLOEXEC) == 0 && pipe_size > 0) fcntl(ends[0], F_SETPIPE_SZ, pipe_size);
        break;
    case Output::socket_pair:
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        break;
    case Output::terminal: {
        ends[0] = fcntl(terminal, F_DUPFD_CLOEXEC, 0);
        ends[1] = ioctl(terminal, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios raw {};
        if (ends[1] >= 0 && tcgetattr(ends[1], &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(ends[1], TCSANOW, &raw);
        }
        break;
    }
    }
    return {hf_unique_fd(ends[0]), hf_unique_fd(ends[1])};
}

// What a caller took of one output, and when its last paced read returned.
struct Taken {
    std::string bytes;
    long long last_read_ns = 0;
};

// Takes from `fd` as `how` says until its end; a reader that stops waits for `ended` (the
// launcher has ended and the test has closed its own copies of the pipe) before it takes the rest.
Taken take(int fd, Reading how, std::shared_future<void> ended) {
    Taken taken;
    qvtest::sleep_ms(how.start_ms);
    std::vector<char> buffer(std::max<size_t>(how.chunk, 65536));
    for (int reads = 0;; ++reads) {
        const bool paced = how.paced < 0 || reads < how.paced;
        if (!paced && how.stop) ended.wait();
        const ssize_t n = read(fd, buffer.data(), paced ? how.chunk : buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        taken.bytes.append(buffer.data(), static_cast<size_t>(n));
        if (paced) {
            taken.last_read_ns = wall_ns();
            qvtest::sleep_ms(how.pause_ms);
        }
    }
    return taken;
}

// The process ID in a logged message ("... quorvane-secure[<pid>]: text"), or -1.
long logged_pid(const std::string &message) {
    const size_t at = message.find("quorvane-secure[");
    return at == std::string::npos ? -1 : std::atol(message.c_str() + at + 16);
}

// Writes `text` to the control group file `path`; false when it cannot.
bool put(const std::string &path, const std::string &text) {
    const hf_unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A control group of its own whose tasks may number at most `max_tasks` (pids.max), in the
// machine's unified hierarchy at /sys/fs/cgroup or in its pids controller's hierarchy at
// /sys/fs/cgroup/pids; removed with the object once its tasks are gone. path() is empty where
// no such group can be made.
class TaskLimitedGroup {
public:
    explicit TaskLimitedGroup(int max_tasks) {
        for (const std::string base : {"/sys/fs/cgroup", "/sys/fs/cgroup/pids"}) {
            if (base == "/sys/fs/cgroup") {
                std::string controllers;
                try {
                    controllers = qvtest::read_file(base + "/cgroup.controllers");
                } catch (const std::exception &) {
                    continue;
                }
                if (controllers.find("pids") == std::string::npos ||
                    !put(base + "/cgroup.subtree_control", "+pids")) {
                    continue;
                }
            }
            std::string dir = base + "/qv-launcher.XXXXXX";
            if (mkdtemp(dir.data()) == nullptr) continue;
            if (put(dir + "/pids.max", std::to_string(max_tasks))) {
                path_ = dir;
                return;
            }
            rmdir(dir.c_str());
        }
    }
    ~TaskLimitedGroup() {
        if (path_.empty()) return;
        qvtest::eventually([&] { return rmdir(path_.c_str()) == 0 || errno != EBUSY; }, 10);
    }
    TaskLimitedGroup(const TaskLimitedGroup &) = delete;
    TaskLimitedGroup &operator=(const TaskLimitedGroup &) = delete;

    const std::string &path() const { return path_; }
    bool join(pid_t pid) const { return put(path_ + "/cgroup.procs", std::to_string(pid)); }

private:
    std::string path_;
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string share = root_.mkdirs("/share/bin");
        root_.mkdirs("/cpanel");
        // A registered directory that its group may write.
        const std::string plesk = root_.mkdirs("/plesk");
        chmod(plesk.c_str(), 0775);
        install(share + "/quorvane-secure", "quorvane-secure", 04755);
        install(share + "/quorvane-panel-version", "quorvane-panel-version", 0755);

        probe_ = stand_in("/share/bin/check-service.sh", kProbe, kSignalProbe);
        stand_in("/share/bin/other-tool", kProbe);
        symlink("check-service.sh", root_.path("/share/bin/start-service.sh").c_str());
        stand_in("/share/bin/activate_module", kProbe);
        chmod(root_.path("/share/bin/activate_module").c_str(), 0775);
        stand_in("/share/bin/deactivate_module", kProbe);
        chown(root_.path("/share/bin/deactivate_module").c_str(), qvtest::uid_of("quorvane"), 0);
        stand_in("/share/bin/quorvane-qmail-activator",
                 "printf 'a\\000b\\n'; /usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' z;"
                 " exit 7");
        stand_in("/share/bin/quorvane-ds-sync", "kill -TERM $$");
        stand_in("/plesk/quorvane-panel-version", kProbe);
        panel_ = stand_in("/cpanel/cpanel", "printf '11.110.0.17\\n'");

        mounts_ = {{root_.path("/share"), "/usr/share/quorvane"},
                   {root_.path("/cpanel"), "/usr/local/cpanel"},
                   {plesk, kPleskDir}};
    }

    void install(const std::string &to, const std::string &program, mode_t mode) {
        std::filesystem::copy_file(qvtest::program_path(program), to);
        chmod(to.c_str(), mode);
    }

    std::shared_ptr<StandIn> stand_in(const std::string &path, const std::string &behaviour,
                                      const std::string &prologue = "") {
        return std::make_shared<StandIn>(root_.path(path), behaviour,
                                         root_.path("/records" + path), prologue);
    }

    std::string recorded(const std::string &name) const {
        return qvtest::read_file(probe_->record_dir() + "/" + name);
    }

    // Runs the launcher with exactly `env` (and the sanitizer settings a set-user-ID run needs).
    static ProgramRun launch(const std::vector<std::string> &args, const char *user,
                                std::vector<std::string> env = {},
                                std::function<void()> before_exec = {}) {
        ProgramOptions options;
        options.user = user;
        options.clear_env = true;
        env.push_back(qvtest::kNoLeakCheck);
        options.env = env;
        options.before_exec = std::move(before_exec);
        return qvtest::run_program(kLauncher, args, options);
    }

    qvtest::TempRoot root_;
    std::shared_ptr<StandIn> probe_;
    std::shared_ptr<StandIn> panel_;
    std::vector<SandboxMount> mounts_;
};

TEST_F(Launcher, CallersAndPaths) {
    const std::string service_uid = std::to_string(qvtest::uid_of("quorvane"));
    const std::string probe = bin("check-service.sh");
    struct Case {
        const char *name;
        const char *user;  // NULL: root
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string log;  // empty: nothing is logged
        bool runs;
    };
    const Case cases[] = {
        {"service account", "quorvane", {probe, "a b", "", "-c"}, 0, "probe output\n",
         "user " + service_uid + " runs [" + probe + "] [a b] [] [-c]", true},
        {"root", nullptr, {probe}, 0, "probe output\n", "user 0 runs [" + probe + "]", true},
        {"service account passing its environment", "quorvane", {"--pass-env", probe, "x"}, 0,
         "probe output\n", "user " + service_uid + " runs [--pass-env] [" + probe + "] [x]", true},
        {"ordinary account", "mailnull", {probe}, 1, "",
         "invalid run as user: " + std::to_string(qvtest::uid_of("mailnull")), false},
        {"no argument", "quorvane", {}, 1, "", "", false},
        {"--pass-env without a program", "quorvane", {"--pass-env"}, 1, "", "", false},
        {"unregistered program", "quorvane", {bin("other-tool")}, 1, "",
         "program [" + bin("other-tool") + "] is not on the registered list", false},
        {"doubled slash", "quorvane", {"/usr/share/quorvane//bin/check-service.sh"}, 1, "",
         "is not on the registered list", false},
        {"relative path", "quorvane", {"usr/share/quorvane/bin/check-service.sh"}, 1, "",
         "is not on the registered list", false},
        {"dot-dot", "quorvane", {"/usr/share/quorvane/bin/../bin/check-service.sh"}, 1, "",
         "is not on the registered list", false},
        {"registered name that is a link", "quorvane", {bin("start-service.sh")}, 1, "",
         "[" + bin("start-service.sh") + "] is a symbolic link", false},
        {"group-writable directory", "quorvane",
         {std::string(kPleskDir) + "/quorvane-panel-version"}, 1, "",
         "[" + std::string(kPleskDir) + "] is writable by group or others", false},
        {"group-writable program", "quorvane", {bin("activate_module")}, 1, "",
         "[" + bin("activate_module") + "] is writable by group or others", false},
        {"program owned by the service account", "quorvane", {bin("deactivate_module")}, 1, "",
         "[" + bin("deactivate_module") + "] is not owned by root", false},
        {"missing registered program", "quorvane", {bin("init_plugin")}, 1, "",
         "program [" + bin("init_plugin") + "] refused: cannot check", false},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            probe_->forget();
            syslog.take();
            const ProgramRun run = launch(c.args, c.user);
            EXPECT_EQ(run.status, c.exit_code) << run.err;
            EXPECT_EQ(run.out, c.out);
            const auto messages = syslog.take();
            if (c.log.empty()) {
                EXPECT_TRUE(messages.empty()) << syslog.dump();
            } else {
                EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                        [&](const std::string &m) {
                                            return m.find(c.log) != std::string::npos;
                                        }))
                    << syslog.dump();
            }
            const auto calls = probe_->calls();
            ASSERT_EQ(calls.size(), c.runs ? 1u : 0u);
            if (c.runs) {
                EXPECT_EQ(calls[0].real_uid, "0");
                EXPECT_EQ(calls[0].effective_uid, "0");
                const size_t first = c.args[0] == "--pass-env" ? 2 : 1;
                EXPECT_EQ(calls[0].args,
                          std::vector<std::string>(c.args.begin() + first, c.args.end()));
            }
        }
    });
}

TEST_F(Launcher, EnvironmentIsEmptyOrTheFixedPathAndAllowedVariables) {
    const std::vector<std::string> hostile = {
        "PATH=/tmp/evil",           "LD_PRELOAD=/nonexistent/evil.so", "LD_LIBRARY_PATH=/tmp",
        "BASH_ENV=/tmp/evil",       "ENV=/tmp/evil",                   "IFS=/",
        "QUORVANE_ROOT=/tmp",       "HOME=/home/evil",                 "PERL5LIB=/tmp",
        "SHELLOPTS=xtrace",         "LANG=C.UTF-8",                    "TERM=xterm",
        "VERBOSEDEBUG=1",           "LC_ALL=../../tmp/evil",           "LC_CTYPE=/tmp/evil",
        "LC_MESSAGES=en_US.UTF-8",  "LANGUAGE=%n%n",
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        ProgramRun run = launch({bin("check-service.sh")}, "quorvane", hostile);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(recorded("env"), "") << "without --pass-env nothing passes, not even PATH";

        run = launch({"--pass-env", bin("check-service.sh")}, "quorvane", hostile);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(sorted_env(recorded("env")),
                  (std::vector<std::string>{"LANG=C.UTF-8", "LC_MESSAGES=en_US.UTF-8", kFixedPath,
                                            "TERM=xterm", "VERBOSEDEBUG=1"}));
    });
}

TEST_F(Launcher, CallersProcessStateDoesNotReachTheProgram) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        const ProgramRun run = launch({bin("check-service.sh")}, "quorvane", {}, [] {
            open("/dev/null", O_RDONLY);  // descriptors the launcher must not pass on
            dup2(0, 5);
            dup2(0, 7);
            umask(077);
            if (chdir("/tmp") != 0) _exit(120);
            signal(SIGCHLD, SIG_IGN);  // would make the launcher lose its child's status
            signal(SIGINT, SIG_IGN);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGTERM);
            sigaddset(&blocked, SIGCHLD);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "probe output\n");
        EXPECT_EQ(recorded("fds"), "");
        EXPECT_EQ(recorded("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
        EXPECT_EQ(recorded("umask"), "0022\n");
        EXPECT_EQ(recorded("pwd"), "/\n");
        EXPECT_EQ(recorded("groups"), "0\n");
    });
}

TEST_F(Launcher, ClosedStandardDescriptors) {
    struct Case {
        const char *name;
        const char *user;  // NULL: root
        std::vector<int> closed;
        std::string out;
        int exit_code;
    };
    // The program runs in every case. A set-user-ID start gets a read-only /dev/null from the C
    // library on a closed output, which cannot be written: output that cannot be delivered is the
    // launcher's failure. Root's start does not: the launcher puts /dev/null there itself, and
    // what goes there is discarded.
    const Case cases[] = {
        {"input and error closed", "quorvane", {0, 2}, "probe output\n", 0},
        {"output closed", "quorvane", {1}, "", 1},
        {"all closed", "quorvane", {0, 1, 2}, "", 1},
        {"root, output closed", nullptr, {1}, "", 0},
        {"root, all closed", nullptr, {0, 1, 2}, "", 0},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            probe_->forget();
            const ProgramRun run =
                launch({bin("check-service.sh")}, c.user, {}, [&] {
                    for (int fd : c.closed) close(fd);
                });
            EXPECT_EQ(run.status, c.exit_code);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(probe_->calls().size(), 1u);
            EXPECT_EQ(recorded("fds"), "");
        }
    });
}

TEST_F(Launcher, OutputAndExitStatusOfTheProgram) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        ProgramRun run = launch({bin("quorvane-qmail-activator")}, "quorvane");
        EXPECT_EQ(run.status, 7);
        EXPECT_EQ(run.out, std::string("a\0b\n", 4) + std::string(70000, 'z'));

        run = launch({bin("quorvane-ds-sync")}, "quorvane");
        EXPECT_EQ(run.status, 1) << "a program ended by a signal";
    });
}

TEST_F(Launcher, ServiceAccountGetsThePanelVersion) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{bin("quorvane-panel-version")},
              std::vector<std::string>{"--pass-env", bin("quorvane-panel-version")}}) {
            panel_->forget();
            const ProgramRun run = launch(args, "quorvane");
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "11.110.0.17\n");
            const auto calls = panel_->calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].path, "/usr/local/cpanel/cpanel");
            EXPECT_EQ(calls[0].args, std::vector<std::string>{"-V"});
        }
        // Run directly by the service account, the printer refuses.
        ProgramOptions options;
        options.user = "quorvane";
        options.clear_env = true;
        const ProgramRun run = qvtest::run_program(bin("quorvane-panel-version"), {}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
    });
}

// The service account starts a program from a process it made as hostile as it can: every soft
// resource limit low, the idle scheduling policy at nice 19 and idle I/O, first in line for the
// OOM killer, a timer slack of 30 seconds (every timed wait of the program would stretch by as
// much), one CPU alone, the personality of an old kernel (uname would say 2.6) with a fixed
// memory layout, an interval timer that runs out while the program runs, and a terminal of
// its own (a pseudo-terminal that it makes its controlling terminal and standard input) that is
// interrupted, quit and hung up while the program runs. The sanitizers' shadow memory needs the
// address space and data size, so the caller leaves those two.
TEST_F(Launcher, ProgramGetsRootsLimitsAndSchedulingAndNoTerminal) {
    struct HostileLimit {
        int resource;
        rlim_t soft;
    };
    const HostileLimit hostile[] = {
        {RLIMIT_FSIZE, 4096},  {RLIMIT_NOFILE, 12},   {RLIMIT_CPU, 7},
        {RLIMIT_CORE, 0},      {RLIMIT_RSS, 4096},    {RLIMIT_NPROC, 1},
        {RLIMIT_MEMLOCK, 0},   {RLIMIT_LOCKS, 0},     {RLIMIT_SIGPENDING, 0},
        {RLIMIT_MSGQUEUE, 0},  {RLIMIT_RTTIME, 1000}, {RLIMIT_STACK, RLIM_INFINITY},
    };
    // Root's limits. The kernel's own ceiling of processes and queued signals is half its thread
    // ceiling.
    const rlim_t tasks = std::stoull(qvtest::read_file("/proc/sys/kernel/threads-max")) / 2;
    struct RootLimit {
        const char *name;  // as /proc/<pid>/limits calls it
        int resource;
        rlim_t soft;
        rlim_t hard;
    };
    const RootLimit root_limits[] = {
        {"Max cpu time", RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
        {"Max file size", RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
        {"Max data size", RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY},
        {"Max stack size", RLIMIT_STACK, 8388608, RLIM_INFINITY},
        {"Max core file size", RLIMIT_CORE, 0, RLIM_INFINITY},
        {"Max resident set", RLIMIT_RSS, RLIM_INFINITY, RLIM_INFINITY},
        {"Max processes", RLIMIT_NPROC, tasks, tasks},
        {"Max open files", RLIMIT_NOFILE, 1024, 524288},
        {"Max locked memory", RLIMIT_MEMLOCK, 8388608, 8388608},
        {"Max address space", RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
        {"Max file locks", RLIMIT_LOCKS, RLIM_INFINITY, RLIM_INFINITY},
        {"Max pending signals", RLIMIT_SIGPENDING, tasks, tasks},
        {"Max msgqueue size", RLIMIT_MSGQUEUE, 819200, 819200},
        {"Max nice priority", RLIMIT_NICE, 0, 0},
        {"Max realtime priority", RLIMIT_RTPRIO, 0, 0},
        {"Max realtime timeout", RLIMIT_RTTIME, RLIM_INFINITY, RLIM_INFINITY},
    };
    std::map<std::string, std::pair<std::string, std::string>> expected;
    for (const RootLimit &limit : root_limits) {
        // Where root may not raise a hard ceiling (no resource capability, as in some
        // containers), the program keeps the lower one this process has.
        struct rlimit own {};
        ASSERT_EQ(getrlimit(limit.resource, &own), 0);
        const rlim_t hard =
            may_raise_hard_limits() ? limit.hard : std::min(limit.hard, own.rlim_max);
        expected[limit.name] = {limit_text(limit.soft), limit_text(hard)};
    }
    // Every CPU that this process's control group allows: what the kernel grants a process that
    // asks for all of them.
    std::string every_cpu;
    {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const pid_t asker = fork();
        if (asker == 0) {
            std::vector<unsigned long> all(1024, ~0UL);
            if (sched_setaffinity(0, all.size() * sizeof(unsigned long),
                                  reinterpret_cast<cpu_set_t *>(all.data())) != 0) {
                _exit(1);
            }
            const std::string line = cpus_allowed(qvtest::read_file("/proc/self/status"));
            _exit(write(ends[1], line.data(), line.size()) ==
                          static_cast<ssize_t>(line.size())
                      ? 0
                      : 1);
        }
        close(ends[1]);
        char buffer[256] = {};
        const ssize_t n = read(ends[0], buffer, sizeof buffer - 1);
        close(ends[0]);
        int status = -1;
        ASSERT_EQ(waitpid(asker, &status, 0), asker);
        ASSERT_EQ(status, 0);
        ASSERT_GT(n, 0);
        every_cpu = buffer;
    }
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    int last_cpu = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) last_cpu = cpu;
    }
    ASSERT_GE(last_cpu, 0);
    const auto state = stand_in("/share/bin/initdb", kStateProbe);
    // Opened here: the sandbox's /dev has no pseudo-terminals of its own.
    const hf_unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(master);
    ASSERT_EQ(grantpt(master.get()), 0);
    ASSERT_EQ(unlockpt(master.get()), 0);
    char name[64];
    ASSERT_EQ(ptsname_r(master.get(), name, sizeof name), 0);
    const hf_unique_fd terminal(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal);

    const auto caller = [&] {
        prctl(PR_SET_DUMPABLE, 1);  // its /proc entries its own again, after the switch of user
        const struct sched_param idle {};
        const hf_unique_fd oom(open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
        if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0 ||
            setpriority(PRIO_PROCESS, 0, 19) != 0 ||
            syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0,
                    IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0 ||
            !oom || write(oom.get(), "1000", 4) != 4) {
            _exit(120);
        }
        if (setsid() < 0 || ioctl(terminal.get(), TIOCSCTTY, 0) != 0 ||
            dup2(terminal.get(), STDIN_FILENO) < 0) {
            _exit(121);
        }
        for (const HostileLimit &limit : hostile) {
            struct rlimit value {};
            getrlimit(limit.resource, &value);
            value.rlim_cur = limit.soft;
            if (setrlimit(limit.resource, &value) != 0) _exit(122);
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last_cpu, &one);
        if (prctl(PR_SET_TIMERSLACK, 30000000000UL) != 0 ||
            sched_setaffinity(0, sizeof one, &one) != 0 ||
            personality(static_cast<unsigned>(UNAME26) | ADDR_NO_RANDOMIZE) < 0) {
            _exit(123);
        }
        const struct itimerval timer {{0, 0}, {0, 500000}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        auto running = std::async(std::launch::async,
                                  [&] { return launch({bin("initdb")}, "quorvane", {}, caller); });
        const std::string dir = state->record_dir() + "/";
        ASSERT_TRUE(qvtest::eventually([&] { return std::filesystem::exists(dir + "recorded"); }));
        // Interrupt and quit, then hang up, while the program runs.
        EXPECT_EQ(write(master.get(), "\x03\x1c", 2), 2);
        qvtest::sleep_ms(200);
        EXPECT_EQ(ioctl(terminal.get(), TIOCVHANGUP), 0);
        const ProgramRun run = running.get();
        EXPECT_EQ(run.status, 0) << "the launcher survived the timer and the terminal\n" << run.err;

        const auto calls = state->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].real_uid, "0");
        EXPECT_EQ(parse_limits(qvtest::read_file(dir + "limits")), expected);
        const std::string stat = qvtest::read_file(dir + "stat");
        EXPECT_EQ(stat_field(stat, 41), "0") << "SCHED_OTHER: " << stat;
        EXPECT_EQ(stat_field(stat, 19), "0") << "nice: " << stat;
        EXPECT_EQ(stat_field(stat, 6), stat_field(stat, 1)) << "a session of its own: " << stat;
        EXPECT_EQ(stat_field(stat, 7), "0") << "no controlling terminal: " << stat;
        EXPECT_EQ(qvtest::read_file(dir + "oom_score_adj"), "0\n");
        EXPECT_EQ(qvtest::read_file(dir + "ionice"), "none: prio 0\n");
        EXPECT_EQ(qvtest::read_file(dir + "stdin"), "/dev/null\n");
        EXPECT_EQ(qvtest::read_file(dir + "timerslack"), "50000\n");
        EXPECT_EQ(cpus_allowed(qvtest::read_file(dir + "cpus")), every_cpu);
        EXPECT_EQ(qvtest::read_file(dir + "personality"), "00000000\n");
    });
}

// A caller with memory-deny-write-execute, which no process can clear and which the program
// would inherit, is refused: nothing runs.
TEST_F(Launcher, ACallerWithMemoryDenyWriteExecuteIsRefused) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        const ProgramRun run = launch({bin("check-service.sh")}, "quorvane", {}, [] {
            if (prctl(kSetMemoryDenyWriteExecute, 1, 0, 0, 0) != 0) _exit(120);
        });
        if (run.status == 120) GTEST_SKIP() << "the kernel has no memory-deny-write-execute";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(probe_->calls().empty());
        EXPECT_TRUE(syslog.seen("Refused: the caller has set memory-deny-write-execute"))
            << syslog.dump();
    });
}

// A caller that never reads the output holds neither the program, which runs to its end within
// the launcher's bound on its wait, nor the launcher, which keeps at most 1 MiB of each stream,
// drops the rest with a line that says how much, and ends with the program's status. A caller
// that reads gets every byte.
TEST_F(Launcher, ACallerThatDoesNotReadHoldsNeitherTheProgramNorTheLauncher) {
    constexpr size_t kEach = 4u << 20;
    const auto talker = stand_in(
        "/share/bin/package-updater",
        "/usr/bin/head -c 4194304 /dev/zero | /usr/bin/tr '\\0' o &&"
        " /usr/bin/head -c 4194304 /dev/zero | /usr/bin/tr '\\0' e >&2 && : > \"$out/done\"");
    const std::string done = talker->record_dir() + "/done";
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        // Reads all.
        ProgramRun run = launch({bin("package-updater")}, "quorvane");
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out == std::string(kEach, 'o')) << run.out.size() << " bytes";
        EXPECT_TRUE(run.err == std::string(kEach, 'e')) << run.err.size() << " bytes";
        EXPECT_FALSE(syslog.seen("Dropped ")) << syslog.dump();
        unlink(done.c_str());

        // Reads nothing, and keeps its end of the pipe open all the while.
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        auto running = std::async(std::launch::async, [&] {
            return launch({bin("package-updater")}, "quorvane", {}, [&] {
                dup2(ends[1], STDOUT_FILENO);
                dup2(ends[1], STDERR_FILENO);
            });
        });
        const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the launcher waits for its caller";
        EXPECT_TRUE(std::filesystem::exists(done)) << "the program did not run to its end";
        // Only now does the caller read: what reached the pipe before the launcher ended.
        size_t delivered = 0;
        char buffer[65536];
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) delivered += n;
        if (!ended) {  // lets a held launcher go
            close(ends[0]);
            ends[0] = -1;
        }
        run = running.get();
        close(ends[1]);
        if (ends[0] >= 0) close(ends[0]);
        EXPECT_EQ(run.status, 0) << "the program's status";
        const std::vector<std::string> texts = message_texts(syslog.take());
        size_t dropped = 0;
        for (const char *stream : {"output", "error output"}) {
            const std::string tail =
                std::string(" bytes of the program's ") + stream + " that its caller did not take";
            const auto line = std::find_if(texts.begin(), texts.end(), [&](const std::string &t) {
                return t.find("Dropped ") != std::string::npos && t.ends_with(tail);
            });
            ASSERT_NE(line, texts.end()) << stream << "\n" << syslog.dump();
            dropped += std::stoull(line->substr(line->find("Dropped ") + 8));
        }
        EXPECT_EQ(dropped + delivered, 2 * kEach) << "every byte is delivered or counted";
    });
}

// Root, and the service account while it keeps taking bytes, get every byte of the program's
// output, however slowly they take it: the program waits for root as in a pipeline, and for the
// service account as long as it takes some of a stream within 2 seconds (5 once the program has
// ended), counted on each stream alone. Past that, a service-account caller loses what does not
// fit: the program is let go about 2 seconds after the caller's last progress. The callers read
// the launcher's error output from pipes of their own, and its output from a pipe, a Unix socket
// pair (whose buffers a slow reader frees only after many seconds, so that no write goes through
// meanwhile) or a terminal, all the rows at once.
TEST_F(Launcher, ACallerThatKeepsReadingGetsEveryByte) {
    struct Case {
        const char *name;
        const char *user;     // NULL: root
        const char *program;  // a registered name, a stand-in of its own
        int out_lines;        // what the program prints: the lines of `seq out_lines`,
        int err_lines;        // after those of `seq err_lines` on its error output
        Reading out, err;
        int out_pipe_size;  // of the caller's pipe for the output; 0: the system's default
        bool out_whole, err_whole;  // every byte arrives; else what arrives is the first bytes
                                    // and the rest is dropped, counted
        bool released;  // the program ends about 2 seconds after the caller's last read
        Output output = Output::pipe;  // the caller's output
    };
    constexpr int kMany = 1200000;  // 8.1 MiB
    constexpr int kSome = 300000;   // 2 MiB
    const Reading slow{.chunk = 65536, .pause_ms = 50};
    const Reading full{};
    const Reading never{.paced = 0, .stop = true};
    const Case cases[] = {
        {"root, 64 KiB every 50 ms", nullptr, "initdb", kMany, 0, slow, full, 0, true, true,
         false},
        {"service account, 64 KiB every 50 ms", "quorvane", "activate_plugin", kMany, 0, slow,
         full, 0, true, true, false},
        {"service account, output at full speed, errors never", "quorvane", "deactivate_plugin",
         kMany, kSome, full, never, 0, true, false, false},
        {"root, output at full speed, errors only after 3 s", nullptr, "deinit_plugin", kMany,
         kSome, full, Reading{.start_ms = 3000}, 0, true, true, false},
        {"service account, a byte a second of a short output into a one-page pipe", "quorvane",
         "qv_httpd_ssl_sync", 2200, 0, Reading{.chunk = 1, .pause_ms = 1000, .paced = 6}, full,
         4096, true, true, false},
        {"service account that stops taking", "quorvane", "quorvane-plesk-activator", kMany, 0,
         Reading{.chunk = 65536, .pause_ms = 50, .paced = 10, .stop = true}, full, 0, false, true,
         true},
        {"service account, a byte a second from a socket pair", "quorvane", "init_plugin", kSome,
         0, Reading{.chunk = 1, .pause_ms = 1000, .paced = 5}, full, 0, true, true, false,
         Output::socket_pair},
        {"service account, 4 KiB every 0.5 s from a socket pair", "quorvane", "package-updater",
         kSome, 0, Reading{.chunk = 4096, .pause_ms = 500, .paced = 10}, full, 0, true, true,
         false, Output::socket_pair},
        {"service account that stops taking from a socket pair", "quorvane",
         "quorvane-plesk-deactivator", kSome, 0,
         Reading{.chunk = 65536, .pause_ms = 50, .paced = 2, .stop = true}, full, 0, false, true,
         true, Output::socket_pair},
        {"service account, 4 KiB every 0.5 s from a terminal", "quorvane",
         "qv_repair_user_permission", kSome, 0,
         Reading{.chunk = 4096, .pause_ms = 500, .paced = 10}, full, 0, true, true, false,
         Output::terminal},
    };
    struct Outcome {
        ProgramRun run;
        Taken out, err;
        std::string done;  // when the program ended, as `date +%s%N` printed it
    };
    // The text each row's program prints, as fast as it can: its errors first, then its output.
    std::map<int, std::string> printed;
    std::vector<std::shared_ptr<StandIn>> programs;
    for (const Case &c : cases) {
        programs.push_back(stand_in("/share/bin/" + std::string(c.program),
                                    "/bin/cat \"$out/errors\" >&2; /bin/cat \"$out/output\";"
                                    " /bin/date +%s%N > \"$out/done\""));
        for (int lines : {c.out_lines, c.err_lines}) {
            if (!printed.contains(lines)) printed[lines] = lines > 0 ? counted_lines(lines) : "";
        }
        qvtest::write_file(programs.back()->record_dir() + "/output", printed[c.out_lines]);
        qvtest::write_file(programs.back()->record_dir() + "/errors", printed[c.err_lines]);
    }
    std::vector<hf_unique_fd> terminals;
    for (const Case &c : cases) {
        terminals.push_back(c.output == Output::terminal ? pseudo_terminal() : hf_unique_fd());
        ASSERT_TRUE(c.output != Output::terminal || terminals.back()) << "no pseudo-terminal";
    }
    const auto run_case = [&](const Case &c, const StandIn &program, int terminal) {
        OutputEnds out = caller_output(c.output, c.out_pipe_size, terminal);
        int err[2];
        if (!out.reader || !out.writer || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no output: " << strerror(errno);
            return Outcome{ProgramRun{-1, "", ""}, {}, {}, ""};
        }
        std::promise<void> ended;
        const std::shared_future<void> launcher_ended = ended.get_future().share();
        auto out_taken =
            std::async(std::launch::async, take, out.reader.get(), c.out, launcher_ended);
        auto err_taken = std::async(std::launch::async, take, err[0], c.err, launcher_ended);
        Outcome outcome;
        outcome.run = launch({bin(c.program)}, c.user, {}, [&] {
            dup2(out.writer.get(), STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
        });
        out.writer.reset();
        close(err[1]);
        ended.set_value();
        outcome.out = out_taken.get();
        outcome.err = err_taken.get();
        out.reader.reset();
        close(err[0]);
        outcome.done = qvtest::read_file(program.record_dir() + "/done");
        return outcome;
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        // The log is taken while the rows run: its socket holds few messages, and a launcher
        // waits to log when it is full.
        std::atomic<bool> all_ended{false};
        auto logged = std::async(std::launch::async, [&] {
            std::vector<std::string> messages;
            for (bool last = false; !last;) {
                last = all_ended;
                for (std::string &m : syslog.take()) messages.push_back(std::move(m));
                qvtest::sleep_ms(20);
            }
            return messages;
        });
        std::vector<std::future<Outcome>> running;
        for (size_t i = 0; i < std::size(cases); ++i) {
            running.push_back(std::async(std::launch::async, run_case, std::cref(cases[i]),
                                         std::cref(*programs[i]), terminals[i].get()));
        }
        std::vector<Outcome> outcomes;
        for (auto &r : running) outcomes.push_back(r.get());
        all_ended = true;
        const std::vector<std::string> messages = logged.get();
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            const Outcome &o = outcomes[i];
            SCOPED_TRACE(c.name);
            EXPECT_EQ(o.run.status, 0) << o.run.err;
            // This launcher's lines: those of the process that logged running the program.
            long pid = -1;
            for (const std::string &m : messages) {
                if (m.find("runs [" + bin(c.program) + "]") != std::string::npos) {
                    pid = logged_pid(m);
                }
            }
            ASSERT_GT(pid, 0) << syslog.dump();
            const auto dropped = [&](const std::string &stream) {
                const std::string tail =
                    " bytes of the program's " + stream + " that its caller did not take";
                for (const std::string &m : messages) {
                    const size_t at = m.find("Dropped ");
                    if (logged_pid(m) == pid && at != std::string::npos && m.ends_with(tail)) {
                        return std::stoull(m.substr(at + 8));
                    }
                }
                return 0ULL;
            };
            const std::tuple<const char *, const Taken &, const std::string &, bool> streams[] = {
                {"output", o.out, printed[c.out_lines], c.out_whole},
                {"error output", o.err, printed[c.err_lines], c.err_whole},
            };
            for (const auto &[stream, taken, expected, whole] : streams) {
                SCOPED_TRACE(stream);
                const unsigned long long lost = dropped(stream);
                if (whole) {
                    EXPECT_TRUE(taken.bytes == expected)
                        << taken.bytes.size() << " of " << expected.size() << " bytes";
                    EXPECT_EQ(lost, 0u);
                } else {
                    EXPECT_TRUE(expected.starts_with(taken.bytes)) << "the first bytes arrive";
                    EXPECT_GT(lost, 0u);
                    EXPECT_EQ(taken.bytes.size() + lost, expected.size())
                        << "every byte arrives or is counted";
                }
            }
            if (c.released) {
                const long long held = std::stoll(o.done) - o.out.last_read_ns;
                EXPECT_GE(held, 1500000000LL) << "the program waited for the caller";
                EXPECT_LE(held, 4500000000LL) << "and was let go about 2 s after its last read";
            }
        }
    });
}

// The service account starts the launcher in a control group with a ceiling on its tasks. With
// room for the launcher, the program and one command of the program's at a time, the program runs
// to its end; with no room beside the launcher, the program cannot start, which is refused with
// status 1 and logged. The launcher never ends abnormally (it used to abort, and the program died
// with it, when the ceiling left it no room for what it copies with).
TEST_F(Launcher, ATaskCeilingRunsTheProgramToItsEndOrRefusesIt) {
    struct Case {
        const char *name;
        int max_tasks;
        int exit_code;
        std::string out;
        const char *log;
        bool runs;
    };
    const Case cases[] = {
        {"room for the program and one command at a time", 3, 0, "probe output\n", "runs [", true},
        {"no room beside the launcher", 1, 1, "", "Failed to start [", false},
    };
    std::vector<std::unique_ptr<TaskLimitedGroup>> groups;
    for (const Case &c : cases) {
        groups.push_back(std::make_unique<TaskLimitedGroup>(c.max_tasks));
        if (groups.back()->path().empty()) {
            GTEST_SKIP() << "no control group with a ceiling on its tasks can be made here";
        }
    }
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case &c = cases[i];
            const TaskLimitedGroup &group = *groups[i];
            SCOPED_TRACE(c.name);
            probe_->forget();
            syslog.take();
            // The caller tells its process ID and waits until root has moved it into the group.
            int told[2], moved[2];
            ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(moved, O_CLOEXEC), 0);
            auto running = std::async(std::launch::async, [&] {
                return launch({bin("check-service.sh")}, "quorvane", {}, [&] {
                    const pid_t self = getpid();
                    char go = 0;
                    if (write(told[1], &self, sizeof self) != sizeof self ||
                        read(moved[0], &go, 1) != 1 || go != 'y') {
                        _exit(120);
                    }
                });
            });
            pid_t caller = -1;
            ASSERT_EQ(read(told[0], &caller, sizeof caller), static_cast<ssize_t>(sizeof caller));
            const bool joined = group.join(caller);
            EXPECT_EQ(write(moved[1], joined ? "y" : "n", 1), 1);
            const ProgramRun run = running.get();
            for (int fd : {told[0], told[1], moved[0], moved[1]}) close(fd);
            ASSERT_TRUE(joined);
            EXPECT_EQ(run.status, c.exit_code) << run.err;
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(probe_->calls().size(), c.runs ? 1u : 0u);
            EXPECT_TRUE(syslog.seen(c.log)) << syslog.dump();
        }
    });
}

// Output that cannot be written at all, for root and for the service account alike: a pipe whose
// reader is gone, a full disk, a read-only descriptor. The program still runs to its end (the
// launcher reads and drops what it writes), and the launcher reports the lost output: status 1,
// and a line in the log.
TEST_F(Launcher, ClosedOutputDoesNotStopTheProgram) {
    const auto flood = stand_in("/share/bin/qv_repair_user_permission",
                                "/usr/bin/head -c 300000 /dev/zero &&"
                                " /usr/bin/head -c 300000 /dev/zero >&2 && : > \"$out/done\"");
    // Each puts the output on the caller's standard output and error.
    const std::pair<const char *, std::function<int()>> outputs[] = {
        {"reader gone",
         [] {
             int ends[2];
             if (pipe(ends) != 0) return -1;
             close(ends[0]);
             return ends[1];
         }},
        {"full disk", [] { return open("/dev/full", O_WRONLY); }},
        {"read-only", [] { return open("/dev/null", O_RDONLY); }},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        for (const auto &[name, output] : outputs) {
            for (const char *user : {static_cast<const char *>(nullptr), "quorvane"}) {
                SCOPED_TRACE(std::string(name) +
                             (user == nullptr ? ", root" : ", service account"));
                flood->forget();
                unlink((flood->record_dir() + "/done").c_str());
                syslog.take();
                const ProgramRun run = launch({bin("qv_repair_user_permission")}, user, {}, [&] {
                    const int fd = output();
                    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
                        _exit(120);
                    }
                    close(fd);
                });
                EXPECT_EQ(run.status, 1) << "output that cannot be delivered";
                EXPECT_EQ(flood->calls().size(), 1u);
                EXPECT_TRUE(std::filesystem::exists(flood->record_dir() + "/done"));
                EXPECT_TRUE(syslog.seen("Failed to write the program's output: ")) << syslog.dump();
            }
        }
    });
}

// A caller with a file size limit of 4096 bytes: the program writes a file of 100 KB whole.
// A hard limit lowered as well is raised again where root may raise it, and refused where it may
// not (the program would be held to it).
TEST_F(Launcher, CallersFileSizeLimitDoesNotCutTheProgramsFiles) {
    const auto writer = stand_in("/share/bin/quorvane-sa-manager",
                                 "/usr/bin/head -c 102400 /dev/zero > \"$out/written\"");
    const std::string written = writer->record_dir() + "/written";
    struct Case {
        const char *name;
        rlim_t hard;
        bool runs;
    };
    const Case cases[] = {
        {"soft limit", RLIM_INFINITY, true},
        {"soft and hard limit", 4096, may_raise_hard_limits()},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            writer->forget();
            unlink(written.c_str());
            syslog.take();
            const ProgramRun run = launch({bin("quorvane-sa-manager")}, "quorvane", {}, [&] {
                const struct rlimit small {4096, c.hard};
                if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(120);
            });
            if (c.runs) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(std::filesystem::file_size(written), 102400u);
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_TRUE(writer->calls().empty());
                EXPECT_TRUE(syslog.seen("Failed to set the limit of file size")) << syslog.dump();
            }
        }
    });
}

// The log holds every argument, on as many lines as it takes, each well under the log's cut at
// 254 characters: a caller cannot pad the first arguments to hide the later ones.
TEST_F(Launcher, EveryArgumentReachesTheLog) {
    const std::string runs = "user " + std::to_string(qvtest::uid_of("quorvane")) + " runs ";
    const std::string more = runs + "(continued) ";
    const std::string probe = "[" + bin("check-service.sh") + "]";
    const std::string pad(300, 'p');
    const std::string a(150, 'a');
    const std::string b(150, 'b');
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"padded first argument, split across lines",
         {bin("check-service.sh"), pad, "-c", "/etc/quorvane"},
         {runs + probe, more + "[" + pad.substr(0, 199),
          more + pad.substr(199) + "] [-c] [/etc/quorvane]"}},
        {"a word that does not fit starts the next line",
         {bin("check-service.sh"), a, b, "c"},
         {runs + probe + " [" + a + "]", more + "[" + b + "] [c]"}},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            probe_->forget();
            syslog.take();
            const ProgramRun run = launch(c.args, "quorvane");
            EXPECT_EQ(run.status, 0) << run.err;
            const auto calls = probe_->calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args, std::vector<std::string>(c.args.begin() + 1, c.args.end()));
            std::vector<std::string> lines;
            for (const std::string &text : message_texts(syslog.take())) {
                if (text.starts_with(runs)) lines.push_back(text);
            }
            EXPECT_EQ(lines, c.lines) << syslog.dump();
        }
    });
}

}  // namespace
