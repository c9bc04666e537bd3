#include "library/hf_safe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <string>

#include "library/hf_root.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

TEST(InstallRoot, PrefixesEveryFixedPath) {
    unsetenv("QUORVANE_ROOT");
    EXPECT_EQ(hf_root_path("/etc/quorvane/control/enabled"), "/etc/quorvane/control/enabled");
    {
        TempRoot root;
        EXPECT_EQ(hf_root_path("/etc/quorvane"), root.dir() + "/etc/quorvane");
    }
    setenv("QUORVANE_ROOT", "/srv/sandbox//", 1);
    EXPECT_EQ(hf_root_path("/run/quorvane/quorvane.sock"), "/srv/sandbox/run/quorvane/quorvane.sock");
    setenv("QUORVANE_ROOT", "/", 1);
    EXPECT_EQ(hf_root_path("/etc/localdomains"), "/etc/localdomains");
    unsetenv("QUORVANE_ROOT");
}

class OpenBelow : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    std::string home = root.mkdirs("/home/alice");
    uid_t me = geteuid();
};

TEST_F(OpenBelow, CreatesExclusivelyAndReopensTheSameFile) {
    root.mkdirs("/home/alice/quorvane/logs");
    {
        hf_unique_fd fd = hf_open_below(home.c_str(), "quorvane/logs/mail.log",
                                        O_WRONLY | O_CREAT | O_APPEND, 0640, me);
        ASSERT_TRUE(fd) << log.dump();
        ASSERT_EQ(write(fd.get(), "one\n", 4), 4);
        struct stat st {};
        fstat(fd.get(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    {
        hf_unique_fd fd = hf_open_below(home.c_str(), "quorvane/logs/mail.log",
                                        O_WRONLY | O_CREAT | O_APPEND, 0640, me);
        ASSERT_TRUE(fd) << log.dump();
        ASSERT_EQ(write(fd.get(), "two\n", 4), 4);
    }
    EXPECT_EQ(root.read("/home/alice/quorvane/logs/mail.log"), "one\ntwo\n");
}

TEST_F(OpenBelow, RefusesWhatAHostingUserCanPlant) {
    root.mkdirs("/home/alice/quorvane/logs");
    const std::string victim = root.write("/etc/shadow", "secret\n");
    // A link as the final component, a link as a directory on the way, a hard link, a FIFO.
    ASSERT_EQ(symlink(victim.c_str(), (home + "/quorvane/logs/link.log").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/etc").c_str(), (home + "/quorvane/linked").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (home + "/quorvane/logs/hard.log").c_str()), 0);
    ASSERT_EQ(mkfifo((home + "/quorvane/logs/fifo.log").c_str(), 0600), 0);
    root.mkdirs("/home/alice/quorvane/logs/dir.log");

    struct Case {
        const char *relpath;
        int flags;
    };
    const Case cases[] = {
        {"quorvane/logs/link.log", O_WRONLY | O_CREAT | O_APPEND},
        {"quorvane/logs/link.log", O_RDONLY},
        {"quorvane/linked/shadow", O_RDONLY},
        {"quorvane/logs/hard.log", O_WRONLY | O_APPEND},
        {"quorvane/logs/fifo.log", O_WRONLY | O_CREAT},
        {"quorvane/logs/dir.log", O_RDONLY},
        {"quorvane/../../../etc/shadow", O_RDONLY},
        {"/etc/shadow", O_RDONLY},
        {"quorvane//logs/x", O_RDONLY | O_CREAT},
        {"quorvane/logs/missing.log", O_RDONLY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relpath);
        hf_unique_fd fd = hf_open_below(home.c_str(), c.relpath, c.flags | O_NONBLOCK, 0600, me);
        EXPECT_FALSE(fd);
    }
    EXPECT_EQ(root.read("/etc/shadow"), "secret\n");
}

// A reader to whom a missing list holds nothing asks for quiet failures: what is absent, or of
// another type, fails without a line; what a user planted is still reported.
TEST_F(OpenBelow, QuietForWhatIsAbsentNotForWhatIsPlanted) {
    root.mkdirs("/home/alice/quorvane/dir.lst");
    root.write("/home/alice/quorvane/control", "a file where a directory is expected\n");
    ASSERT_EQ(mkfifo((home + "/quorvane/fifo.lst").c_str(), 0600), 0);
    const std::string victim = root.write("/etc/shadow", "secret\n");
    ASSERT_EQ(symlink(victim.c_str(), (home + "/quorvane/link.lst").c_str()), 0);
    ASSERT_EQ(link(victim.c_str(), (home + "/quorvane/hard.lst").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/etc").c_str(), (home + "/quorvane/linked").c_str()), 0);
    struct Case {
        const char *relpath;
        int flags;
        bool reported;
    };
    const Case cases[] = {
        {"quorvane/missing.lst", O_RDONLY, false},
        {"quorvane/none/x.lst", O_RDONLY, false},
        {"quorvane/control/enabled", O_RDONLY, false},
        {"quorvane/dir.lst", O_RDONLY, false},
        {"quorvane/fifo.lst", O_RDONLY, false},
        {"quorvane/control", O_RDONLY | O_DIRECTORY, false},
        {"quorvane/link.lst", O_RDONLY, true},
        {"quorvane/hard.lst", O_RDONLY, true},
        {"quorvane/linked/shadow", O_RDONLY, true},
        {"quorvane/linked", O_RDONLY | O_DIRECTORY, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relpath);
        log.clear();
        errno = 0;
        EXPECT_FALSE(hf_open_below(home.c_str(), c.relpath, c.flags, 0, me, true));
        EXPECT_EQ(!log.at(3).empty(), c.reported) << log.dump();
        if (!c.reported) {
            EXPECT_EQ(errno, ENOENT);
        }
    }
    log.clear();
    EXPECT_FALSE(hf_open_below(root.path("/home/bob").c_str(), "quorvane/x.lst", O_RDONLY, 0, me,
                               true));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST_F(OpenBelow, TruncatesOnlyAfterTheChecks) {
    const std::string victim = root.write("/etc/passwd", "keep\n");
    root.mkdirs("/home/alice/quorvane");
    ASSERT_EQ(link(victim.c_str(), (home + "/quorvane/hard").c_str()), 0);
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/hard", O_WRONLY | O_TRUNC, 0, me));
    EXPECT_EQ(root.read("/etc/passwd"), "keep\n");
}

TEST_F(OpenBelow, RefusesAFileOfAnotherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string path = root.write("/home/alice/quorvane/other.lst", "x\n");
    ASSERT_EQ(chown(path.c_str(), qvtest::uid_of("nobody"), static_cast<gid_t>(-1)), 0);
    const uid_t alice = 12345;
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/other.lst", O_RDONLY, 0, alice));
    EXPECT_TRUE(hf_open_below(home.c_str(), "quorvane/other.lst", O_RDONLY, 0,
                              qvtest::uid_of("nobody")));
}

TEST_F(OpenBelow, OpensADirectoryForLaterAtCalls) {
    root.mkdirs("/home/alice/quorvane/control");
    hf_unique_fd dir = hf_open_below(home.c_str(), "quorvane/control", O_RDONLY | O_DIRECTORY, 0, me);
    ASSERT_TRUE(dir);
    hf_unique_fd fd = hf_open_below_at(dir.get(), "enabled", O_WRONLY | O_CREAT, 0644, me);
    EXPECT_TRUE(fd);
}

// The directories on the way are walked as paths: their owner is checked like the final
// component's, a path descriptor serves the *_at calls, and one is never asked for without
// O_DIRECTORY.
TEST_F(OpenBelow, DirectoriesOnTheWayAreCheckedAndWalkedAsPaths) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t alice = 12345;
    root.mkdirs("/home/alice/quorvane/control");
    root.write("/home/alice/quorvane/control/enabled", "1\n");
    for (const char *path : {"/home/alice/quorvane", "/home/alice/quorvane/control",
                             "/home/alice/quorvane/control/enabled"}) {
        ASSERT_EQ(chown(root.path(path).c_str(), alice, alice), 0);
    }
    hf_unique_fd dir = hf_open_below(home.c_str(), "quorvane/control", O_PATH | O_DIRECTORY, 0,
                                     alice);
    ASSERT_TRUE(dir) << log.dump();
    EXPECT_EQ(fcntl(dir.get(), F_GETFL) & O_PATH, O_PATH);
    EXPECT_TRUE(hf_open_below_at(dir.get(), "enabled", O_RDONLY, 0, alice));
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/control/enabled", O_PATH, 0, alice));
    EXPECT_EQ(errno, EINVAL);

    // A directory of another owner on the way: reported, or with a reason only described.
    ASSERT_EQ(chown(root.path("/home/alice/quorvane").c_str(), qvtest::uid_of("nobody"), 0), 0);
    log.clear();
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/control/enabled", O_RDONLY, 0, alice,
                               true));
    EXPECT_EQ(log.messages(3),
              std::vector<std::string>{"[quorvane] belongs to UID " +
                                       std::to_string(qvtest::uid_of("nobody"))});
    log.clear();
    std::string reason;
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/control/enabled", O_RDONLY, 0, alice, true,
                               &reason));
    EXPECT_EQ(reason, "[quorvane] belongs to UID " + std::to_string(qvtest::uid_of("nobody")));
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A directory that the service account may not search is refused with the reason, whether it is
// the one asked for (a path open of it does not need the permission) or one on the way; one that
// it may pass through but not list is enough.
TEST_F(OpenBelow, ADirectoryThatCannotBeSearchedIsReported) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uid_t alice = 12345;
    root.open_up();
    root.mkdirs("/home/alice/quorvane/control");
    const std::string tree = home + "/quorvane";
    const std::string control = tree + "/control";
    for (const std::string &path : {home, tree, control}) {
        ASSERT_EQ(chown(path.c_str(), alice, alice), 0);
        ASSERT_EQ(chmod(path.c_str(), 0711), 0);
    }
    struct Case {
        std::string closed;   // the directory made 0700; empty: none
        const char *relpath;  // opened as a path
        const char *reason;   // "": opened
    };
    const Case cases[] = {
        {"", "quorvane/control", ""},
        {control, "quorvane/control", "[quorvane/control] cannot be searched: Permission denied"},
        {tree, "quorvane", "[quorvane] cannot be searched: Permission denied"},
        {tree, "quorvane/control", "[quorvane] cannot be searched: Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.closed + " " + c.relpath);
        if (!c.closed.empty()) {
            ASSERT_EQ(chmod(c.closed.c_str(), 0700), 0);
        }
        EXPECT_EQ(qvtest::run_in_child(
                      [&] {
                          std::string reason;
                          const hf_unique_fd dir = hf_open_below(
                              home.c_str(), c.relpath, O_PATH | O_DIRECTORY, 0, alice, true,
                              &reason);
                          EXPECT_EQ(reason, c.reason);
                          EXPECT_EQ(static_cast<bool>(dir), *c.reason == '\0');
                      },
                      "quorvane"),
                  0);
        if (!c.closed.empty()) {
            ASSERT_EQ(chmod(c.closed.c_str(), 0711), 0);
        }
    }
}

class AtomicFile : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFile) {
    const std::string path = root.write("/etc/quorvane/white.lst", "old\n");
    ASSERT_TRUE(hf_replace_file(path.c_str(), "new\ncontent\n", 12, 0600));
    EXPECT_EQ(root.read("/etc/quorvane/white.lst"), "new\ncontent\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(root.path("/etc/quorvane"))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(AtomicFile, AbandonedOrFailedReplacementsKeepTheOldFile) {
    const std::string path = root.write("/etc/quorvane/black.lst", "old\n");
    {
        hf_atomic_file file;
        ASSERT_TRUE(file.open(path.c_str(), 0644));
        ASSERT_TRUE(file.write("half", 4));
    }
    EXPECT_EQ(root.read("/etc/quorvane/black.lst"), "old\n");
    {
        hf_atomic_file file;
        ASSERT_TRUE(file.open(path.c_str(), 0644));
        close(file.fd());  // every later write fails
        EXPECT_FALSE(file.write("x", 1));
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(root.read("/etc/quorvane/black.lst"), "old\n");
    EXPECT_FALSE(hf_replace_file(root.path("/no/such/dir/file").c_str(), "x", 1, 0644));
}

TEST_F(AtomicFile, AReaderNeverSeesAPartialFile) {
    const std::string big_a(200000, 'a');
    const std::string big_b(300000, 'b');
    const std::string path = root.write("/etc/quorvane/big.lst", big_a);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        for (int i = 0; i < 200; ++i) {
            const std::string &c = (i % 2) ? big_a : big_b;
            if (!hf_replace_file(path.c_str(), c.data(), c.size(), 0644)) _exit(1);
        }
        _exit(0);
    }
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string seen = qvtest::read_file(path);
        if (seen != big_a && seen != big_b) ++bad;
    }
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0);
}

}  // namespace
