// quorvane-user-rules run as a program, as root, over hosting users' homes in a temporary
// installation root: each home belongs to a hosting user of its own, known to the account
// database the program sees (a mount sandbox), who may have planted anything in their own tree.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/quorvane-ds-funcs.h"
#include "engine/quorvane-file.h"
#include "library/hf_list.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"
#include "tools/user-rules/qur_utils.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ProgramRun;
using qvtest::TempRoot;

std::string usage() {
    return "Usage: " + qvtest::program_path("quorvane-user-rules") +
           " -[edf] -[si] <argument>\n\n"
           "  Exactly one boolean flag is set:\n"
           "    -e <no argument> - boolean flag to indicate 'Enable'\n"
           "    -d <no argument> - boolean flag to indicate 'Disable'\n"
           "    -f <no argument> - boolean flag to indicate 'Flag only'\n\n"
           "  Either the spamrule or ip reputation list is set\n"
           "    -s <name of spam rule to operate on>\n"
           "    -i <number of IP reputation list to operate on>\n\n";
}

// What a file is: "<missing>", or its content; with the owner when it is not the user.
struct FileState {
    std::string content;
    bool users = true;
    bool operator==(const FileState &) const = default;
};

void PrintTo(const FileState &f, std::ostream *os) {
    *os << "[" << f.content << "]" << (f.users ? "" : " (not the user's)");
}

class UserRules : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs as root";
        root.open_up();
        root.mkdirs("/etc/quorvane/db");
        root.write("/etc/quorvane/qbl/lists_to_update", "37\n\n52\n");
        accounts = root.mkdirs("/accounts");
    }

    // A hosting user's home (mode 0711) with its control directory, registered for `domain`;
    // the user is one of its own, whom the account database inside sandboxed() knows.
    std::string user(const std::string &name, const std::string &domain, bool control = true) {
        qvtest::HostingUser made;
        made.home = root.mkdirs("/home/" + name, 0711);
        made.uid = made.gid = next_uid++;
        users.push_back(made);
        qvtest::account_database(accounts, users);
        give(made.home);
        if (control) {
            give(root.mkdirs("/home/" + name + "/quorvane"));
            give(root.mkdirs("/home/" + name + "/quorvane/control"));
        }
        EXPECT_EQ(protectDomain(domain.c_str(), made.home.c_str(), true), nullptr);
        return made.home;
    }

    // The user whose home holds `path` (the one made last there).
    const qvtest::HostingUser &owner(const std::string &path) const {
        for (auto user = users.rbegin(); user != users.rend(); ++user) {
            if (path == user->home || path.starts_with(user->home + "/")) return *user;
        }
        throw std::runtime_error("no user's home holds " + path);
    }

    void give(const std::string &path) {
        ASSERT_EQ(lchown(path.c_str(), owner(path).uid, owner(path).gid), 0) << path;
    }

    // Writes a file of the user's control directory as the user has it.
    void plant(const std::string &home, const std::string &name, const std::string &content) {
        const std::string path = home + "/quorvane/control/" + name;
        qvtest::write_file(path, content);
        give(path);
    }

    FileState state(const std::string &home, const std::string &name) {
        const std::string path = home + "/quorvane/control/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return {"<missing>", true};
        return {qvtest::read_file(path), S_ISREG(st.st_mode) && st.st_uid == owner(home).uid &&
                                             st.st_gid == owner(home).gid && st.st_nlink == 1};
    }

    ProgramRun run(const std::vector<std::string> &args) {
        const ProgramRun result = qvtest::run_program("quorvane-user-rules", args);
        if (syslog_ != nullptr) syslog_->take();
        return result;
    }

    // Runs `body` where the account database knows the users (those made inside it too); each
    // run takes the programs' syslog lines as it ends, so that the socket never fills up.
    void sandboxed(const std::function<void()> &body) {
        QV_RUN_IN_MOUNT_SANDBOX(qvtest::account_database(accounts, users),
                                [&](qvtest::Syslog &syslog) {
                                    syslog_ = &syslog;
                                    body();
                                });
    }

    TempRoot root;
    std::string accounts;
    std::vector<qvtest::HostingUser> users;
    uid_t next_uid = 4242;
    qvtest::Syslog *syslog_ = nullptr;  // inside sandboxed()
};

TEST_F(UserRules, CommandLineErrors) {
    sandboxed([&] {
        const std::string home = user("alice", "alice.example");
        struct Case {
            const char *name;
            std::vector<std::string> args;
            std::string complaint;
        };
        const Case cases[] = {
            {"nothing", {}, "No arguments provided\n"},
            {"two flags", {"-e", "-d", "-s", "valid_ptr"}, "Cannot set multiple boolean flags\n"},
            {"same flag twice", {"-f", "-f", "-s", "valid_ptr"}, "Cannot set multiple boolean flags\n"},
            {"rule and list", {"-e", "-s", "valid_ptr", "-i", "37"},
             "Cannot set both spamrule and ip reputation list\n"},
            {"two rules", {"-e", "-s", "valid_ptr", "-s", "require_helo"},
             "Cannot set both spamrule and ip reputation list\n"},
            {"no flag", {"-s", "valid_ptr"}, "Exactly one boolean flag must be set\n"},
            {"no target", {"-e"}, "Either the spamrule or ip reputation list must be set\n"},
            {"a rule that is no server policy", {"-e", "-s", "rbl_check"},
             "the rule [rbl_check] is not a server policy\n"},
            {"a part of a rule's name", {"-e", "-s", "valid_pt"},
             "the rule [valid_pt] is not a server policy\n"},
            {"a list that is not downloaded", {"-d", "-i", "99"}, "the list [99] is not a qbl list\n"},
            {"a part of a list number", {"-d", "-i", "3"}, "the list [3] is not a qbl list\n"},
            {"an empty list number", {"-d", "-i", ""}, "the list [] is not a qbl list\n"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const ProgramRun result = run(c.args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.complaint + usage());
        }
        EXPECT_EQ(state(home, "rules.enabled").content, "<missing>");
        EXPECT_EQ(state(home, "qbl.enabled").content, "<missing>");

        // Without the lists file no number is a list.
        ASSERT_EQ(unlink(root.path("/etc/quorvane/qbl/lists_to_update").c_str()), 0);
        EXPECT_EQ(run({"-e", "-i", "37"}).err, "the list [37] is not a qbl list\n" + usage());

        // An unknown letter is reported and ignored.
        const ProgramRun result = run({"-e", "-x", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, qvtest::program_path("quorvane-user-rules") +
                                  ": invalid option -- 'x'\nUnknown option\n");
        EXPECT_EQ(state(home, "rules.enabled").content, "valid_ptr");
    });
}

// One user's lists through a sequence of switches: the three states and their files.
TEST_F(UserRules, SwitchingMovesTheTargetBetweenTheLists) {
    sandboxed([&] {
        const std::string home = user("alice", "alice.example");
        plant(home, "rules.enabled", "check_ip_reverse_dns\nrequire_helo_x");
        plant(home, "rules.flagonly", "valid_ptr\nrequire_helo_x\n");
        struct Step {
            std::vector<std::string> args;
            std::string enabled;
            std::string flagonly;
        };
        const Step steps[] = {
            // Enabling a flag-only rule: appended after a newline, gone from the flag-only list.
            {{"-e", "-s", "valid_ptr"}, "check_ip_reverse_dns\nrequire_helo_x\nvalid_ptr",
             "require_helo_x\n"},
            {{"-f", "-s", "require_helo"}, "check_ip_reverse_dns\nrequire_helo_x\nvalid_ptr\nrequire_helo",
             "require_helo_x\nrequire_helo"},
            // Twice changes nothing; a longer name that begins with the target is another name.
            {{"-f", "-s", "require_helo"}, "check_ip_reverse_dns\nrequire_helo_x\nvalid_ptr\nrequire_helo",
             "require_helo_x\nrequire_helo"},
            {{"-e", "-s", "require_helo"}, "check_ip_reverse_dns\nrequire_helo_x\nvalid_ptr\nrequire_helo",
             "require_helo_x\n"},
            {{"-d", "-s", "require_helo"}, "check_ip_reverse_dns\nrequire_helo_x\nvalid_ptr\n",
             "require_helo_x\n"},
            {{"-d", "-s", "require_helo"}, "check_ip_reverse_dns\nrequire_helo_x\nvalid_ptr\n",
             "require_helo_x\n"},
        };
        for (const Step &step : steps) {
            SCOPED_TRACE(step.args[0] + " " + step.args[2]);
            const ProgramRun result = run(step.args);
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out + result.err, "");
            EXPECT_EQ(state(home, "rules.enabled"), (FileState{step.enabled, true}));
            EXPECT_EQ(state(home, "rules.flagonly"), (FileState{step.flagonly, true}));
        }
        EXPECT_EQ(state(home, "rules.enabled.tmp").content, "<missing>");
        EXPECT_EQ(state(home, "rules.flagonly.tmp").content, "<missing>");
    });
}

// Lists the run creates belong to the user; a disable leaves both lists existing and empty.
TEST_F(UserRules, NewListsBelongToTheUser) {
    sandboxed([&] {
        const std::string alice = user("alice", "alice.example");
        const std::string bob = user("bob", "bob.example");
        ProgramRun result = run({"-d", "-i", "52"});
        EXPECT_EQ(result.status, 0) << result.err;
        for (const std::string &home : {alice, bob}) {
            EXPECT_EQ(state(home, "qbl.enabled"), (FileState{"", true}));
            EXPECT_EQ(state(home, "qbl.flagonly"), (FileState{"", true}));
        }
        result = run({"-f", "-i", "37"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(state(bob, "qbl.enabled"), (FileState{"37", true}));
        EXPECT_EQ(state(bob, "qbl.flagonly"), (FileState{"37", true}));
    });
}

// Homes without a control directory, and homes that are gone, are passed over; a home shared by
// several domains is one user.
TEST_F(UserRules, WhichHomesAreVisited) {
    sandboxed([&] {
        const std::string alice = user("alice", "alice.example");
        ASSERT_EQ(protectDomain("alice.example.org", alice.c_str(), true), nullptr);
        const std::string bare = user("bare", "bare.example", false);
        const std::string gone = user("gone", "gone.example");
        ASSERT_EQ(system(("rm -rf '" + gone + "'").c_str()), 0);
        const ProgramRun result = run({"-e", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(state(alice, "rules.enabled").content, "valid_ptr");
        struct stat st {};
        EXPECT_NE(lstat((bare + "/quorvane").c_str(), &st), 0);
        EXPECT_NE(lstat(gone.c_str(), &st), 0);
    });
}

TEST_F(UserRules, TheDatabaseDecidesWhetherThereIsWorkAtAll) {
    sandboxed([&] {
        // No database: the homes cannot be loaded.
        ProgramRun result = run({"-e", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out + result.err, "");
        // An empty one: nothing to do.
        const std::string alice = user("alice", "alice.example");
        ASSERT_EQ(unprotectDomain("alice.example"), nullptr);
        result = run({"-e", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(state(alice, "rules.enabled").content, "<missing>");
    });
}

// Homes come back once each, in the database's order, compared whole: a home that is a prefix of
// another is a home of its own.
TEST_F(UserRules, HomeDirectoriesAreDistinctAndWhole) {
    for (const auto &[domain, home] : std::vector<std::pair<std::string, std::string>>{
             {"a.example", "/home/alice"},
             {"b.example", "/home/al"},
             {"c.example", "/home/alice"},
             {"d.example", "/home/alice2"}}) {
        ASSERT_EQ(protectDomain(domain.c_str(), home.c_str(), false), nullptr);
    }
    hf_list *homes = nullptr;
    ASSERT_TRUE(load_home_directories(root.path("/etc/quorvane/db/domain_list.db").c_str(), &homes));
    std::vector<std::string> seen;
    for (const hf_list *e = homes; e != nullptr; e = e->next) {
        seen.emplace_back(static_cast<const char *>(e->data));
        EXPECT_EQ(e->size, seen.back().size() + 1);
    }
    hf_destroy_list(&homes, free);
    EXPECT_EQ(seen, (std::vector<std::string>{"/home/alice", "/home/al", "/home/alice2"}));
}

// Whatever the user planted in the tree, the run as root reads, writes, truncates and re-owns
// nothing outside it, and does not hang. The users before a failing one keep their change.
TEST_F(UserRules, PlantedFilesNeverReachOutsideTheUsersTree) {
    sandboxed([&] {
        const std::string secret = root.write("/etc/secret", "root only\n", 0600);
        const std::string root_dir = root.mkdirs("/etc/rootdir");
        struct Case {
            const char *name;
            std::vector<std::string> args;
            std::function<void(const std::string &control)> plant;
        };
        const Case cases[] = {
            {"list linked to a root file", {"-e", "-s", "valid_ptr"},
             [&](const std::string &c) { ASSERT_EQ(symlink(secret.c_str(), (c + "rules.enabled").c_str()), 0); }},
            {"list linked to a missing file", {"-e", "-s", "valid_ptr"},
             [&](const std::string &c) {
                 ASSERT_EQ(symlink((root_dir + "/made").c_str(), (c + "rules.enabled").c_str()), 0);
             }},
            {"list hard-linked to a root file", {"-d", "-s", "valid_ptr"},
             [&](const std::string &c) { ASSERT_EQ(link(secret.c_str(), (c + "rules.flagonly").c_str()), 0); }},
            {"temporary file linked to a root file", {"-d", "-s", "valid_ptr"},
             [&](const std::string &c) {
                 qvtest::write_file(c + "rules.flagonly", "valid_ptr\n");
                 give(c + "rules.flagonly");
                 ASSERT_EQ(symlink(secret.c_str(), (c + "rules.flagonly.tmp").c_str()), 0);
             }},
            {"list is a named pipe", {"-e", "-s", "valid_ptr"},
             [&](const std::string &c) { ASSERT_EQ(mkfifo((c + "rules.enabled").c_str(), 0666), 0); }},
            {"temporary file is a named pipe", {"-d", "-i", "37"},
             [&](const std::string &c) { ASSERT_EQ(mkfifo((c + "qbl.flagonly.tmp").c_str(), 0666), 0); }},
        };
        const std::string first = user("aaa", "aaa.example");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string home = user("victim", "victim.example");
            const std::string control = home + "/quorvane/control/";
            c.plant(control);
            const ProgramRun result = run(c.args);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(qvtest::read_file(secret), "root only\n");
            struct stat st {};
            ASSERT_EQ(stat(secret.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_NE(lstat((root_dir + "/made").c_str(), &st), 0);
            ASSERT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
            ASSERT_EQ(unprotectDomain("victim.example"), nullptr);
        }
        // The user met first (its home sorts first by domain) kept its change.
        EXPECT_NE(state(first, "rules.enabled").content, "<missing>");

        // The control directory or the user's quorvane directory replaced by a link to root's: the
        // run fails at that user and writes nothing there.
        for (const char *link_at : {"/quorvane/control", "/quorvane"}) {
            SCOPED_TRACE(link_at);
            const std::string home = user("victim", "victim.example");
            ASSERT_EQ(system(("rm -rf '" + home + link_at + "'").c_str()), 0);
            ASSERT_EQ(symlink(root_dir.c_str(), (home + link_at).c_str()), 0);
            const ProgramRun result = run({"-e", "-s", "valid_ptr"});
            EXPECT_EQ(result.status, 1);
            struct stat st {};
            EXPECT_NE(lstat((root_dir + "/rules.enabled").c_str(), &st), 0);
            EXPECT_NE(lstat((root_dir + "/control").c_str(), &st), 0);
            ASSERT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
            ASSERT_EQ(unprotectDomain("victim.example"), nullptr);
        }
    });
}

// A user whose files fail (a planted link, a list too large to edit) is reported and passed over:
// the users before and after them in the database's order are switched, the failing user's lists
// stay whole, and the run ends with status 1.
TEST_F(UserRules, AFailingUserStopsOnlyThemselves) {
    sandboxed([&] {
        const std::string secret = root.write("/etc/secret", "root only\n", 0600);
        const std::string first = user("aaa", "aaa.example");
        const std::string large = user("large", "large.example");
        const std::string linked = user("linked", "linked.example");
        const std::string last = user("zzz", "zzz.example");
        const std::string too_large(QV_NAME_LIST_MAX + 1, '\n');
        plant(large, "rules.enabled", too_large);
        ASSERT_EQ(symlink(secret.c_str(), (linked + "/quorvane/control/rules.enabled").c_str()), 0);
        const ProgramRun result = run({"-e", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(state(first, "rules.enabled"), (FileState{"valid_ptr"}));
        EXPECT_EQ(state(last, "rules.enabled"), (FileState{"valid_ptr"}));
        EXPECT_EQ(state(large, "rules.enabled"), (FileState{too_large}));
        EXPECT_EQ(qvtest::read_file(secret), "root only\n");
    });
}

// A lock the user holds on its own list is waited for a bounded time only.
TEST_F(UserRules, AUsersLockDoesNotHoldTheRunUp) {
    sandboxed([&] {
        const std::string home = user("alice", "alice.example");
        plant(home, "rules.enabled", "");
        const std::string list = home + "/quorvane/control/rules.enabled";
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            const int fd = open(list.c_str(), O_RDWR | O_CLOEXEC);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        const ProgramRun result = run({"-e", "-s", "valid_ptr"});
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(state(home, "rules.enabled").content, "");
    });
}

// A "home" of the database that is not a hosting user's own home (root's, the service account's,
// a system account's, a directory inside a user's home) is logged and passed over, and does not
// fail the run: nothing is written there, least of all as root. The users are switched.
TEST_F(UserRules, HomesThatAreNotAUsersOwnArePassedOver) {
    const std::string alice = user("alice", "alice.example");
    struct Planted {
        std::string home;
        const char *owner;  // nullptr: root
    };
    const Planted planted[] = {
        {root.mkdirs("/etc/quorvane/control"), nullptr},  // registered as its parent below
        {root.mkdirs("/var/lib/services/quorvane/control"), "quorvane"},
        {root.mkdirs("/var/lib/systems/quorvane/control"), "mailnull"},
    };
    std::vector<std::string> controls;
    for (const Planted &p : planted) {
        const std::string home = p.home.substr(0, p.home.size() - strlen("/quorvane/control"));
        const uid_t uid = p.owner != nullptr ? qvtest::uid_of(p.owner) : 0;
        for (const std::string &dir : {home, home + "/quorvane", p.home}) {
            ASSERT_EQ(lchown(dir.c_str(), uid, static_cast<gid_t>(-1)), 0) << dir;
        }
        ASSERT_EQ(protectDomain(("x" + std::to_string(controls.size()) + ".example").c_str(),
                                home.c_str(), true),
                  nullptr);
        controls.push_back(p.home);
    }
    // Alice's own directory, registered as a home of its own.
    give(root.mkdirs("/home/alice/quorvane/quorvane/control"));
    give(root.path("/home/alice/quorvane/quorvane"));
    ASSERT_EQ(protectDomain("inside.example", (alice + "/quorvane").c_str(), true), nullptr);
    controls.push_back(alice + "/quorvane/quorvane/control");
    QV_RUN_IN_MOUNT_SANDBOX(qvtest::account_database(accounts, users), [&](qvtest::Syslog &syslog) {
        const ProgramRun result = run({"-e", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(state(alice, "rules.enabled"), (FileState{"valid_ptr"}));
        for (const std::string &control : controls) {
            EXPECT_FALSE(fs::exists(control + "/rules.enabled")) << control;
        }
        EXPECT_TRUE(syslog.seen("Passing over the home [" + root.path("/etc") +
                                "], which belongs to root"))
            << syslog.dump();
    });
}

// The service account stores a home whose text passes through a link of the user's own tree
// and back up again: the check judges its normal form, the user's home, and the edit must be
// made there, not where the text leads the kernel (a directory of the account's, which the user
// may write).
TEST_F(UserRules, TheEditIsBelowTheHomeThatWasChecked) {
    const std::string alice = user("alice", "alice.example");
    const uid_t account = qvtest::uid_of("quorvane");
    const std::string deep = root.mkdirs("/srv/account/x/y/z");
    const std::string trap = root.mkdirs("/srv/account/quorvane/control", 0777);
    for (const char *dir : {"/srv/account", "/srv/account/x", "/srv/account/x/y",
                            "/srv/account/x/y/z", "/srv/account/quorvane",
                            "/srv/account/quorvane/control"}) {
        ASSERT_EQ(chown(root.path(dir).c_str(), account, account), 0) << dir;
    }
    give(root.mkdirs("/home/alice/quorvane/logs"));
    ASSERT_EQ(symlink(deep.c_str(), (alice + "/quorvane/logs/L").c_str()), 0);
    ASSERT_EQ(lchown((alice + "/quorvane/logs/L").c_str(), owner(alice).uid, owner(alice).gid), 0);
    ASSERT_EQ(unprotectDomain("alice.example"), nullptr);
    ASSERT_EQ(protectDomain("alice.example", (alice + "/quorvane/logs/L/../../..").c_str(), true),
              nullptr);
    sandboxed([&] {
        const ProgramRun result = run({"-f", "-s", "valid_ptr"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(fs::directory_iterator(trap), fs::directory_iterator()) << trap;
        EXPECT_EQ(state(alice, "rules.flagonly"), (FileState{"valid_ptr"}));
    });
}

// The files the run makes and replaces get the modes of the users' trees (0644), whatever file
// mode mask the caller had: the daemon must read them, and no other local user may write them.
TEST_F(UserRules, FileModesDoNotDependOnTheCallersMask) {
    for (const mode_t mask : {0000, 0077}) {
        SCOPED_TRACE(mask);
        const std::string home = user(mask == 0 ? "open" : "closed", mask == 0 ? "o.example"
                                                                              : "c.example");
        plant(home, "rules.flagonly", "valid_ptr\n");
        chmod((home + "/quorvane/control/rules.flagonly").c_str(), 0644);
        sandboxed([&] {
            qvtest::ProgramOptions options;
            options.before_exec = [mask] { umask(mask); };
            const ProgramRun result =
                qvtest::run_program("quorvane-user-rules", {"-e", "-s", "valid_ptr"}, options);
            EXPECT_EQ(result.status, 0) << result.err;
        });
        for (const char *name : {"rules.enabled", "rules.flagonly"}) {
            struct stat st {};
            ASSERT_EQ(lstat((home + "/quorvane/control/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
        }
        ASSERT_EQ(unprotectDomain(mask == 0 ? "o.example" : "c.example"), nullptr);
    }
}

// The database is the service account's: the process that reads it is that account for good.
// While a writer holds the database's lock, the reader waits and shows itself; then the run goes
// on with what it read.
TEST_F(UserRules, TheDatabaseIsReadByTheServiceAccountForGood) {
    const std::string alice = user("alice", "alice.example");
    const std::string lock = root.path("/etc/quorvane/db/.domain_list.lock");
    sandboxed([&] {
        const qvtest::LockWaiter reader =
            qvtest::waiter_for_lock(lock, [&] { return run({"-e", "-s", "valid_ptr"}); });
        EXPECT_EQ(reader.holders, 1u);
        EXPECT_TRUE(qvtest::is_account_for_good(reader.identity, "quorvane"))
            << reader.identity.raw;
        EXPECT_EQ(reader.run.status, 0);
        EXPECT_EQ(state(alice, "rules.enabled"), (FileState{"valid_ptr"}));
    });
}

// The list of block maps lies in the service account's directory, which that account may put a
// link in: its reading child has the account's rights alone, so a list only root may read names
// no block map.
TEST_F(UserRules, TheListOfBlockMapsIsReadByTheServiceAccount) {
    const std::string alice = user("alice", "alice.example");
    const std::string hidden = root.write("/root/only/lists", "37\n99\n", 0600);
    ASSERT_EQ(chmod(root.path("/root/only").c_str(), 0700), 0);
    const std::string list = root.path("/etc/quorvane/qbl/lists_to_update");
    ASSERT_EQ(unlink(list.c_str()), 0);
    ASSERT_EQ(symlink(hidden.c_str(), list.c_str()), 0);
    sandboxed([&] {
        const ProgramRun result = run({"-d", "-i", "99"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "the list [99] is not a qbl list\n" + usage());
        EXPECT_EQ(state(alice, "qbl.enabled").content, "<missing>");
    });
}

}  // namespace
