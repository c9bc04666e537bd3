// The directory archive tool run as a program: its command line, messages, exit status and the
// files before and after.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::ProgramRun;
using qvtest::TempRoot;

const char kProgram[] = "qv_arcpack_wrapper";

std::string usage_text() {
    const std::string p = qvtest::program_path(kProgram);
    return "Usage:\n"
           "   " + p + " -p -d <directory> -f <output file>\n"
           "        -p              Perform packing operation.\n"
           "        -d <directory>  Full path to directory to be packed.\n"
           "        -f <file>       Output filename.\n"
           "\n"
           "   " + p + " -u -d <directory> -f <arc file>\n"
           "        -u              Perform unpacking operation.\n"
           "        -d <directory>  Full path to directory where files will be unpacked.\n"
           "        -f <file>       Arc file to be unpacked.\n"
           "\n";
}

ProgramRun run(const std::vector<std::string> &args) { return qvtest::run_program(kProgram, args); }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

class ArchiveTool : public testing::Test {
protected:
    TempRoot root;
};

TEST_F(ArchiveTool, CommandLineErrorsPrintTheUsage) {
    const std::string dir = root.mkdirs("/d");
    const std::string one_op = "You must specify one and only one of packing or unpacking operation.\n";
    const std::string both = "You must specify both directory and file arguments.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, ""},
        {{"-p", "-d"}, ""},
        {{"-p", "-d", dir}, both},
        {{"-p", "-u", "-d", dir, "-f", "x"}, one_op},
        {{"-p", "-p", "-d", dir, "-f", "x"}, one_op},
        {{"-d", dir, "-f", "x"}, one_op},
        {{"-p", "-d", "", "-f", "x"}, both},
        {{"-u", "-d", dir, "-f", ""}, both},
    };
    for (const Case &c : cases) {
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + usage_text());
        EXPECT_EQ(r.out, "");
    }
    // getopt names an unknown option itself, before the usage.
    const ProgramRun unknown = run({"-p", "-x", "-d", dir, "-f", "x"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("invalid option -- 'x'\n" + usage_text()), std::string::npos);
}

TEST_F(ArchiveTool, PackThenUnpackRecreatesTheTreeAndDeletesTheArchive) {
    root.write("/src/a b", "one");
    root.write("/src/sub/c", std::string(5000, 'c'));
    root.mkdirs("/src/empty");
    const std::string archive = root.path("/out.arc");
    ProgramRun r = run({"-p", "-d", root.path("/src"), "-f", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(root.read("/out.arc").rfind("--.\t", 0), 0u);

    // The archive may lie in the directory it is unpacked into, as the migration has it.
    const std::string dst = root.mkdirs("/dst");
    const std::string inside = dst + "/in.arc";
    ASSERT_EQ(rename(archive.c_str(), inside.c_str()), 0);
    r = run({"-u", "-f", inside, "-d", dst});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(inside));
    EXPECT_EQ(root.read("/dst/a b"), "one");
    EXPECT_EQ(root.read("/dst/sub/c"), std::string(5000, 'c'));
    struct stat st {};
    ASSERT_EQ(stat(root.path("/dst/a b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(root.path("/dst/empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ArchiveTool, FailuresAreReportedAndTheArchiveIsStillDeleted) {
    const std::string dir = root.mkdirs("/d");
    const std::string missing = root.path("/missing");
    const std::string bad = root.write("/bad.arc", "--.\tX\tD\t-\t0\n--a\tY\tF\tX\t10\nshort\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-p", "-d", missing, "-f", root.path("/o")},
         "Directory [" + missing + "] does not exist.\nError performing packing operation.\n"},
        {{"-p", "-d", dir, "-f", missing + "/o"},
         "Error opening output file " + missing + "/o: (" + strerror(ENOENT) +
             ")\nError performing packing operation.\n"},
        {{"-u", "-d", missing, "-f", bad},
         "Directory [" + missing + "] does not exist.\nError performing unpacking operation.\n"},
        {{"-u", "-d", dir, "-f", missing},
         "Archive file [" + missing + "] does not exist.\nError performing unpacking operation.\n"},
        {{"-u", "-d", dir, "-f", dir},
         "Archive file [" + dir + "] does not exist.\nError performing unpacking operation.\n"},
        {{"-u", "-d", dir, "-f", bad},
         "Error unpacking archive file [" + bad + "]\nError performing unpacking operation.\n"},
    };
    for (const Case &c : cases) {
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(exists(bad));
    EXPECT_FALSE(exists(root.path("/o")));
}

TEST_F(ArchiveTool, LinksAtTheFilePathsAreNotFollowed) {
    const std::string dir = root.mkdirs("/d");
    root.write("/d/f", "x");
    const std::string victim = root.write("/victim", "keep");
    const std::string link = root.path("/link");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ProgramRun r = run({"-p", "-d", dir, "-f", link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening output file " + link + ": (" + strerror(ELOOP) +
                         ")\nError performing packing operation.\n");
    EXPECT_EQ(root.read("/victim"), "keep");

    r = run({"-u", "-d", dir, "-f", link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening archive file [" + link + "]: (" + strerror(ELOOP) +
                         ")\nError performing unpacking operation.\n");
    EXPECT_EQ(root.read("/victim"), "keep");
}

TEST_F(ArchiveTool, OnlyRootAndTheServiceAccountMayRunIt) {
    if (geteuid() != 0 || qvtest::uid_of("mailnull") == static_cast<uid_t>(-1) ||
        qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "needs root and the accounts mailnull and quorvane";
    }
    root.open_up();
    const std::string dir = root.mkdirs("/d", 0777);
    root.write("/d/f", "x");
    chmod(dir.c_str(), 0777);
    qvtest::ProgramOptions as_other;
    as_other.user = "mailnull";
    ProgramRun r = qvtest::run_program(kProgram, {"-p", "-d", dir, "-f", dir + "/o1"}, as_other);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(dir + "/o1"));

    qvtest::ProgramOptions as_service;
    as_service.user = "quorvane";
    r = qvtest::run_program(kProgram, {"-p", "-d", dir, "-f", root.path("/d/o2")}, as_service);
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
