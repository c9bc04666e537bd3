// The rotation script rotate_logs, installed in a test root as scripts/layout installs it, run on
// one log as quorvane-rotate-userlogs runs it: generations move up, as many are kept as the
// administrator's control/logdays says, and an empty or missing log is left alone.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

namespace fs = std::filesystem;

class RotationScript : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_.path("/usr/share/quorvane/bin"));
        fs::copy_file(QV_SOURCE_DIR "/tools/rotate-userlogs/rotate_logs", script_);
        log_ = root_.mkdirs("/home/alice/quorvane/logs") + "/qvlog";
    }

    // The script's exit status; a run still going after `seconds` is killed, with whatever it
    // started (timeout ends its whole process group), and fails.
    int rotate(int seconds = 60) const {
        return qvtest::run_program("/usr/bin/timeout",
                                   {"-s", "KILL", std::to_string(seconds), script_, log_})
            .status;
    }

    // The generations there are, oldest last, as their contents ("-" for the live log).
    std::vector<std::string> generations() const {
        std::vector<std::string> found;
        if (fs::exists(log_)) found.push_back("-" + qvtest::read_file(log_));
        for (int g = 1; g < 400; ++g) {
            const std::string path = log_ + "." + std::to_string(g);
            if (!fs::exists(path)) continue;
            found.push_back(std::to_string(g) + ":" + qvtest::read_file(path));
        }
        return found;
    }

    qvtest::TempRoot root_;
    const std::string script_ = root_.path("/usr/share/quorvane/bin/rotate_logs");
    std::string log_;
};

TEST_F(RotationScript, KeepsAsManyGenerationsAsTheAdministratorSays) {
    const struct {
        const char *logdays;  // nullptr: no file
        int runs;
        int kept;
    } cases[] = {{"2\n", 4, 2},           {nullptr, 9, 7}, {"not a number\n", 9, 7},
                 {"0", 3, 1},              {" 3 \n", 5, 3},          {"010", 3, 3},
                 {"99999999999999999999", 3, 3}};  // past any number: the most, 366
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logdays != nullptr ? c.logdays : "no logdays");
        fs::remove_all(fs::path(log_).parent_path());
        root_.mkdirs("/home/alice/quorvane/logs");
        fs::remove(root_.path("/etc/quorvane/control/logdays"));
        if (c.logdays != nullptr) root_.write("/etc/quorvane/control/logdays", c.logdays);
        const int runs = c.runs;
        for (int run = 1; run <= runs; ++run) {
            qvtest::write_file(log_, "day " + std::to_string(run) + "\n");
            ASSERT_EQ(rotate(), 0);
        }
        const std::vector<std::string> found = generations();
        ASSERT_EQ(found.size(), static_cast<size_t>(c.kept));
        EXPECT_EQ(found.front(), "1:day " + std::to_string(runs) + "\n");
        EXPECT_EQ(found.back(), std::to_string(c.kept) + ":day " +
                                    std::to_string(runs - c.kept + 1) + "\n");
    }
}

// The service account may put anything at control/logdays, which the script reads as each hosting
// user in turn: a file of a terabyte, mostly holes (it used to be read whole, some minutes a home,
// until the rotation's ten-minute bound), or a named pipe no one writes, exchanged with a file as
// fast as the account can (the open used to wait for a writer when it met the pipe). The script
// reads a few bytes without waiting at the open and goes on: each run ends within seconds, the
// number is still read where it stands at the start, and anything else keeps the default of 7.
TEST_F(RotationScript, WhatTheServiceAccountPutsAtLogDaysHoldsNoRotation) {
    const std::string logdays = root_.path("/etc/quorvane/control/logdays");
    const struct {
        const char *name;
        const char *first_bytes;  // then holes up to a terabyte
        int kept;
    } huge[] = {{"only holes", "", 7}, {"3 days, then holes", "3\n", 3}};
    for (const auto &c : huge) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fs::path(log_).parent_path());
        root_.mkdirs("/home/alice/quorvane/logs");
        root_.write("/etc/quorvane/control/logdays", c.first_bytes);
        ASSERT_EQ(truncate(logdays.c_str(), 1LL << 40), 0) << strerror(errno);
        const int runs = c.kept + 2;
        for (int run = 1; run <= runs; ++run) {
            qvtest::write_file(log_, "day " + std::to_string(run) + "\n");
            ASSERT_EQ(rotate(20), 0) << "run " << run;
        }
        const std::vector<std::string> found = generations();
        ASSERT_EQ(found.size(), static_cast<size_t>(c.kept));
        EXPECT_EQ(found.back(), std::to_string(c.kept) + ":day " +
                                    std::to_string(runs - c.kept + 1) + "\n");
    }

    // The pipe and a file of 30 days change places, over and over: about one run in three finds
    // the file at the check before the open and the pipe at the open.
    const std::string file = logdays + ".file";
    fs::remove(logdays);
    ASSERT_EQ(mkfifo(logdays.c_str(), 0644), 0);
    root_.write("/etc/quorvane/control/logdays.file", "30\n");
    fflush(nullptr);
    const pid_t account = fork();
    ASSERT_GE(account, 0);
    if (account == 0) {
        for (;;) renameat2(AT_FDCWD, logdays.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE);
    }
    for (int run = 1; run <= 20; ++run) {
        qvtest::write_file(log_, "day " + std::to_string(run) + "\n");
        const int status = rotate(5);
        if (status != 0) {
            ADD_FAILURE() << "run " << run << " ended with " << status;
            break;
        }
    }
    kill(account, SIGKILL);
    waitpid(account, nullptr, 0);
}

TEST_F(RotationScript, AnEmptyOrMissingLogIsLeftAlone) {
    ASSERT_EQ(rotate(), 0);
    EXPECT_EQ(generations(), std::vector<std::string>{});
    qvtest::write_file(log_ + ".1", "yesterday\n");
    qvtest::write_file(log_, "");
    ASSERT_EQ(rotate(), 0);
    EXPECT_EQ(generations(), (std::vector<std::string>{"-", "1:yesterday\n"}));
    EXPECT_NE(qvtest::run_program(script_, {}).status, 0);
}

// The service account writes in the logs directory too. Whatever it puts at a generation's name
// between two renames (here: a link to a directory, at the very moment before the rename onto
// that name, by an mv found first on PATH), the log is renamed over it: it never lands in the
// directory the link names.
TEST_F(RotationScript, ALinkPutBetweenTwoRenamesIsReplacedNotFollowed) {
    const std::string elsewhere = root_.mkdirs("/elsewhere");
    const std::string bin = root_.mkdirs("/racing-bin");
    qvtest::write_file(bin + "/mv",
                       "#!/bin/sh\n"
                       "for last; do :; done\n"
                       "case $last in\n"
                       "  *.1) [ -e \"$last\" ] || /bin/ln -s '" + elsewhere + "' \"$last\" ;;\n"
                       "esac\n"
                       "exec /bin/mv \"$@\"\n",
                       0755);
    qvtest::write_file(log_, "today\n");
    qvtest::write_file(log_ + ".1", "yesterday\n");
    qvtest::ProgramOptions options;
    options.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    ASSERT_EQ(qvtest::run_program(script_, {log_}, options).status, 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::is_symlink(log_ + ".1"));
    EXPECT_EQ(generations(), (std::vector<std::string>{"1:today\n", "2:yesterday\n"}));
}

}  // namespace
