// The directory archive tool run as a program: its command line, messages, exit status and the
// files before and after, and links a hosting user plants on the way of a root run.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

namespace fs = std::filesystem;
using qvtest::ProgramRun;
using qvtest::TempRoot;

const char kProgram[] = "qv_arcpack_wrapper";

// The expected text is built at run time because the tool prints its own path in both synopsis
// lines. The tests compare it byte for byte, so a change to the tool's wording has to be made here
// too.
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

// access() follows links, so a link whose target is gone counts as not existing.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Started by root, the tool works as the service account (a program that changes its user runs
// without the leak check).
ProgramRun run_as_root(const std::vector<std::string> &args) {
    // No user is set here, so the program starts as whoever runs the test; that is why run() can
    // use this function without root as well.
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    return qvtest::run_program(kProgram, args, options);
}

class ArchiveTool : public testing::Test {
protected:
    // Runs the tool as the test's user. Run by root, it works as the service account, so the
    // tree it works in is first handed to that account, as the migration's work directory is.
    ProgramRun run(const std::vector<std::string> &args) const {
        // Without root, or on a machine without the account (getpwnam gives null), the tree is
        // left as it is.
        const struct passwd *service = getpwnam("quorvane");
        if (geteuid() == 0 && service != nullptr) {
            root.open_up();
            // The iterator below does not yield its starting directory, so that one is handed over
            // separately. lchown changes a link itself and not what it points to.
            lchown(root.dir().c_str(), service->pw_uid, service->pw_gid);
            for (const auto &entry : fs::recursive_directory_iterator(root.dir())) {
                lchown(entry.path().c_str(), service->pw_uid, service->pw_gid);
            }
        }
        return run_as_root(args);
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's files.
    TempRoot root;
};

TEST_F(ArchiveTool, CommandLineErrorsPrintTheUsage) {
    const std::string dir = root.mkdirs("/d");
    const std::string one_op = "You must specify one and only one of packing or unpacking operation.\n";
    const std::string both = "You must specify both directory and file arguments.\n";
    // The first two cases expect the bare usage with no message before it. A repeated -p counts as
    // two operations, and an empty argument counts as a missing one.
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
    // The text before this part is not pinned down, so the match is a search and not a comparison;
    // the usage must still follow getopt's message directly.
    EXPECT_NE(unknown.err.find("invalid option -- 'x'\n" + usage_text()), std::string::npos);
}

TEST_F(ArchiveTool, PackThenUnpackRecreatesTheTreeAndDeletesTheArchive) {
    root.write("/src/a b", "one");
    root.write("/src/sub/c", std::string(5000, 'c'));
    // No file lies below this directory, so it comes back only if the archive records directories
    // themselves.
    root.mkdirs("/src/empty");
    const std::string archive = root.path("/out.arc");
    ProgramRun r = run({"-p", "-d", root.path("/src"), "-f", archive});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind from position 0 can match only at the start, so this is a prefix test: the archive
    // opens with the record of the packed directory itself.
    EXPECT_EQ(root.read("/out.arc").rfind("--.\t", 0), 0u);

    // The archive may lie in the directory it is unpacked into, as the migration has it.
    const std::string dst = root.mkdirs("/dst");
    const std::string inside = dst + "/in.arc";
    ASSERT_EQ(rename(archive.c_str(), inside.c_str()), 0);
    r = run({"-u", "-f", inside, "-d", dst});
    ASSERT_EQ(r.status, 0) << r.err;
    // A successful unpack uses the archive up.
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
    // The second record announces 10 bytes of content but only the 6 of "short\n" follow, so
    // unpacking fails after the archive has been opened.
    const std::string bad = root.write("/bad.arc", "--.\tX\tD\t-\t0\n--a\tY\tF\tX\t10\nshort\n");
    // The order matters. The last case expects an unpacking error for the bad archive, so the
    // earlier case with a missing target directory must have left that archive in place. A
    // directory given as the archive is reported as not existing.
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
    // Deleted by the last case, where unpacking began and failed.
    EXPECT_FALSE(exists(bad));
    EXPECT_FALSE(exists(root.path("/o")));
}

// run() hands the victim to the service account too, so file permissions would not protect it; it
// keeps its content because the tool refuses the link with ELOOP.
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

    // The link leads to an existing regular file, so the refusal comes from opening the archive
    // and not from the check that it exists.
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
    // chmod sets the mode whatever the umask is. With the directory writable by everyone, the
    // refusal below cannot be put down to its permissions.
    chmod(dir.c_str(), 0777);
    qvtest::ProgramOptions as_other;
    as_other.user = "mailnull";
    ProgramRun r = qvtest::run_program(kProgram, {"-p", "-d", dir, "-f", dir + "/o1"}, as_other);
    EXPECT_EQ(r.status, 1);
    // The refusal is silent: neither a message nor the usage is printed.
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(dir + "/o1"));

    qvtest::ProgramOptions as_service;
    as_service.user = "quorvane";
    // The same kind of command succeeds for the service account, which shows that the caller's
    // identity made the difference.
    r = qvtest::run_program(kProgram, {"-p", "-d", dir, "-f", root.path("/d/o2")}, as_service);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A hosting user puts a link to a directory of root's where a root run of the tool reads or
// writes. The tool works as the service account, which cannot reach that directory: nothing of
// root's is read, replaced or written.
TEST_F(ArchiveTool, LinksOnTheWayOfARootRunReachNothingOfRoots) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "needs root and the account quorvane";
    }
    const qvtest::HostingUser mallory = qvtest::make_hosting_user(root, "mallory", 4243, 0711);
    // What root keeps outside the user's tree.
    const std::string victim = root.path("/victim");
    // A directory of the service account's, where the migration has the tool write.
    const std::string work = root.mkdirs("/work", 0700);
    ASSERT_EQ(chown(work.c_str(), qvtest::uid_of("quorvane"), 0), 0);
    // The user's archive: one file named like root's, holding the user's text.
    const std::string archive =
        mallory.write("upload.arc", "--.\tr\tD\t-\t0\n--file\tf\tF\tr\t12\nuser's text\n\n");
    const std::string link = mallory.path("linked");

    // The link takes a different role in each case: unpack target, pack source, and parent
    // directory of the output file.
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"unpack into the linked directory", {"-u", "-d", link, "-f", archive}},
        {"pack the linked directory", {"-p", "-d", link, "-f", work + "/out.arc"}},
        {"pack into the linked directory", {"-p", "-d", work, "-f", link + "/file"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The victim is rebuilt for each case, so a change made in one case cannot affect the
        // next.
        fs::remove_all(victim);
        root.mkdirs("/victim", 0700);
        root.write("/victim/file", "root's own\n", 0600);
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), mallory.uid, mallory.gid), 0);

        // run() would give the whole tree, the victim included, to the service account and so
        // remove the very barrier tested here.
        const ProgramRun r = run_as_root(c.args);
        EXPECT_EQ(r.status, 1) << r.err;

        EXPECT_EQ(root.read("/victim/file"), "root's own\n");
        struct stat st {};
        // lstat looks at the entry itself, so a link put in place of the file would not pass for
        // it.
        ASSERT_EQ(lstat(root.path("/victim/file").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(victim)) {
            names.push_back(entry.path().filename().string());
        }
        // Nothing may have been added beside root's file, not even a partial output.
        EXPECT_EQ(names, std::vector<std::string>{"file"});
        for (const auto &entry : fs::recursive_directory_iterator(work)) {
            // A failed pack could still have copied root's text into its output, so the exit
            // status alone is not enough.
            EXPECT_EQ(qvtest::read_file(entry.path().string()).find("root's own"),
                      std::string::npos)
                << entry.path();
        }
        // This removes the link and not the directory behind it; symlink() in the next case would
        // fail if the name were still taken.
        ASSERT_EQ(unlink(link.c_str()), 0);
        // Removing a file that does not exist is no error here, so cases that leave no archive
        // pass too.
        fs::remove(work + "/out.arc");
    }
}

}  // namespace
