/*
 * Runs the helpers declared in the included headers against real processes, files and loopback
 * servers, and checks what they return, store and log. The cases are mostly tables: a loop feeds a
 * row to the helper and compares the outcome with the row's expected values. Results start from a
 * sentinel such as -77 or -1, so a value the helper never wrote can be told from one it did. Log
 * checks rely on a LogCapture that exists before the call and is cleared where a message must
 * belong to one step. Steps that may hang or that change process-wide state run in a child, whose
 * exit status the parent then expects to be 0. The fixtures change environment variables in SetUp
 * and put them back in TearDown.
 */
#include "common/common_libs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qv_download.h"
#include "library/hf_list.h"
#include "library/hf_root.h"
#include "library/hf_safe.h"
#include "tests/support/http_server.h"
#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::HttpServer;
using qvtest::LogCapture;
using qvtest::TempRoot;

// ---------------------------------------------------------------------------------------------
// Running programs

struct ProgramRun {
    // The runner's return value: true for a program that exited by itself, even with a nonzero
    // status, and false for one ended by a signal.
    bool ran;
    // Stays at -77 when the runner stored nothing. An exit status lies between 0 and 255, so the
    // two cannot be confused.
    int status;
    // The captured text up to the first NUL, so output that contains NUL bytes would look shorter
    // here.
    std::string output;
};

// Runs the script through /bin/sh and gathers the three results of the call. The buffer has one
// byte more than the size passed on, which leaves room for a terminator after a full capture: with
// the default of 64, a program that prints 70 characters comes back as the first 64.
ProgramRun run_shell(const std::string &script, size_t size = 64) {
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    std::vector<char> buffer(size + 1, '\0');
    int status = -77;
    // The string literals in argv are const while the parameter is an array of non-const pointers,
    // hence the cast.
    const bool ran = execute_program_ex("/bin/sh", const_cast<char *const *>(argv), nullptr,
                                        buffer.data(), size, &status);
    return {ran, status, std::string(buffer.data())};
}

// In the two kill cases $$ is the shell's own pid, so the program being run dies by the signal.
// That is the case with a false result and an untouched status, whereas exit 3 and exit 255 count
// as completed runs.
TEST(ExecuteProgram, ReportsExitStatusAndCapturesOutputOfSuccessfulRuns) {
    LogCapture log;
    struct Case {
        const char *script;
        bool ran;
        int status;
        const char *output;
    } cases[] = {
        {"printf 'hello world'", true, 0, "hello world"},
        {"printf partial; exit 3", true, 3, ""},  // output of a failed run is not handed back
        {"exit 255", true, 255, ""},
        {"printf '%s' 0123456789012345678901234567890123456789012345678901234567890123456789", true,
         0, "0123456789012345678901234567890123456789012345678901234567890123"},
        {"kill -9 $$", false, -77, ""},
        {"printf early; kill -TERM $$", false, -77, ""},
    };
    for (const Case &c : cases) {
        // Without this, the message logged for one killed script would still be found when the
        // next row is checked.
        log.clear();
        const ProgramRun run = run_shell(c.script);
        EXPECT_EQ(run.ran, c.ran) << c.script;
        EXPECT_EQ(run.status, c.status) << c.script;
        EXPECT_EQ(run.output, c.output) << c.script;
        // The message must appear exactly when the run is reported as false. A nonzero exit status
        // is still a normal termination and must not log it.
        EXPECT_EQ(log.contains("The program did not terminate normally"), !c.ran) << c.script;
    }
}

// The runner has to go on reading after its 8 bytes are full. If it stopped, tr would block on the
// full pipe, and if it closed the pipe, tr would die of SIGPIPE and the pipeline's status, which
// is that of tr, would not be 0.
TEST(ExecuteProgram, DrainsOutputLargerThanAPipe) {
    // 4 MiB of output, far more than a pipe holds; only the buffer's size is kept.
    const ProgramRun run = run_shell("head -c 4194304 /dev/zero | tr '\\0' x", 8);
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "xxxxxxxx");
}

// End of file on the pipe comes only when the last writer closes it, here up to 30 seconds after
// the shell has gone. The runner must therefore go by the end of the program, and the limit of 10
// seconds tells the two apart with room for a slow machine.
TEST(ExecuteProgram, OutputOfAChildLeftRunningDoesNotHoldTheCallerUp) {
    TempRoot root;
    const std::string pid_file = root.path("/sleeper.pid");
    const time_t started = time(nullptr);
    // The sleeper keeps the output pipe open after the program itself has ended.
    const ProgramRun run =
        run_shell("printf now; sleep 30 2>/dev/null & echo $! > " + pid_file + "; exit 0");
    EXPECT_LT(time(nullptr) - started, 10);
    // The sleeper is killed before the remaining checks, so that it does not live on after the
    // test.
    const pid_t sleeper = static_cast<pid_t>(std::stol(root.read("/sleeper.pid")));
    kill(sleeper, SIGKILL);
    EXPECT_TRUE(run.ran);
    EXPECT_EQ(run.output, "now");
}

TEST(ExecuteProgram, ADescendantThatKeepsWritingDoesNotHoldTheCallerUp) {
    // The program ends at once; what it leaves behind writes into the pipe without a pause. The
    // call must come back (a run stuck in the drain ends the child here by its alarm).
    ProgramRun run{};
    // The checks on run stand inside the lambda because the child fills its own copy of the
    // variable; the parent's copy stays empty.
    const int status = qvtest::run_in_child([&] {
        // SIGALRM is left at its default action, which ends the process, so a hang becomes a
        // nonzero status instead of a stuck test program.
        alarm(20);
        run = run_shell("printf first; yes 2>/dev/null & exit 0", 5);
        EXPECT_TRUE(run.ran);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, "first");
    });
    EXPECT_EQ(status, 0);
}

// The body is empty because only the interruption matters. The default action of SIGALRM would end
// the test program, and an ignored signal would not interrupt a wait.
void on_alarm(int) {}

// The timer fires every 20 ms while each program sleeps for 0.3 s, so roughly fifteen signals
// arrive during a run. A runner that took EINTR for a failure would lose the output or the exit
// status.
TEST(ExecuteProgram, SignalsWhileWaitingAreRetried) {
    struct sigaction action {}, old {};
    action.sa_handler = on_alarm;  // without SA_RESTART, so waits are interrupted
    sigaction(SIGALRM, &action, &old);
    itimerval timer{};
    timer.it_value.tv_usec = 20000;
    timer.it_interval.tv_usec = 20000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    const ProgramRun captured = run_shell("sleep 0.3; printf done");
    // The second run asks for no output, with a null buffer and size 0, so that the wait is
    // interrupted in that mode as well.
    int status = -1;
    const char *argv[] = {"sh", "-c", "sleep 0.3; exit 4", nullptr};
    const bool ran = execute_program_ex("/bin/sh", const_cast<char *const *>(argv), nullptr,
                                        nullptr, 0, &status);
    // The timer is stopped before the old handler comes back. In the other order, a late tick
    // could meet the default action and end the test program.
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_TRUE(captured.ran);
    EXPECT_EQ(captured.output, "done");
    EXPECT_TRUE(ran);
    EXPECT_EQ(status, 4);
}

// Covers a missing file, a directory, an empty path, a null path and a file without execute
// permission. In each case the call returns false and leaves status at -77.
TEST(ExecuteProgram, RefusesWhatIsNoProgram) {
    TempRoot root;
    LogCapture log;
    // The script would create this file if it were ever run, so its absence later proves that
    // nothing was started.
    const std::string marker = root.path("/started");
    const std::string script = root.write("/not-executable", "#!/bin/sh\ntouch " + marker + "\n");
    const std::string missing = root.path("/missing");
    const char *argv[] = {"x", nullptr};
    char buffer[8] = {};
    int status = -77;

    // The size is 7 for a buffer of 8 bytes, which keeps the last byte free for a terminator.
    EXPECT_FALSE(execute_program_ex(missing.c_str(), const_cast<char *const *>(argv), nullptr,
                                    buffer, 7, &status));
    EXPECT_TRUE(log.contains("Failed to find program: " + missing)) << log.dump();
    EXPECT_FALSE(execute_program_ex(root.dir().c_str(), const_cast<char *const *>(argv), nullptr,
                                    buffer, 7, &status));
    EXPECT_TRUE(log.contains("Failed to find program: " + root.dir())) << log.dump();
    log.clear();
    EXPECT_FALSE(execute_program_ex("", const_cast<char *const *>(argv), nullptr, buffer, 7,
                                    &status));
    EXPECT_FALSE(execute_program_ex(nullptr, const_cast<char *const *>(argv), nullptr, buffer, 7,
                                    &status));
    // One entry at level 3 for the empty path and one for the null path; the log was cleared just
    // before these two calls.
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
    EXPECT_TRUE(log.contains(strerror(EINVAL)));
    EXPECT_EQ(status, -77);

    // A regular file that cannot be executed: it could not be started, and the log says why.
    EXPECT_FALSE(execute_program_ex(script.c_str(), const_cast<char *const *>(argv), "input",
                                    buffer, 7, &status));
    EXPECT_EQ(status, -77);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_TRUE(log.contains(std::string("Failed to execute program: ") + strerror(EACCES)))
        << log.dump();
    EXPECT_TRUE(log.contains("input redirection not implemented in function linux version"));
}

// Programs that unpack or fetch data from outside, bounded: whatever they write stops at the
// limit, the write past it ends them (also when the caller ignores or blocks SIGXFSZ), which is a
// failure, and they leave no core dump. Within the limit they run as usual.
TEST(ExecuteProgram, BoundedProgramsStopAtTheirFileLimit) {
    // 1 MiB, a third of the 3 MiB each of the programs below tries to write.
    constexpr off_t kLimit = 1 << 20;
    TempRoot root;
    LogCapture log;
    const std::string work = root.mkdirs("/work");
    const std::string zeros(3 << 20, '\0');
    // Zeros compress to very little, so the archive is small and only the unpacked file runs into
    // the limit.
    qvtest::write_file(work + "/bomb.bz2", qvtest::bzip2_bytes(zeros));
    root.write("/scratch/big", zeros);
    // The archive is made without a limit. Thanks to -C it holds the bare name "big", which is why
    // extracting it below work creates work/big.
    ASSERT_EQ(qvtest::run_program("/bin/tar", {"-cf", work + "/bomb.tar", "-C",
                                               root.path("/scratch"), "big"})
                  .status,
              0);
    struct Case {
        const char *name;
        std::vector<std::string> argv;  // argv[0] the program's path
        std::string output;             // what it writes
        // For the shell case this is 128 + SIGXFSZ, an ordinary exit status with which the shell
        // reports its child, so that run counts as completed.
        int status;                     // -77: ended by the signal, not run to an exit status
    };
    const Case cases[] = {
        // The shell outlives its child and reports the signal that ended it.
        {"a shell and its child",
         {"/bin/sh", "-c", "/usr/bin/head -c 3M /dev/zero > " + work + "/out"}, work + "/out",
         128 + SIGXFSZ},
        {"bzip2 unpacking", {"/bin/bzip2", "-d", "-k", "-f", work + "/bomb.bz2"}, work + "/bomb",
         -77},
        {"tar extracting", {"/bin/tar", "-x", "-f", work + "/bomb.tar", "-C", work},
         work + "/big", -77},
    };
    // The caller's dispositions of SIGXFSZ do not reach the bounded program.
    const struct {
        const char *name;
        // Called in the child just before the run. An ignored signal and a blocked one are both
        // inherited through exec, and the write past the limit would then fail with EFBIG instead
        // of ending the program, unless the runner resets them.
        std::function<void()> set;
    } callers[] = {
        {"default", [] {}},
        {"ignored", [] { signal(SIGXFSZ, SIG_IGN); }},
        {"blocked",
         [] {
             sigset_t xfsz;
             sigemptyset(&xfsz);
             sigaddset(&xfsz, SIGXFSZ);
             sigprocmask(SIG_BLOCK, &xfsz, nullptr);
         }},
    };
    for (const auto &caller : callers) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(caller.name) + ": " + c.name);
            // The rows are repeated for each caller, so the previous output has to go first;
            // otherwise its size could satisfy the check below.
            unlink(c.output.c_str());
            // The working directory and the signal settings belong to the whole process. Changing
            // them in a child keeps them away from the next round.
            EXPECT_EQ(qvtest::run_in_child([&] {
                          ASSERT_EQ(chdir(work.c_str()), 0);
                          caller.set();
                          // The pointers refer to the strings in c.argv, which outlive the call.
                          // The closing null pointer is what marks the end of the arguments for
                          // exec.
                          std::vector<char *> argv;
                          for (const std::string &a : c.argv) {
                              argv.push_back(const_cast<char *>(a.c_str()));
                          }
                          argv.push_back(nullptr);
                          int status = -77;
                          // True is expected only for rows with a real exit status; -77 marks the
                          // rows whose program is itself ended by the signal.
                          EXPECT_EQ(execute_program_bounded(argv[0], argv.data(), nullptr, 0,
                                                            &status, kLimit),
                                    c.status != -77);
                          EXPECT_EQ(status, c.status);
                      }),
                      0);
            struct stat st {};
            ASSERT_EQ(stat(c.output.c_str(), &st), 0);
            // The file is exactly as long as the limit: data up to it is written, and only the
            // write beyond it raises the signal.
            EXPECT_EQ(st.st_size, kLimit);
            EXPECT_FALSE(std::filesystem::exists("/core"));  // where the program works
        }
    }
    // Within the limit: the run and its output as with execute_program_ex.
    const std::string small = "/usr/bin/head -c 1000 /dev/zero > " + work + "/small; printf ok";
    const char *argv[] = {"sh", "-c", small.c_str(), nullptr};
    char buffer[8] = {};
    int status = -77;
    EXPECT_TRUE(execute_program_bounded("/bin/sh", const_cast<char *const *>(argv), buffer, 7,
                                        &status, kLimit));
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(buffer, "ok");
    EXPECT_EQ(std::filesystem::file_size(work + "/small"), 1000u);
    // The size of the limit is an argument that gets checked: 0 is refused with EINVAL rather than
    // taken as "no limit".
    log.clear();
    EXPECT_FALSE(execute_program_bounded("/bin/sh", const_cast<char *const *>(argv), nullptr, 0,
                                         &status, 0));
    EXPECT_TRUE(log.contains(strerror(EINVAL)));
}

// The variable counts only if it is a plain positive number below the built-in limit. So 1048576
// is used, while a larger number, 0, -5, "12k" and an empty value leave the built-in limit in
// force.
TEST(DownloadLimits, TheEnvironmentLowersThemAndNeverRaises) {
    const char *old = getenv(QV_DOWNLOAD_SIZE_ENV);
    // The value is copied because the setenv and unsetenv calls below can invalidate the pointer
    // from getenv. Afterwards the pointer serves only to tell whether the variable was set.
    const std::string saved = old != nullptr ? old : "";
    const struct {
        const char *value;  // NULL: unset
        off_t limit;
    } cases[] = {
        {nullptr, QV_DOWNLOAD_MAX_BLOCK_MAP}, {"1048576", 1048576},
        {"99999999999999", QV_DOWNLOAD_MAX_BLOCK_MAP}, {"0", QV_DOWNLOAD_MAX_BLOCK_MAP},
        {"-5", QV_DOWNLOAD_MAX_BLOCK_MAP}, {"12k", QV_DOWNLOAD_MAX_BLOCK_MAP},
        {"", QV_DOWNLOAD_MAX_BLOCK_MAP},
    };
    for (const auto &c : cases) {
        if (c.value == nullptr) {
            unsetenv(QV_DOWNLOAD_SIZE_ENV);
        } else {
            setenv(QV_DOWNLOAD_SIZE_ENV, c.value, 1);
        }
        EXPECT_EQ(qv_download_max_size(QV_DOWNLOAD_MAX_BLOCK_MAP), c.limit)
            << (c.value != nullptr ? c.value : "unset");
    }
    // A variable that was unset is unset again rather than set to an empty string.
    if (old != nullptr) {
        setenv(QV_DOWNLOAD_SIZE_ENV, saved.c_str(), 1);
    } else {
        unsetenv(QV_DOWNLOAD_SIZE_ENV);
    }
    // Each kind's limit lies above the largest valid file of the kind.
    constexpr off_t kLargestBlockMap = 1024 + 256 * 1024 + 65536LL * 8192;
    EXPECT_GT(QV_DOWNLOAD_MAX_BLOCK_MAP, kLargestBlockMap);
}

// A command ended by a signal is turned into 128 plus the signal number, as shells do: 137 for
// SIGKILL and 143 for SIGTERM. In the last row the single quotes keep the outer shell from
// expanding $$, so it names the inner shell.
TEST(SystemCommand, ReportsTheShellsExitStatus) {
    struct Case {
        const char *command;
        int expected;
    } cases[] = {
        {"exit 2", 2},
        {"true", 0},
        {"exit 255", 255},
        {"kill -9 $$", 128 + 9},  // killed: a failure, never 0
        {"sh -c 'kill -TERM $$'", 128 + 15},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(run_system_command(c.command), c.expected) << c.command;
    }
    // The C library's system() answers a null command by telling whether a shell exists; this
    // wrapper reports a failure instead.
    EXPECT_EQ(run_system_command(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// Posting with curl

class UrlFetch : public testing::Test {
protected:
    // The temporary root gets a link to the real curl, because fetch looks the program up through
    // hf_root_path. TMPDIR points to an empty directory of the test's own, so that a temporary
    // file left behind by a fetch can be noticed.
    void SetUp() override {
        root.mkdirs("/usr/bin");
        ASSERT_EQ(symlink("/usr/bin/curl", root.path("/usr/bin/curl").c_str()), 0);
        tmp = root.mkdirs("/tmp");
        old_tmpdir = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    // The fixture owns the body of the last call. A TMPDIR that was set but empty is treated like
    // one that was unset.
    void TearDown() override {
        free(body);
        if (old_tmpdir.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", old_tmpdir.c_str(), 1);
        }
    }

    // Posts to the url and stores the answer in body and status. The option -q has to come first
    // for curl to skip its configuration file, which could otherwise change the results, and -s
    // keeps the progress meter quiet.
    bool fetch(const std::string &url, const char *data = "a=1",
               const char *options = "-q -s") {
        return remote_url_fetch(hf_root_path("/usr/bin/curl").c_str(), data, options,
                                url.c_str(), &body, &status);
    }
    // Tells a null body from an empty string, which would both print as nothing.
    std::string body_text() const { return body != nullptr ? body : "<NULL>"; }
    bool temp_dir_empty() const { return std::filesystem::is_empty(tmp); }

    TempRoot root;
    LogCapture log;
    std::string tmp;
    std::string old_tmpdir;
    // It has to come from the heap because the first call frees it. If a call failed to replace
    // it, the text would show up in the comparison.
    char *body = strdup("left over");  // replaced (and freed) by every call
    int status = -1;
};

// The fetch succeeds whenever an answer arrives, so a 404 or 500 still returns true with its code
// in status. Of several status blocks the last one counts, as in the row with 100 before 200, and
// an empty answer gives a null body.
TEST_F(UrlFetch, ReportsTheBodyAndTheLastStatus) {
    struct Case {
        const char *name;
        HttpAnswer answer;
        int status;
        const char *body;
    } cases[] = {
        {"plain 200", {qvtest::http_response(200, "OK", "stored")}, 200, "stored"},
        {"100 then 200",
         {"HTTP/1.1 100 Continue\r\n\r\n" + qvtest::http_response(200, "OK", "after continue")},
         200, "after continue"},
        {"error status", {qvtest::http_response(500, "Internal Server Error", "boom")}, 500,
         "boom"},
        {"empty body", {qvtest::http_response(404, "Not Found", "")}, 404, "<NULL>"},
        {"slow answer", {qvtest::http_response(200, "OK", "late"), 400}, 200, "late"},
    };
    for (const Case &c : cases) {
        // A new server for each row makes the count of requests belong to that row. It ends with
        // the loop's body, before the c that its handler refers to.
        HttpServer server([&](const HttpRequest &) { return c.answer; });
        EXPECT_TRUE(fetch(server.url("/store/metrics.php"))) << c.name << "\n" << log.dump();
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(body_text(), c.body) << c.name;
        // An assertion rather than an expectation, because the lines below read the first request.
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].method, "POST");
        EXPECT_EQ(server.requests()[0].target, "/store/metrics.php");
        EXPECT_TRUE(temp_dir_empty()) << c.name;
    }
}

TEST_F(UrlFetch, AnswerWithoutStatusBlockGivesStatusZero) {
    HttpServer server([](const HttpRequest &) { return HttpAnswer{"no status line here"}; });
    // The option --http0.9 makes curl accept an answer without headers. The double blank and the
    // tab between the options also check that such runs separate words without producing empty
    // arguments.
    EXPECT_TRUE(fetch(server.url("/"), "a=1", "-q  -s\t--http0.9")) << log.dump();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body_text(), "no status line here");
    EXPECT_TRUE(temp_dir_empty());
}

// Quotes, command substitutions and the text of an option must reach the server byte for byte, so
// no shell may interpret them. A leading @ is the special case of curl's own -d option, which
// would send the contents of the named file.
TEST_F(UrlFetch, PassesTheDataLiterally) {
    const std::string secret = root.write("/secret", "must not be sent");
    const std::string cases[] = {
        "name=\"quoted value\"; other='single'",
        "a b  c;d|e&f=$(touch /tmp/x)`id`",
        "@" + secret,
        "-d @" + secret,
    };
    for (const std::string &data : cases) {
        HttpServer server([](const HttpRequest &) {
            return HttpAnswer{qvtest::http_response(200, "OK", "ok")};
        });
        ASSERT_TRUE(fetch(server.url("/"), data.c_str())) << data << "\n" << log.dump();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].body, data);
    }
}

// A body past the limit, announced or not, ends curl: a failure, and nothing is left behind.
TEST_F(UrlFetch, AnAnswerPastTheLimitFails) {
    // 1 MiB, below the 3 MiB of the bodies that follow, so the test needs no huge answer to reach
    // the limit.
    setenv(QV_DOWNLOAD_SIZE_ENV, "1048576", 1);
    const std::string big(3 << 20, 'x');
    const std::string answers[] = {
        qvtest::http_response(200, "OK", big),
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big,
    };
    for (const std::string &answer : answers) {
        HttpServer server([&](const HttpRequest &) { return HttpAnswer{answer}; });
        EXPECT_FALSE(fetch(server.url("/")));
        // 153 is 128 + 25, and 25 is SIGXFSZ on the common Linux architectures: curl was ended by
        // the file limit. The message replaces whatever part of the body had arrived.
        EXPECT_EQ(body_text(), "Fatal error executing remote url fetch. Exit code: [153]");
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(temp_dir_empty());
    }
    // The limit would otherwise stay in force for the tests that run later in this process.
    unsetenv(QV_DOWNLOAD_SIZE_ENV);
}

TEST_F(UrlFetch, FailuresOfTheProgramComeBackAsText) {
    // A loopback port on which nothing listens, which no server of a test running beside this
    // one can take while the fetches connect to it.
    const qvtest::RefusedPort refused;
    // No server can be started on the port while refused holds it. The constructor must throw,
    // which shows that the fetch below cannot meet a listener there.
    EXPECT_THROW(HttpServer([](const HttpRequest &) { return HttpAnswer{}; }, nullptr,
                            refused.port()),
                 std::runtime_error);
    const std::string closed = refused.url("/");

    EXPECT_FALSE(fetch(closed));
    // 7 is curl's code for a failed connection.
    EXPECT_EQ(body_text(), "Fatal error executing remote url fetch. Exit code: [7]");
    EXPECT_EQ(status, 0);

    {
        HttpServer slow([](const HttpRequest &) {
            return HttpAnswer{qvtest::http_response(200, "OK", "too late"), 5000};
        });
        // The fetch before has left 0 here, so without a new sentinel the check for 0 would pass
        // even if nothing were stored.
        status = -1;
        EXPECT_FALSE(fetch(slow.url("/"), "a=1", "-q -s --max-time 1"));
        // 28 is curl's code for a timeout: the answer is held back for longer than the one second
        // that --max-time allows.
        EXPECT_EQ(body_text(), "Fatal error executing remote url fetch. Exit code: [28]");
        EXPECT_EQ(status, 0);
    }

    EXPECT_FALSE(remote_url_fetch(root.path("/usr/bin/missing").c_str(), "a=1", "-s",
                                  closed.c_str(), &body, &status));
    // 127 is the status a shell gives for a command it cannot find; here it stands for a program
    // that was never started.
    EXPECT_EQ(body_text(), "Fatal error executing remote url fetch. Exit code: [127]");
    EXPECT_TRUE(log.contains("Failed to find program: " + root.path("/usr/bin/missing")));
    EXPECT_TRUE(temp_dir_empty());

    log.clear();
    // A missing program or url is refused as an invalid argument. The other arguments are valid,
    // so each call tests just one null.
    EXPECT_FALSE(remote_url_fetch(nullptr, "a", "", closed.c_str(), &body, &status));
    EXPECT_FALSE(remote_url_fetch("/usr/bin/curl", "a", "", nullptr, &body, &status));
    EXPECT_TRUE(log.contains(strerror(EINVAL)));
}

// ---------------------------------------------------------------------------------------------
// Header folding

std::vector<std::string> lines_of(const std::string &folded) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = folded.find("\r\n", start);
        // For the last line end is npos; the difference is then larger than what remains, and
        // substr cuts it down to the rest of the string.
        lines.push_back(folded.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 2;
    }
}

// Folds one header and returns a copy, since fold_header hands out memory the caller must free.
// The line is passed through "%s" so that percent signs in it are not read as a format.
std::string fold(const std::string &line) {
    char *value = nullptr;
    char *folded = fold_header(&value, "%s", line.c_str());
    if (folded == nullptr) return "<NULL>";
    std::string result(folded);
    // The value pointer must lead into the returned string, just behind its first colon: for
    // "Subject: x" that is the blank at index 8.
    EXPECT_EQ(value, strchr(folded, ':') + 1);
    free(folded);
    return result;
}

// Puts a blank before each word, so words("ab", 2) gives " ab ab" and can follow directly on a
// header name and its colon.
std::string words(const std::string &word, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += " " + word;
    return text;
}

// "Subject: " and the 60 letters make 69 characters, a blank makes 70, and 5, 6 or 7 more letters
// give 75, 76 or 77. Only the last is folded. The break goes in front of a blank or tab that is
// already there, which then opens the next line, so folding adds nothing but CRLF.
TEST(FoldHeader, FoldsAtSeventySixCharacters) {
    const std::string a60(60, 'a');
    const std::string line75 = "Subject: " + a60 + " " + std::string(5, 'b');
    const std::string line76 = "Subject: " + a60 + " " + std::string(6, 'b');
    const std::string line77 = "Subject: " + a60 + " " + std::string(7, 'b');
    ASSERT_EQ(line75.size(), 75u);
    ASSERT_EQ(line77.size(), 77u);
    struct Case {
        const char *name;
        std::string line;
        std::string folded;
    } cases[] = {
        {"75 characters", line75, line75},
        {"76 characters", line76, line76},
        {"77 characters", line77, "Subject: " + a60 + "\r\n " + std::string(7, 'b')},
        {"word longer than a line",
         "X-Long: " + std::string(100, 'x') + " end",
         "X-Long: " + std::string(100, 'x') + "\r\n end"},
        {"long word after a short one",
         "X-Long: short " + std::string(80, 'y') + " z",
         "X-Long: short\r\n " + std::string(80, 'y') + "\r\n z"},
        {"runs of blanks keep all but the folding one",
         "Subject: " + a60 + "   " + std::string(10, 'c'),
         "Subject: " + a60 + "  \r\n " + std::string(10, 'c')},
        {"trailing whitespace dropped", line77 + "   ",
         "Subject: " + a60 + "\r\n " + std::string(7, 'b')},
        {"tab as the folding whitespace", "Subject: " + a60 + "\t" + std::string(7, 'b'),
         "Subject: " + a60 + "\r\n\t" + std::string(7, 'b')},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fold(c.line), c.folded) << c.name;
    }
}

TEST(FoldHeader, EveryLineOfALongHeaderFitsAndUnfoldsToTheOriginal) {
    // Some literals are split in two because a hexadecimal escape takes in as many hex digits as
    // follow: an "e" or "b" directly behind it would become part of the number.
    const std::string samples[] = {
        "Subject:" + words("short", 33),                       // 206 characters of short words
        "Subject:" + words("Gr\xc3\xbc\xc3\x9f" "e", 40),      // raw UTF-8, never encoded
        "Subject:" + words("\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 60),
        "X-Raw:" + words("a\x01" "b\x7f\xff", 50),             // control and high bytes
        "Subject: \xff\xfe\xfd" + std::string(300, '\x80'),   // one long run of high bytes
    };
    for (const std::string &line : samples) {
        const std::string folded = fold(line);
        ASSERT_NE(folded, "<NULL>");
        std::string unfolded;
        const std::vector<std::string> lines = lines_of(folded);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) {
                // Stops before the next line, which reads the first character.
                ASSERT_FALSE(lines[i].empty());
                EXPECT_TRUE(lines[i][0] == ' ' || lines[i][0] == '\t') << lines[i];
            }
            // A single word longer than a line cannot be folded.
            const size_t value = i == 0 ? lines[i].find(':') + 2 : 1;
            const bool single_word = lines[i].find(' ', value) == std::string::npos;
            if (!single_word) {
                EXPECT_LE(lines[i].size(), 76u) << lines[i];
            }
            // The pieces are joined without their CRLF. The result equals the original only if
            // folding neither dropped nor replaced a character.
            unfolded += lines[i];
        }
        EXPECT_EQ(unfolded, line);
    }
    // The first line takes 11 words, 8 + 66 = 74 characters, the second takes 12 with 72, and the
    // last 10 fill 60. Together that is the 206 of the sample, so each line is filled as far as it
    // goes.
    EXPECT_EQ(lines_of(fold(samples[0])).size(), 3u);
}

// Each refusal gives a null result. A header name may have up to 76 characters with its colon, and
// a CR or LF is rejected wherever it stands, alone or as a pair, because the text after it would
// be read as another header.
TEST(FoldHeader, RefusesWhatIsNoHeader) {
    LogCapture log;
    EXPECT_EQ(fold("no colon in this line at all"), "<NULL>");
    EXPECT_TRUE(log.contains("Invalid header, no colon found"));
    EXPECT_EQ(fold(std::string(77, 'N') + ": value"), "<NULL>");
    EXPECT_TRUE(log.contains("Invalid header, header name exceeds 76 characters"));
    // A name of exactly 76 characters with its colon is still a header.
    EXPECT_EQ(fold(std::string(75, 'N') + ": v"), std::string(75, 'N') + ": v");
    // A null format leaves nothing to fold, and the null value pointer must not be written to.
    EXPECT_EQ(fold_header(nullptr, nullptr), nullptr);

    // A value that would add header lines of its own, short or long enough to be folded.
    for (const std::string &line :
         {std::string("Subject: hello\r\nBcc: victim@example.com"),
          std::string("Subject: hello\nBcc: victim@example.com"), std::string("Subject: a\rb"),
          "Subject: " + std::string(100, 'w') + " \r\nBcc: x@example.com"}) {
        log.clear();
        EXPECT_EQ(fold(line), "<NULL>") << line;
        EXPECT_TRUE(log.contains("Invalid header, line break in header")) << log.dump();
    }
}

TEST(FoldHeader, WritesFoldedLinesToAStream) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    const std::string value(70, 'v');
    // 9 + 70 characters, a blank and the 4 of "100%" make 84; the fold adds two for its CRLF. The
    // return value therefore counts what is written, not the length before folding.
    EXPECT_EQ(fprintf_header(stream, "Subject: %s %s", value.c_str(), "100%"), 86);
    // The formatted line is folded as it is, never read as a second format.
    EXPECT_EQ(fprintf_header(stream, "%s", "X-Percent: %d%s%n"), 17);
    // A refused header gives -1 and writes nothing; the comparison of the stream's contents below
    // would show any part of it.
    EXPECT_EQ(fprintf_header(stream, "%s", "no colon"), -1);
    EXPECT_EQ(fprintf_header(stream, "Subject: %s", "hello\r\nBcc: victim@example.com"), -1);
    // The buffer and its size are only dependable after a flush or a close, and the buffer is then
    // the caller's to free.
    fclose(stream);
    // The two accepted headers stand directly behind each other: no line end is added after a
    // header, so that is left to the caller.
    EXPECT_EQ(std::string(buffer, size), "Subject: " + value + "\r\n 100%X-Percent: %d%s%n");
    free(buffer);
    EXPECT_EQ(fprintf_header(nullptr, "A: b"), -1);
}

// ---------------------------------------------------------------------------------------------
// Start of day

class StartOfDay : public testing::Test {
protected:
    // The rules are spelled out in the variable, so the results do not depend on the machine's
    // time zone or on installed zone data. The call to tzset makes the C library read the new
    // value.
    void SetUp() override {
        if (const char *tz = getenv("TZ")) old_tz = tz;
        // Central European rules: forward at 02:00 on the last Sunday of March, back at 03:00
        // on the last Sunday of October.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    // The second tzset is needed so that later tests do not go on working with the zone set here.
    void TearDown() override {
        if (old_tz.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", old_tz.c_str(), 1);
        }
        tzset();
    }
    std::string old_tz;
};

// Subtracting the clock time from the moment would fail on the change days. On the spring day,
// 7200 seconds after midnight the clock shows 03:00, and taking off 10800 would land an hour too
// early. On the autumn day, 10800 seconds after midnight it shows 02:00, and taking off 7200 would
// land an hour too late.
TEST_F(StartOfDay, GivesTheLocalMidnightOfEveryMomentOfTheDay) {
    struct Case {
        const char *day;
        time_t midnight;  // 00:00 local, in UTC seconds
        time_t length;    // seconds in that local day
    } cases[] = {
        {"ordinary summer day", 1720994400, 86400},        // 2024-07-15, +02:00
        {"spring change day", 1711839600, 86400 - 3600},   // 2024-03-31, +01:00 then +02:00
        {"autumn change day", 1729980000, 86400 + 3600},   // 2024-10-27, +02:00 then +01:00
    };
    for (const Case &c : cases) {
        for (time_t offset : {time_t{0}, time_t{1}, time_t{3599}, time_t{7199}, time_t{7200},
                              time_t{10800}, time_t{43200}, c.length - 1}) {
            EXPECT_EQ(start_of_day(c.midnight + offset), c.midnight) << c.day << " +" << offset;
        }
        // The second after the last one of the day is the next midnight and must be its own start
        // of day.
        EXPECT_EQ(start_of_day(c.midnight + c.length), c.midnight + c.length) << c.day;
        // Both moments lie in the day before, which has 86400 seconds in each of these rows, so
        // they must share one start.
        EXPECT_EQ(start_of_day(c.midnight - 1), start_of_day(c.midnight - 80000)) << c.day;
    }
}

// ---------------------------------------------------------------------------------------------
// Matchers and list scanning

TEST(Matchers, CompareIgnoringCase) {
    struct Case {
        // The pattern comes first and the text second, and 0 means a match, as with strcmp. This
        // order matters for the callers that pass a matcher on.
        int (*matcher)(const char *, const char *);
        const char *name;
        const char *pattern;
        const char *text;
        bool match;
    } cases[] = {
        {qv_contains, "contains", "WIN", "you win a prize", true},
        {qv_contains, "contains", "lose", "you win a prize", false},
        {qv_matches, "matches", "Hello World", "hello world", true},
        {qv_matches, "matches", "Hello", "hello world", false},
        {qv_beginswith, "begins", "hello", "Hello World", true},
        {qv_beginswith, "begins", "world", "Hello World", false},
        {qv_beginswith, "begins", "Hello World!", "Hello World", false},
        {qv_endswith, "ends", ".example", "a.EXAMPLE", true},
        {qv_endswith, "ends", "a.example", "a.example", true},
        {qv_endswith, "ends", "xa.example", "a.example", false},
        {qv_endswith, "ends", ".example", "a.example.org", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.matcher(c.pattern, c.text) == 0, c.match)
            << c.name << "(" << c.pattern << ", " << c.text << ")";
    }
    LogCapture log;
    // A null or empty argument on either side counts as no match, not as a pattern that fits
    // everything. Each of the four calls logs one error.
    for (auto matcher : {qv_contains, qv_matches, qv_beginswith, qv_endswith}) {
        log.clear();
        EXPECT_EQ(matcher(nullptr, "text"), 1);
        EXPECT_EQ(matcher("", "text"), 1);
        EXPECT_EQ(matcher("pattern", nullptr), 1);
        EXPECT_EQ(matcher("pattern", ""), 1);
        EXPECT_EQ(log.at(3).size(), 4u);
        EXPECT_TRUE(log.contains(strerror(EINVAL)));
    }
}

TEST(Matchers, BoundedComparators) {
    // Only the first three characters are compared, so the different endings do not matter; case
    // matters for ncmp_case alone.
    EXPECT_EQ(ncmp_case("abcdef", "abcxyz", 3), 0);
    EXPECT_NE(ncmp_case("abcdef", "ABCdef", 3), 0);
    EXPECT_EQ(ncmp_nocase("abcdef", "ABCxyz", 3), 0);
    EXPECT_NE(ncmp_nocase("abcdef", "abd", 3), 0);
    // Both strings end before the bound of 3, and the comparison stops at their terminators.
    EXPECT_EQ(ncmp_case("ab", "ab", 3), 0);

    // They serve as list search comparators.
    hf_list *list = nullptr;
    // "Example.COM" has 11 characters; 12 includes the terminator, so a longer entry that merely
    // begins the same way would not be equal.
    hf_append_list_entry(&list, "Example.COM", 12, true);
    EXPECT_NE(hf_list_search(list, "example.com", 12, ncmp_nocase), nullptr);
    EXPECT_EQ(hf_list_search(list, "example.com", 12, ncmp_case), nullptr);
    hf_destroy_list(&list, free);
}

// Each line of the file is the pattern and the argument is the text: "Hello World" begins with the
// line HELLO. Leading blanks are removed before a line is judged, so an indented # also marks a
// comment.
TEST(FileContainsLine, SkipsBlankAndCommentLines) {
    TempRoot root;
    LogCapture log;
    const std::string dir = root.mkdirs("/etc/quorvane");
    root.write("/etc/quorvane/subjects.lst",
               "   \n"
               "  # hello comment\n"
               "#hello\n"
               "\n" +
                   std::string(2000, 'z') + "\n"
               "\t  HELLO\n"
               "last line without break");
    root.write("/etc/quorvane/only-comments.lst", "# hello\n   \n\t#hello world\n");

    EXPECT_TRUE(qv_file_contains_line(dir.c_str(), "subjects.lst", "Hello World", qv_beginswith));
    EXPECT_TRUE(log.contains("hit [Hello World][HELLO]")) << log.dump();
    EXPECT_TRUE(log.contains("qv_file_contains_line(" + dir + "/subjects.lst, line ")) << log.dump();
    // A directory may be given with or without its slash at the end, and the last line counts even
    // though no line break follows it.
    EXPECT_TRUE(qv_file_contains_line((dir + "/").c_str(), "subjects.lst",
                                      "the last line without break", qv_contains));
    // With a null directory the file name is taken as the whole path. Any function that compares
    // two strings and returns 0 for a match can serve, such as strcasecmp.
    EXPECT_TRUE(qv_file_contains_line(nullptr, (dir + "/subjects.lst").c_str(), "hello",
                                      strcasecmp));
    // A long line is seen in pieces of 1022 characters.
    EXPECT_TRUE(qv_file_contains_line(dir.c_str(), "subjects.lst", std::string(1022, 'z').c_str(),
                                      strcmp));
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "subjects.lst", std::string(2000, 'z').c_str(),
                                       strcmp));

    log.clear();
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "only-comments.lst", "hello world",
                                       qv_contains));
    // A missing list and a directory in its place simply contain nothing. Neither may log an
    // error, which the check of the log below confirms.
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "missing.lst", "hello", qv_contains));
    EXPECT_FALSE(qv_file_contains_line(root.dir().c_str(), "etc", "hello", qv_contains));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();

    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "", "hello", qv_contains));
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), nullptr, "hello", qv_contains));
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "subjects.lst", "", qv_contains));
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "subjects.lst", "hello", nullptr));
    // Four bad calls, four errors: an empty file name, a null one, an empty text and a null
    // matcher.
    EXPECT_EQ(log.at(3).size(), 4u);
}

TEST(FileContainsLine, AFileSwappedForAPipeNeverHoldsTheScanUp) {
    // A hosting user may swap the list in their tree for a named pipe at any moment, also
    // between any check and the open; the scan must then find nothing, never wait for a writer.
    TempRoot root;
    const std::string home = root.mkdirs("/home/user1");
    const std::string dir = root.mkdirs("/home/user1/quorvane");
    const std::string list = dir + "/subject_header_blacklist.lst";
    // Each replacement is prepared under a name of its own and then renamed over the list. Since
    // rename is atomic, the list's name exists at every moment and refers either to a complete
    // file or to a pipe.
    const std::string next_file = dir + "/next-file";
    const std::string next_pipe = dir + "/next-pipe";
    root.write("/home/user1/quorvane/subject_header_blacklist.lst", "hello\n");

    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // Even rounds put a pipe in place and odd ones a regular file. The loop has no end of its
        // own; the parent stops it with SIGKILL.
        for (unsigned i = 0;; ++i) {
            if (i % 2 == 0) {
                unlink(next_pipe.c_str());
                if (mkfifo(next_pipe.c_str(), 0600) != 0 || rename(next_pipe.c_str(), list.c_str()) != 0) {
                    // _exit leaves out the exit handlers and buffered output that the child has
                    // inherited from the test program.
                    _exit(1);
                }
            } else {
                const int fd = open(next_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || write(fd, "hello\n", 6) != 6 || close(fd) != 0 ||
                    rename(next_file.c_str(), list.c_str()) != 0) {
                    _exit(1);
                }
            }
        }
    }
    const int scanned = qvtest::run_in_child([&] {
        alarm(10);  // a scan stuck in the open of the pipe ends the child here
        // The directory is opened once and the list is then looked up below that descriptor. The
        // owner passed is the current user, who also creates the files here.
        hf_unique_fd tree = hf_open_below(home.c_str(), "quorvane", O_RDONLY | O_DIRECTORY, 0, geteuid());
        ASSERT_TRUE(tree);
        int hits = 0;
        for (int i = 0; i < 20000; ++i) {
            hits += qv_file_contains_line_at(tree.get(), "subject_header_blacklist.lst", geteuid(),
                                             "hello", qv_matches, list.c_str());
        }
        // Some of the 20000 scans must have met the regular file; otherwise the test would pass
        // without having read a list at all.
        EXPECT_GT(hits, 0);
    });
    // The swapper is ended and collected before the result is checked, so it no longer changes the
    // directory.
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(scanned, 0);
}

// What a hosting user plants as their list is never read through: a link to a file only root
// may read, a hard link to it, a pipe, a directory, a file of another owner.
TEST(FileContainsLine, PlantedListsAreNeverReadThrough) {
    TempRoot root;
    const std::string home = root.mkdirs("/home/user1");
    const std::string dir = root.mkdirs("/home/user1/quorvane");
    const std::string secret = root.write("/etc/quorvane/secret", "s3cret-token\n", 0600);
    const std::string list = dir + "/subject_header_blacklist.lst";
    struct Case {
        const char *name;
        // Puts one kind of object at the list's path, which must be free at that moment.
        std::function<void()> plant;
        bool reported;  // an error line says what was refused
    };
    // Any number other than the test's own user will do. Giving files to it with chown needs
    // root's rights.
    const uid_t user = 4242;
    const Case cases[] = {
        {"link", [&] { ASSERT_EQ(symlink(secret.c_str(), list.c_str()), 0); }, true},
        {"hard link", [&] { ASSERT_EQ(link(secret.c_str(), list.c_str()), 0); }, true},
        {"pipe", [&] { ASSERT_EQ(mkfifo(list.c_str(), 0600), 0); }, false},
        {"directory", [&] { ASSERT_EQ(mkdir(list.c_str(), 0755), 0); }, false},
        {"file of another owner",
         [&] {
             qvtest::write_file(list, "s3cret-token\n");
             ASSERT_EQ(chown(list.c_str(), user + 1, static_cast<gid_t>(-1)), 0);
         },
         true},
    };
    hf_unique_fd tree = hf_open_below(home.c_str(), "quorvane", O_RDONLY | O_DIRECTORY, 0, user);
    ASSERT_TRUE(tree);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const int status = qvtest::run_in_child([&] {
            alarm(10);
            // The capture lives in the child, where the scan logs, and starts empty for each row.
            LogCapture log;
            // The text equals the line in the secret file, so reading through the planted object
            // would give a match.
            EXPECT_FALSE(qv_file_contains_line_at(tree.get(), "subject_header_blacklist.lst", user,
                                                  "s3cret-token", qv_matches, nullptr));
            EXPECT_EQ(!log.at(3).empty(), c.reported) << log.dump();
        });
        EXPECT_EQ(status, 0);
        // The path has to be cleared before the next row. A hard link left behind would make a
        // later write to the list go into the secret file. For the directory unlink fails, and
        // rmdir removes it.
        if (unlink(list.c_str()) != 0) rmdir(list.c_str());
    }
    // The path form opens the list below its directory the same way.
    ASSERT_EQ(symlink(secret.c_str(), (dir + "/linked.lst").c_str()), 0);
    // The first argument is a path here instead of a descriptor, and the link below it must not be
    // followed either.
    EXPECT_FALSE(qv_file_contains_line(dir.c_str(), "linked.lst", "s3cret-token", qv_matches));
    // The user's own list is read, a CR before its LF dropped.
    qvtest::write_file(list, "# comment\r\n  s3cret-token\r\n");
    // After the change of owner the file belongs to the user the scan expects, unlike the row
    // above with user + 1, so this time it is read.
    ASSERT_EQ(chown(list.c_str(), user, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(qv_file_contains_line_at(tree.get(), "subject_header_blacklist.lst", user,
                                         "s3cret-token", qv_matches, nullptr));
}

}  // namespace
