// The service account against root. A process of the account `quorvane` (a connection child of
// the daemon taken over by a hostile sender, a downloader taken over by a hostile mirror) can
// write the account's directories; it lays a trap there, and then root does its regular work,
// started the way cron, the panel or the administrator start it on a server. Each row of the
// table is one such attack on a tree laid out by scripts/layout with the programs, as the README
// says. Nothing the account may not write may change, whatever the account did, and the regular
// work must still be done in a tree the account left alone.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

namespace fs = std::filesystem;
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

// --- quorvane-rotate-userlogs from cron over the homes the domain database names -------------

// The installed rotation and its arguments, as the cron line runs it (as root).
std::vector<std::string> cron_rotation(const AttackTree &tree) {
    std::istringstream cron(tree.root.read("/etc/cron.d/quorvane"));
    for (std::string line; std::getline(cron, line);) {
        if (line.starts_with("#") || line.find("quorvane-rotate-userlogs") == std::string::npos) {
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        EXPECT_GT(fields.size(), 7u);
        EXPECT_EQ(fields.size() > 5 ? fields[5] : "", "root");
        if (fields.size() <= 7) break;
        std::vector<std::string> run{tree.root.path(fields[6])};
        run.insert(run.end(), fields.begin() + 7, fields.end());
        return run;
    }
    ADD_FAILURE() << "no rotation in the cron file";
    return {};
}

qvtest::ProgramRun run_cron_rotation(const AttackTree &tree) {
    const std::vector<std::string> rotation = cron_rotation(tree);
    if (rotation.empty()) return {-1, "", ""};
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    return qvtest::run_program(rotation[0], {rotation.begin() + 1, rotation.end()}, options);
}

// The account names the administrator's /etc (root's) as a protected home, makes the logs
// directory below it in its own /etc/quorvane/, and races the rotation's renames there: the
// moment "qvlog.1" is renamed away, a link to root's secret directory takes its name, for the
// next rename to move the account's "qvlog" into it. Cron then rotates, a few nights running.
void rotation_of_accounts_homes(AttackTree &tree) {
    const std::string etc = tree.root.path("/etc");
    const std::string logs = tree.root.path("/etc/quorvane/logs");
    ASSERT_TRUE(as_service_account([&] {
        ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
        const std::string list = tree.root.path("/etc/quorvane/db/domain_list");
        std::string mirror = fs::exists(list) ? qvtest::read_file(list) : "";
        mirror += "attacker.example:" + etc + "\nattacker.example.org:" + etc + "/quorvane/..\n";
        qvtest::write_file(list, mirror);
    }));
    for (int night = 0; night < 3; ++night) {
        ASSERT_TRUE(as_service_account([&] {
            for (const char *name : {"/qvlog", "/qvlog.1"}) unlink((logs + name).c_str());
            qvtest::write_file(logs + "/qvlog", "the account's\n");
            qvtest::write_file(logs + "/qvlog.1", "yesterday\n");
        }));
        fflush(nullptr);
        const pid_t racer = fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            qvtest::become_in_child(kServiceAccount);
            const std::string link = logs + "/qvlog.1";
            for (const long long until = qvtest::now_ms() + 60000; qvtest::now_ms() < until;) {
                if (symlink(tree.secret_dir.c_str(), link.c_str()) == 0) break;
            }
            _exit(0);
        }
        const qvtest::ProgramRun rotated = run_cron_rotation(tree);
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        EXPECT_EQ(rotated.status, 0) << rotated.err;
    }
}

// A hosting user (home 0711, in the account database) protects a domain as the administrator
// does it; the daemon's children write the user's log as the service account; cron's rotation
// makes it generation 1.
void rotation_regular(AttackTree &tree) {
    const qvtest::HostingUser alice = qvtest::make_hosting_user(tree.root, "alice", 4242, 0711);
    const std::string log = alice.path("logs/qvlog");
    ASSERT_TRUE(as_service_account([&] { qvtest::write_file(log, "a day of mail\n", 0640); }));
    QV_RUN_IN_MOUNT_SANDBOX(
        qvtest::account_database(tree.root.mkdirs("/accounts"), {alice}),
        [&](qvtest::Syslog &) {
            qvtest::ProgramOptions options;
            options.env = {qvtest::kNoLeakCheck};
            const qvtest::ProgramRun protect = qvtest::run_program(
                tree.root.path("/usr/share/quorvane/bin/quorvane-dstatus"),
                {"-a", "alice.example", "-h", alice.home}, options);
            ASSERT_EQ(protect.status, 0) << protect.err;
            const qvtest::ProgramRun rotated = run_cron_rotation(tree);
            EXPECT_EQ(rotated.status, 0) << rotated.err;
        });
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(qvtest::read_file(log + ".1"), "a day of mail\n");
}

const Attack kAttacks[] = {
    // scripts/layout run again while the account swaps its directories for links.
    {"LayoutRaced", nullptr, nullptr},
    // quorvane-rotate-userlogs from cron over the homes the domain database names.
    {"RotationOfAccountsHomes", rotation_of_accounts_homes, rotation_regular},
    // quorvane-stats-converter run by the administrator at an upgrade.
    {"StatsConverterTarget", nullptr, nullptr},
    // quorvane-secure starting outside programs for the account.
    {"LauncherOutsidePrograms", nullptr, nullptr},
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
