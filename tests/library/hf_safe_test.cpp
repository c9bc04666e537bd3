/*
 * Tests opening files below a directory that a hosting user controls, replacing a file as a whole
 * and removing a tree. The fixtures build their files under a TempRoot, plant links, FIFOs or
 * foreign owners there, and check the result, the log and that the planted targets are untouched.
 * Tests that change owners need root and are skipped without it; those about permissions make the
 * call in a child as the account quorvane, since root passes permission checks.
 */
#include "library/hf_safe.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <map>
#include <string>

#include "library/hf_root.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

TEST(InstallRoot, PrefixesEveryFixedPath) {
    // Unset first, so that a value inherited from the environment cannot change the plain case.
    unsetenv("QUORVANE_ROOT");
    EXPECT_EQ(hf_root_path("/etc/quorvane/control/enabled"), "/etc/quorvane/control/enabled");
    {
        // While a TempRoot lives, fixed paths resolve below its directory, so code under test that
        // uses them stays away from the real /etc.
        TempRoot root;
        EXPECT_EQ(hf_root_path("/etc/quorvane"), root.dir() + "/etc/quorvane");
    }
    // Slashes at the end are dropped before joining, so the result has a single one; with "/"
    // nothing is left and the path stays as it is.
    setenv("QUORVANE_ROOT", "/srv/sandbox//", 1);
    EXPECT_EQ(hf_root_path("/run/quorvane/quorvane.sock"), "/srv/sandbox/run/quorvane/quorvane.sock");
    setenv("QUORVANE_ROOT", "/", 1);
    EXPECT_EQ(hf_root_path("/etc/localdomains"), "/etc/localdomains");
    unsetenv("QUORVANE_ROOT");
}

class OpenBelow : public testing::Test {
protected:
    // Must be declared before home, whose initializer uses it: members are initialized in the
    // order of declaration.
    TempRoot root;
    LogCapture log;
    std::string home = root.mkdirs("/home/alice");
    // The owner that opened files must have. Files made by the tests belong to this user, so where
    // a planted link is refused with it, the owner is not the cause.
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
    // A hard link is an ordinary file of the right owner; its link count of 2 is what gives it
    // away.
    ASSERT_EQ(link(victim.c_str(), (home + "/quorvane/logs/hard.log").c_str()), 0);
    ASSERT_EQ(mkfifo((home + "/quorvane/logs/fifo.log").c_str(), 0600), 0);
    root.mkdirs("/home/alice/quorvane/logs/dir.log");

    struct Case {
        const char *relpath;
        int flags;
    };
    // The path quorvane/../../../etc/shadow climbs from quorvane to alice, home and the root
    // directory and would reach the victim, so it must not be followed. quorvane//logs/x has
    // O_CREAT and an existing parent, which leaves the empty component as the reason to refuse.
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
        // O_NONBLOCK keeps the test from hanging on the FIFO, where opening for writing would
        // otherwise wait for a reader.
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
    // The quiet cases include wrong types, such as a directory, a FIFO or a file in place of a
    // directory, since for a reader they hold no list either. Links are reported, whether in the
    // last component or on the way.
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
        // The final true asks for quiet failures. No O_NONBLOCK is passed, so the function itself
        // must not block on the FIFO.
        EXPECT_FALSE(hf_open_below(home.c_str(), c.relpath, c.flags, 0, me, true));
        EXPECT_EQ(!log.at(3).empty(), c.reported) << log.dump();
        if (!c.reported) {
            // Callers can test one value: a wrong type gives ENOENT too, where a plain open
            // through a file gives ENOTDIR.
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
    // With O_TRUNC in the first open the file would be emptied before its link count could be
    // read, so the truncation has to come after the checks.
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/hard", O_WRONLY | O_TRUNC, 0, me));
    EXPECT_EQ(root.read("/etc/passwd"), "keep\n");
}

TEST_F(OpenBelow, RefusesAFileOfAnotherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string path = root.write("/home/alice/quorvane/other.lst", "x\n");
    ASSERT_EQ(chown(path.c_str(), qvtest::uid_of("nobody"), static_cast<gid_t>(-1)), 0);
    const uid_t alice = 12345;
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/other.lst", O_RDONLY, 0, alice));
    // Same file, now with its real owner as the expected one. The directory quorvane was made by
    // root, which does not hinder the open, so root may own a directory on the way.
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
    // The directories below home are checked for their owner, so they are handed to alice along
    // with the file.
    for (const char *path : {"/home/alice/quorvane", "/home/alice/quorvane/control",
                             "/home/alice/quorvane/control/enabled"}) {
        ASSERT_EQ(chown(root.path(path).c_str(), alice, alice), 0);
    }
    hf_unique_fd dir = hf_open_below(home.c_str(), "quorvane/control", O_PATH | O_DIRECTORY, 0,
                                     alice);
    ASSERT_TRUE(dir) << log.dump();
    EXPECT_EQ(fcntl(dir.get(), F_GETFL) & O_PATH, O_PATH);
    EXPECT_TRUE(hf_open_below_at(dir.get(), "enabled", O_RDONLY, 0, alice));
    // The file exists and belongs to alice, so the flags alone are the cause of EINVAL.
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/control/enabled", O_PATH, 0, alice));
    EXPECT_EQ(errno, EINVAL);

    // A directory of another owner on the way: reported, or with a reason only described.
    ASSERT_EQ(chown(root.path("/home/alice/quorvane").c_str(), qvtest::uid_of("nobody"), 0), 0);
    log.clear();
    // Quiet mode does not hide a foreign owner. Control and enabled still belong to alice; the
    // message names quorvane, the component where the walk stopped, and it must be the single line
    // at level 3.
    EXPECT_FALSE(hf_open_below(home.c_str(), "quorvane/control/enabled", O_RDONLY, 0, alice,
                               true));
    EXPECT_EQ(log.messages(3),
              std::vector<std::string>{"[quorvane] belongs to UID " +
                                       std::to_string(qvtest::uid_of("nobody"))});
    log.clear();
    std::string reason;
    // With a reason string the same text goes to the caller, and no line is logged.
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
        // 0711 lets others pass through a directory but not list it, which must be enough for the
        // open.
        ASSERT_EQ(chmod(path.c_str(), 0711), 0);
    }
    struct Case {
        std::string closed;   // the directory made 0700; empty: none
        const char *relpath;  // opened as a path
        const char *reason;   // "": opened
    };
    // O_PATH needs search permission on the directories above but not on the target, so a closed
    // control would open if it were not checked separately. The reason names the closed directory:
    // with quorvane closed, asking for quorvane/control reports [quorvane].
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
        // Runs as quorvane, because root could search a 0700 directory; the child has to end with
        // 0 for its expectations to count as met.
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
            // The cases share the directories, so the mode is restored for the next one.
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
    // 12 is the length of the text without its NUL, 4 + 8 bytes. The mode comes from the argument
    // and is checked exactly below.
    ASSERT_TRUE(hf_replace_file(path.c_str(), "new\ncontent\n", 12, 0600));
    EXPECT_EQ(root.read("/etc/quorvane/white.lst"), "new\ncontent\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Counts what is left in the directory: the target alone gives 1, a temporary file left beside
    // it would give 2.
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
        // Destroyed without commit, so the bytes written must not reach the target.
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
        // A commit after a failed write has to be refused, or an incomplete file would replace the
        // old one.
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(root.read("/etc/quorvane/black.lst"), "old\n");
    EXPECT_FALSE(hf_replace_file(root.path("/no/such/dir/file").c_str(), "x", 1, 0644));
}

TEST_F(AtomicFile, AReaderNeverSeesAPartialFile) {
    // Different letters and lengths make a mixed, cut or empty file unequal to both.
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
        // Returning instead would let the child go on with the test run and destroy its copy of
        // the fixture while the parent still uses the files.
        _exit(0);
    }
    int bad = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string seen = qvtest::read_file(path);
        if (seen != big_a && seen != big_b) ++bad;
    }
    int status = 0;
    // The exit status matters: if the writer stopped at its first replacement, the reads would
    // prove nothing.
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------------------------
// Removing a tree that came from outside

class RemoveTree : public testing::Test {
protected:
    // Makes a chain of `depth` directories named d below `dir`, one descriptor at a time, with
    // the file "bottom" in the last.
    static void make_chain(const std::string &dir, int depth) {
        // Working through descriptors avoids the path limit: 3000 levels of "/d" are 6000
        // characters, more than the 4096 Linux takes in one path.
        hf_unique_fd at(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < depth && at; ++i) {
            ASSERT_EQ(mkdirat(at.get(), "d", 0755), 0);
            // The next directory is opened while the old descriptor is still valid; reset then
            // drops that one, so the chain costs few descriptors at any depth.
            at.reset(openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(at);
        hf_unique_fd bottom(openat(at.get(), "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(bottom);
    }

    // Every entry below `dir`, with the content of files ("D" for a directory).
    static std::map<std::string, std::string> contents(const std::string &dir) {
        // The map sorts by name, so two snapshots compare equal whatever order the directories are
        // read in.
        std::map<std::string, std::string> out;
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string rel = std::filesystem::relative(e.path(), dir).string();
            out[rel] = e.is_directory() ? "D" : qvtest::read_file(e.path().string());
        }
        return out;
    }

    TempRoot root;
};

// A tree of every kind of entry, with links to the outside and a chain far deeper than the
// descriptors the process may hold, goes whole; what the links point to stays.
TEST_F(RemoveTree, RemovesAnyTreeWithAFewDescriptorsWithoutFollowingLinks) {
    const std::string outside = root.mkdirs("/outside");
    root.write("/outside/kept", "kept");
    const std::string top = root.mkdirs("/parent/top");
    root.write("/parent/top/file", "x");
    root.mkdirs("/parent/top/empty");
    for (int i = 0; i < 50; ++i) root.write("/parent/top/wide/" + std::to_string(i) + "/f", "y");
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(outside.c_str(), (top + "/to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/kept").c_str(), (top + "/wide/to_file").c_str()), 0);
    ASSERT_EQ(link((outside + "/kept").c_str(), (top + "/hard").c_str()), 0);
    make_chain(top + "/wide/7", 3000);
    const auto before = contents(outside);

    // The lowered descriptor limit stays in the child, so the test process keeps its own.
    EXPECT_EQ(qvtest::run_in_child([&] {
                  const hf_unique_fd parent(
                      open(root.path("/parent").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                  ASSERT_TRUE(parent);
                  // Room for three more descriptors than are open now.
                  int highest = 0;
                  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
                      highest = std::max(highest, std::stoi(e.path().filename().string()));
                  }
                  // RLIMIT_NOFILE is one above the highest number allowed: with 5 as the highest
                  // open descriptor the limit is 9, which permits 6, 7 and 8.
                  const rlimit limit{static_cast<rlim_t>(highest) + 1 + 3,
                                     static_cast<rlim_t>(highest) + 1 + 3};
                  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
                  hf_remove_failure failure;
                  EXPECT_TRUE(hf_remove_tree_at(parent.get(), "top", &failure))
                      << failure.path << ": " << strerror(failure.error);
              }),
              0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(top)));
    EXPECT_EQ(contents(root.path("/parent")), (std::map<std::string, std::string>{}));
    EXPECT_EQ(contents(outside), before);
}

// The walk stops at the first failure and says where: the tree's name first, then the names
// below it.
TEST_F(RemoveTree, SaysWhereItStopped) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "needs root and the account quorvane";
    }
    root.open_up();
    const std::string parent = root.mkdirs("/parent", 0777);
    root.write("/outside/kept", "kept");
    ASSERT_EQ(symlink(root.path("/outside").c_str(), (parent + "/link").c_str()), 0);
    root.write("/parent/file", "x");
    // An entry the service account may not remove, in a tree of its own.
    root.write("/parent/tree/a/locked/file", "x");
    const uid_t service = qvtest::uid_of("quorvane");
    // The directory locked is left to root, so the service account can walk into it but not remove
    // its file, which takes write permission on the directory.
    for (const char *dir : {"/parent/tree", "/parent/tree/a"}) {
        ASSERT_EQ(chown(root.path(dir).c_str(), service, service), 0);
    }
    struct Case {
        const char *name;
        hf_remove_step step;
        const char *path;
        int error;
    };
    // The name must be a single entry: .. and tree/a give EINVAL although both exist. For tree the
    // walk goes down through a and locked and fails at the file, and the path joins the names
    // passed on the way.
    const Case cases[] = {
        {"link", hf_remove_step::open_dir, "link", ELOOP},
        {"file", hf_remove_step::open_dir, "file", ENOTDIR},
        {"missing", hf_remove_step::open_dir, "missing", ENOENT},
        {"..", hf_remove_step::open_dir, "..", EINVAL},
        {"tree/a", hf_remove_step::open_dir, "tree/a", EINVAL},
        {"tree", hf_remove_step::remove_file, "tree/a/locked/file", EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvtest::run_in_child(
                      [&] {
                          const hf_unique_fd at(
                              open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                          hf_remove_failure failure;
                          errno = 0;
                          EXPECT_FALSE(hf_remove_tree_at(at.get(), c.name, &failure));
                          // errno is read first, before other calls can change it, and must agree
                          // with the error in the failure record.
                          EXPECT_EQ(errno, c.error);
                          EXPECT_EQ(failure.step, c.step);
                          EXPECT_EQ(failure.path, c.path);
                          EXPECT_EQ(failure.error, c.error);
                      },
                      "quorvane"),
                  0);
    }
    EXPECT_EQ(root.read("/outside/kept"), "kept");
    EXPECT_EQ(root.read("/parent/tree/a/locked/file"), "x");
}

}  // namespace
