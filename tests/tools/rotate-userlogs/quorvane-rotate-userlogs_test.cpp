// quorvane-rotate-userlogs run as a program, as root, over hosting users' homes named by the
// domain protection text list, with a stand-in rotation script that records who ran it on what.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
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
        pw = getpwnam("mailnull");
        ASSERT_NE(pw, nullptr);
        user_uid = std::to_string(pw->pw_uid);
        root.mkdirs("/etc/quorvane/db");
        // The script runs as the users: its record directory is open to them.
        ASSERT_EQ(chmod(script.record_dir().c_str(), 01777), 0);
    }

    // A hosting user's home with its logs directory, owned by the user.
    std::string home(const std::string &name) {
        const std::string path = root.mkdirs("/home/" + name + "/quorvane/logs");
        for (const std::string &p : {"/home/" + name, "/home/" + name + "/quorvane",
                                     "/home/" + name + "/quorvane/logs"}) {
            EXPECT_EQ(lchown(root.path(p).c_str(), pw->pw_uid, pw->pw_gid), 0);
        }
        return root.path("/home/" + name);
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
        return qvtest::run_program("quorvane-rotate-userlogs", args, options);
    }

    TempRoot root;
    const struct passwd *pw = nullptr;
    std::string user_uid;
    StandIn script{root.path("/usr/share/quorvane/bin/rotate_logs"), "exit 0",
                   root.path("/calls/rotate")};
};

// Every distinct home once, every name in the order given, as the home's owner; mixed-case homes
// as the list holds them; blanks around a line trimmed; lines without a home passed over.
TEST_F(RotateUserLogs, RotatesEveryNameOfEveryHomeOnceAsItsOwner) {
    const std::string jane = home("JaneDoe");
    const std::string bob = home("bob");
    mirror("jane.example:" + jane + "\n" +
           "  bob.example:" + bob + "  \n" +
           "jane.example.org:" + jane + "\n" +
           "no-colon\n"
           "empty.example:\n"
           "\n");
    const ProgramRun result = run({"-f", "qvlog", "-f", "qvauthlog"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(rotations(), (std::vector<Rotation>{
                               {user_uid, jane + "/quorvane/logs/qvlog"},
                               {user_uid, jane + "/quorvane/logs/qvauthlog"},
                               {user_uid, bob + "/quorvane/logs/qvlog"},
                               {user_uid, bob + "/quorvane/logs/qvauthlog"},
                           }));
}

// A failing script changes nothing of the outcome; nor does a missing list.
TEST_F(RotateUserLogs, FailuresOfTheScriptAreNotTheProgramsFailures) {
    EXPECT_EQ(run({"-f", "qvlog"}).status, 0);  // no domain list
    EXPECT_TRUE(rotations().empty());

    StandIn failing(script.path(), "exit 3", script.record_dir());
    const std::string bob = home("bob");
    mirror("bob.example:" + bob + "\n");
    const ProgramRun result = run({"-f", "a", "-f", "b"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(rotations().size(), 2u);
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
    root.mkdirs("/etc/quorvane/db");
    const ProgramRun result = run({"-f", "qvlog"}, "mailnull");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(rotations().empty());
}

// Run by the service account (as a scheduled job of that account), the rotation reaches every
// user's logs through homes of every mode hosting servers give them, and runs the script as the
// service account, which cannot take the users' identities.
TEST_F(RotateUserLogs, RunsAsTheServiceAccountThroughHomesOfEveryMode) {
    std::string list;
    std::vector<Rotation> expected;
    const std::string service = std::to_string(qvtest::uid_of("quorvane"));
    uid_t uid = 4242;
    for (const mode_t mode : qvtest::kHostingHomeModes) {
        const std::string name = "user" + std::to_string(uid);
        const qvtest::HostingUser user = qvtest::make_hosting_user(root, name, uid++, mode);
        list += name + ".example:" + user.home + "\n";
        expected.push_back({service, user.path("logs/qvlog")});
    }
    mirror(list);
    const ProgramRun result = run({"-f", "qvlog"}, "quorvane");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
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
        EXPECT_EQ(rotations(), (std::vector<Rotation>{{user_uid, other + "/quorvane/logs/qvlog"}}));
        EXPECT_EQ(qvtest::read_file(secret), "root only\n");
        ASSERT_EQ(system(("rm -rf '" + victim + "' '" + other + "'").c_str()), 0);
    }
}

}  // namespace
