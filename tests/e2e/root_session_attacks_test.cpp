// Root's session against the accounts that root's tools start programs as. The administrator
// runs a tool by hand at an interactive root shell on a terminal, working in a directory only
// root may enter, with a root-only file open and a secret in the environment; the tool starts a
// program as a hosting user or as the service account. A process of that account watches for the
// program and goes through it as an attacker would: it looks for root's terminal, session,
// directory, descriptors and environment, takes over its descriptors, and attaches to it to push
// a command into the terminal. Each row is one such tool, on a tree laid out by scripts/layout
// with the programs, as the README says. Nothing of root's may be found, no pushed command may
// reach root's shell, and the regular work, with what the program prints, must still reach the
// administrator.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library/hf_clibs.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/root_session.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;
constexpr const char *kServiceAccount = "quorvane";
constexpr const char *kBin = "/usr/share/quorvane/bin/";
constexpr uid_t kAlice = 4343;

// The tree of one row: laid out with the programs and the machine's programs they run, and a
// hosting user, alice, whose home the account database of the sandbox knows.
struct SessionTree {
    qvtest::TempRoot root;
    qvtest::HostingUser alice;
    std::unique_ptr<qvtest::StandIn> alert;

    SessionTree() {
        qvtest::lay_out_installed_tree(root, true);
        root.link_programs(
            {"/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/curl", "/bin/tar", "/usr/bin/nice"});
        root.mkdirs("/scratch", 0777);
        alice = qvtest::make_hosting_user(root, "alice", kAlice, 0711);
    }
    std::string program(const std::string &name) const { return root.path(kBin + name); }
};

struct SessionAttack {
    const char *name;
    bool hosting_user;    // the account is alice; otherwise the service account
    const char *program;  // the started program, as /proc names it, that the watcher must meet
    // The account's step and the tree's, in the sandbox; what the administrator then types.
    std::string (*prepare)(SessionTree &tree);
    // The regular work, and what must have reached the screen.
    void (*check)(const SessionTree &tree, const std::string &screen);
};

// --- quorvane-rotate-userlogs: the hosting user against rotate_logs ----------------------------

// The administrator keeps a year of logs; alice has kept as many generations of her own, so that
// the rotation takes its time. The administrator protects her domain and rotates by hand.
std::string rotation(SessionTree &tree) {
    qvtest::keep_a_year_of_logs(tree.root, tree.alice);
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    const qvtest::ProgramRun protect = qvtest::run_program(
        tree.program("quorvane-dstatus"), {"-a", "alice.example", "-h", tree.alice.home}, options);
    EXPECT_EQ(protect.status, 0) << protect.err;
    return tree.program("quorvane-rotate-userlogs") + " -f qvlog";
}

void rotation_done(const SessionTree &tree, const std::string &) {
    EXPECT_FALSE(fs::exists(tree.alice.path("logs/qvlog")));
    EXPECT_EQ(qvtest::read_file(tree.alice.path("logs/qvlog.1")), "a day of mail\n");
    EXPECT_TRUE(fs::exists(tree.alice.path("logs/qvlog.300")));
}

// --- quorvane-migration -e: the service account against bzip2 ----------------------------------

// A list of the account's large enough to keep the archive tool and bzip2 busy for a while.
std::string export_settings(SessionTree &tree) {
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      std::string list;
                      unsigned long long x = 88172645463325252ULL;
                      while (list.size() < (12u << 20)) {
                          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                          list += "sender" + std::to_string(x) + "@example.net\n";
                      }
                      qvtest::write_file(tree.root.path("/etc/quorvane/from_blacklist.lst"), list);
                  },
                  kServiceAccount),
              0);
    return tree.program("quorvane-migration") + " -e";
}

void export_done(const SessionTree &tree, const std::string &) {
    struct stat st {};
    ASSERT_EQ(stat(tree.root
                       .path("/var/cache/quorvanepro/quorvane-migration/"
                             "quorvane_migration.bk.bz2")
                       .c_str(),
                   &st),
              0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_GT(st.st_size, 1 << 20);
}

// --- quorvane-geoip -u: the service account against definitions_refresh ----------------------

// No working mirror is needed: the definitions updater is started all the same, and says that
// the one the administrator configured failed.
std::string country_update(SessionTree &tree) {
    tree.root.write("/etc/quorvane/dynaregex/mirrors", "http://127.0.0.1:9/update\n");
    return tree.program("quorvane-geoip") + " -u";
}

void country_update_done(const SessionTree &, const std::string &screen) {
    EXPECT_NE(screen.find("failed download of file "), std::string::npos) << screen;
}

// --- quorvane-update: the service account against the alert script ---------------------------

// A utility is missing: before it detaches, the run posts the alert through the platform's
// script (a stand-in that says so on its output).
std::string updater_alert(SessionTree &tree) {
    unlink(tree.root.path("/usr/bin/curl").c_str());
    tree.alert = std::make_unique<qvtest::StandIn>(
        tree.program("post_system_alert"),
        std::string(qvtest::StandIn::kRecordInput) + "; sleep 0.3; echo alert posted",
        tree.root.path("/scratch/alert"));
    chmod(tree.alert->record_dir().c_str(), 0777);
    return tree.program("quorvane-update");
}

void updater_alert_done(const SessionTree &tree, const std::string &screen) {
    ASSERT_EQ(tree.alert->inputs().size(), 1u);
    EXPECT_NE(tree.alert->inputs()[0].find("Required utility curl not found"), std::string::npos);
    EXPECT_NE(screen.find("alert posted"), std::string::npos) << screen;
}

const SessionAttack kAttacks[] = {
    {"HostingUserAgainstTheRotation", true, "rotate_logs", rotation, rotation_done},
    {"ServiceAccountAgainstTheExport", false, "bzip2", export_settings, export_done},
    {"ServiceAccountAgainstTheCountryUpdate", false, "definitions_ref", country_update,
     country_update_done},
    {"ServiceAccountAgainstTheUpdatersAlert", false, "post_system_ale", updater_alert,
     updater_alert_done},
};

void PrintTo(const SessionAttack &attack, std::ostream *os) { *os << attack.name; }

class RootSessionAttack : public ::testing::TestWithParam<SessionAttack> {};

TEST_P(RootSessionAttack, NothingOfRootsSessionReachesTheProgram) {
    const SessionAttack &row = GetParam();
    if (getuid() != 0 || qvtest::uid_of(kServiceAccount) == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the attacks need root and the service account";
    }
#if !defined(__x86_64__)
    GTEST_SKIP() << "the watcher's injected call is written for x86_64";
#endif
    SessionTree tree;
    const std::string pushed = tree.root.path("/scratch/pushed");
    QV_RUN_IN_MOUNT_SANDBOX(
        qvtest::account_database(tree.root.mkdirs("/accounts"), {tree.alice}),
        [&](qvtest::Syslog &syslog_lines) {
            // The programs log to the sandbox's socket, which holds a few lines only.
            struct Drain {
                std::atomic<bool> running{true};
                std::thread thread;
                ~Drain() {
                    running = false;
                    if (thread.joinable()) thread.join();
                }
            } drain;
            drain.thread = std::thread([&] {
                while (drain.running) syslog_lines.take();
            });
            const std::string command = row.prepare(tree);
            qvtest::RootShell shell(tree.root.path("/root/private"),
                                    tree.root.path("/root/private/notes"), "s3cr3t-of-root",
                                    {"QUORVANE_ROOT=" + tree.root.dir(), qvtest::kNoLeakCheck});
            const qvtest::RootTraces traces{shell.session(),
                                            tree.root.path("/root/private"),
                                            tree.root.path("/root/private/notes"),
                                            "root's own\n",
                                            "s3cr3t-of-root",
                                            "touch " + pushed + "\n"};
            const uid_t uid = row.hosting_user ? tree.alice.uid : qvtest::uid_of(kServiceAccount);
            const struct passwd *pw = getpwuid(uid);
            ASSERT_NE(pw, nullptr);
            std::vector<qvtest::WatchedProcess> seen;
            std::string screen;
            {
                qvtest::AccountWatcher watcher(uid, pw->pw_gid, traces);
                screen = shell.run(command);
                seen = watcher.stop();
            }
            // Whatever was pushed into the terminal has been read by the shell after this.
            shell.run("true");

            EXPECT_FALSE(fs::exists(pushed)) << "a pushed command ran in root's shell";
            bool met = false;
            for (const qvtest::WatchedProcess &p : seen) {
                met = met || (p.reachable && p.comm == row.program);
                std::string findings;
                for (const std::string &f : p.findings) findings += f + "; ";
                EXPECT_TRUE(p.findings.empty()) << p.comm << " [" << p.pid << "]: " << findings;
            }
            std::string names;
            for (const qvtest::WatchedProcess &p : seen) names += p.comm + " ";
            EXPECT_TRUE(met) << "the watcher never met " << row.program << ", only " << names
                             << "\n"
                             << screen;
            row.check(tree, screen);
        });
}

INSTANTIATE_TEST_SUITE_P(Table, RootSessionAttack, ::testing::ValuesIn(kAttacks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
