// Root's work against an account that floods what root's tools copy from the programs they
// start as that account. The program is the account's own process: the account can take its
// descriptors (pidfd_getfd) and write into the pipes that the tool copies to root's output
// without end. The administrator's tool runs as cron runs it, its output captured; the tree is
// laid out by scripts/layout with the programs, as the README says.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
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
            qvtest::ProgramOptions options;
            options.env = {qvtest::kNoLeakCheck};
            const qvtest::ProgramRun protect =
                qvtest::run_program(root.path(kBin + std::string("quorvane-dstatus")),
                                    {"-a", "alice.example", "-h", alice.home}, options);
            ASSERT_EQ(protect.status, 0) << protect.err;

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

}  // namespace
