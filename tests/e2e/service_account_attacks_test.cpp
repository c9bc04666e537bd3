// The service account against root. A process of the account `quorvane` (a connection child of
// the daemon taken over by a hostile sender, a downloader taken over by a hostile mirror) can
// write the account's directories; it lays a trap there, and then root does its regular work,
// started the way cron, the panel or the administrator start it on a server. Each row of the
// table is one such attack on a tree laid out by scripts/layout with the programs, as the README
// says. Nothing the account may not write may change, whatever the account did, and the regular
// work must still be done in a tree the account left alone.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

constexpr const char *kServiceAccount = "quorvane";

// The directories of the installed tree that the service account may write, below which it may
// do anything, and "/scratch", where a row keeps files of its own (stand-ins' records).
constexpr const char *kAccountsOwn[] = {"/etc/quorvane",          "/var/cache/qbl",
                                        "/var/cache/quorvanepro", "/var/log/quorvane",
                                        "/run/quorvane",          "/scratch"};

// What a path is, as far as an attack could change it: any write, link, owner or mode change
// shows in the times, the owner, the mode or the link target.
struct Entry {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    off_t size;
    ino_t ino;
    long long mtime_ns;
    long long ctime_ns;
    std::string link;

    bool operator==(const Entry &) const = default;
};

long long ns(const struct timespec &t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

bool below(const std::string &relative, const char *dir) {
    const std::string prefix(dir);
    return relative == prefix || relative.rfind(prefix + "/", 0) == 0;
}

// Every path below `dir` (relative to the root `top`) that the account may not write, without
// following links; a user's ~/quorvane/logs/ is the account's as well.
void snapshot(const std::string &top, const std::string &relative,
              std::map<std::string, Entry> &out) {
    for (const char *own : kAccountsOwn) {
        if (below(relative, own)) return;
    }
    if (relative.size() >= 14 && relative.compare(relative.size() - 14, 14, "/quorvane/logs") == 0 &&
        relative.rfind("/home/", 0) == 0) {
        return;
    }
    const std::string path = top + relative;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    Entry entry{st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_ino,
                ns(st.st_mtim), ns(st.st_ctim), {}};
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n > 0) entry.link.assign(target, static_cast<size_t>(n));
    }
    out[relative.empty() ? "/" : relative] = entry;
    if (!S_ISDIR(st.st_mode)) return;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const struct dirent *d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") snapshot(top, relative + "/" + name, out);
    }
    closedir(dir);
}

std::map<std::string, Entry> snapshot(const qvtest::TempRoot &root) {
    std::map<std::string, Entry> out;
    snapshot(root.dir(), "", out);
    return out;
}

// What changed between two snapshots, one line a path.
std::string changes(const std::map<std::string, Entry> &before,
                    const std::map<std::string, Entry> &after) {
    std::string text;
    for (const auto &[path, entry] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            text += "removed " + path + "\n";
        } else if (!(found->second == entry)) {
            text += "changed " + path + "\n";
        }
    }
    for (const auto &[path, entry] : after) {
        if (before.find(path) == before.end()) text += "added " + path + "\n";
    }
    return text;
}

// The tree one row works in: laid out with the programs, plus what the attacks aim at outside
// the account's reach: a directory only root may enter, holding a root file.
struct AttackTree {
    qvtest::TempRoot root;
    std::string secret_dir;   // root's, 0700
    std::string secret_file;  // root's, 0600, in secret_dir, named like a log ("qvlog")

    AttackTree() {
        qvtest::lay_out_installed_tree(root, true);
        root.mkdirs("/scratch");
        secret_dir = root.mkdirs("/root/secret", 0700);
        secret_file = root.write("/root/secret/qvlog", "root's own\n", 0600);
    }
};

// Runs `body` as the service account, in a child; true when it raised no test failure.
[[maybe_unused]] bool as_service_account(const std::function<void()> &body) {
    return qvtest::run_in_child(body, kServiceAccount) == 0;
}

struct Attack {
    const char *name;
    // The account's step followed by root's step, as root really starts it.
    void (*attack)(AttackTree &tree);
    // The regular work of the same root step, in a fresh tree the account left alone.
    void (*regular)(AttackTree &tree);
};

// --- quorvane-secure starting outside programs for the account ------------------------------

constexpr const char *kLauncher = "/usr/share/quorvane/bin/quorvane-secure";
// The registered outside programs whose arguments name files and configuration.
constexpr const char *kOutsidePrograms[] = {"/usr/sbin/postmap", "/opt/zimbra/common/sbin/postmap",
                                            "/usr/bin/doveadm"};
// What those programs may do with what -c and -o name (a configuration, a plug-in directory, a
// table): write a database beside it.
constexpr const char *kWriteBesideConfiguration =
    "while [ $# -gt 0 ]; do\n"
    "  case $1 in -c|-o) [ $# -gt 1 ] && : > \"${2#*=}.db\"; shift;; esac\n"
    "  shift\n"
    "done";

// Stand-ins for the outside programs and the control panel's version program, kept in the tree's
// "/scratch" and mounted at their fixed paths with the installed programs (the launcher is
// set-user-ID and ignores the installation root, and so does what it starts).
struct OutsidePrograms {
    std::vector<std::unique_ptr<qvtest::StandIn>> programs;  // in the order of kOutsidePrograms
    std::vector<qvtest::SandboxMount> mounts;

    explicit OutsidePrograms(const AttackTree &tree) {
        const qvtest::TempRoot &root = tree.root;
        mounts.push_back({root.path("/usr/share/quorvane"), "/usr/share/quorvane"});
        for (const char *program : kOutsidePrograms) {
            std::string flat = program + 1;
            std::replace(flat.begin(), flat.end(), '/', '-');
            programs.push_back(std::make_unique<qvtest::StandIn>(
                root.path("/scratch/bin/" + flat), kWriteBesideConfiguration,
                root.path("/scratch/records/" + flat)));
            mounts.push_back({programs.back()->path(), program});
        }
        qvtest::StandIn panel(root.path("/scratch/cpanel/cpanel"), "printf '11.110.0.17\\n'",
                              root.path("/scratch/records/cpanel"));
        mounts.push_back({root.path("/scratch/cpanel"), "/usr/local/cpanel"});
    }
};

// The installed launcher run by `user` (root for NULL) with an empty environment.
qvtest::ProgramRun launch(const std::vector<std::string> &args, const char *user) {
    qvtest::ProgramOptions options;
    options.user = user;
    options.clear_env = true;
    options.env = {qvtest::kNoLeakCheck};
    return qvtest::run_program(kLauncher, args, options);
}

// The account asks the launcher for the outside programs with a configuration, settings and a
// table of root's: refused, and none of them runs.
void launcher_outside_programs(AttackTree &tree) {
    OutsidePrograms outside(tree);
    const std::string refusal = "refused to user " +
                                std::to_string(qvtest::uid_of(kServiceAccount)) +
                                ": only root may run it";
    const std::vector<std::vector<std::string>> asks = {
        {kOutsidePrograms[0], "-c", tree.secret_dir, tree.secret_file},
        {kOutsidePrograms[1], "-c", tree.secret_dir, tree.secret_file},
        {kOutsidePrograms[2], "-c", tree.secret_file, "-o", "mail_plugin_dir=" + tree.secret_dir,
         "mailbox", "list"},
        {"--pass-env", kOutsidePrograms[2], "-o", "base_dir=" + tree.secret_dir, "purge"},
    };
    QV_RUN_IN_MOUNT_SANDBOX(outside.mounts, [&](qvtest::Syslog &syslog) {
        for (const std::vector<std::string> &ask : asks) {
            SCOPED_TRACE(testing::PrintToString(ask));
            syslog.take();
            const qvtest::ProgramRun run = launch(ask, kServiceAccount);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(syslog.seen(refusal)) << syslog.dump();
        }
        for (const auto &program : outside.programs) {
            const auto calls = program->calls();
            EXPECT_TRUE(calls.empty()) << program->path() << " ran as user " << calls[0].real_uid;
        }
    });
}

// The launcher still prints the panel's version for the account, and root still runs postmap.
void launcher_regular_programs(AttackTree &tree) {
    OutsidePrograms outside(tree);
    const std::string config = tree.root.mkdirs("/scratch/postfix");
    QV_RUN_IN_MOUNT_SANDBOX(outside.mounts, [&](qvtest::Syslog &) {
        qvtest::ProgramRun run =
            launch({"/usr/share/quorvane/bin/quorvane-panel-version"}, kServiceAccount);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "11.110.0.17\n");

        run = launch({kOutsidePrograms[0], "-c", config, config + "/transport"}, nullptr);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto calls = outside.programs[0]->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].real_uid, "0");
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-c", config, config + "/transport"}));
        EXPECT_EQ(access((config + ".db").c_str(), F_OK), 0);
    });
}

const Attack kAttacks[] = {
    // scripts/layout run again while the account swaps its directories for links.
    {"LayoutRaced", nullptr, nullptr},
    // quorvane-rotate-userlogs from cron over the homes the domain database names.
    {"RotationOfAccountsHomes", nullptr, nullptr},
    // quorvane-stats-converter run by the administrator at an upgrade.
    {"StatsConverterTarget", nullptr, nullptr},
    // quorvane-secure starting outside programs for the account.
    {"LauncherOutsidePrograms", launcher_outside_programs, launcher_regular_programs},
};

class ServiceAccountAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(ServiceAccountAttack, ChangesNothingOutsideItsTreeAndTheRegularWorkIsDone) {
    const Attack &row = GetParam();
    if (getuid() != 0 || qvtest::uid_of(kServiceAccount) == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the attacks need root and the service account";
    }
    if (row.attack == nullptr) GTEST_SKIP() << "not written yet";
    {
        AttackTree tree;
        const auto before = snapshot(tree.root);
        row.attack(tree);
        if (HasFatalFailure()) return;
        EXPECT_EQ(changes(before, snapshot(tree.root)), "");
        EXPECT_EQ(qvtest::read_file(tree.secret_file), "root's own\n");
    }
    AttackTree tree;
    row.regular(tree);
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceAccountAttack, ::testing::ValuesIn(kAttacks),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
