// The installed tree as an administrator makes it from the README: scripts/layout lays it out with
// the programs, and then it is worked in as on a server. Cron starts the updater as root against a
// loopback mirror, the service manager starts the installed daemon, which judges with what was
// downloaded, and the administrator edits the lists with the list manager as root and as the
// service account. Every file and directory of the system's tree, whoever made it, must then have
// the owner, group and mode that the README's table "The installed tree" gives it.
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/daemon_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/mirror.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/pattern_writer.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::Mirror;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::StandIn;

constexpr char kBin[] = "/usr/share/quorvane/bin/";
// The system's own directories: everything below them must be in the README's table.
constexpr const char *kSystemDirs[] = {"/etc/quorvane",  "/var/cache/qbl",
                                       "/var/cache/quorvanepro", "/var/log/quorvane",
                                       "/run/quorvane", "/usr/share/quorvane"};

// One row of the README's table of the installed tree: a path, or a pattern of paths ('*' within
// one name; a trailing '/' for directories).
struct TreeRow {
    std::string pattern;
    std::string owner;
    std::string group;
    mode_t mode;
};

std::vector<std::string> table_cells(const std::string &line) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    std::getline(in, cell, '|');  // before the first '|'
    while (std::getline(in, cell, '|')) {
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    return cells;
}

// The rows of the table under the heading "### The installed tree". A path of a hosting user's
// tree begins with "~/", and its owner and group may be "the user" and "the user's group".
std::vector<TreeRow> readme_tree() {
    std::ifstream in(QV_SOURCE_DIR "/README.md");
    std::string line;
    while (std::getline(in, line) && line != "### The installed tree") {
    }
    std::vector<TreeRow> rows;
    bool in_table = false;
    while (std::getline(in, line)) {
        if (line.starts_with("|")) {
            in_table = true;
            const std::vector<std::string> cells = table_cells(line);
            if (cells.size() < 4 || !(cells[0].starts_with("`/") || cells[0].starts_with("`~/"))) {
                continue;
            }
            rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2],
                            static_cast<mode_t>(std::stoul(cells[3], nullptr, 8))});
        } else if (in_table) {
            break;
        }
    }
    return rows;
}

std::string name_of_uid(uid_t uid) {
    const struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}
std::string name_of_gid(gid_t gid) {
    const struct group *gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// What differs between the system's tree below the root, with the hosting users' trees in the
// homes /home/*, and the README's table: each entry against the first row that matches it, and
// entries that no row matches.
std::vector<std::string> differences_from_readme(const qvtest::TempRoot &root,
                                                 const std::vector<TreeRow> &rows) {
    std::vector<std::string> differences;
    // `path` below `base` ("" for the system's tree, a home for a user's tree, whose rows begin
    // with '~').
    auto check = [&](const std::string &base, const std::string &path) {
        struct stat st {};
        if (lstat(root.path(base + path).c_str(), &st) != 0) return;
        const bool directory = S_ISDIR(st.st_mode);
        for (const TreeRow &row : rows) {
            if (row.pattern.starts_with("~") != !base.empty()) continue;
            const bool row_directory = row.pattern.ends_with('/');
            if (row_directory != directory) continue;
            std::string pattern = base.empty() ? row.pattern : row.pattern.substr(1);
            if (row_directory) pattern.pop_back();
            if (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD) != 0) continue;
            struct stat home {};
            if (!base.empty()) lstat(root.path(base).c_str(), &home);
            const std::string owner =
                row.owner == "the user" ? name_of_uid(home.st_uid) : row.owner;
            const std::string group =
                row.group == "the user's group" ? name_of_gid(home.st_gid) : row.group;
            char found[64];
            snprintf(found, sizeof found, "%s %s %04o", name_of_uid(st.st_uid).c_str(),
                     name_of_gid(st.st_gid).c_str(), static_cast<unsigned>(st.st_mode & 07777));
            char wanted[64];
            snprintf(wanted, sizeof wanted, "%s %s %04o", owner.c_str(), group.c_str(),
                     static_cast<unsigned>(row.mode));
            if (std::string(found) != wanted) {
                differences.push_back(base + path + ": " + found + ", the README says " + wanted +
                                      " (" + row.pattern + ")");
            }
            return;
        }
        differences.push_back(base + path + ": no row of the README's table");
    };
    auto check_below = [&](const std::string &base, const std::string &dir) {
        if (!fs::exists(root.path(base + dir))) {
            differences.push_back(base + dir + ": missing");
            return;
        }
        check(base, dir);
        for (const auto &entry : fs::recursive_directory_iterator(root.path(base + dir))) {
            check(base, entry.path().string().substr(root.path(base).size()));
        }
    };
    for (const char *dir : kSystemDirs) check_below("", dir);
    if (fs::exists(root.path("/home"))) {
        for (const auto &home : fs::directory_iterator(root.path("/home"))) {
            check_below(home.path().string().substr(root.dir().size()), "/quorvane");
        }
    }
    return differences;
}

// Options of a run of a program that changes its user (root's, unless `user` is given).
ProgramOptions changing_user(const char *user = nullptr) {
    ProgramOptions options;
    options.user = user;
    options.env = {qvtest::kNoLeakCheck};
    return options;
}

// A compiled-pattern file of one pattern that matches no host name.
std::string pattern_file(const qvtest::TempRoot &root) {
    const std::string scratch = root.path("/pattern-scratch");
    qvtest::write_pattern_file(scratch, {"^never\\.matches\\.example$"});
    std::string bytes = qvtest::read_file(scratch);
    unlink(scratch.c_str());
    return bytes;
}

class InstalledTree : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "the installed tree is laid out by root for the service account";
        }
        rows_ = readme_tree();
        ASSERT_FALSE(rows_.empty()) << "no table \"The installed tree\" in the README";
    }

    // The installed program `name`.
    std::string installed(const std::string &name) const { return root_.path(kBin + name); }

    // The list manager installed, run by `user` (root for NULL) on the administrator's level.
    ProgramRun listmgr(const std::vector<std::string> &args, const char *user) const {
        std::vector<std::string> all{"-h", root_.path("/etc")};
        all.insert(all.end(), args.begin(), args.end());
        return qvtest::run_program(installed("quorvane-listmgr"), all, changing_user(user));
    }

    qvtest::TempRoot root_;
    std::vector<TreeRow> rows_;
};

TEST_F(InstalledTree, TheLayoutIsWhatTheReadmeSays) {
    qvtest::lay_out_installed_tree(root_, true);
    EXPECT_EQ(differences_from_readme(root_, rows_), std::vector<std::string>{});
    // The schedule is in place, naming installed programs.
    const std::string cron = root_.read("/etc/cron.d/quorvane");
    for (const char *program : {"quorvane-update", "quorvane-rotate-userlogs"}) {
        EXPECT_NE(cron.find(std::string("root\t") + kBin + program), std::string::npos) << cron;
        EXPECT_EQ(access(installed(program).c_str(), X_OK), 0) << program;
    }
    // Laid out again over a tree whose owners and modes were lost, it mends them.
    chown(root_.path("/etc/quorvane/control").c_str(), 0, 0);
    chmod(root_.path("/var/log/quorvane").c_str(), 0777);
    qvtest::lay_out_installed_tree(root_);
    EXPECT_EQ(differences_from_readme(root_, rows_), std::vector<std::string>{});
}

TEST_F(InstalledTree, CronTheServiceManagerAndTheAdministratorWorkInIt) {
    qvtest::lay_out_installed_tree(root_, true);
    root_.link_programs({"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"});
    // What the administrator writes as root.
    root_.write("/etc/hosts", "127.0.0.1\tlocalhost\n");
    root_.write("/etc/quorvane/control/enabled", "1\n");
    root_.write("/etc/quorvane/control/admin_email", "admin@example.net\n");
    root_.write("/etc/quorvane/control/rules.enabled", "");  // the black-list rules alone
    root_.write("/etc/quorvane/control/qbl.enabled", "36\n");
    root_.write("/etc/quorvane/qbl/lists_to_update", "36\n");
    root_.write("/etc/quorvane/email/template/updater_notification",
                "Subject: Update problems\n\n{{RESULT}}\n");
    root_.write("/etc/quorvane/from_blacklist.lst", "spammer@bad.example\n");
    root_.write("/usr/local/cpanel/version", "11.110.0.5\n");
    // A hosting user with a black list of her own, for the domain she owns; the account database
    // the tools that take her home see knows her.
    const qvtest::HostingUser alice = qvtest::make_hosting_user(root_, "alice", 4242, 0711);
    alice.write("from_blacklist.lst", "nuisance@annoy.example\n");
    const std::vector<qvtest::SandboxMount> accounts =
        qvtest::account_database(root_.mkdirs("/accounts"), {alice});
    QV_RUN_IN_MOUNT_SANDBOX(accounts, [&](qvtest::Syslog &) {
        const ProgramRun protect = qvtest::run_program(
            installed("quorvane-dstatus"), {"-a", "protected.example", "-h", alice.home},
            changing_user());
        ASSERT_EQ(protect.status, 0) << protect.err;
    });
    // The platform's programs this machine lacks.
    StandIn packages(installed("package-updater"), "exit 1", root_.path("/records/packages"));
    StandIn alert(installed("post_system_alert"), StandIn::kRecordInput,
                  root_.path("/records/alert"));
    StandIn sendmail(root_.path("/usr/sbin/sendmail"), StandIn::kRecordInput,
                     root_.path("/records/sendmail"));
    for (const StandIn *s : {&packages, &alert, &sendmail}) {
        chmod(s->record_dir().c_str(), 0777);
    }

    const std::string pattern_bytes = pattern_file(root_);
    const std::string patterns = qvtest::bzip2_bytes(pattern_bytes);
    const std::string map36 = qvtest::BlockMapWriter().add("192.0.2.0/24").bytes();
    const std::string countries = root_.path("/countries.mmdb");
    qvtest::write_country_db(countries, {{"203.0.113.0/24", "FR"}});
    const std::string country_db = qvtest::read_file(countries);

    QV_RUN_WITH_DNS([&](qvtest::DnsServer &dns) {
        dns.add(QV_METRICS_HOST, qvtest::DnsRecord::a("127.0.0.1"));
        Mirror mirror(Mirror::Scheme::kHttps, 443);
        mirror.on_post([&](const HttpRequest &request) {
            if (request.target == "/store/metrics.php") {
                return HttpAnswer{qvtest::http_response(200, "OK", "stored")};
            }
            const std::string type = qvtest::form_field(request.body, "c");
            const std::string body = type == "2"   ? "example.com:192.0.2.0/24\n"
                                     : type == "9" ? country_db
                                                   : patterns;
            return HttpAnswer{qvtest::http_response(200, "OK", body)};
        });
        mirror.put("/qbl/36.bz2", qvtest::bzip2_bytes(map36), time(nullptr) - 60);
        root_.write("/etc/quorvane/dynaregex/mirrors", mirror.url("/update") + "\n");
        root_.write("/etc/quorvane/qbl/mirror_info", mirror.url("/qbl/") + "\n");

        // Cron starts the installed updater as root, twice.
        auto cron_run = [&] {
            return qvtest::run_in_child([&] {
                qvtest::become_subreaper();
                ProgramOptions options;
                options.env = qvtest::mirror_env();
                options.env.push_back(qvtest::kNoLeakCheck);
                const ProgramRun run = qvtest::run_program(installed("quorvane-update"), {},
                                                           options);
                ASSERT_EQ(run.status, 0) << run.err;
                ASSERT_TRUE(qvtest::wait_adopted(60));
            });
        };
        ASSERT_EQ(cron_run(), 0);
        // Every step installed its file.
        for (const char *file :
             {"/etc/quorvane/dynaregex/dyna.cregexes", "/etc/quorvane/dynaregex/spam.cregexes",
              "/etc/quorvane/dynaregex/confirmed.cregexes",
              "/etc/quorvane/dynaregex/exempt.cregexes"}) {
            EXPECT_EQ(root_.read(file), pattern_bytes) << file;
        }
        EXPECT_TRUE(root_.read("/etc/quorvane/db/GeoLite2-Country.mmdb") == country_db);
        EXPECT_EQ(root_.read("/etc/quorvane/control/valid_domain_ips"),
                  "example.com:192.0.2.0/24\n");
        EXPECT_TRUE(root_.read("/var/cache/qbl/36") == map36);
        // Nothing went wrong: no alert, no mail; the metrics were posted and remembered.
        EXPECT_TRUE(alert.calls().empty());
        EXPECT_TRUE(sendmail.calls().empty());
        EXPECT_TRUE(fs::exists(root_.path("/etc/quorvane/control/.metrics.cache")));
        auto metrics_posts = [&] {
            int posts = 0;
            for (const HttpRequest &r : mirror.requests()) {
                posts += r.target == "/store/metrics.php";
            }
            return posts;
        };
        EXPECT_EQ(metrics_posts(), 1);
        ASSERT_EQ(cron_run(), 0);
        EXPECT_EQ(metrics_posts(), 1);  // unchanged metrics are not posted again
        EXPECT_TRUE(alert.calls().empty());

        // The administrator edits lists as root and as the service account: a list root made
        // by hand, and a new one.
        ProgramRun edit = listmgr({"-a", "pest@annoy.example", "-k"}, "quorvane");
        EXPECT_EQ(edit.status, 0) << edit.err;
        edit = listmgr({"-a", "fr", "-g"}, nullptr);
        EXPECT_EQ(edit.status, 0) << edit.err;
        edit = listmgr({"-a", "other@annoy.example", "-k"}, nullptr);
        EXPECT_EQ(edit.status, 0) << edit.err;
        edit = listmgr({"-l", "-k"}, "quorvane");
        EXPECT_EQ(edit.out, "spammer@bad.example\npest@annoy.example\nother@annoy.example\n")
            << edit.err;
        // A range file made by root's run, edited by the service account's.
        edit = listmgr({"-a", "198.51.100.20-198.51.100.30", "-B"}, nullptr);
        EXPECT_EQ(edit.status, 0) << edit.err;
        edit = listmgr({"-a", "198.51.100.40-198.51.100.50", "-B"}, "quorvane");
        EXPECT_EQ(edit.status, 0) << edit.err;

        // The service manager starts the installed daemon; the mail server's client asks it.
        qvtest::Daemon daemon(root_, installed("quorvane-daemon"));
        ASSERT_TRUE(daemon.start()) << daemon.err();
        auto ask = [&](const char *ip, const char *sender) {
            const ProgramRun run = qvtest::run_program(
                installed("quorvane-client"),
                {"R", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", ip, "25", "0", "", "0",
                 "mail.example.org", "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", sender,
                 "bob@protected.example", "1"});
            const std::string log = root_.read("/var/log/quorvane/qvlog");
            const size_t last = log.rfind('\n', log.size() - 2);
            return run.out + "|" + log.substr(last == std::string::npos ? 0 : last + 1);
        };
        const struct {
            const char *name;
            const char *ip;
            const char *sender;
            const char *verdict;  // in the log line
        } cases[] = {
            {"a clean sender passes", "198.51.100.7", "alice@example.org", ": HAM: "},
            {"the downloaded block map", "192.0.2.10", "alice@example.org", ": SPAM["},
            {"the downloaded country database", "203.0.113.5", "alice@example.org",
             ": SPAM[country_blacklist]: "},
            {"the service account's edit of root's list", "198.51.100.7", "pest@annoy.example",
             ": SPAM[from_blacklist]: "},
            {"the service account's edit of the range file", "198.51.100.45",
             "alice@example.org", ": SPAM["},
            {"the hosting user's own list", "198.51.100.7", "nuisance@annoy.example", ": SPAM["},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string answer = ask(c.ip, c.sender);
            EXPECT_NE(answer.find(c.verdict), std::string::npos) << answer;
            EXPECT_EQ(answer.starts_with("5.5.1 "), std::string(c.verdict) != ": HAM: ")
                << answer;
        }
        // The tree as the running daemon has it, once its rate limiter has counted the verdicts,
        // and as it leaves it.
        EXPECT_TRUE(qvtest::eventually(
            [&] { return fs::exists(root_.path("/etc/quorvane/db/rl.unqdb")); }, 10));
        EXPECT_EQ(differences_from_readme(root_, rows_), std::vector<std::string>{});
        EXPECT_EQ(daemon.stop(), 0);
    });
    EXPECT_EQ(differences_from_readme(root_, rows_), std::vector<std::string>{});

    // Cron's daily rotation of the users' logs, as the schedule has it.
    std::vector<std::string> rotation;
    std::istringstream cron(root_.read("/etc/cron.d/quorvane"));
    for (std::string line; std::getline(cron, line);) {
        if (line.find("quorvane-rotate-userlogs") == std::string::npos || line.starts_with("#")) {
            continue;
        }
        std::istringstream words(line);
        for (std::string word; words >> word;) rotation.push_back(word);
    }
    ASSERT_GT(rotation.size(), 7u);
    EXPECT_EQ(rotation[5], "root");
    const std::vector<std::string> args(rotation.begin() + 7, rotation.end());
    QV_RUN_IN_MOUNT_SANDBOX(accounts, [&](qvtest::Syslog &) {
        const ProgramRun rotated =
            qvtest::run_program(root_.path(rotation[6]), args, changing_user());
        EXPECT_EQ(rotated.status, 0) << rotated.err;
    });
    const std::string logs = alice.path("logs/");
    EXPECT_FALSE(fs::exists(logs + "qvlog"));
    EXPECT_NE(qvtest::read_file(logs + "qvlog.1").find("from=<nuisance@annoy.example>"),
              std::string::npos);
    // The log search finds the line in the generation the rotation made.
    const ProgramRun found =
        qvtest::run_program(installed("quorvane-logsearch"),
                            {"-D", logs, "-f", "nuisance@annoy.example"}, changing_user());
    EXPECT_NE(found.out.find("from=<nuisance@annoy.example>"), std::string::npos)
        << found.out << found.err;
    EXPECT_EQ(differences_from_readme(root_, rows_), std::vector<std::string>{});
}

}  // namespace
