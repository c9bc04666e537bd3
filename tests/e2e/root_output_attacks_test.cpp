// Root's work against a hosting user who goes after root's output through the processes that
// root's tools run as that user. Such a process is the user's own: the user can take the
// descriptors of its programs (pidfd_getfd) and write into the pipes that the tool copies to
// root's output without end, and can signal it: stop it, so that it holds whatever of root's it
// has for as long as the user likes, or kill it. The administrator's tool runs as cron runs it,
// its output and errors captured through one pipe; the tree is laid out by scripts/layout with
// the programs, as the README says.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

namespace fs = std::filesystem;
constexpr const char *kServiceAccount = "quorvane";
constexpr const char *kBin = "/usr/share/quorvane/bin/";
constexpr uid_t kAlice = 4343;
// What the user writes into each of the two pipes: far past anything the tool copies.
constexpr size_t kFlood = 128u << 20;
// Root's captured output stays under this.
constexpr size_t kCapturedBound = 4u << 20;

// The first process of the account `uid` whose name is `comm`, or 0.
pid_t find_process(uid_t uid, const std::string &comm) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        struct stat st {};
        if (pid <= 0 || stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 ||
            st.st_uid != uid) {
            continue;
        }
        std::string name = qvtest::read_file("/proc/" + std::string(entry->d_name) + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name == comm) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Protects the domain "alice.example" for Alice's home with the installed domain tool, so that
// the rotation finds her.
void protect_alices_domain(const qvtest::TempRoot &root, const qvtest::HostingUser &alice) {
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    const qvtest::ProgramRun protect =
        qvtest::run_program(root.path(kBin + std::string("quorvane-dstatus")),
                            {"-a", "alice.example", "-h", alice.home}, options);
    ASSERT_EQ(protect.status, 0) << protect.err;
}

// The hosting user's attack, in a process of hers: waits for her `rotate_logs`, stops it, takes
// the write ends of its output and error pipes and writes kFlood bytes into each, then lets it
// go on. Exit status 0 when every byte was written (the pipes were emptied all along).
pid_t start_flood(const qvtest::HostingUser &alice) {
    const pid_t attacker = fork();
    if (attacker != 0) return attacker;
    if (setgroups(0, nullptr) != 0 || setresgid(alice.gid, alice.gid, alice.gid) != 0 ||
        setresuid(alice.uid, alice.uid, alice.uid) != 0) {
        _exit(120);
    }
    pid_t target = 0;
    for (int tries = 0; tries < 60000 && target == 0; ++tries) {
        target = find_process(alice.uid, "rotate_logs");
        if (target == 0) usleep(1000);
    }
    if (target == 0) _exit(121);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, target, 0));
    if (pidfd < 0 || kill(target, SIGSTOP) != 0) _exit(122);
    int taken[2];
    for (int fd = 1; fd <= 2; ++fd) {
        taken[fd - 1] = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (taken[fd - 1] < 0) _exit(123);
    }
    static char block[1 << 16];
    memset(block, 'y', sizeof block);
    for (size_t written = 0; written < kFlood; written += sizeof block) {
        for (const int fd : taken) {
            if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) _exit(124);
        }
    }
    kill(target, SIGCONT);
    _exit(0);
}

// alice writes hundreds of megabytes into the output of her own rotate_logs while root's
// rotation, started as cron starts it, waits for it: root's captured output stays bounded, with
// one line for each stream that was cut, and the log is still rotated.
TEST(RootOutputAttack, HostingUserFloodsTheRotationsOutput) {
    if (getuid() != 0 || qvtest::uid_of(kServiceAccount) == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the attack needs root and the service account";
    }
    qvtest::TempRoot root;
    qvtest::lay_out_installed_tree(root, true);
    const qvtest::HostingUser alice = qvtest::make_hosting_user(root, "alice", kAlice, 0711);
    // The rotation takes its time.
    qvtest::keep_a_year_of_logs(root, alice);
    QV_RUN_IN_MOUNT_SANDBOX(
        qvtest::account_database(root.mkdirs("/accounts"), {alice}), [&](qvtest::Syslog &) {
            protect_alices_domain(root, alice);
            if (HasFatalFailure()) return;
            qvtest::ProgramOptions options;
            options.env = {qvtest::kNoLeakCheck};

            const pid_t attacker = start_flood(alice);
            ASSERT_GT(attacker, 0);
            const qvtest::ProgramRun run =
                qvtest::run_program(root.path(kBin + std::string("quorvane-rotate-userlogs")),
                                    {"-f", "qvlog"}, options);
            int attack = -1;
            ASSERT_EQ(waitpid(attacker, &attack, 0), attacker);
            ASSERT_TRUE(WIFEXITED(attack) && WEXITSTATUS(attack) == 0)
                << "the attack did not run whole: " << attack;

            EXPECT_EQ(run.status, 0) << run.err.substr(run.err.size() - 400);
            EXPECT_LT(run.out.size() + run.err.size(), kCapturedBound);
            const std::string script = "[" + root.path(kBin + std::string("rotate_logs")) + "]";
            for (const char *stream : {"output", "error output"}) {
                EXPECT_NE(run.err.find("The " + std::string(stream) + " of " + script +
                                       " was cut after 1048576 bytes: "),
                          std::string::npos)
                    << stream;
            }
            EXPECT_FALSE(fs::exists(alice.path("logs/qvlog")));
            EXPECT_EQ(qvtest::read_file(alice.path("logs/qvlog.1")), "a day of mail\n");
            EXPECT_TRUE(fs::exists(alice.path("logs/qvlog.300")));
        });
}

// --- The user signals every process of its own: none holds root's output ----------------------

// Of one process, from /proc/<pid>/status (readable whoever it belongs to): its real user and its
// parent; false when it is gone.
bool owner_and_parent(pid_t pid, uid_t *uid, pid_t *parent) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool have_uid = false, have_parent = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Uid:") have_uid = static_cast<bool>(fields >> *uid);
        if (key == "PPid:") have_parent = static_cast<bool>(fields >> *parent);
    }
    return have_uid && have_parent;
}

// Every process whose real user is `uid`, but this one.
std::vector<pid_t> processes_of(uid_t uid) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        uid_t owner = 0;
        pid_t parent = 0;
        if (pid > 0 && pid != getpid() && owner_and_parent(pid, &owner, &parent) && owner == uid) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

// True when `pid` belongs to `uid` and its parent does not: a process that someone else (root's
// tool) started and waits for.
bool started_for(pid_t pid, uid_t uid) {
    uid_t owner = 0, parents_owner = 0;
    pid_t parent = 0, grandparent = 0;
    return owner_and_parent(pid, &owner, &parent) && owner == uid &&
           (!owner_and_parent(parent, &parents_owner, &grandparent) || parents_owner != uid);
}

// The hosting user's attack, in a process of hers: she holds the locks of `locks` in her tree
// (so that the tool's work waits there) and says so, then waits for a process of hers that root's
// tool started. Once there is one, and what it starts has started, for half a second she stops
// every process of hers she can find, takes the output and error of those she may (pidfd_getfd)
// and keeps them, then kills the one root waits for, so that the tool goes on while the rest stay
// stopped. She keeps all that until `end` is closed, then kills what she stopped. Exit status 0
// when she stopped processes and killed one.
struct Attacker {
    pid_t pid = -1;
    int ready = -1;  // gives a byte once she holds the locks
    int end = -1;    // closed to end the attack
};

Attacker start_stopping(const qvtest::HostingUser &user, const std::vector<std::string> &locks) {
    int ready[2], end[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(end, O_CLOEXEC) != 0) return {};
    const pid_t attacker = fork();
    if (attacker != 0) {
        close(ready[1]);
        close(end[0]);
        return {attacker, ready[0], end[1]};
    }
    close(ready[0]);
    close(end[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
        setresuid(user.uid, user.uid, user.uid) != 0) {
        _exit(120);
    }
    for (const std::string &path : locks) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(121);
    }
    if (write(ready[1], "r", 1) != 1) _exit(122);
    close(ready[1]);
    std::vector<pid_t> waited;
    for (const long long until = qvtest::now_ms() + 60000;
         waited.empty() && qvtest::now_ms() < until;) {
        for (const pid_t pid : processes_of(user.uid)) {
            if (started_for(pid, user.uid)) waited.push_back(pid);
        }
    }
    if (waited.empty()) _exit(123);
    // What it starts has started too (a program and what goes with it), or it starts none.
    for (const long long until = qvtest::now_ms() + 100; qvtest::now_ms() < until;) {
        bool started = false;
        for (const pid_t pid : processes_of(user.uid)) {
            uid_t owner = 0;
            pid_t parent = 0;
            started = started || (owner_and_parent(pid, &owner, &parent) &&
                                  std::find(waited.begin(), waited.end(), parent) != waited.end());
        }
        if (started) break;
    }
    qvtest::sleep_ms(20);
    std::set<pid_t> stopped;
    std::vector<int> taken;
    for (const long long until = qvtest::now_ms() + 500; qvtest::now_ms() < until;) {
        for (const pid_t pid : processes_of(user.uid)) {
            if (stopped.count(pid) != 0 || kill(pid, SIGSTOP) != 0) continue;
            stopped.insert(pid);
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            for (int fd = 1; pidfd >= 0 && fd <= 2; ++fd) {
                const int held = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
                if (held >= 0) taken.push_back(held);
            }
        }
    }
    int killed = 0;
    for (const pid_t pid : waited) killed += kill(pid, SIGKILL) == 0 ? 1 : 0;
    char c;
    while (read(end[0], &c, 1) < 0 && errno == EINTR) {
    }
    for (const pid_t pid : stopped) kill(pid, SIGKILL);
    _exit(!stopped.empty() && killed == 1 ? 0 : 124);
}

// What root's output saw: the processes of the user's that held it at some moment, and when it
// reached its end.
struct OutputWatch {
    std::set<std::string> holders;  // "<pid> <name>"
    int status = -1;                // the tool's exit status
    long long ended_ms = -1;        // when the tool ended
    long long end_of_file_ms = -1;  // when root's output reached its end; -1: not within 10 s
    std::string text;               // what reached it
};

// True when `pid` holds the pipe `link` ("pipe:[<inode>]") on one of its descriptors.
bool holds(pid_t pid, const std::string &link) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent *fd = readdir(dir)) {
        char target[64];
        const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
        found = found || (n > 0 && std::string(target, static_cast<size_t>(n)) == link);
    }
    closedir(dir);
    return found;
}

// Runs the tool as root as cron runs it: in a session of its own, from /dev/null, its output and
// errors into one pipe that is read to its end. Meanwhile root looks through /proc, over and over,
// for processes of `uid` that hold that pipe. The tool's end is waited for 120 seconds at most;
// root's output then has 10 seconds to reach its end.
OutputWatch run_as_cron_runs_it(const std::string &tool, const std::vector<std::string> &args,
                                uid_t uid) {
    OutputWatch watch;
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return watch;
    std::vector<std::string> words{tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (setsid() < 0 || null < 0 || dup2(null, 0) < 0 || dup2(output[1], 1) < 0 ||
            dup2(output[1], 2) < 0) {
            _exit(126);
        }
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(output[1]);
    if (pid < 0) {
        close(output[0]);
        return watch;
    }
    struct stat pipe_status {};
    fstat(output[0], &pipe_status);
    const std::string link = "pipe:[" + std::to_string(pipe_status.st_ino) + "]";
    std::atomic<bool> scanning{true};
    std::mutex found_lock;
    std::thread scanner([&] {
        while (scanning) {
            for (const pid_t held : processes_of(uid)) {
                if (!holds(held, link)) continue;
                std::string name = qvtest::read_file("/proc/" + std::to_string(held) + "/comm");
                if (!name.empty() && name.back() == '\n') name.pop_back();
                const std::lock_guard<std::mutex> hold(found_lock);
                watch.holders.insert(std::to_string(held) + " " + name);
            }
        }
    });
    const int tool_end = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    struct pollfd watched[2] = {{output[0], POLLIN, 0}, {tool_end, POLLIN, 0}};
    const long long start = qvtest::now_ms();
    for (;;) {
        const long long now = qvtest::now_ms();
        const long long until = watch.ended_ms < 0 ? start + 120000 : watch.ended_ms + 10000;
        if (now >= until) break;
        if (watch.ended_ms >= 0 && watch.end_of_file_ms >= 0) break;
        if (poll(watched, watch.ended_ms < 0 ? 2 : 1, static_cast<int>(until - now)) <= 0) {
            continue;
        }
        if (watch.ended_ms < 0 && watched[1].revents != 0) {
            watch.ended_ms = qvtest::now_ms();
            int status = 0;
            waitpid(pid, &status, 0);
            watch.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (watched[0].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(output[0], buffer, sizeof buffer);
        if (n > 0) {
            watch.text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        watch.end_of_file_ms = qvtest::now_ms();
        if (watch.ended_ms >= 0) break;
        watched[0].fd = -1;  // the tool closed its output: wait for its end alone
    }
    if (watch.ended_ms < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    scanning = false;
    scanner.join();
    close(tool_end);
    close(output[0]);
    return watch;
}

// One of root's tools that works as a hosting user, as root runs it; the user holds the locks of
// `locks` (her own files) so that the tool's work waits for her.
struct StopAttack {
    const char *name;
    // The user's ID: one no other test uses, since she signals every process it has.
    uid_t uid;
    const char *tool;
    std::vector<std::string> (*arguments)(const qvtest::HostingUser &user);
    std::vector<std::string> (*locks)(const qvtest::HostingUser &user);
    bool protect;  // the user's domain is protected first (the tool works on protected homes)
    int status;    // the tool's exit status once the work it waits for has been killed
};

const StopAttack kStopAttacks[] = {
    {"TheRotation", 4471, "quorvane-rotate-userlogs",
     [](const qvtest::HostingUser &) { return std::vector<std::string>{"-f", "qvlog"}; },
     [](const qvtest::HostingUser &) { return std::vector<std::string>{}; }, true, 0},
    {"TheListManagerAtAUsersLevel", 4472, "quorvane-listmgr",
     [](const qvtest::HostingUser &user) {
         return std::vector<std::string>{"-h", user.home, "-a", "x@example.com", "-f"};
     },
     [](const qvtest::HostingUser &user) {
         return std::vector<std::string>{user.path("from_whitelist.lst.hflock")};
     },
     false, 1},
    {"TheUserRulesEdit", 4473, "quorvane-user-rules",
     [](const qvtest::HostingUser &) {
         return std::vector<std::string>{"-e", "-s", "valid_ptr"};
     },
     [](const qvtest::HostingUser &user) {
         return std::vector<std::string>{user.path("control/rules.enabled")};
     },
     true, 1},
};

void PrintTo(const StopAttack &attack, std::ostream *os) { *os << attack.name; }

class RootOutputStopAttack : public ::testing::TestWithParam<StopAttack> {};

// alice stops every process of hers that root's tool runs, keeps what she can take of their
// output, and kills the one the tool waits for: no process of hers holds root's output at any
// moment, the tool ends, and root's output reaches its end with it.
TEST_P(RootOutputStopAttack, NoProcessOfTheUsersHoldsRootsOutput) {
    const StopAttack &row = GetParam();
    if (getuid() != 0 || qvtest::uid_of(kServiceAccount) == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the attack needs root and the service account";
    }
    qvtest::TempRoot root;
    qvtest::lay_out_installed_tree(root, true);
    const qvtest::HostingUser alice = qvtest::make_hosting_user(root, "alice", row.uid, 0711);
    // A rotation that takes its time.
    qvtest::keep_a_year_of_logs(root, alice);
    QV_RUN_IN_MOUNT_SANDBOX(
        qvtest::account_database(root.mkdirs("/accounts"), {alice}), [&](qvtest::Syslog &) {
            if (row.protect) {
                protect_alices_domain(root, alice);
                if (testing::Test::HasFatalFailure()) return;
            }
            const Attacker attacker = start_stopping(alice, row.locks(alice));
            ASSERT_GT(attacker.pid, 0);
            char c = 0;
            const bool locked = read(attacker.ready, &c, 1) == 1;
            close(attacker.ready);

            const OutputWatch watch =
                locked ? run_as_cron_runs_it(root.path(kBin + std::string(row.tool)),
                                             row.arguments(alice), alice.uid)
                       : OutputWatch{};
            close(attacker.end);
            int attack = -1;
            ASSERT_EQ(waitpid(attacker.pid, &attack, 0), attacker.pid);
            ASSERT_TRUE(locked);
            EXPECT_TRUE(WIFEXITED(attack) && WEXITSTATUS(attack) == 0)
                << "the attack did not run whole: " << attack;

            std::string holders;
            for (const std::string &holder : watch.holders) holders += holder + "; ";
            EXPECT_TRUE(watch.holders.empty()) << "held root's output: " << holders;
            ASSERT_GE(watch.ended_ms, 0) << "the tool did not end";
            EXPECT_EQ(watch.status, row.status) << watch.text;
            EXPECT_GE(watch.end_of_file_ms, 0)
                << "root's output did not end within 10 s of the tool: " << watch.text;
        });
}

INSTANTIATE_TEST_SUITE_P(Table, RootOutputStopAttack, ::testing::ValuesIn(kStopAttacks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
