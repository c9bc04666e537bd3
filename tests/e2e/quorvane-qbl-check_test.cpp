// The block-list check run as a program: exit statuses, printed lists, usage and the debug lines,
// against block maps written by the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/blockmap_writer.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::BlockMapWriter;
using qvtest::ProgramRun;

const char kProgram[] = "quorvane-qbl-check";

std::string usage_text() {
    return "Usage: " + qvtest::program_path(kProgram) +
           " -i <ip> [-l <lists>] -[d]\n"
           "\t-i <ip address to lookup>\n"
           "\t-l <comma separated list of qbl to lookup> -- exclude to lookup all lists\n"
           "\t-d RUN IN DEBUG MODE\n";
}

class QblCheck : public testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("/var/cache/qbl");
        // 192.0.2.10 is on 4, 5 and 37; 198.51.100.7 on 23 through its whole /8.
        BlockMapWriter().add("192.0.2.10").write(path("4"));
        BlockMapWriter().add("192.0.2.0/24").write(path("5"));
        BlockMapWriter().add("192.0.0.0/16").write(path("37"));
        BlockMapWriter().add("198.0.0.0/8").write(path("23"));
        BlockMapWriter().add("203.0.113.1").write(path("44"));
        // A map that is not in the directory of block maps, and one cut short.
        BlockMapWriter().add("192.0.2.10").write(root.path("/var/cache/outside"));
        std::string cut = BlockMapWriter().add("192.0.2.10").bytes();
        cut.resize(1500);
        root.write("/var/cache/qbl/36", cut);
    }

    std::string path(const std::string &name) const { return root.path("/var/cache/qbl/" + name); }

    // The check as the panel or the administrator runs it, as root: it becomes the service
    // account, which must be able to walk into the root.
    ProgramRun check(const std::vector<std::string> &args) const {
        root.open_up();
        qvtest::ProgramOptions options;
        options.env = {qvtest::kNoLeakCheck};
        return qvtest::run_program(kProgram, args, options);
    }

    qvtest::TempRoot root;
};

TEST_F(QblCheck, ExitStatusAndListsHoldingTheAddress) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"default lists, in their order", {"-i", "192.0.2.10"}, 1, "4,5,37\n"},
        {"the order given", {"-i", "192.0.2.10", "-l", "37,5,4"}, 1, "37,5,4\n"},
        {"blanks removed", {"-i", "192.0.2.10", "-l", " 4 , 37"}, 1, "4,37\n"},
        {"a whole /8", {"-i", "198.51.100.7"}, 1, "23\n"},
        {"a list without a map is skipped", {"-i", "192.0.2.10", "-l", "99,5"}, 1, "5\n"},
        {"empty names are skipped", {"-i", "192.0.2.10", "-l", ",,5,"}, 1, "5\n"},
        {"not listed", {"-i", "192.0.2.11", "-l", "4,23,44"}, 0, ""},
        {"not listed anywhere", {"-i", "10.1.2.3"}, 0, ""},
        {"a map cut short answers not listed", {"-i", "192.0.2.10", "-l", "36"}, 0, ""},
        // List names become file names: only numbers are looked up.
        {"a name climbing out of the directory", {"-i", "192.0.2.10", "-l", "../outside"}, 0, ""},
        {"an absolute name", {"-i", "192.0.2.10", "-l", root.path("/var/cache/outside")}, 0, ""},
        {"a name with a slash beside a number", {"-i", "192.0.2.10", "-l", "4/,5"}, 1, "5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = check(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(QblCheck, CommandLineErrorsPrintTheUsageAndExit255) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {"no arguments", {}, ""},
        {"no address", {"-d", "-l", "4"}, "Missing required argument -i\n"},
        {"an IPv6 address", {"-i", "::1"}, "Invalid IPv4 address ::1\n"},
        {"a host name", {"-i", "mail.example.com"}, "Invalid IPv4 address mail.example.com\n"},
        {"three octets", {"-i", "192.0.2"}, "Invalid IPv4 address 192.0.2\n"},
        {"an empty address", {"-i", ""}, "Invalid IPv4 address \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = check(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage_text());
        EXPECT_EQ(r.err, c.err);
    }
    // getopt names what it does not know before the tool's own line.
    for (const auto &args : {std::vector<std::string>{"-i", "192.0.2.10", "-x"},
                             std::vector<std::string>{"-i"}}) {
        const ProgramRun r = check(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, usage_text());
        const std::string own = args.size() == 3 ? "Unknown argument x\n" : "Unknown argument i\n";
        EXPECT_TRUE(r.err.ends_with(own)) << r.err;
    }
    // A list text of blanks alone leaves nothing to split.
    for (const char *lists : {"", " \t "}) {
        const ProgramRun r = check({"-i", "192.0.2.10", "-l", lists});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Failed to split QBL list string\n");
    }
}

TEST_F(QblCheck, DebugDescribesTheLookupOnStandardError) {
    const ProgramRun r = check({"-d", "-i", "192.0.2.10", "-l", "5, 44"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "5\n");
    EXPECT_EQ(r.err, "options parsed\n"
                     "looking up ip address [192.0.2.10]\n"
                     "against QBL lists [5,44]\n"
                     "files located in [" + root.path("/var/cache/qbl/") + "]\n");
}

// The maps are the service account's, which can put a link to a map only root may read in the
// place of one: the check reads with the account's rights alone, so that map is missing to it,
// and the other maps are read as before.
TEST(QblCheckAsRoot, ReadsWithTheServiceAccountsRightsAlone) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the panel runs the check as root";
    }
    qvtest::TempRoot root;
    // The maps' directory, the service account's as the package lays it out.
    root.open_up();
    const uid_t account = qvtest::uid_of("quorvane");
    ASSERT_EQ(chown(root.mkdirs("/var/cache/qbl").c_str(), account, static_cast<gid_t>(-1)), 0);
    const std::string secret = root.mkdirs("/root/secret", 0700) + "/37";
    BlockMapWriter().add("192.0.2.0/24").write(secret);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      BlockMapWriter().add("192.0.2.10").write(root.path("/var/cache/qbl/5"));
                      ASSERT_EQ(symlink(secret.c_str(), root.path("/var/cache/qbl/37").c_str()), 0);
                  },
                  "quorvane"),
              0);
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    const ProgramRun r = qvtest::run_program(kProgram, {"-i", "192.0.2.10"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "5\n");
}

}  // namespace
