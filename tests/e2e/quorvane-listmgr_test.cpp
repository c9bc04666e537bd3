// The list manager run as a program: its operations on the administrator's lists, name lists and
// range files as a sequence of runs with their output and the files after them; its command-line
// refusals; its callers; the homes root may work in; hosting users' trees with planted links, hard
// links and named pipes; and edits of one list by many runs at once. The hosting users are in the
// account database the program sees (a mount sandbox), as root's runs on their levels need.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/qv_list_reader.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::TempRoot;

const char kProgram[] = "quorvane-listmgr";
constexpr const char *kRoot = nullptr;  // run as root

struct Account {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

Account account(const char *name) {
    Account a;
    if (const struct passwd *pw = getpwnam(name)) {
        a.uid = pw->pw_uid;
        a.gid = pw->pw_gid;
    }
    return a;
}

// What root's run prints for a home it may not work in, for the reason given, with the hint that
// follows it for the administrator's directory.
std::string refusal(const std::string &home, const std::string &reason,
                    const std::string &hint = "") {
    return "Error opening file: Invalid home path [" + home + "]: it " + reason +
           "; only a hosting user's own home directory, as the password database has it, holds "
           "a level of its own" + hint + "\n";
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string usage_text() {
    return "Usage: " + qvtest::program_path(kProgram) +
           " -h <arg> [-l] [-a <arg>] [-d <arg>] [-c <arg>] [-C] [-u] [-f] [-k] [-i] [-I] [-b] "
           "[-B] [-O] [-e] [-g] [-s] [-y] [-z] [-Z] [-x] [-r] [-o] [-R] [-E] [-H] \n"
           "\n    Required Arguments\n"
           "\t -h, --home <arg>           The home path prefix to the list file (REQUIRED)\n"
           "\n    Select Operation\n"
           "\t -l, --list                 List all entries in the list file\n"
           "\t -a, --add <arg>            Add a new entry to the list file\n"
           "\t -d, --delete <arg>         Delete an entry from the list file\n"
           "\t -c, --comment <arg>        Add a comment to an entry in the list file, use in "
           "combination with -a or -d\n"
           "\t -C, --convert              Convert file format of ip range list files\n"
           "\n    Select List\n"
           "\t -u, --user_exempt          The user exemption list (when recipient matches, no "
           "checking done)\n"
           "\t -f, --from_wl              The from whitelist (when sender matches, no checking "
           "done)\n"
           "\t -k, --from_bl              The from blacklist (when sender matches, message is "
           "rejected)\n"
           "\t -i, --ip_wl                The ip whitelist (when sending server IP matches, no "
           "checking done)\n"
           "\t -I, --ip_range_wl          The ip range whitelist (when sending server IP is "
           "within range, no checking done)\n"
           "\t -b, --ip_bl                The ip blacklist (when sending server IP matches, "
           "message is rejected)\n"
           "\t -B, --ip_range_bl          The ip range blacklist (when sending server IP is "
           "within range, message is rejected)\n"
           "\t -O, --hostname_bl          The hostname blacklist (when PTR record contains text, "
           "message is rejected)\n"
           "\t -e, --helo_bl              The HELO blacklist (when HELO contains text, message "
           "is rejected)\n"
           "\t -g, --country_bl           The country blacklist (when country of sending server "
           "IP matches, message is rejected)\n"
           "\t -s, --subject_header_bl    The subject header blacklist (when subject header "
           "contains text, message is rejected)\n"
           "\t -y, --attachment_ext_bl    The attachment extensions blacklist (when attachment "
           "filename ends with extension, message is rejected)\n"
           "\t -z, --ip_auth_wl           The ip authentication whitelist (when authenticating "
           "server IP matches, no authentication checks are done)\n"
           "\t -Z, --ip_range_auth_wl     The ip range authentication whitelist (when "
           "authenticating server IP is within range, no authentication checks are done)\n"
           "\t -x, --user_auth_wl         The user authentication whitelist (when "
           "authentication user matches, no authentication checks are done)\n"
           "\t -r, --ip_rl_exempt         The inbound ratelimiter exemption list (when sending "
           "server IP matches, no rate limiting done)\n"
           "\t -o, --user_rl_exempt       The outbound ratelimiter exemption list (when "
           "authenticated user matches, no rate limiting done)\n"
           "\t -R, --rbl_available        The available RBL list\n"
           "\t -E, --rbl_enabled          The enabled RBL list\n"
           "\n    Miscellaneous Arguments\n"
           "\t -H, --help                 Prints this usage\n";
}

// Path -> (content or link target, owner, mode) of everything below `dir`, except `skip`.
std::map<std::string, std::string> state_of(const std::string &dir, const std::string &skip = "") {
    std::map<std::string, std::string> state;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().string();
        if (!skip.empty() && (path == skip || path.starts_with(skip + "/"))) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        std::ostringstream entry;
        entry << st.st_uid << ':' << st.st_gid << ' ' << std::oct << (st.st_mode & 0177777) << ' ';
        if (S_ISLNK(st.st_mode)) {
            entry << "-> " << fs::read_symlink(path).string();
        } else if (S_ISREG(st.st_mode)) {
            entry << qvtest::read_file(path);
        }
        state[path] = entry.str();
    }
    return state;
}

class ListManager : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || account("quorvane").uid == static_cast<uid_t>(-1) ||
            account("mailnull").uid == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "needs root and the accounts quorvane and mailnull";
        }
        qvtest::lay_out_installed_tree(root);
        admin = root.path("/etc/quorvane");
        accounts = root.mkdirs("/accounts");
    }

    static void give(const std::string &path, const Account &to) {
        ASSERT_EQ(lchown(path.c_str(), to.uid, to.gid), 0) << path;
    }
    static void give(const std::string &path, const qvtest::HostingUser &to) {
        give(path, Account{to.uid, to.gid});
    }

    // A hosting user of an ID of its own: the home (of mode `mode`) and its quorvane/ tree, as
    // hosting.h lays them out, whom the account database inside sandboxed() knows by `name`.
    qvtest::HostingUser hosting_user(const std::string &name, mode_t mode = 0711) {
        users.push_back(qvtest::make_hosting_user(root, name, next_uid++, mode));
        qvtest::account_database(accounts, users);
        return users.back();
    }

    // Runs `body` where the account database knows the hosting users (those made inside it too);
    // each run takes the program's syslog lines as it ends, so that the socket never fills up.
    void sandboxed(const std::function<void()> &body) {
        QV_RUN_IN_MOUNT_SANDBOX(qvtest::account_database(accounts, users),
                                [&](qvtest::Syslog &syslog) {
                                    syslog_ = &syslog;
                                    body();
                                    syslog_ = nullptr;
                                });
    }

    ProgramRun run(const std::vector<std::string> &args, const char *user = kRoot,
                   std::vector<std::string> env = {}) const {
        ProgramOptions options;
        options.user = user;
        // A run that changes its effective user cannot be inspected by the leak check.
        env.push_back(qvtest::kNoLeakCheck);
        options.env = env;
        const ProgramRun result = qvtest::run_program(kProgram, args, options);
        const std::lock_guard<std::mutex> hold(syslog_lock_);
        if (syslog_ != nullptr) syslog_->take();
        return result;
    }

    // True when the program logged `text` (inside sandboxed()).
    bool logged(const std::string &text) const {
        const std::lock_guard<std::mutex> hold(syslog_lock_);
        return syslog_ != nullptr && syslog_->seen(text);
    }

    std::string etc() const { return root.path("/etc"); }
    std::string read_admin(const std::string &name) const {
        return exists(admin + "/" + name) ? qvtest::read_file(admin + "/" + name) : "<none>";
    }

    TempRoot root;
    std::string admin;
    std::string accounts;
    std::vector<qvtest::HostingUser> users;
    uid_t next_uid = 4242;
    qvtest::Syslog *syslog_ = nullptr;  // inside sandboxed()
    mutable std::mutex syslog_lock_;    // runs at once share it
};

TEST_F(ListManager, OperationsOnTheAdministratorsLists) {
    struct Step {
        const char *name;
        std::vector<std::string> args;  // after -h <root>/etc
        int status;
        std::string out;
        std::string err;
        const char *file;      // a list to look at afterwards, or NULL
        std::string content;   // its content ("<none>": absent)
    };
    const Step steps[] = {
        {"listing a missing list", {"-l", "-f"}, 0, "", "", "from_whitelist.lst", "<none>"},
        {"a wildcard entry is stored lower-cased", {"-a", "*@Example.COM", "-k"}, 0, "", "",
         "from_blacklist.lst", "*@example.com\n"},
        {"a name the wildcard matches exists already", {"-a", "Bob@example.com", "-k"}, 1, "",
         "Entry already exists\n", "from_blacklist.lst", "*@example.com\n"},
        {"with a comment the comparison is exact", {"-a", "bob@example.com", "-c", "x", "-k"}, 1,
         "", "Entry not found\n", "from_blacklist.lst", "*@example.com\n"},
        {"a comment for an entry", {"-a", "*@EXAMPLE.com", "-c", "bad senders", "-k"}, 0, "", "",
         "from_blacklist.lst", "*@example.com\n\tbad senders\n"},
        {"listing shows comment lines", {"-l", "-k"}, 0, "*@example.com\n\tbad senders\n", "",
         nullptr, ""},
        {"deleting the comment keeps the entry", {"-d", "*@example.COM", "-c", "", "-k"}, 0, "",
         "", "from_blacklist.lst", "*@example.com\n"},
        {"a whitelist entry", {"-a", "Carol@example.org", "-f"}, 0, "", "", "from_whitelist.lst",
         "carol@example.org\n"},
        {"a blacklist refuses what its whitelist holds", {"-a", "carol@example.org", "-k"}, 1, "",
         "Entry is present in the opposite table\n", "from_blacklist.lst", "*@example.com\n"},
        {"a whitelist never refuses for its blacklist", {"-a", "dave@example.com", "-f"}, 0, "",
         "", "from_whitelist.lst", "carol@example.org\ndave@example.com\n"},
        {"deleting is exact on the lower-cased entry", {"-d", "DAVE@example.com", "-f"}, 0, "",
         "", "from_whitelist.lst", "carol@example.org\n"},
        {"deleting what is not there", {"-d", "nobody@example.com", "-f"}, 1, "",
         "Entry not found\n", "from_whitelist.lst", "carol@example.org\n"},
        {"an IP blacklist refuses its whitelist's entries", {"-a", "192.0.2.7", "-i"}, 0, "", "",
         "ip_whitelist.lst", "192.0.2.7\n"},
        {"", {"-a", "192.0.2.7", "-b"}, 1, "", "Entry is present in the opposite table\n",
         "ip_blacklist.lst", "<none>"},
        // Block-list names: lower-cased up to the first blank, on adding and on deleting alike.
        {"a block-list name with a note", {"-a", "Zen.Example.ORG Main Zone", "-E"}, 0, "", "",
         "rbl.enabled", "zen.example.org Main Zone\n"},
        {"names compare exactly", {"-a", "zen.example.org main zone", "-E"}, 0, "", "",
         "rbl.enabled", "zen.example.org Main Zone\nzen.example.org main zone\n"},
        {"the same entry is deleted", {"-d", "Zen.Example.ORG Main Zone", "-E"}, 0, "", "",
         "rbl.enabled", "zen.example.org main zone\n"},
        {"available names alike", {"-a", "BL.Example.NET Spare", "-R"}, 0, "", "",
         "rbl.available", "bl.example.net Spare\n"},
        {"", {"-d", "BL.Example.NET Spare", "-R"}, 0, "", "", "rbl.available", ""},
        // Range files.
        {"a range with a comment", {"-a", "192.0.2.1-192.0.2.9", "-c", "office", "-B"}, 0, "", "",
         nullptr, ""},
        {"", {"-l", "-B"}, 0, "192.0.2.1 - 192.0.2.9\n\toffice\n", "", nullptr, ""},
        {"the same range again", {"-a", "192.0.2.1-192.0.2.9", "-B"}, 1, "",
         "Entry already exists\n", nullptr, ""},
        {"deleting with -c clears the comment", {"-d", "192.0.2.1-192.0.2.9", "-c", "x", "-B"}, 0,
         "", "", nullptr, ""},
        {"", {"-l", "-B"}, 0, "192.0.2.1 - 192.0.2.9\n", "", nullptr, ""},
        {"an empty end", {"-a", "192.0.2.1-", "-B"}, 1, "", "Invalid arguments to add\n",
         nullptr, ""},
        {"one address", {"-a", "192.0.2.1", "-B"}, 1, "",
         "Invalid range. Please use form x.x.x.x-y.y.y.y\n", nullptr, ""},
        {"three parts", {"-a", "192.0.2.1-192.0.2.2-192.0.2.3", "-B"}, 1, "",
         "Invalid range. Please use form x.x.x.x-y.y.y.y\n", nullptr, ""},
        {"deleting the range", {"-d", "192.0.2.1-192.0.2.9", "-B"}, 0, "", "", nullptr, ""},
        {"deleting an absent range is no failure", {"-d", "192.0.2.1-192.0.2.9", "-B"}, 0, "", "",
         nullptr, ""},
        {"", {"-l", "-B"}, 0, "", "", nullptr, ""},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.name) + " " + testing::PrintToString(s.args));
        std::vector<std::string> args{"-h", etc()};
        args.insert(args.end(), s.args.begin(), s.args.end());
        const ProgramRun r = run(args);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.out, s.out);
        EXPECT_EQ(r.err, s.err);
        if (s.file != nullptr) {
            EXPECT_EQ(read_admin(s.file), s.content);
        }
    }
    // The prefix with a trailing '/' names the same level; listed control characters show as '?'.
    qvtest::write_file(admin + "/helo_blacklist.lst", "evil\x1b[2Jhelo\n\tnote\r\n\n");
    const ProgramRun r = run({"-h", etc() + "/", "-l", "-e"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "evil?[2Jhelo\n\tnote\n");
}

TEST_F(ListManager, RangeFilesAreConverted) {
    const std::vector<qvtest::RangeRecord> records = {{"198.51.100.1", "198.51.100.20"},
                                                      {"203.0.113.5", "203.0.113.5"}};
    for (const char *file : {"ip_whitelist.range", "ip_blacklist.range", "ip_auth_whitelist.range"}) {
        qvtest::write_file(admin + "/" + file, qvtest::range_file_bytes(records, 1));
        give(admin + "/" + file, account("quorvane"));
    }
    EXPECT_EQ(run({"-h", etc(), "-a", "192.0.2.1-192.0.2.2", "-I"}).err,
              "Legacy format detected, abort\n");
    for (const char *list : {"-I", "-B", "-Z"}) {
        SCOPED_TRACE(list);
        ProgramRun r = run({"-h", etc(), "-C", list});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run({"-h", etc(), "-l", list});
        EXPECT_EQ(r.out, "198.51.100.1 - 198.51.100.20\n203.0.113.5 - 203.0.113.5\n");
        // Converted again, and then edited.
        EXPECT_EQ(run({"-h", etc(), "-C", list}).status, 0);
        EXPECT_EQ(run({"-h", etc(), "-a", "192.0.2.1-192.0.2.2", list}).status, 0);
    }
    EXPECT_EQ(read_admin("ip_whitelist.range")[8], '\x02');
    // A missing file counts as converted.
    fs::remove(admin + "/ip_auth_whitelist.range");
    EXPECT_EQ(run({"-h", etc(), "-C", "-Z"}).status, 0);
}

TEST_F(ListManager, CommandLineRefusals) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;    // standard error
        bool usage_to_out;  // the usage follows on standard output
    };
    const std::string e = etc();
    const Case cases[] = {
        {"no operation", {"-h", e, "-f"}, "Must specify exactly one operation\n", true},
        {"two operations", {"-h", e, "-a", "x", "-d", "y", "-f"},
         "Must specify exactly one operation\n", true},
        {"add and list", {"-h", e, "-a", "x", "-l", "-f"}, "Must specify exactly one operation\n",
         true},
        {"a comment with -l", {"-h", e, "-l", "-c", "x", "-f"},
         "Cannot specify comment without add or delete operation\n", true},
        {"a comment with -C", {"-h", e, "-C", "-c", "x", "-B"},
         "Cannot specify comment without add or delete operation\n", true},
        {"-C on a plain list", {"-h", e, "-C", "-b"},
         "Can only specify convert operation on ip range list files\n", true},
        {"-C without a list", {"-h", e, "-C"},
         "Can only specify convert operation on ip range list files\n", true},
        {"a comment without a list", {"-h", e, "-a", "x", "-c", "y"},
         "Must specify a list file to operate on\n", true},
        {"a comment on a block-list name", {"-h", e, "-a", "x", "-c", "y", "-E"},
         "Cannot specify comment on RBL list files\n", true},
        {"", {"-h", e, "-d", "x", "-c", "y", "-R"}, "Cannot specify comment on RBL list files\n",
         true},
        {"no list", {"-h", e, "-l"}, "Must specify a list file to operate on\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + testing::PrintToString(c.args));
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.usage_to_out ? usage_text() : "");
    }
    // What the option parser itself refuses: the usage, then its complaint, on standard error.
    const Case parser[] = {
        {"list and convert", {"-h", e, "-l", "-C", "-I"},
         "\nCannot specify both switch arguments --list and --convert\n", false},
        {"two lists", {"-h", e, "-l", "-f", "-k"},
         "\nCannot specify both switch arguments --from_wl and --from_bl\n", false},
        {"no home", {"-l", "-f"}, "\nArgument Missing: -h, --home <arg>\n", false},
        {"an empty entry", {"-h", e, "-a", "", "-f"},
         "Argument to -a, --add cannot be empty string\n", false},
    };
    for (const Case &c : parser) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const ProgramRun help = run({"-H"});
    EXPECT_EQ(help.status, 1);
    EXPECT_EQ(help.out, usage_text());
    EXPECT_FALSE(exists(admin + "/from_whitelist.lst"));
}

TEST_F(ListManager, OnlyPrivilegedCallersReachTheAdministratorsLevel) {
    qvtest::write_file(admin + "/from_whitelist.lst", "a@example.com\n");
    give(admin + "/from_whitelist.lst", account("quorvane"));
    const std::string refused =
        "attempt to access root configurations by user " + std::to_string(account("mailnull").uid);
    for (const std::string &prefix : {etc(), etc() + "/", etc() + "//", etc() + "/./"}) {
        SCOPED_TRACE(prefix);
        ProgramRun r = run({"-h", prefix, "-l", "-f"}, "mailnull", {"VERBOSEDEBUG=1"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        r = run({"-h", prefix, "-a", "b@example.com", "-f"}, "mailnull");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(read_admin("from_whitelist.lst"), "a@example.com\n");
    for (const char *user : {kRoot, "quorvane"}) {
        const ProgramRun r = run({"-h", etc(), "-l", "-f"}, user);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "a@example.com\n");
    }
    // The lists belong to the service account and its group, and stay so after an edit by root.
    for (const char *user : {kRoot, "quorvane"}) {
        const ProgramRun r = run({"-h", etc(), "-a", std::string(user ? user : "root") + "@example.com", "-f"}, user);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat((admin + "/from_whitelist.lst").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, account("quorvane").uid);
        EXPECT_EQ(st.st_gid, account("quorvane").gid);
    }
    EXPECT_EQ(read_admin("from_whitelist.lst"),
              "a@example.com\nroot@example.com\nquorvane@example.com\n");
}

// Root may spell the administrator's level in any way that names its directory: it is the
// administrator's level, worked on as the service account, and every list it leaves is one the
// next edit can open. A home of root's that is not that level is no hosting user's level and is
// refused before anything is made there.
TEST_F(ListManager, TheAdministratorsLevelHoweverRootSpellsIt) {
    const std::string below_root = root.dir();
    struct Spelling {
        std::string prefix;
        bool from_the_root;  // run with the root as the working directory
    };
    const Spelling spellings[] = {
        {below_root + "//etc", false},      {below_root + "/etc/.", false},
        {below_root + "/etc//", false},     {below_root + "/etc/quorvane/..", false},
        {"etc/", true},                     {"./etc", true},
        {"etc", true},
    };
    std::string expected;
    int n = 0;
    for (const Spelling &spelling : spellings) {
        SCOPED_TRACE(spelling.prefix);
        const std::string entry = "spelled" + std::to_string(++n) + "@example.com";
        ProgramOptions options;
        options.env = {qvtest::kNoLeakCheck};
        if (spelling.from_the_root) {
            options.before_exec = [&] {
                if (chdir(below_root.c_str()) != 0) _exit(125);
            };
        }
        ProgramRun r = qvtest::run_program(
            kProgram, {"-h", spelling.prefix, "-a", entry, "-f"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        expected += entry + "\n";
        // The next edit as the administrator's level is always spelled.
        r = run({"-h", etc(), "-a", "next" + std::to_string(n) + "@example.com", "-f"});
        EXPECT_EQ(r.status, 0) << r.err;
        expected += "next" + std::to_string(n) + "@example.com\n";
        // Every list and lock file there is the service account's.
        for (const auto &entry_in_admin : fs::directory_iterator(admin)) {
            struct stat st {};
            ASSERT_EQ(lstat(entry_in_admin.path().c_str(), &st), 0);
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(st.st_uid, account("quorvane").uid) << entry_in_admin.path();
            }
        }
    }
    EXPECT_EQ(read_admin("from_whitelist.lst"), expected);

    // Homes of root's that are not the administrator's level, and a user's link to /etc.
    const std::string srv = root.mkdirs("/srv/quorvane");
    const std::string bob = hosting_user("bob").home;
    ASSERT_EQ(symlink(etc().c_str(), (bob + "/etc").c_str()), 0);
    const std::pair<std::string, const char *> homes[] = {
        {root.path("/srv"), "belongs to root"},
        {root.path("/home/.."), "belongs to root"},
        {root.path("/home"), "belongs to root"},
        {bob + "/etc", "is a symbolic link"}};
    for (const auto &[home, reason] : homes) {
        SCOPED_TRACE(home);
        const auto before = state_of(root.dir());
        const ProgramRun r = run({"-h", home, "-a", "x@example.com", "-f"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal(home, reason));
        EXPECT_EQ(state_of(root.dir()), before);
    }
}

// Started by root for the administrator's level, the program is the service account for good
// before it reads the lists: while a writer holds a list's lock, the waiting edit shows its
// identity, and then goes on.
TEST_F(ListManager, TheAdministratorsLevelIsWorkedOnAsTheServiceAccountForGood) {
    ASSERT_EQ(run({"-h", etc(), "-a", "first@example.com", "-f"}).status, 0);
    const qvtest::LockWaiter editor = qvtest::waiter_for_lock(
        admin + "/from_whitelist.lst.hflock",
        [&] { return run({"-h", etc(), "-a", "second@example.com", "-f"}); });
    EXPECT_EQ(editor.holders, 1u);
    EXPECT_TRUE(qvtest::is_account_for_good(editor.identity, "quorvane")) << editor.identity.raw;
    EXPECT_EQ(editor.run.status, 0);
    EXPECT_EQ(read_admin("from_whitelist.lst"), "first@example.com\nsecond@example.com\n");
}

// Root goes over to the owner of a hosting user's level for good, and only for a hosting user's
// own home as the password database has it: any other directory, however the path reaches it, is
// refused with the reason before anything is done there. The level is the one below the home that
// was checked, whatever links a '..' in the text would have passed through.
TEST_F(ListManager, RootWorksOnlyBelowAHostingUsersOwnHome) {
    const qvtest::HostingUser bob = hosting_user("bob");
    // A system account's directory with a level of its own and directories deeper in it; one of
    // the service account's; root's home.
    const std::string service = root.mkdirs("/var/lib/somesvc/a/b");
    root.mkdirs("/var/lib/somesvc/quorvane");
    for (const char *dir : {"", "/a", "/a/b", "/quorvane"}) {
        give(root.path("/var/lib/somesvc") + dir, account("mailnull"));
    }
    const std::string own = root.mkdirs("/var/lib/quorvane-own/quorvane");
    give(own, account("quorvane"));
    give(root.path("/var/lib/quorvane-own"), account("quorvane"));
    const std::string root_home = root.mkdirs("/root/quorvane", 0700);
    // The user's links: to the system account's directory, to the directory above it, and into
    // it two levels deep (in the home and in the user's tree).
    const std::pair<std::string, std::string> links[] = {
        {bob.home + "/svc", root.path("/var/lib/somesvc")},
        {bob.home + "/lib", root.path("/var/lib")},
        {bob.home + "/deep", service},
        {bob.path("deep"), service}};
    for (const auto &[at, to] : links) {
        ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
        give(at, bob);
    }
    const std::string mailnull = std::to_string(account("mailnull").uid);
    struct Case {
        const char *name;
        std::string home;
        std::string reason;
        std::string hint = "";  // after the refusal
    };
    const Case cases[] = {
        {"a system account's directory", root.path("/var/lib/somesvc"),
         "belongs to the system account " + mailnull},
        {"the administrator's directory for its prefix", admin, "belongs to the service account",
         " (the administrator's level is -h " + root.path("/etc") + ")"},
        {"the service account's directory", root.path("/var/lib/quorvane-own"),
         "belongs to the service account"},
        {"root's home", root.path("/root"), "belongs to root"},
        {"a link of the user's", bob.home + "/svc", "is a symbolic link"},
        {"through a link of the user's", bob.home + "/lib/somesvc",
         "cannot be reached: Too many levels of symbolic links"},
        // The text leads through the link into the system account's directory; its normal form
        // is the root's /home.
        {"'..' after a link of the user's", bob.home + "/deep/../..", "belongs to root"},
    };
    sandboxed([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const auto before = state_of(root.dir());
            const ProgramRun r = run({"-h", c.home, "-a", "x@example.com", "-f"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, refusal(c.home, c.reason, c.hint));
            EXPECT_TRUE(logged("Invalid home path [" + c.home + "]: it " + c.reason));
            EXPECT_EQ(state_of(root.dir()), before);
        }
        // The user's own home however it is spelled, a '..' through the user's link in the tree
        // included: the edit lands in the user's own list, which is the user's.
        const auto service_before = state_of(root.path("/var/lib"));
        const std::string spellings[] = {bob.home, root.dir() + "//home/./bob/",
                                         bob.path("deep/../..")};
        std::string expected;
        int n = 0;
        for (const std::string &home : spellings) {
            SCOPED_TRACE(home);
            const std::string entry = "spelled" + std::to_string(++n) + "@example.com";
            const ProgramRun r = run({"-h", home, "-a", entry, "-f"});
            EXPECT_EQ(r.status, 0) << r.err;
            expected += entry + "\n";
        }
        EXPECT_EQ(qvtest::read_file(bob.path("from_whitelist.lst")), expected);
        for (const std::string &made :
             {bob.path("from_whitelist.lst"), bob.path("from_whitelist.lst.hflock")}) {
            struct stat st {};
            ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, bob.uid) << made;
            EXPECT_EQ(st.st_gid, bob.gid) << made;
        }
        EXPECT_EQ(state_of(root.path("/var/lib")), service_before);
    });
}

TEST_F(ListManager, HostingUsersListsBelongToThem) {
    const qvtest::HostingUser bob = hosting_user("bob");
    const std::string home = bob.home;
    const std::string list = home + "/quorvane/to_whitelist.lst";
    sandboxed([&] {
        ProgramRun r = run({"-h", home, "-a", "Sales@Bob.example", "-u"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qvtest::read_file(list), "sales@bob.example\n");
        for (const std::string &made : {list, list + ".hflock"}) {
            struct stat st {};
            ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, bob.uid) << made;
        }
        // The user edits and lists the same list with the user's own identity.
        r = run({"-h", home + "/", "-a", "info@bob.example", "-c", "front desk", "-u"}, "bob");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Entry not found\n");
        r = run({"-h", home, "-a", "info@bob.example", "-u"}, "bob");
        EXPECT_EQ(r.status, 0) << r.err;
        r = run({"-h", home, "-l", "-u"}, "bob");
        EXPECT_EQ(r.out, "sales@bob.example\ninfo@bob.example\n");
        r = run({"-h", home, "-a", "192.0.2.1-192.0.2.3", "-c", "shop", "-Z"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({"-h", home, "-l", "-Z"}, "bob");
        EXPECT_EQ(r.out, "192.0.2.1 - 192.0.2.3\n\tshop\n");
        // A home that does not exist, or that is not a directory.
        const std::pair<std::string, const char *> missing[] = {
            {root.path("/home/nobody"), "does not exist"}, {list, "is not a directory"}};
        for (const auto &[path, reason] : missing) {
            r = run({"-h", path, "-a", "x@example.com", "-u"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, refusal(path, reason));
        }
    });
}

// A hosting user may plant anything in ~/quorvane. Whatever root is asked to do there, nothing
// outside the user's tree is read, written or handed over, and nothing waits on a pipe.
TEST_F(ListManager, PlantedLinksHardLinksAndPipesInAUsersTree) {
    const qvtest::HostingUser bob = hosting_user("bob");
    const std::string tree = bob.home + "/quorvane";
    const std::string secret = root.write("/secret", "root's secret\n", 0600);
    const std::string shared = root.write("/shared", "root's list\n", 0644);
    qvtest::write_file(admin + "/from_whitelist.lst", "admin@example.com\n");
    give(admin + "/from_whitelist.lst", account("quorvane"));

    struct Plant {
        const char *name;   // in the user's tree
        const char *kind;   // "link" to the secret, "hard" link to the shared file, "fifo"
    };
    const Plant plants[] = {
        {"from_whitelist.lst", "link"},     {"to_whitelist.lst", "hard"},
        {"from_blacklist.lst", "fifo"},     {"ip_blacklist.range", "link"},
        {"ip_whitelist.range", "fifo"},     {"ip_auth_whitelist.range", "hard"},
        {"rbl.enabled.hflock", "link"},     {"helo_blacklist.lst.hflock", "fifo"},
    };
    for (const Plant &p : plants) {
        const std::string at = tree + "/" + p.name;
        const std::string kind = p.kind;
        if (kind == "link") {
            ASSERT_EQ(symlink(secret.c_str(), at.c_str()), 0);
        } else if (kind == "hard") {
            ASSERT_EQ(link(shared.c_str(), at.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        }
        if (kind != "hard") give(at, bob);
    }
    // Another user's tree that is a link to the administrator's level.
    const qvtest::HostingUser carol = hosting_user("carol");
    fs::remove_all(carol.home + "/quorvane");
    ASSERT_EQ(symlink(admin.c_str(), (carol.home + "/quorvane").c_str()), 0);
    give(carol.home + "/quorvane", carol);

    const auto outside_before = state_of(root.dir(), tree);

    struct Case {
        std::vector<std::string> args;  // after -h <home>
        const char *home;               // "bob" or "carol"
    };
    const Case cases[] = {
        {{"-l", "-f"}, "bob"},
        {{"-a", "x@example.com", "-f"}, "bob"},
        {{"-d", "x@example.com", "-f"}, "bob"},
        {{"-l", "-u"}, "bob"},
        {{"-a", "x@example.com", "-u"}, "bob"},
        {{"-d", "root's list", "-u"}, "bob"},
        {{"-l", "-k"}, "bob"},
        {{"-a", "x@example.com", "-k"}, "bob"},
        {{"-d", "x@example.com", "-c", "", "-k"}, "bob"},
        {{"-l", "-B"}, "bob"},
        {{"-a", "192.0.2.1-192.0.2.2", "-B"}, "bob"},
        {{"-d", "192.0.2.1-192.0.2.2", "-B"}, "bob"},
        {{"-C", "-B"}, "bob"},
        {{"-l", "-I"}, "bob"},
        {{"-a", "192.0.2.1-192.0.2.2", "-I"}, "bob"},
        {{"-C", "-I"}, "bob"},
        {{"-a", "192.0.2.1-192.0.2.2", "-Z"}, "bob"},
        {{"-a", "zen.example.org", "-E"}, "bob"},
        {{"-a", "evil.example", "-e"}, "bob"},
        {{"-l", "-f"}, "carol"},
        {{"-a", "x@example.com", "-f"}, "carol"},
        {{"-d", "admin@example.com", "-f"}, "carol"},
    };
    sandboxed([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.home) + " " + testing::PrintToString(c.args));
            std::vector<std::string> args{"-h", root.path(std::string("/home/") + c.home)};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ProgramRun r = run(args);
            EXPECT_EQ(r.out.find("root's"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("admin@"), std::string::npos) << r.out;
            EXPECT_EQ(state_of(root.dir(), tree), outside_before);
        }
    });
    // What the runs left in the tree is the user's (the hard links are the shared file).
    for (const auto &entry : fs::recursive_directory_iterator(tree)) {
        struct stat st {};
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) continue;
        EXPECT_EQ(st.st_uid, bob.uid) << entry.path();
    }
    EXPECT_EQ(qvtest::read_file(shared), "root's list\n");
}

// A hosting user's lists and range files are listed whatever the mode hosting servers give the
// home, by every caller that may: root (as the user), the service account (as itself) and the
// user.
TEST_F(ListManager, ListsAHostingUsersTreeThroughHomesOfEveryMode) {
    struct Caller {
        const char *name;
        const char *user;
    };
    const Caller callers[] = {
        {"root", kRoot}, {"service account", "quorvane"}, {"the user", "bob"}};
    const qvtest::HostingUser bob = hosting_user("bob");
    bob.write("from_blacklist.lst", "pest@annoy.example\n\tpests\n");
    bob.write("ip_blacklist.range",
              qvtest::range_file_bytes({{"192.0.2.1", "192.0.2.9", "office"}}));
    sandboxed([&] {
        for (const mode_t mode : qvtest::kHostingHomeModes) {
            ASSERT_EQ(chmod(bob.home.c_str(), mode), 0);
            for (const Caller &caller : callers) {
                SCOPED_TRACE(testing::Message()
                             << "home " << std::oct << mode << " by " << caller.name);
                ProgramRun r = run({"-h", bob.home, "-l", "-k"}, caller.user);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out + r.err, "pest@annoy.example\n\tpests\n");
                r = run({"-h", bob.home, "-l", "-B"}, caller.user);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out + r.err, "192.0.2.1 - 192.0.2.9\n\toffice\n");
            }
        }
        // A list longer than the bound of what root copies from a program of the user's still
        // reaches root whole: it is as long as the list layer reads.
        const std::string ordinary = qvtest::ordinary_list(150000, "*@pal.example");
        ASSERT_GT(ordinary.size(), static_cast<size_t>(QV_PROGRAM_OUTPUT_MAX_BYTES));
        bob.write("from_whitelist.lst", ordinary);
        const ProgramRun whole = run({"-h", bob.home, "-l", "-f"}, kRoot);
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_TRUE(whole.out == ordinary) << whole.out.size() << " of " << ordinary.size();
        EXPECT_EQ(whole.err, "");
    });
}

// A hosting user's list or range file larger than an edit takes is refused with a message and
// left whole.
TEST_F(ListManager, AUsersFileTooLargeToEditIsLeftWhole) {
    const qvtest::HostingUser bob = hosting_user("bob");
    const std::string list =
        bob.write("from_blacklist.lst", std::string(QV_USER_LIST_CAP, '#') + "\n");
    const std::string range = bob.write(
        "ip_blacklist.range", qvtest::range_file_header(2, 1) +
                                  std::string(QV_USER_RANGE_CAP, '\0'));
    const std::string list_before = qvtest::read_file(list);
    const std::string range_before = qvtest::read_file(range);
    sandboxed([&] {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-a", "x@example.com", "-k"},
              std::vector<std::string>{"-d", "x@example.com", "-k"},
              std::vector<std::string>{"-a", "192.0.2.1-192.0.2.9", "-B"},
              std::vector<std::string>{"-d", "192.0.2.1-192.0.2.9", "-B"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            std::vector<std::string> full{"-h", bob.home};
            full.insert(full.end(), args.begin(), args.end());
            const ProgramRun r = run(full);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out + r.err, std::string(QV_EDIT_TOO_LARGE) + "\n");
        }
    });
    EXPECT_EQ(qvtest::read_file(list), list_before);
    EXPECT_EQ(qvtest::read_file(range), range_before);
}

TEST_F(ListManager, RunsAtOnceLoseNoEdit) {
    const std::string home = hosting_user("bob").home;
    constexpr int kRuns = 12;
    struct Target {
        std::string prefix;
        std::string list;
        std::string file;
    };
    const Target targets[] = {{etc(), "-f", admin + "/from_whitelist.lst"},
                              {etc(), "-B", admin + "/ip_blacklist.range"},
                              {home, "-u", home + "/quorvane/to_whitelist.lst"}};
    sandboxed([&] {
        for (const Target &t : targets) {
            SCOPED_TRACE(t.list);
            std::vector<std::future<ProgramRun>> runs;
            std::set<std::string> expected;
            for (int i = 0; i < kRuns; ++i) {
                const std::string n = std::to_string(i + 1);
                const std::string entry = t.list == "-B" ? "192.0.2." + n + "-192.0.2." + n
                                                         : "user" + n + "@example.com";
                expected.insert(t.list == "-B" ? "192.0.2." + n + " - 192.0.2." + n : entry);
                runs.push_back(std::async(std::launch::async, [this, t, entry] {
                    return run({"-h", t.prefix, "-a", entry, t.list});
                }));
            }
            for (auto &f : runs) {
                const ProgramRun r = f.get();
                EXPECT_EQ(r.status, 0) << r.err;
            }
            const ProgramRun listed = run({"-h", t.prefix, "-l", t.list});
            std::multiset<std::string> lines;
            std::istringstream in(listed.out);
            for (std::string line; std::getline(in, line);) lines.insert(line);
            EXPECT_EQ(lines, std::multiset<std::string>(expected.begin(), expected.end()));
        }
    });
}

}  // namespace
