/*
 * Starts child programs with hf_pipe and checks the words they receive, the result handed back and
 * the data sent both ways. A `StandIn` below a `TempRoot` plays the program and records its calls,
 * which shows whether it ran and with what. The writer and reader callbacks share one `data`
 * pointer, here an `Exchange`: the writer sends its input and the reader collects the output.
 * Tests that alter the directory or the standard descriptors do so in run_in_child, because both
 * belong to the whole process.
 */
#include "library/hf_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::LogCapture;
using qvtest::StandIn;
using qvtest::TempRoot;

struct Exchange {
    std::string input;
    std::string output;
};

void write_input(int fd, void *data) {
    const std::string &input = static_cast<Exchange *>(data)->input;
    // The descriptor is not closed here. A child such as cat finishes only once the write end is
    // closed, so that is left to the code calling the writer.
    ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
}

void read_output(int fd, void *data) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        // Appended by length, not as a C string, so zero bytes in the output are kept.
        static_cast<Exchange *>(data)->output.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
}

TEST(Pipe, ArgumentStringIsSplitAtBlanksWithQuotedStretchesKept) {
    struct Case {
        const char *args;
        std::vector<std::string> words;
    };
    // Blanks separate words and a quote does too: x"y z"w becomes three words. An empty pair of
    // quotes gives no word, and an open quote runs to the end. Tabs are ordinary characters. No
    // shell is involved, so $HOME, backquotes, * and single quotes arrive unchanged.
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"   ", {}},
        {"-V", {"-V"}},
        {"a  b", {"a", "b"}},
        {" lead trail ", {"lead", "trail"}},
        {"say \"hello big world\" now", {"say", "hello big world", "now"}},
        {"x\"y z\"w", {"x", "y z", "w"}},
        {"\"unclosed quote", {"unclosed quote"}},
        {"\"\" empty", {"empty"}},
        {"tab\tstays", {"tab\tstays"}},
        {"$HOME `id` * 'q'", {"$HOME", "`id`", "*", "'q'"}},
    };
    TempRoot root;
    StandIn program(root.path("/bin/show"), "exit 0", root.path("/calls"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args != nullptr ? c.args : "(null)");
        program.forget();
        ASSERT_EQ(hf_pipe(program.path().c_str(), c.args, nullptr, nullptr, nullptr), 0);
        const auto calls = program.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].path, program.path());
        EXPECT_EQ(calls[0].args, c.words);
    }
}

TEST(Pipe, ProgramNameWithBlanksAndQuotesIsNotSplit) {
    TempRoot root;
    // The path travels apart from the argument string, so its blanks and quotes need no escaping.
    StandIn program(root.path("/bin/my \"odd\" prog"), "exit 0", root.path("/calls"));
    ASSERT_EQ(hf_pipe(program.path().c_str(), "-V", nullptr, nullptr, nullptr), 0);
    const auto calls = program.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"-V"});
}

// The program itself works in "/": a relative path is taken from the caller's directory first.
TEST(Pipe, PathWithoutSlashIsRunFromTheWorkingDirectory) {
    TempRoot root;
    StandIn program(root.path("/bin/show"), "exit 0", root.path("/calls"));
    const int rc = qvtest::run_in_child([&] {
        ASSERT_EQ(chdir(root.path("/bin").c_str()), 0);
        EXPECT_EQ(hf_pipe("show", "x", nullptr, nullptr, nullptr), 0);
    });
    EXPECT_EQ(rc, 0);
    const auto calls = program.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The child sees the absolute path although only "show" was given.
    EXPECT_EQ(calls[0].path, root.path("/bin/show"));
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"x"});
}

TEST(Pipe, RefusalsStartNothing) {
    struct Case {
        const char *name;
        bool empty_path;
        bool null_path;
        const char *args;
        const char *message;
    };
    // A semicolon is refused even inside quotes.
    const Case cases[] = {
        {"semicolon", false, false, "a;b", "You may not use semicolons in hf_pipe arguments"},
        {"quoted semicolon", false, false, "\"a ; b\"",
         "You may not use semicolons in hf_pipe arguments"},
        {"lone semicolon", false, false, ";", "You may not use semicolons in hf_pipe arguments"},
        {"null path", false, true, "-V", strerror(EINVAL)},
        {"empty path", true, false, "-V", strerror(EINVAL)},
    };
    TempRoot root;
    StandIn program(root.path("/bin/prog"), "exit 0", root.path("/calls"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const char *path = c.null_path ? nullptr : c.empty_path ? "" : program.path().c_str();
        EXPECT_EQ(hf_init_pipe(path, c.args), nullptr);
        EXPECT_EQ(hf_pipe(path, c.args, read_output, write_input, nullptr), -1);
        // The same message is expected twice because both hf_init_pipe and hf_pipe were called,
        // and each logs its refusal once.
        EXPECT_EQ(log.messages(3), (std::vector<std::string>{c.message, c.message}));
        EXPECT_TRUE(program.calls().empty());
    }
    LogCapture log;
    EXPECT_EQ(hf_clean_pipe(nullptr), -1);
    EXPECT_EQ(hf_pipe_read_fd(nullptr), -1);
    EXPECT_EQ(hf_pipe_write_fd(nullptr), -1);
}

TEST(Pipe, ResultIsTheChildsExitStatus) {
    struct Case {
        const char *name;
        const char *behaviour;  // NULL: the program is missing
        mode_t mode;
        int result;
    };
    // A child ended by a signal gives 128 plus the signal number, so SIGKILL (9) gives 137. -1
    // means the program could not be run and cannot be confused with an exit status, which ranges
    // from 0 to 255.
    const Case cases[] = {
        {"success", "exit 0", 0755, 0},
        {"failure", "exit 3", 0755, 3},
        {"highest status", "exit 255", 0755, 255},
        {"ended by SIGTERM", "kill -TERM $$", 0755, 128 + SIGTERM},
        {"ended by SIGKILL", "kill -KILL $$", 0755, 128 + SIGKILL},
        {"not executable", "exit 0", 0644, -1},
        {"missing", nullptr, 0, -1},
    };
    TempRoot root;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root.path("/bin/prog");
        // The file of the case before would otherwise still be there when the "missing" case runs.
        unlink(path.c_str());
        if (c.behaviour != nullptr) {
            // This object is gone again before hf_pipe is called; the call depends only on the
            // file left at `path`.
            StandIn program(path, c.behaviour, root.path("/calls"));
            chmod(path.c_str(), c.mode);
        }
        EXPECT_EQ(hf_pipe(path.c_str(), "-V", nullptr, nullptr, nullptr), c.result);
    }
}

TEST(Pipe, SignalEndIsLoggedWithItsResult) {
    TempRoot root;
    StandIn program(root.path("/bin/prog"), "kill -TERM $$", root.path("/calls"));
    LogCapture log;
    EXPECT_EQ(hf_pipe(program.path().c_str(), nullptr, nullptr, nullptr, nullptr), 143);
    EXPECT_TRUE(log.contains("Killed with signal [15] => [143]")) << log.dump();
}

TEST(Pipe, WriterFeedsTheChildAndReaderGetsItsOutput) {
    TempRoot root;
    // "end" is printed only after cat has seen end of file, so it proves that the write end was
    // closed after the input.
    StandIn program(root.path("/bin/echo-back"), "cat; printf 'end'", root.path("/calls"));
    Exchange fed{"line one\nline two\n", ""};
    EXPECT_EQ(hf_pipe(program.path().c_str(), nullptr, read_output, write_input, &fed), 0);
    EXPECT_EQ(fed.output, fed.input + "end");

    Exchange none;
    EXPECT_EQ(hf_pipe(program.path().c_str(), nullptr, read_output, nullptr, &none), 0);
    EXPECT_EQ(none.output, "end") << "without a writer the child reads end of file at once";
}

TEST(Pipe, ReaderGetsOutputLargerThanAPipeHolds) {
    TempRoot root;
    // This is more than a Linux pipe holds by default (65536 bytes), so the reader must run while
    // the child is still writing. Waiting for the child first would block both sides.
    StandIn program(root.path("/bin/flood"), "exec /usr/bin/head -c 300000 /dev/zero",
                    root.path("/calls"));
    Exchange got;
    EXPECT_EQ(hf_pipe(program.path().c_str(), nullptr, read_output, nullptr, &got), 0);
    EXPECT_EQ(got.output, std::string(300000, '\0'));
}

TEST(Pipe, ChildWritingWithoutAReaderDoesNotHang) {
    TempRoot root;
    StandIn program(root.path("/bin/flood"), "exec /usr/bin/head -c 10000000 /dev/zero",
                    root.path("/calls"));
    // With no one holding the read end, the child's write raises SIGPIPE (13) and the result is
    // 141. If the parent kept that end open without reading, the child would block once the pipe
    // was full.
    EXPECT_EQ(hf_pipe(program.path().c_str(), nullptr, nullptr, nullptr, nullptr),
              128 + SIGPIPE);
}

TEST(Pipe, ClosedStandardDescriptorsAtStartStillConnectTheChild) {
    TempRoot root;
    StandIn program(root.path("/bin/echo-back"), "cat", root.path("/calls"));
    const int rc = qvtest::run_in_child([&] {
        // With 0 and 1 free, new pipe ends would get these very numbers, and connecting the
        // child's input and output could then overwrite an end still needed.
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        Exchange fed{"ping\n", ""};
        const int result =
            hf_pipe(program.path().c_str(), nullptr, read_output, write_input, &fed);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(fed.output, "ping\n");
    });
    EXPECT_EQ(rc, 0);
}

TEST(Pipe, InitAndCleanLeaveNoEndOpen) {
    TempRoot root;
    StandIn program(root.path("/bin/echo-back"), "cat", root.path("/calls"));
    hf_pipe_t *p = hf_init_pipe(program.path().c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_GT(hf_pipe_read_fd(p), STDERR_FILENO);
    EXPECT_GT(hf_pipe_write_fd(p), STDERR_FILENO);
    // The ends used by the child are closed on this side and marked -1. Holding on to the write
    // end of `from_child` here would keep a reader from ever seeing end of file.
    EXPECT_EQ(p->to_child[0], -1);
    EXPECT_EQ(p->from_child[1], -1);
    // Both numbers are saved first because `p` is not to be read after hf_clean_pipe.
    const int read_end = hf_pipe_read_fd(p);
    const int write_end = hf_pipe_write_fd(p);
    // The caller's ends are closed by the clean-up: the child sees end of file and finishes.
    EXPECT_EQ(hf_clean_pipe(p), 0);
    // F_GETFD fails with -1 on a descriptor that is not open.
    EXPECT_EQ(fcntl(read_end, F_GETFD), -1);
    EXPECT_EQ(fcntl(write_end, F_GETFD), -1);
}

}  // namespace
