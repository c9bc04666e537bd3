/*
 * Checks a crash trap from outside the process that installs it. Each test sets the trap in a
 * forked child, because it changes state of the whole process such as the core limit, and the
 * parent judges the outcome by the wait status and by what is left below a temporary base
 * directory. Trap directories are matched to children by the process id in their names. An
 * assertion that fails in a child reaches the parent only as exit status 1.
 */
#include "library/hf_segv.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        }
        closedir(d);
    }
    return out;
}

// Runs `body` in a forked child that ends with a normal exit (exit routines run), status 1 when
// the body raised a test failure. Returns the wait status and the child's process id.
int run_child(const std::function<void()> &body, pid_t *pid_out = nullptr) {
    // Unwritten stdio output would be copied by the fork and written a second time when the
    // child's exit() flushes its streams.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // A failed ASSERT returns only from the body, so control still arrives here. It must be
        // exit() and not _exit(), as the tests expect the trap's directory to be gone after a
        // normal exit.
        exit(testing::Test::HasFailure() ? 1 : 0);
    }
    if (pid_out != nullptr) *pid_out = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return status;
}

// The trap's directory of the process `pid` below `base`, or "".
std::string trap_dir(const std::string &base, const std::string &name, pid_t pid) {
    // The closing dot keeps process 12 from matching "tool.123.x", and also leaves out a directory
    // named just "tool.12".
    const std::string prefix = name + "." + std::to_string(pid) + ".";
    for (const std::string &e : entries(base)) {
        if (e.rfind(prefix, 0) == 0) return base + "/" + e;
    }
    return "";
}

class CrashTrap : public testing::Test {
protected:
    TempRoot root;
    const std::string base = root.dir();
};

TEST_F(CrashTrap, DirectoryIsPrivateAndGoneAfterANormalExit) {
    pid_t pid = 0;
    const int status = run_child(
        [&] {
            LogCapture log;
            // A directory someone made beforehand under the plain name is never used.
            const std::string planted = base + "/tool." + std::to_string(getpid());
            ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
            ASSERT_TRUE(hf_trap_segfault(base.c_str(), "tool"));
            const std::string dir = trap_dir(base, "tool", getpid());
            ASSERT_NE(dir, "");
            EXPECT_NE(dir, planted);
            struct stat st {};
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(log.contains("generated core dump path [" + dir + "]")) << log.dump();
            EXPECT_TRUE(log.contains("segmentation fault is trapped!"));
            // A forked child that exits leaves its parent's directory alone.
            const int grandchild = run_child([] {});
            EXPECT_TRUE(WIFEXITED(grandchild) && WEXITSTATUS(grandchild) == 0);
            EXPECT_EQ(access(dir.c_str(), F_OK), 0);
            rmdir(planted.c_str());
        },
        &pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(entries(base), std::vector<std::string>{});
}

TEST_F(CrashTrap, RefusesEmptyArgumentsButRaisesTheCoreLimit) {
    struct Case {
        const char *dir;
        const char *name;
    } cases[] = {{"", "tool"}, {nullptr, "tool"}, {base.c_str(), ""}, {base.c_str(), nullptr}};
    for (const Case &c : cases) {
        const int status = run_child([&] {
            // The soft limit starts at 0 so that the infinity read back later must come from the
            // call; the hard limit has to allow it.
            const struct rlimit none = {0, RLIM_INFINITY};
            ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
            LogCapture log;
            EXPECT_FALSE(hf_trap_segfault(c.dir, c.name));
            EXPECT_TRUE(log.contains(strerror(EINVAL)));
            struct rlimit now {};
            getrlimit(RLIMIT_CORE, &now);
            EXPECT_EQ(now.rlim_cur, RLIM_INFINITY);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(entries(base), std::vector<std::string>{});
}

// Where the system writes core files: the trap can only help when it is the working directory.
std::string core_pattern() {
    try {
        return qvtest::read_file("/proc/sys/kernel/core_pattern");
    } catch (...) {
        return "";
    }
}

TEST_F(CrashTrap, CrashLeavesItsCoreInTheDirectory) {
    const std::string pattern = core_pattern();
    // A leading '|' hands the core to a program and a '/' places it by path, so neither leaves it
    // in the working directory. A pattern of "core.%p" goes on, "/tmp/core" is skipped.
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        GTEST_SKIP() << "core files are not written to the working directory here: " << pattern;
    }
    struct Case {
        const char *name;
        int signal;
        void (*crash)();
    } cases[] = {
        {"invalid write", SIGSEGV,
         [] { *reinterpret_cast<volatile int *>(static_cast<uintptr_t>(8)) = 1; }},
        {"abort", SIGABRT, [] { abort(); }},
        {"floating point signal", SIGFPE, [] { raise(SIGFPE); }},
        {"illegal instruction signal", SIGILL, [] { raise(SIGILL); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = 0;
        const int status = run_child(
            [&] {
                // _exit skips the exit routines and tells the unexpected paths apart: 3 when the
                // trap is refused (status 768 in the parent), 4 when the crash returns (status
                // 1024).
                if (!hf_trap_segfault(base.c_str(), "crash")) _exit(3);
                c.crash();
                _exit(4);
            },
            &pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_TRUE(WCOREDUMP(status));
        const std::string dir = trap_dir(base, "crash", pid);
        ASSERT_NE(dir, "");
        const std::vector<std::string> cores = entries(dir);
        ASSERT_EQ(cores.size(), 1u);
        EXPECT_EQ(cores[0].rfind("core", 0), 0u) << cores[0];
    }
}

TEST_F(CrashTrap, TerminationSignalsStillEndTheProgram) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const int status = run_child([&] {
            if (!hf_trap_segfault(base.c_str(), "term")) _exit(3);
            // A signal sent to oneself, when not blocked, is delivered before kill() returns, so
            // _exit(4) is reached only if the process survives it.
            kill(getpid(), sig);
            _exit(4);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(WCOREDUMP(status));
    }
    // The directory has to go here too, although death by a signal runs no exit routines by
    // itself.
    EXPECT_EQ(entries(base), std::vector<std::string>{});
}

TEST_F(CrashTrap, IgnoredHangupStaysIgnored) {
    const int status = run_child([&] {
        // Must come before the trap is set, which then finds the hangup already ignored, as under
        // nohup.
        signal(SIGHUP, SIG_IGN);
        ASSERT_TRUE(hf_trap_segfault(base.c_str(), "nohup"));
        kill(getpid(), SIGHUP);
        EXPECT_EQ(trap_dir(base, "nohup", getpid()), "");
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(entries(base), std::vector<std::string>{});
}

}  // namespace
