#include "library/hf_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::StandIn;
using qvtest::TempRoot;

constexpr const char *kFixedPath = "PATH=/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin";

// Records, before the shell runs any command, its signal mask and ignored signals; then the
// rest of what the program found: session and terminal (fields 6 and 7 of its stat, beside its
// own process ID), descriptors, environment, directory, mask and limits.
constexpr const char *kSignalProbe =
    "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; "
    "esac; done < /proc/$$/status > \"$out/signals\"";
constexpr const char *kProbe =
    "read -r stat < /proc/$$/stat; set -- ${stat##*) }; echo \"$$ $4 $5\" > \"$out/session\"\n"
    "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done > \"$out/fds\"\n"
    "/bin/readlink /proc/$$/fd/0 > \"$out/input\"\n"
    "/bin/cat /proc/$$/environ > \"$out/env\"; pwd > \"$out/pwd\"; umask > \"$out/umask\"\n"
    "/bin/cat /proc/$$/limits > \"$out/limits\"";

std::string record(const StandIn &program, const std::string &name) {
    std::string text = qvtest::read_file(program.record_dir() + "/" + name);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The soft and hard values of one line of /proc/<pid>/limits.
std::string limit_line(const std::string &limits, const std::string &name) {
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(name)) continue;
        std::istringstream words(line.substr(name.size()));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// A new pseudo-terminal: its master, and the path of the terminal in *terminal; -1 on failure.
int open_terminal(std::string *terminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    *terminal = ptsname(master);
    return master;
}

hf_spawned spawn(const std::string &path, const hf_spawn_options &options = {}) {
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    hf_spawned child;
    EXPECT_TRUE(hf_spawn(path.c_str(), argv, options, &child)) << strerror(errno);
    return child;
}

// A caller on a terminal, in a directory of its own, with a file open, a secret in its
// environment and signals, mask and limits of its own: the program gets none of it.
TEST(Spawn, TheProgramGetsNothingOfTheCallersSession) {
    TempRoot root;
    StandIn program(root.path("/bin/probe"), kProbe, root.path("/calls"), kSignalProbe);
    const std::string dir = root.mkdirs("/callers/dir");
    const std::string file = root.write("/callers/file", "the caller's\n");
    std::string terminal;
    const int master = open_terminal(&terminal);
    ASSERT_GE(master, 0);
    EXPECT_EQ(qvtest::run_in_child([&] {
                  ASSERT_GE(setsid(), 0);
                  const int tty = open(terminal.c_str(), O_RDWR);
                  ASSERT_GE(tty, 0);
                  ASSERT_EQ(ioctl(tty, TIOCSCTTY, 0), 0);
                  for (int fd = 0; fd <= 2; ++fd) dup2(tty, fd);
                  ASSERT_EQ(dup2(open(file.c_str(), O_RDONLY), 7), 7);
                  ASSERT_EQ(chdir(dir.c_str()), 0);
                  clearenv();
                  setenv("QUORVANE_ROOT", root.dir().c_str(), 1);
                  setenv("SECRET", "the caller's", 1);
                  setenv("HOME", "/root", 1);
                  setenv("https_proxy", "http://proxy.example:3128", 1);
                  signal(SIGTERM, SIG_IGN);
                  sigset_t blocked;
                  sigemptyset(&blocked);
                  sigaddset(&blocked, SIGINT);
                  sigprocmask(SIG_BLOCK, &blocked, nullptr);
                  umask(027);
                  const struct rlimit cores = {RLIM_INFINITY, RLIM_INFINITY};
                  const struct rlimit files = {100, 100};
                  setrlimit(RLIMIT_CORE, &cores);
                  setrlimit(RLIMIT_NOFILE, &files);
                  hf_spawned child = spawn(program.path());
                  const int status = hf_spawn_wait(&child);
                  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
              }),
              0);
    close(master);

    std::istringstream session(record(program, "session"));
    std::string pid, sid, tty;
    session >> pid >> sid >> tty;
    EXPECT_EQ(sid, pid) << "a session of its own";
    EXPECT_EQ(tty, "0") << "no controlling terminal";
    EXPECT_EQ(record(program, "fds"), "");
    EXPECT_EQ(record(program, "input"), "/dev/null");
    EXPECT_EQ(record(program, "pwd"), "/");
    EXPECT_EQ(record(program, "umask"), "0027") << "the caller's own mask, which it set itself";
    std::vector<std::string> env = qvtest::split_nul(record(program, "env"));
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{kFixedPath, "QUORVANE_ROOT=" + root.dir(),
                                             "https_proxy=http://proxy.example:3128"}));
    EXPECT_EQ(record(program, "signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
    const std::string limits = record(program, "limits");
    EXPECT_EQ(limit_line(limits, "Max core file size"), "0 unlimited") << limits;
    // Raised again only as far as the caller's own hard limit, which no process without root
    // can raise (here not even root, where it lacks the resource capability).
    EXPECT_EQ(limit_line(limits, "Max open files"), "100 100") << limits;
}

// What the program writes reaches the caller's own standard output and error: byte for byte into
// a pipe or a file, and on a terminal without the control characters that would make it do
// anything but show text.
TEST(Spawn, OutputReachesTheCallersOwnDescriptors) {
    TempRoot root;
    StandIn program(root.path("/bin/talk"),
                    "printf 'out\\033[31mred\\tx\\n'; printf 'err\\a\\r\\n' >&2",
                    root.path("/calls"));
    // Into pipes.
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    EXPECT_EQ(qvtest::run_in_child([&] {
                  dup2(out[1], 1);
                  dup2(err[1], 2);
                  hf_spawned child = spawn(program.path());
                  EXPECT_EQ(hf_spawn_wait(&child), 0);
              }),
              0);
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(fd);
        return text;
    };
    EXPECT_EQ(drain(out[0]), "out\033[31mred\tx\n");
    EXPECT_EQ(drain(err[0]), "err\a\r\n");

    // Onto a terminal (which turns a line end into CR LF itself).
    std::string terminal;
    const int master = open_terminal(&terminal);
    ASSERT_GE(master, 0);
    EXPECT_EQ(qvtest::run_in_child([&] {
                  const int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY);
                  ASSERT_GE(tty, 0);
                  dup2(tty, 1);
                  dup2(tty, 2);
                  hf_spawned child = spawn(program.path());
                  EXPECT_EQ(hf_spawn_wait(&child), 0);
              }),
              0);
    std::string screen;
    char buffer[256];
    for (struct pollfd ready = {master, POLLIN, 0}; poll(&ready, 1, 200) > 0;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        screen.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    EXPECT_NE(screen.find("out?[31mred\tx\r\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("err??\r\n"), std::string::npos) << screen;
}

// The line that says what was cut starts a line of its own: after what was last written where
// it goes, from either stream when the caller's output and error are one file (a terminal, the
// pipe cron reads), and only when that did not end a line.
TEST(Spawn, TheCutLineStartsALineOfItsOwn) {
    TempRoot root;
    // Past the bound by more than a pipe holds: the cut is made before the program goes on.
    constexpr unsigned long long kPast = 256 << 10;
    const std::string flood = "/usr/bin/head -c " +
                              std::to_string(QV_PROGRAM_OUTPUT_MAX_BYTES + kPast) +
                              " /dev/zero | /usr/bin/tr '\\0' y";
    struct Case {
        const char *name;
        bool one_file;       // the caller's standard output and error are one file
        std::string script;  // what the program does
        const char *cut;     // the stream that is cut
        std::string before;  // what the file of the cut line holds just before it
    };
    const Case cases[] = {
        {"output cut mid-line after an error line, one file", true,
         "echo warning >&2; " + flood, "output", "yyy\n"},
        {"output cut mid-line, an error line after it, one file", true, flood + "; echo done >&2",
         "output", "yyydone\n"},
        {"output cut mid-line, separate files", false, "echo warning >&2; " + flood, "output",
         "warning\n"},
        {"error output cut mid-line, separate files", false, flood + " >&2", "error output",
         "yyy\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StandIn program(root.path("/bin/cut"), c.script, root.path("/calls"));
        const std::string out = root.path("/out"), err = root.path("/err");
        unlink(out.c_str());
        unlink(err.c_str());
        EXPECT_EQ(qvtest::run_in_child([&] {
                      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                      ASSERT_GE(fd, 0);
                      dup2(fd, 1);
                      dup2(c.one_file ? fd : open(err.c_str(), O_WRONLY | O_CREAT, 0600), 2);
                      hf_spawned child = spawn(program.path());
                      EXPECT_EQ(hf_spawn_wait(&child), 0);
                  }),
                  0);
        const std::string text = qvtest::read_file(c.one_file ? out : err);
        const std::string line = "The " + std::string(c.cut) + " of [" + program.path() +
                                 "] was cut after " +
                                 std::to_string(QV_PROGRAM_OUTPUT_MAX_BYTES) + " bytes: " +
                                 std::to_string(kPast) + " more bytes left out\n";
        ASSERT_GE(text.size(), line.size() + c.before.size());
        EXPECT_EQ(text.substr(text.size() - line.size() - c.before.size()), c.before + line);
    }
}

// A program that cannot be started leaves nothing behind: no child to reap, and errno says why.
TEST(Spawn, AProgramThatCannotStartIsUndoneWhole) {
    TempRoot root;
    const std::string plain = root.write("/bin/plain", "#!/bin/sh\n", 0644);
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {root.path("/bin/missing"), ENOENT},
        {plain, EACCES},
        {root.path("/bin"), EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(qvtest::run_in_child([&] {
                      char *argv[] = {const_cast<char *>("x"), nullptr};
                      hf_spawned child;
                      errno = 0;
                      EXPECT_FALSE(hf_spawn(c.path.c_str(), argv, {}, &child));
                      EXPECT_EQ(errno, c.error);
                      EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
                      EXPECT_EQ(errno, ECHILD);
                  }),
                  0);
    }
}

// The program does not outlive the process that started it (a tool stopped at the terminal, a
// step ended at its limit), and a descendant of it that keeps its output open does not hold the
// caller up once it has ended.
TEST(Spawn, TheProgramEndsWithItsStarterAndALingeringDescendantIsLeftBehind) {
    TempRoot root;
    StandIn sleeper(
        root.path("/bin/sleeper"),
        "echo $$ > \"$out/pid.part\"; mv \"$out/pid.part\" \"$out/pid\"; exec /bin/sleep 30",
        root.path("/sleeper"));
    EXPECT_EQ(
        qvtest::run_in_child([&] {
            spawn(sleeper.path());
            const std::string pid = sleeper.record_dir() + "/pid";
            ASSERT_TRUE(qvtest::eventually([&] { return access(pid.c_str(), F_OK) == 0; }, 10));
        }),
        0);
    const pid_t pid = static_cast<pid_t>(atoi(record(sleeper, "pid").c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(qvtest::eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 5));

    StandIn parent(root.path("/bin/parent"), "/bin/sleep 30 & echo started", root.path("/parent"));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const long long start = qvtest::now_ms();
    EXPECT_EQ(qvtest::run_in_child([&] {
                  dup2(out[1], 1);
                  hf_spawned child = spawn(parent.path());
                  EXPECT_EQ(hf_spawn_wait(&child), 0);
              }),
              0);
    EXPECT_LT(qvtest::now_ms() - start, 10000);
    close(out[1]);
    char buffer[64] = {};
    EXPECT_EQ(read(out[0], buffer, sizeof buffer - 1), 8);
    EXPECT_STREQ(buffer, "started\n");
    close(out[0]);
}

// With an account, the program runs as that account for good.
TEST(Spawn, AsAnAccountForGood) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "needs root and the service account";
    }
    TempRoot root;
    root.open_up();
    StandIn program(root.path("/bin/who"), StandIn::kRecordIdentity, root.path("/calls"));
    chmod(program.record_dir().c_str(), 0777);
    hf_spawn_options options;
    options.account = "quorvane";
    hf_spawned child = spawn(program.path(), options);
    EXPECT_EQ(hf_spawn_wait(&child), 0);
    const auto ids = program.identities();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(qvtest::is_account_for_good(ids[0], "quorvane")) << ids[0].raw;
}

// Where a hard limit cannot be raised, the limits come down to it; exactly, nothing may be
// set under a soft value of the table.
TEST(Spawn, FixedLimitsUnderAHardLimitThatCannotBeRaised) {
    EXPECT_EQ(qvtest::run_in_child(
                  [] {
                      const struct rlimit lowered = {4096, 4096};
                      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
                      EXPECT_FALSE(hf_set_fixed_limits(true));
                      ASSERT_TRUE(hf_set_fixed_limits(false));
                      struct rlimit now {};
                      getrlimit(RLIMIT_FSIZE, &now);
                      EXPECT_EQ(now.rlim_cur, 4096u);
                      EXPECT_EQ(now.rlim_max, 4096u);
                      getrlimit(RLIMIT_CORE, &now);
                      EXPECT_EQ(now.rlim_cur, 0u);
                  },
                  "quorvane"),
              0);
}

}  // namespace
