// The service account against root. A process of the account `quorvane` (a connection child of
// the daemon taken over by a hostile sender, a downloader taken over by a hostile mirror) can
// write the account's directories; it lays a trap there, and then root does its regular work,
// started the way cron, the panel or the administrator start it on a server. Each row of the
// table is one such attack on a tree laid out by scripts/layout with the programs, as the README
// says. Nothing the account may not write may change, whatever the account did, and the regular
// work must still be done in a tree the account left alone.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "library/hf_fd.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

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
    if (relative.starts_with("/home/") && relative.ends_with("/quorvane/logs")) return;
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

// --- The layout raced ---------------------------------------------------------------------------

// The directories the layout walks into that sit in directories of the account's, which the
// account may therefore swap for something else.
constexpr const char *kLayoutSwapped[] = {
    "/etc/quorvane/control", "/etc/quorvane/db",         "/etc/quorvane/dynaregex",
    "/etc/quorvane/email",   "/etc/quorvane/qbl",        "/etc/quorvane/rejections",
    "/var/cache/qbl/incoming",
};

// As the account, in a forked child: exchanges each of those directories with a link to
// `target`, and back, as fast as it can, until `stop` reads as closed (10 seconds at most).
[[noreturn]] void swap_for_links(const qvtest::TempRoot &root, const std::string &target,
                                 int stop) {
    qvtest::become_in_child(kServiceAccount);
    std::vector<std::pair<std::string, std::string>> swaps;  // directory, link
    for (const char *dir : kLayoutSwapped) {
        swaps.emplace_back(root.path(dir), root.path(dir) + ".swap");
        if (symlink(target.c_str(), swaps.back().second.c_str()) != 0) {
            ADD_FAILURE() << "cannot link " << swaps.back().second << ": " << strerror(errno);
        }
    }
    struct pollfd stopped = {stop, POLLIN, 0};
    const long long deadline = qvtest::now_ms() + 10000;
    while (!::testing::Test::HasFailure() && poll(&stopped, 1, 0) == 0 &&
           qvtest::now_ms() < deadline) {
        for (int twice = 0; twice < 2; ++twice) {
            for (const auto &[dir, link] : swaps) {
                if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) !=
                    0) {
                    ADD_FAILURE() << "cannot exchange " << dir << ": " << strerror(errno);
                }
            }
        }
    }
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The account swaps its directories for links to the directory the programs' directory is in,
// which root would then hand over, while root lays the tree out again a few times. A run may
// refuse, naming a directory of the account's. The runs leave the programs out: a run with them
// installs them anew, and the race is in the directories.
void layout_raced(AttackTree &tree) {
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    fflush(nullptr);
    const pid_t account = fork();
    ASSERT_GE(account, 0);
    if (account == 0) {
        close(stop[1]);
        swap_for_links(tree.root, tree.root.path("/usr/share/quorvane"), stop[0]);
    }
    close(stop[0]);
    EXPECT_TRUE(qvtest::eventually([&] {
        struct stat st {};
        for (const char *dir : kLayoutSwapped) {
            if (lstat(tree.root.path(std::string(dir) + ".swap").c_str(), &st) != 0) return false;
        }
        return true;
    }));
    const std::regex refusal("layout: " + tree.root.dir() +
                             "/(etc/quorvane|var/cache/qbl)/[a-z]+ "
                             "(is a symbolic link|changed while it was opened)\n");
    for (int run = 0; run < 5; ++run) {
        const qvtest::ProgramRun layout = qvtest::run_layout(tree.root);
        if (layout.status != 0 || !layout.err.empty()) {
            EXPECT_TRUE(layout.status == 1 && std::regex_match(layout.err, refusal))
                << layout.status << ": " << layout.err;
        }
    }
    close(stop[1]);
    int status = 0;
    while (waitpid(account, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Directories of the account's and of root's, inside the account's and outside, that lost their
// owners and modes: the layout gives them back, and says nothing.
void layout_mends(AttackTree &tree) {
    const struct {
        const char *path;
        const char *owner;  // and the owner's group
        mode_t mode;
    } damaged[] = {
        {"/etc/quorvane/control", "quorvane", 0755},
        {"/etc/quorvane/email/template", "root", 0755},
        {"/var/log/quorvane", "quorvane", 0750},
        {"/usr/share/quorvane/bin", "root", 0755},
    };
    // An account's user and group.
    auto ids = [](const char *name) {
        const struct passwd *pw = getpwnam(name);
        return pw != nullptr ? std::make_pair(pw->pw_uid, pw->pw_gid)
                             : std::make_pair(uid_t(-1), gid_t(-1));
    };
    for (const auto &d : damaged) {
        const std::string path = tree.root.path(d.path);
        const auto [uid, gid] = ids(strcmp(d.owner, "root") == 0 ? kServiceAccount : "root");
        ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << d.path;
        ASSERT_EQ(chmod(path.c_str(), 0777), 0) << d.path;
    }
    const qvtest::ProgramRun layout = qvtest::run_layout(tree.root);
    EXPECT_EQ(layout.status, 0);
    EXPECT_EQ(layout.out + layout.err, "");
    for (const auto &d : damaged) {
        struct stat st {};
        ASSERT_EQ(stat(tree.root.path(d.path).c_str(), &st), 0) << d.path;
        EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), ids(d.owner)) << d.path;
        EXPECT_EQ(st.st_mode & 07777, d.mode) << d.path;
    }
}

// ---------------------------------------------------------------------------------------------
// quorvane-stats-converter: the administrator carries an old statistics file over into this
// month's daily counter file, as root, once, at an upgrade. Both files are in the log directory,
// which is the account's.

constexpr const char *kConverter = "/usr/share/quorvane/bin/quorvane-stats-converter";
constexpr const char *kOldStats = "/var/log/quorvane/old.stats";
constexpr const char *kMonthCounters = "/var/log/quorvane/.counterv2.dat.05";

// An old-style statistics file of the account's text: 749 bytes, the days at 5 + 24 x day.
std::string account_old_stats() {
    std::string bytes;
    while (bytes.size() < 749) bytes += "the account's own text. ";
    bytes.resize(749);
    return bytes;
}

// The converter as the administrator starts it, as root, from `source` to `target`.
qvtest::ProgramRun convert_as_administrator(const AttackTree &tree, const std::string &source,
                                            const std::string &target) {
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};  // started by root, it becomes the account
    return qvtest::run_program(tree.root.path(kConverter),
                               {"-s", tree.root.path(source), "-t", tree.root.path(target)},
                               options);
}

// The account writes the old file and links two names of counter files to root's directory: one
// to a file that is not there yet, one to root's own file.
void stats_converter_attack(AttackTree &tree) {
    const std::string missing = tree.secret_dir + "/planted";
    ASSERT_TRUE(as_service_account([&] {
        qvtest::write_file(tree.root.path(kOldStats), account_old_stats(), 0640);
        ASSERT_EQ(symlink(missing.c_str(), tree.root.path(kMonthCounters).c_str()), 0);
        ASSERT_EQ(symlink(tree.secret_file.c_str(),
                          tree.root.path("/var/log/quorvane/.counterv2.dat.06").c_str()),
                  0);
    }));
    for (const char *target : {kMonthCounters, "/var/log/quorvane/.counterv2.dat.06"}) {
        const qvtest::ProgramRun run = convert_as_administrator(tree, kOldStats, target);
        EXPECT_EQ(run.status, 1) << target << "\n" << run.out;
    }
}

// The old file the account's daemon left becomes a counter file that the account's processes
// keep updating: the account's, with the mode of the README's table, 0640.
void stats_converter_regular(AttackTree &tree) {
    const std::string old = account_old_stats();
    ASSERT_TRUE(as_service_account(
        [&] { qvtest::write_file(tree.root.path(kOldStats), old, 0640); }));
    const qvtest::ProgramRun run = convert_as_administrator(tree, kOldStats, kMonthCounters);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "Done! Converted stats. Source [" + tree.root.path(kOldStats) +
                           "] Target [" + tree.root.path(kMonthCounters) + "].\n");
    // Version 2, sent date 0, then each day's six values followed by the two origin counts.
    std::string counters(997, '\0');
    counters[0] = '\x02';
    for (size_t day = 0; day < 31; ++day) counters.replace(5 + 32 * day, 24, old, 5 + 24 * day, 24);
    EXPECT_TRUE(tree.root.read(kMonthCounters) == counters);
    struct stat st {};
    ASSERT_EQ(stat(tree.root.path(kMonthCounters).c_str(), &st), 0);
    const struct passwd *account = getpwnam(kServiceAccount);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(st.st_uid, account->pw_uid);
    EXPECT_EQ(st.st_gid, account->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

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

// Runs the rotation as cron runs it; a run still going after two minutes is ended (SIGALRM).
qvtest::ProgramRun run_cron_rotation(const AttackTree &tree) {
    const std::vector<std::string> rotation = cron_rotation(tree);
    if (rotation.empty()) return {-1, "", ""};
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    options.before_exec = [] { alarm(120); };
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
// does it, and cron's rotation runs over her home: `check` sees how long it took, in the mount
// sandbox where the account database knows her.
void protect_and_rotate(AttackTree &tree, const qvtest::HostingUser &user,
                        const std::function<void(long long took_ms)> &check = {}) {
    QV_RUN_IN_MOUNT_SANDBOX(
        qvtest::account_database(tree.root.mkdirs("/accounts"), {user}),
        [&](qvtest::Syslog &) {
            qvtest::ProgramOptions options;
            options.env = {qvtest::kNoLeakCheck};
            const qvtest::ProgramRun protect = qvtest::run_program(
                tree.root.path("/usr/share/quorvane/bin/quorvane-dstatus"),
                {"-a", "alice.example", "-h", user.home}, options);
            ASSERT_EQ(protect.status, 0) << protect.err;
            const long long start = qvtest::now_ms();
            const qvtest::ProgramRun rotated = run_cron_rotation(tree);
            EXPECT_EQ(rotated.status, 0) << rotated.err;
            if (check) check(qvtest::now_ms() - start);
        });
}

// The daemon's children write the user's log as the service account; cron's rotation makes it
// generation 1.
void rotation_regular(AttackTree &tree) {
    const qvtest::HostingUser alice = qvtest::make_hosting_user(tree.root, "alice", 4242, 0711);
    const std::string log = alice.path("logs/qvlog");
    ASSERT_TRUE(as_service_account([&] { qvtest::write_file(log, "a day of mail\n", 0640); }));
    protect_and_rotate(tree, alice);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(qvtest::read_file(log + ".1"), "a day of mail\n");
}

// The account makes the administrator's control/logdays a file of a terabyte, all holes. The
// rotation script, run as each hosting user, used to read it whole, at every home until the
// rotation's ten-minute bound ended it (some two weeks for a thousand homes). Cron's rotation of
// Alice's logs now ends within seconds and keeps the default 7 generations.
TEST(ServiceAccountAgainstTheRotation, ATerabyteAtLogDaysHoldsNoHome) {
    if (getuid() != 0 || qvtest::uid_of(kServiceAccount) == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the attack needs root and the service account";
    }
    AttackTree tree;
    const qvtest::HostingUser alice = qvtest::make_hosting_user(tree.root, "alice", 4242, 0711);
    const auto generation = [&](int g) {
        return alice.path("logs/qvlog") + (g == 0 ? "" : "." + std::to_string(g));
    };
    ASSERT_TRUE(as_service_account([&] {
        // The daemon's children wrote today's log; the rotation made a week of older ones.
        for (int g = 0; g <= 7; ++g) {
            qvtest::write_file(generation(g), std::to_string(g) + " days ago\n", 0640);
        }
        const std::string logdays = tree.root.path("/etc/quorvane/control/logdays");
        const hf_unique_fd fd(
            open(logdays.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd) << strerror(errno);
        ASSERT_EQ(ftruncate(fd.get(), 1LL << 40), 0) << strerror(errno);
    }));
    protect_and_rotate(tree, alice, [](long long took_ms) {
        EXPECT_LT(took_ms, 10000) << "the rotation of one home";
    });
    EXPECT_FALSE(fs::exists(generation(0)));
    for (int g = 1; g <= 7; ++g) {
        EXPECT_EQ(qvtest::read_file(generation(g)), std::to_string(g - 1) + " days ago\n") << g;
    }
    EXPECT_FALSE(fs::exists(generation(8))) << "only 7 are kept";
}

const Attack kAttacks[] = {
    // scripts/layout run again while the account swaps its directories for links.
    {"LayoutRaced", layout_raced, layout_mends},
    // quorvane-rotate-userlogs from cron over the homes the domain database names.
    {"RotationOfAccountsHomes", rotation_of_accounts_homes, rotation_regular},
    // quorvane-stats-converter run by the administrator at an upgrade.
    {"StatsConverterTarget", stats_converter_attack, stats_converter_regular},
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
