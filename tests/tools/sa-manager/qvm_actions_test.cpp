/*
 * Calls the functions behind the channel switch directly, without the program around them, and
 * checks their return value, the files they leave and the lines they log. The channel and removal
 * tests work on real files below a temporary root, and the restart tests put scripts there that
 * record how they were called. A log capture has to exist before the call whose lines it is to
 * hold. Where a test needs a competing process or gives up root's rights, it does so in a child,
 * so the test process keeps its own state.
 */
#include "tools/sa-manager/qvm_actions.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_file.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::LogCapture;
using qvtest::StandIn;
using qvtest::TempRoot;

const std::string kChannelFile = std::string("/etc/mail/spamassassin/channels.d/") + sa_rule_channel;

// Links are not followed, so a dangling link still counts as present.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(ChannelStatus, ReadFromTheUseLine) {
    struct Case {
        const char *name;
        const char *content;  // NULL: no channel file
        int status;
    };
    // The first character after "use=" decides: "yes please" counts as y, while x or nothing at
    // all gives -1. A file that cannot be judged and a file that is missing share that value, so
    // callers cannot tell them apart by it.
    const Case cases[] = {
        {"enabled", "# rules\nuse=y\nurl=x\n", 1},
        {"disabled", "use=n\n", 0},
        {"more text after y", "use=yes please\n", 1},
        {"invalid character", "use=x\n", -1},
        {"empty setting", "use=\n", -1},
        {"no use line", "url=x\n", -1},
        {"empty file", "", -1},
        {"no channel file", nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The directory is made in each case, so in the last one the file alone is missing. The
        // null pointer stands for that, since an empty string already means an empty file.
        root.mkdirs("/etc/mail/spamassassin/channels.d");
        if (c.content != nullptr) root.write(kChannelFile, c.content);
        LogCapture log;
        EXPECT_EQ(status_custom_spamassassin_channel(sa_rule_channel), c.status);
        // The return value is the same as for a bad setting, so the log line is what shows that
        // the missing file was noticed.
        if (c.content == nullptr) {
            EXPECT_TRUE(log.contains("The channel file [" + root.path(kChannelFile) +
                                     "] does not exist"));
        }
    }
}

TEST(ChannelStatus, RewriteKeepsLinesButEmptyOnesAndSetsTheUseLine) {
    // With its "# " the line has 3002 characters. Code that read it in pieces of a fixed size
    // could break it into several lines or cut it short.
    const std::string long_line = "# " + std::string(3000, 'c');
    struct Case {
        const char *name;
        std::string before;
        bool on;
        std::string after;
    };
    // The use line is replaced whole, so "use=yes please" becomes "use=y" even when the setting
    // was on already. Line ends come out as a single LF, also after a last line that had none. A
    // file without a use line gets none added, and the call still returns true.
    const Case cases[] = {
        {"switch on", "# channel\nuse=n\nurl=x\n", true, "# channel\nuse=y\nurl=x\n"},
        {"switch off", "use=y\n", false, "use=n\n"},
        {"text after the setting", "use=yes please\n", true, "use=y\n"},
        {"empty lines dropped", "\n\nuse=y\n\n# c\n\n", false, "use=n\n# c\n"},
        {"CR LF line ends", "a\r\nuse=y\r\n", false, "a\nuse=n\n"},
        {"no use line", "url=x\n# c", true, "url=x\n# c\n"},
        {"no final line end", "use=y", false, "use=n\n"},
        {"long line kept whole", long_line + "\nuse=n\n", true, long_line + "\nuse=y\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The mode and the owner differ from what root would usually get for a new file, so a
        // rewrite that replaces the file has to carry both over.
        const std::string path = root.write(kChannelFile, c.before, 0640);
        chown(path.c_str(), qvtest::uid_of("mailnull"), 0);
        ASSERT_TRUE(__set_channel_status(sa_rule_channel, c.on));
        EXPECT_EQ(root.read(kChannelFile), c.after);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask takes in the set-id and sticky bits as well, so a rewrite that added one of
        // them would fail here.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, qvtest::uid_of("mailnull"));
        std::vector<std::string> left;
        for (const auto &entry : std::filesystem::directory_iterator(root.path(
                 "/etc/mail/spamassassin/channels.d"))) {
            left.push_back(entry.path().filename());
        }
        // A directory is listed in no fixed order; sorting keeps the report the same from run to
        // run if a file too many turns up.
        std::sort(left.begin(), left.end());
        // SpamAssassin reads every file there as a channel: no lock or temporary file is left.
        EXPECT_EQ(left, std::vector<std::string>{sa_rule_channel});
    }
}

TEST(ChannelStatus, MissingChannelFileIsNotCreated) {
    TempRoot root;
    // The directory exists, so nothing but the function's own care keeps it from creating the
    // file.
    root.mkdirs("/etc/mail/spamassassin/channels.d");
    LogCapture log;
    EXPECT_FALSE(__set_channel_status(sa_rule_channel, true));
    EXPECT_FALSE(exists(root.path(kChannelFile)));
    EXPECT_TRUE(log.contains("The channel file [" + root.path(kChannelFile) + "] does not exist"));
}

// Another run holds the lock of the channel file while it changes the file, in place or by
// replacing it as a rewrite does; the waiting rewrite reads nothing before it has the lock, and
// then works on what the other run left, never on the file it replaced. The other run is a process
// of its own: a process that opens and closes a file drops its own lock on it.
TEST(ChannelStatus, RewriteWaitsForTheLockBeforeReading) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "changed in place");
        TempRoot root;
        const std::string path = root.write(kChannelFile, "use=n\n");
        const std::string changed = "# from the other run\nuse=n\n";
        // Two pipes fix the order of events: the holder says through "ready" that it has the lock,
        // and changes the file only after a byte arrives through "go".
        int ready[2], go[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        // Output still buffered at a fork is copied into the child and could be written twice, so
        // it is flushed first.
        fflush(nullptr);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // The descriptor is not closed here; the lock goes when the process ends, which is
            // after the file has been changed.
            const int lock = hf_open_ex(path.c_str(), true, O_RDWR, 0);
            char byte = 0;
            if (lock < 0 || write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
            if (replace) {
                // The rename puts a new file under the path while the lock stays with the old one.
                // A waiting rewrite that then gets the lock holds a file nobody can reach by name
                // any more, and has to notice this and open the path again.
                const std::string next = root.write(kChannelFile + ".next", changed);
                _exit(rename(next.c_str(), path.c_str()) == 0 ? 0 : 1);
            }
            qvtest::write_file(path, changed);
            _exit(0);
        }
        char byte = 0;
        // Blocks until the holder has the lock. The rewrite is forked only after that, so it
        // cannot get there first.
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        const pid_t rewrite = fork();
        ASSERT_GE(rewrite, 0);
        if (rewrite == 0) _exit(__set_channel_status(sa_rule_channel, true) ? 0 : 1);
        // Gives the rewrite time to reach the lock; if it ignored the lock, the file would say
        // use=y by now. On a slow machine the pause may be too short to catch this, but it cannot
        // make a correct rewrite fail.
        qvtest::sleep_ms(300);
        EXPECT_EQ(root.read(kChannelFile), "use=n\n")
            << "changed while another process held the lock";
        ASSERT_EQ(write(go[1], "g", 1), 1);
        // Both must have ended before the file is read. A child that failed at any of its steps
        // ends with 1, which shows here.
        for (const pid_t pid : {holder, rewrite}) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
        // The first line proves that the reading came after the lock: a rewrite that had read the
        // file earlier would have left "use=y" alone.
        EXPECT_EQ(root.read(kChannelFile), "# from the other run\nuse=y\n");
    }
}

TEST(RemoveDirectory, RemovesTheTreeWithoutFollowingLinks) {
    TempRoot root;
    const std::string outside = root.write("/outside/keep", "keep");
    root.write("/tree/a/b/c/file", "x");
    root.write("/tree/a/other", "x");
    root.write("/tree/top", "x");
    root.mkdirs("/tree/empty");
    // A link to a directory, one to a file and one to nothing: each must be removed as a link, and
    // the last cannot be examined through its target.
    symlink(root.path("/outside").c_str(), root.path("/tree/a/dir-link").c_str());
    symlink(outside.c_str(), root.path("/tree/a/b/file-link").c_str());
    symlink("/nonexistent", root.path("/tree/dangling").c_str());
    // Opening a named pipe for reading waits for a writer, and none comes here. A removal that
    // opened what it finds would hang instead of failing.
    mkfifo(root.path("/tree/a/fifo").c_str(), 0600);
    ASSERT_TRUE(__remove_directory_recursively(root.path("/tree").c_str()));
    EXPECT_FALSE(exists(root.path("/tree")));
    EXPECT_EQ(root.read("/outside/keep"), "keep");
}

TEST(RemoveDirectory, RefusesALinkAndReportsAPathTooLong) {
    TempRoot root;
    root.write("/outside/keep", "keep");
    symlink(root.path("/outside").c_str(), root.path("/link").c_str());
    LogCapture log;
    // The path to remove is itself a link here. It is refused outright, where a link met inside a
    // tree is simply deleted.
    EXPECT_FALSE(__remove_directory_recursively(root.path("/link").c_str()));
    EXPECT_EQ(root.read("/outside/keep"), "keep");
    EXPECT_TRUE(log.contains("Failed to open directory [" + root.path("/link") + "]"));

    // Names that together exceed 1023 characters stop the walk.
    std::string deep = "/deep";
    // Five names of 250 characters with their slashes add 1255 to "/deep", 1260 before the root's
    // own path is counted. Each single name stays within the usual limit of 255, so the tree can
    // be created and only the length of the whole path is in the way.
    for (int i = 0; i < 5; ++i) deep += "/" + std::string(250, 'd');
    root.mkdirs(deep);
    // Clears the lines of the refused link, so that the next checks can only match what the second
    // call logged.
    log.clear();
    EXPECT_FALSE(__remove_directory_recursively(root.path("/deep").c_str()));
    EXPECT_TRUE(log.contains("Failed to build [")) << log.dump();
    EXPECT_TRUE(log.contains("Recursive directory removal failed on [")) << log.dump();
}

TEST(Restart, RunsTheCommandThatExistsAndJudgesOnlyItsEnd) {
    constexpr const char *kUpdate = "/usr/share/quorvane/bin/sa-update-cron";
    constexpr const char *kRestart = "/usr/local/cpanel/scripts/restartsrv_spamd";
    constexpr const char *kSystemctl = "/bin/systemctl";
    struct Program {
        const char *path;
        const char *behaviour;
        // Executable unless a case says otherwise. With 0644 the script is found but cannot be
        // started, even by root, who also needs at least one execute bit.
        mode_t mode = 0755;
    };
    struct Case {
        const char *name;
        bool after_enable;
        std::vector<Program> present;
        const char *called;  // NULL: nothing runs
        std::vector<std::string> args;
        bool result;
        std::string log;
    };
    // The result is false only for a command ended by a signal. A command that exits with 3, one
    // that cannot be started and one that is missing all give true, and only the log tells them
    // apart. The panel's script is preferred when systemctl is there too.
    const Case cases[] = {
        {"update after enable", true, {{kUpdate, "echo noise; exit 0"}, {kRestart, "exit 0"}},
         kUpdate, {}, true, "exited successfully with code [0]"},
        {"update script missing", true, {{kRestart, "exit 0"}}, nullptr, {}, true,
         "Cannot find update script ["},
        {"panel restart script", false, {{kRestart, "exit 0"}, {kSystemctl, "exit 0"}}, kRestart,
         {"restart"}, true, "exited successfully with code [0]"},
        {"systemctl when the panel script is missing", false, {{kSystemctl, "exit 0"}},
         kSystemctl, {"restart", "spamassassin"}, true, "exited successfully with code [0]"},
        {"no restart command", false, {}, nullptr, {}, true, "Cannot find restart script"},
        {"exit status is only logged", false, {{kRestart, "exit 3"}}, kRestart, {"restart"}, true,
         "exited successfully with code [3]"},
        {"command that cannot be started", false, {{kRestart, "exit 0", 0644}}, nullptr, {}, true,
         "exited successfully with code [1]"},
        {"command ended by a signal", false, {{kRestart, "kill -KILL $$"}}, kRestart, {"restart"},
         false, "did not exit successfully"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        std::vector<std::unique_ptr<StandIn>> programs;
        for (const Program &p : c.present) {
            programs.push_back(std::make_unique<StandIn>(root.path(p.path), p.behaviour,
                                                         root.path(std::string("/calls") + p.path)));
            chmod(root.path(p.path).c_str(), p.mode);
        }
        LogCapture log;
        EXPECT_EQ(__restart_spamassassin(c.after_enable), c.result);
        EXPECT_TRUE(log.contains(c.log)) << log.dump();
        // The programs stand in the same order as the case's list, so one index serves both. The
        // one expected must have run exactly once and the others not at all, which also catches a
        // fallback started in addition.
        for (size_t i = 0; i < programs.size(); ++i) {
            const auto calls = programs[i]->calls();
            // One side is a std::string, so the texts are compared and not the two pointers.
            const bool expected = c.called != nullptr && c.present[i].path == std::string(c.called);
            ASSERT_EQ(calls.size(), expected ? 1u : 0u) << c.present[i].path;
            if (expected) {
                EXPECT_EQ(calls[0].args, c.args);
            }
        }
    }
}

TEST(SwitchUser, TakesTheAccountsGroupsGroupAndUser) {
    // Giving up root cannot be undone, so it happens in a child; otherwise the tests that follow
    // would run without root's rights.
    const int rc = qvtest::run_in_child([] {
        ASSERT_TRUE(set_user_and_group("quorvane"));
        EXPECT_EQ(getuid(), qvtest::uid_of("quorvane"));
        EXPECT_EQ(geteuid(), qvtest::uid_of("quorvane"));
        gid_t groups[64];
        const int count = getgroups(64, groups);
        ASSERT_GE(count, 0);
        // Changing only the user would leave the process in root's supplementary groups, with
        // whatever access group 0 gives.
        for (int i = 0; i < count; ++i) EXPECT_NE(groups[i], 0u) << "root's group kept";
        LogCapture log;
        // The first call worked, so the process is no longer root and a second switch must be
        // refused, even to the same account.
        EXPECT_FALSE(set_user_and_group("quorvane"));
        EXPECT_TRUE(log.contains("Process is not running as root user"));
    });
    EXPECT_EQ(rc, 0);
    LogCapture log;
    // The parent is still root, so this failure comes from the account lookup and not from the
    // check for root.
    EXPECT_FALSE(set_user_and_group("no-such-account-here"));
    EXPECT_TRUE(log.contains("Error retrieving passwd for no-such-account-here"));
}

}  // namespace
