// quorvane-rotate-userlogs run as a program, as root, over hosting users' homes named by the
// domain protection text list, with a stand-in rotation script that records who ran it on what.
// The hosting users are in the account database the programs see (a mount sandbox).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::StandIn;
using qvtest::TempRoot;

// One run of the script: the user it ran as and the log it was given.
struct Rotation {
    std::string uid;
    std::string log;
    bool operator==(const Rotation &) const = default;
};

void PrintTo(const Rotation &r, std::ostream *os) { *os << r.uid << " " << r.log; }

class RotateUserLogs : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs as root";
        root.open_up();
        root.mkdirs("/etc/quorvane/db");
        accounts = root.mkdirs("/accounts");
        // The script runs as the users: its record directory is open to them.
        ASSERT_EQ(chmod(script.record_dir().c_str(), 01777), 0);
    }

    // A hosting user's home (mode 0711) with its tree, owned by a user of its own, whom the
    // account database inside sandboxed() knows from now on.
    std::string home(const std::string &name) {
        const qvtest::HostingUser user = qvtest::make_hosting_user(root, name, next_uid++, 0711);
        users.push_back(user);
        qvtest::account_database(accounts, users);
        return user.home;
    }

    // The user ID of the owner of the home made last under that name, as text.
    std::string uid(const std::string &home) const {
        for (auto user = users.rbegin(); user != users.rend(); ++user) {
            if (user->home == home) return std::to_string(user->uid);
        }
        return "unknown";
    }

    // Runs `body` where the account database knows the users (those made inside it too), and
    // the programs' syslog lines can be read (each run below takes them as it ends, so that the
    // socket never fills up).
    void sandboxed(const std::function<void(qvtest::Syslog &)> &body) {
        QV_RUN_IN_MOUNT_SANDBOX(qvtest::account_database(accounts, users),
                                [&](qvtest::Syslog &syslog) {
                                    syslog_ = &syslog;
                                    body(syslog);
                                });
    }

    void mirror(const std::string &text) { root.write("/etc/quorvane/db/domain_list", text); }

    std::vector<Rotation> rotations() {
        std::vector<Rotation> out;
        for (const qvtest::StandInCall &call : script.calls()) {
            EXPECT_EQ(call.real_uid, call.effective_uid);
            EXPECT_EQ(call.args.size(), 1u);
            out.push_back({call.real_uid, call.args.empty() ? "" : call.args[0]});
        }
        return out;
    }

    ProgramRun run(const std::vector<std::string> &args, const char *user = nullptr) {
        ProgramOptions options;
        options.user = user;
        options.env = {qvtest::kNoLeakCheck};
        const ProgramRun result = qvtest::run_program("quorvane-rotate-userlogs", args, options);
        if (syslog_ != nullptr) syslog_->take();
        return result;
    }

    TempRoot root;
    std::string accounts;
    std::vector<qvtest::HostingUser> users;
    uid_t next_uid = 4242;
    qvtest::Syslog *syslog_ = nullptr;  // inside sandboxed()
    StandIn script{root.path("/usr/share/quorvane/bin/rotate_logs"), "exit 0",
                   root.path("/calls/rotate")};
};

// Every distinct home once, every name in the order given, as the home's owner; mixed-case homes
// as the list holds them; another spelling of a home is the same home; blanks around a line
// trimmed; lines without a home passed over.
TEST_F(RotateUserLogs, RotatesEveryNameOfEveryHomeOnceAsItsOwner) {
    const std::string jane = home("JaneDoe");
    const std::string bob = home("bob");
    mirror("jane.example:" + jane + "\n" +
           "  bob.example:" + bob + "  \n" +
           "jane.example.org:" + jane + "\n" +
           "bob.example.org:" + root.dir() + "//home/./bob/\n" +
           "no-colon\n"
           "empty.example:\n"
           "\n");
    sandboxed([&](qvtest::Syslog &) {
        const ProgramRun result = run({"-f", "qvlog", "-f", "qvauthlog"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out + result.err, "");
    });
    EXPECT_EQ(rotations(), (std::vector<Rotation>{
                               {uid(jane), jane + "/quorvane/logs/qvlog"},
                               {uid(jane), jane + "/quorvane/logs/qvauthlog"},
                               {uid(bob), bob + "/quorvane/logs/qvlog"},
                               {uid(bob), bob + "/quorvane/logs/qvauthlog"},
                           }));
}

// A failing script changes nothing of the outcome; nor does a missing list.
TEST_F(RotateUserLogs, FailuresOfTheScriptAreNotTheProgramsFailures) {
    const std::string bob = home("bob");
    sandboxed([&](qvtest::Syslog &) {
        EXPECT_EQ(run({"-f", "qvlog"}).status, 0);  // no domain list
        EXPECT_TRUE(rotations().empty());

        StandIn failing(script.path(), "exit 3", script.record_dir());
        mirror("bob.example:" + bob + "\n");
        const ProgramRun result = run({"-f", "a", "-f", "b"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(rotations().size(), 2u);
    });
}

TEST_F(RotateUserLogs, CommandLineErrors) {
    const std::string bob = home("bob");
    mirror("bob.example:" + bob + "\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string in_err;
        std::string in_out;
    };
    const Case cases[] = {
        {"no -f", {}, "Usage: ", ""},
        {"help", {"-h"}, "", "Prints this usage"},
        {"a name with a slash", {"-f", "qvlog", "-f", "../../../etc/passwd"},
         "Invalid log file name [../../../etc/passwd]\n", ""},
        {"a name of two parts", {"-f", "a/b"}, "Invalid log file name [a/b]\n", ""},
        {"the parent", {"-f", ".."}, "Invalid log file name [..]\n", ""},
        {"this directory", {"-f", "."}, "Invalid log file name [.]\n", ""},
        {"an empty name", {"-f", ""}, "Invalid log file name []\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.in_err), std::string::npos) << result.err;
        EXPECT_NE(result.out.find(c.in_out), std::string::npos) << result.out;
    }
    EXPECT_TRUE(rotations().empty());
}

TEST_F(RotateUserLogs, RunsOnlyAsRootOrTheServiceAccount) {
    const std::string bob = home("bob");
    mirror("bob.example:" + bob + "\n");
    sandboxed([&](qvtest::Syslog &) {
        const ProgramRun result = run({"-f", "qvlog"}, "mailnull");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out + result.err, "");
    });
    EXPECT_TRUE(rotations().empty());
}

// Run by the service account (as a scheduled job of that account), the rotation reaches every
// user's logs through homes of every mode hosting servers give them, and runs the script as the
// service account, which cannot take the users' identities.
TEST_F(RotateUserLogs, RunsAsTheServiceAccountThroughHomesOfEveryMode) {
    std::string list;
    std::vector<Rotation> expected;
    const std::string service = std::to_string(qvtest::uid_of("quorvane"));
    for (const mode_t mode : qvtest::kHostingHomeModes) {
        const std::string name = "user" + std::to_string(next_uid);
        const qvtest::HostingUser user = qvtest::make_hosting_user(root, name, next_uid++, mode);
        users.push_back(user);
        list += name + ".example:" + user.home + "\n";
        expected.push_back({service, user.path("logs/qvlog")});
    }
    mirror(list);
    sandboxed([&](qvtest::Syslog &) {
        const ProgramRun result = run({"-f", "qvlog"}, "quorvane");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out + result.err, "");
    });
    EXPECT_EQ(rotations(), expected);
}

// What a user plants in the way of a log keeps the script from being started for it, and
// nothing waits on a named pipe; the other logs and users are rotated.
TEST_F(RotateUserLogs, PlantedLogsAreNotRotated) {
    const std::string secret = root.write("/etc/secret", "root only\n", 0600);
    const std::string root_dir = root.mkdirs("/etc/rootlogs");
    struct Case {
        const char *name;
        std::function<void(const std::string &home)> plant;
    };
    const Case cases[] = {
        {"log linked to a root file",
         [&](const std::string &h) { ASSERT_EQ(symlink(secret.c_str(), (h + "/quorvane/logs/qvlog").c_str()), 0); }},
        {"log is a named pipe",
         [&](const std::string &h) { ASSERT_EQ(mkfifo((h + "/quorvane/logs/qvlog").c_str(), 0666), 0); }},
        {"log is a directory",
         [&](const std::string &h) { ASSERT_EQ(mkdir((h + "/quorvane/logs/qvlog").c_str(), 0755), 0); }},
        {"logs directory linked to root's",
         [&](const std::string &h) {
             ASSERT_EQ(rmdir((h + "/quorvane/logs").c_str()), 0);
             ASSERT_EQ(symlink(root_dir.c_str(), (h + "/quorvane/logs").c_str()), 0);
         }},
        {"home is gone", [&](const std::string &h) { ASSERT_EQ(system(("rm -rf '" + h + "'").c_str()), 0); }},
        {"home is a link", [&](const std::string &h) {
             ASSERT_EQ(system(("rm -rf '" + h + "'").c_str()), 0);
             ASSERT_EQ(symlink(root_dir.c_str(), h.c_str()), 0);
         }},
    };
    sandboxed([&](qvtest::Syslog &) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            script.forget();
            const std::string victim = home("victim");
            const std::string other = home("other");
            qvtest::write_file(other + "/quorvane/logs/qvlog", "log\n");
            c.plant(victim);
            mirror("victim.example:" + victim + "\nother.example:" + other + "\n");
            const ProgramRun result = run({"-f", "qvlog"});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(rotations(),
                      (std::vector<Rotation>{{uid(other), other + "/quorvane/logs/qvlog"}}));
            EXPECT_EQ(qvtest::read_file(secret), "root only\n");
            ASSERT_EQ(system(("rm -rf '" + victim + "' '" + other + "'").c_str()), 0);
        }
    });
}

// A "home" of the list that is not a hosting user's own home is logged once and passed over,
// whatever its logs directory holds; the script never runs as root, the service account or a
// system account. A real user's home is still rotated, however the list spells it.
TEST_F(RotateUserLogs, OnlyHostingUsersOwnHomesAreRotated) {
    const std::string alice = home("alice");
    struct Planted {
        std::string home;
        const char *owner;  // nullptr: root
    };
    const Planted planted[] = {
        {root.path("/etc"), nullptr},  // the administrator's level below it: the account's
        {root.mkdirs("/var/lib/services"), "quorvane"},
        {root.mkdirs("/var/lib/systems"), "mailnull"},
    };
    std::string list = "alice.example:" + root.dir() + "/home/bob/../alice\n";
    for (const Planted &p : planted) {
        const std::string logs = root.mkdirs(p.home.substr(root.dir().size()) + "/quorvane/logs");
        const uid_t owner = p.owner != nullptr ? qvtest::uid_of(p.owner) : 0;
        for (const std::string &dir : {p.home, p.home + "/quorvane", logs}) {
            ASSERT_EQ(lchown(dir.c_str(), dir == p.home ? owner : qvtest::uid_of("quorvane"),
                             static_cast<gid_t>(-1)),
                      0);
        }
        qvtest::write_file(logs + "/qvlog", "the account's\n");
        list += "x.example:" + p.home + "\n";
    }
    list += "inside.example:" + alice + "/quorvane\nrelative.example:home/alice\n" +
            "again.example:" + alice + "\n";
    mirror(list);
    sandboxed([&](qvtest::Syslog &syslog) {
        const ProgramRun result = run({"-f", "qvlog", "-f", "qvdatalog"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(rotations(),
                  (std::vector<Rotation>{{uid(alice), alice + "/quorvane/logs/qvlog"},
                                         {uid(alice), alice + "/quorvane/logs/qvdatalog"}}));
        const std::string lines = syslog.dump();
        int refusals = 0;
        for (size_t at = 0; (at = lines.find("Passing over the home [", at)) != std::string::npos;
             ++at) {
            ++refusals;
        }
        EXPECT_EQ(refusals, 5) << lines;  // once each, not once per log
        EXPECT_TRUE(syslog.seen("Passing over the home [" + root.path("/etc") +
                                "], which belongs to root"))
            << syslog.dump();
    });
}

// The list is the service account's: the process that reads it is that account for good. A list
// that is a named pipe shows the reader at work, and the rotation goes on with what it read.
TEST_F(RotateUserLogs, TheListIsReadByTheServiceAccountForGood) {
    const std::string alice = home("alice");
    const std::string list = root.path("/etc/quorvane/db/domain_list");
    ASSERT_EQ(mkfifo(list.c_str(), 0644), 0);
    sandboxed([&](qvtest::Syslog &) {
        auto rotation = std::async(std::launch::async, [&] { return run({"-f", "qvlog"}); });
        int writer = -1;
        ASSERT_TRUE(qvtest::eventually([&] {
            writer = open(list.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        }));
        const std::vector<pid_t> readers = qvtest::processes_holding(list);
        ASSERT_EQ(readers.size(), 1u);
        const qvtest::ProcessIdentity reader = qvtest::identity_of(readers[0]);
        EXPECT_TRUE(qvtest::is_account_for_good(reader, "quorvane")) << reader.raw;
        const std::string line = "alice.example:" + alice + "\n";
        EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(writer);
        EXPECT_EQ(rotation.get().status, 0);
    });
    EXPECT_EQ(rotations(), (std::vector<Rotation>{{uid(alice), alice + "/quorvane/logs/qvlog"}}));
}

}  // namespace
