/*
 * Checks logging, the stopwatch, environment lookups and the switching or giving up of root,
 * judged by return values, captured log lines and the user IDs of the process. A LogCapture
 * gathers what is logged after it is constructed, so it comes before the call under test. Cases
 * that change user IDs or rest on the debug switch, which is looked up once per process, run
 * through qvtest::run_in_child and expect 0 from it, so the test process keeps its own state. The
 * root tests skip themselves unless they start as root and the account quorvane exists.
 */
#include "library/hf_clibs.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "library/hf_compat.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

TEST(Log, LinesCarryOriginAndPriority) {
    LogCapture log;
    hf_log_error("fn", "file.cpp", 12, "bad %d", 7);
    hf_log_debug("fn", "file.cpp", 13, "look %s", "here");
    hf_log_info("plain %s", "info");
    ASSERT_EQ(log.lines().size(), 3u) << log.dump();
    // The numbers are syslog levels: 3 is error, 7 debug and 6 info. Error and debug lines carry
    // the file, line and function, while an info line is the bare message.
    EXPECT_EQ(log.lines()[0].priority, 3);
    EXPECT_EQ(log.lines()[0].text, "file.cpp:12 ERROR fn(): bad 7");
    EXPECT_EQ(log.lines()[1].priority, 7);
    EXPECT_EQ(log.lines()[1].text, "file.cpp:13 DEBUG fn(): look here");
    EXPECT_EQ(log.lines()[2].priority, 6);
    EXPECT_EQ(log.lines()[2].text, "plain info");
}

TEST(Log, MessageIsCutAt254Characters) {
    LogCapture log;
    const std::string long_text(400, 'x');
    hf_log_info("%s", long_text.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, std::string(254, 'x'));
}

TEST(Log, NonPrintableBytesBecomeQuestionMarks) {
    LogCapture log;
    // Each byte is judged by itself, so the two bytes c3 a9, one accented letter in UTF-8, turn
    // into two question marks. The literal is split before "e" because 'e' is a hex digit and
    // would otherwise be read as part of the \xa9 escape.
    hf_log_info("a\tb\nc\rd\xc3\xa9" "e");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "a?b?c?d??e");
}

TEST(Log, PercentInMessageIsPrintedLiterally) {
    LogCapture log;
    // The percent signs arrive as an argument, not as the format. If the finished line were used
    // as a format again on its way to the sink, %s and %n would reach for arguments that do not
    // exist.
    hf_log_error("fn", "f.cpp", 1, "%s", "100% %s %n");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "f.cpp:1 ERROR fn(): 100% %s %n");
}

TEST(Log, MissingFunctionFormatOrSinkDropsTheLine) {
    LogCapture log;
    hf_log_error(nullptr, "f.cpp", 1, "x");
    hf_log_debug(nullptr, "f.cpp", 1, "x");
    hf_log_info(nullptr);
    EXPECT_TRUE(log.lines().empty());
    // From here on there is no sink, so calls with complete arguments are dropped as well, the
    // out-of-memory report included.
    hf_set_log_callback(nullptr);
    hf_log_error("fn", "f.cpp", 1, "dropped");
    hf_report_enomem("fn", "f.cpp", 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Log, MacrosNameTheCallersFunctionAndFile) {
    LogCapture log;
    // Has to stay directly above the macro call: __LINE__ + 1 is the number of the line on which
    // HF_LOG_ERROR expands.
    const int line = __LINE__ + 1;
    HF_LOG_ERROR("oops");
    ASSERT_EQ(log.lines().size(), 1u);
    // googletest puts the body of a test in a method called TestBody, which is the function name
    // the macro picks up. The file appears without its directories.
    EXPECT_EQ(log.lines()[0].text, "hf_clibs_test.cpp:" + std::to_string(line) +
                                       " ERROR TestBody(): oops");
}

// The debug switch is looked up once per process, so each case runs in a child of its own.
TEST(Log, DebugSwitchIsLookedUpOnceAtTheFirstDebugCall) {
    struct Case {
        const char *name;
        const char *value;  // NULL: unset
        bool set_after;     // set VERBOSEDEBUG after the first debug call
        bool expect_lines;
    };
    // Being set is what counts, not the content: an empty value and "0" both turn debug output on.
    // Each case makes two debug calls, and either both lines appear or neither does.
    const Case cases[] = {
        {"unset", nullptr, false, false},
        {"empty value", "", false, true},
        {"any value", "0", false, true},
        {"set too late", nullptr, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvtest::run_in_child([&] {
                      if (c.value != nullptr) {
                          setenv("VERBOSEDEBUG", c.value, 1);
                      } else {
                          unsetenv("VERBOSEDEBUG");
                      }
                      // With false the capture leaves the decision to the environment. With true
                      // the lines would show even when the variable is unset, as
                      // EnableDebugOverridesTheEnvironment checks.
                      qvtest::LogCapture log(false);
                      // An earlier debug call in the test process may already have fixed the
                      // answer. Forgetting it makes the next call look again, so the variable must
                      // have its value before "first" is logged.
                      hf_log_forget_debug_lookup();
                      hf_log_debug("fn", "f.cpp", 1, "first");
                      // The first call has already settled the question, so setting the variable
                      // now must not bring out the second line.
                      if (c.set_after) setenv("VERBOSEDEBUG", "1", 1);
                      hf_log_debug("fn", "f.cpp", 2, "second");
                      EXPECT_EQ(log.lines().size(), c.expect_lines ? 2u : 0u);
                  }),
                  0);
    }
}

TEST(Log, EnableDebugOverridesTheEnvironment) {
    EXPECT_EQ(qvtest::run_in_child([] {
                  unsetenv("VERBOSEDEBUG");
                  qvtest::LogCapture log(true);
                  hf_log_debug("fn", "f.cpp", 1, "shown");
                  EXPECT_EQ(log.lines().size(), 1u);
              }),
              0);
}

TEST(Log, ReportEnomemIsUncutAndCallsTheHook) {
    LogCapture log;
    // The hook is a lambda without captures, so it can reach the counter only through static
    // storage. The reset that follows keeps the count right when the test is repeated in one
    // process.
    static int hook_calls = 0;
    hook_calls = 0;
    hf_set_enomem_hook([] { ++hook_calls; });
    hf_report_enomem("fn", "f.cpp", 9);
    // Taken out before the checks, because a failed ASSERT returns at once and would leave the
    // hook in place for later tests.
    hf_set_enomem_hook(nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, std::string("f.cpp:9 ERROR fn(): ") + strerror(ENOMEM));
    EXPECT_EQ(hook_calls, 1);
}

TEST(Log, ToStdoutCutsAt254Characters) {
    testing::internal::CaptureStdout();
    hf_log_to_stdout(3, "%s", std::string(300, 'y').c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string(254, 'y') + "\n");
}

TEST(Stopwatch, StopWithoutStartFails) {
    LogCapture log;
    // A zeroed stopwatch counts as not started, and stopping it gives -1.0, which no real
    // measurement can be mistaken for.
    hf_stopwatch sw{};
    EXPECT_EQ(hf_stopwatch_stop(&sw), -1.0);
    EXPECT_TRUE(log.contains("timer not started"));
    EXPECT_EQ(hf_stopwatch_stop(nullptr), -1.0);
    EXPECT_FALSE(hf_stopwatch_start(nullptr));
}

TEST(Stopwatch, BorrowsASecondForNegativeMicroseconds) {
    LogCapture log;
    hf_stopwatch sw{};
    ASSERT_TRUE(hf_stopwatch_start(&sw));
    // Put the start 1.2 s before now with a microsecond part above the current one.
    timeval now{};
    gettimeofday(&now, nullptr);
    // Going back 2 s and forward 0.8 s puts the start 1.2 s in the past. For a current time of 10
    // s and 100000 us the start is 8 s and 900000 us: the difference is 2 s and -800000 us, which
    // has to come out as 1.2.
    sw.start.tv_sec = now.tv_sec - 2;
    sw.start.tv_usec = now.tv_usec + 800000;
    // Keeps tv_usec below one million: at 10 s and 300000 us the sum is 8 s and 1100000 us, which
    // is rewritten as 9 s and 100000 us.
    if (sw.start.tv_usec >= 1000000) {
        sw.start.tv_sec += 1;
        sw.start.tv_usec -= 1000000;
    }
    const double elapsed = hf_stopwatch_stop(&sw);
    // The tolerance covers the time that passes between reading the clock above and stopping.
    EXPECT_NEAR(elapsed, 1.2, 0.05);
}

TEST(Getenv, CopiesReplacesAndKeepsOnFailure) {
    LogCapture log;
    // Must be heap memory, because value is passed to free() at the end whichever call set it
    // last.
    char *value = strdup("old");
    unsetenv("QV_TEST_UNSET");
    EXPECT_FALSE(__getenv("QV_TEST_UNSET", &value));
    EXPECT_STREQ(value, "old");
    EXPECT_TRUE(log.contains("variable [QV_TEST_UNSET] not found"));
    setenv("QV_TEST_SET", "new value", 1);
    EXPECT_TRUE(__getenv("QV_TEST_SET", &value));
    EXPECT_STREQ(value, "new value");
    EXPECT_FALSE(__getenv("", &value));
    EXPECT_FALSE(__getenv("QV_TEST_SET", nullptr));
    EXPECT_STREQ(value, "new value");
    free(value);
}

// A variable may lower a limit, never raise it; anything but a positive whole number leaves it.
TEST(Getenv, LimitLoweredByTheEnvironment) {
    // With a limit of 100, "40" lowers it and "250" is ignored because it would raise it. "0" and
    // "-5" are not positive, "12x" has something after the number, " 12" something before it, and
    // the last value does not fit a long long; in these cases the limit stays at 100 instead of
    // falling to a partly read number.
    const struct {
        const char *value;  // nullptr: unset
        long long expected;
    } cases[] = {
        {nullptr, 100}, {"40", 40}, {"100", 100}, {"250", 100}, {"0", 100},
        {"-5", 100},    {"", 100},  {"12x", 100}, {" 12", 100}, {"99999999999999999999", 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) {
            setenv("QV_TEST_LIMIT", c.value, 1);
        } else {
            unsetenv("QV_TEST_LIMIT");
        }
        EXPECT_EQ(hf_limit_lowered_by_env("QV_TEST_LIMIT", 100), c.expected);
    }
    unsetenv("QV_TEST_LIMIT");
}

// Fixture for tests that need real user IDs to change. uid_of gives -1 for an account that does
// not exist, and the test is then skipped, not failed. The switching is left to child processes,
// since a process that has dropped root for good could not run the next test.
class RunAs : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "needs the account quorvane (scripts/install-deps)";
        }
    }
};

TEST_F(RunAs, RootSwitchesTheEffectiveUserOnly) {
    EXPECT_EQ(qvtest::run_in_child([] {
                  LogCapture log;
                  EXPECT_TRUE(hf_set_run_as("quorvane"));
                  EXPECT_EQ(geteuid(), qvtest::uid_of("quorvane"));
                  EXPECT_EQ(getuid(), 0u);
                  EXPECT_TRUE(log.contains("Effective UID set to"));
                  // The real user stays root, so root can be taken back.
                  EXPECT_EQ(seteuid(0), 0);
              }),
              0);
}

TEST_F(RunAs, TheAccountItselfNeedsNoChange) {
    // The second argument of run_in_child names the account the child runs as; without it the
    // child stays root.
    EXPECT_EQ(qvtest::run_in_child([] { EXPECT_TRUE(hf_set_run_as("quorvane")); }, "quorvane"),
              0);
}

TEST_F(RunAs, AThirdAccountIsRefused) {
    EXPECT_EQ(qvtest::run_in_child(
                  [] {
                      LogCapture log;
                      EXPECT_FALSE(hf_set_run_as("quorvane"));
                      EXPECT_TRUE(log.contains("This program must be run as 'root' or "
                                               "'quorvane' user"))
                          << log.dump();
                  },
                  "nobody"),
              0);
}

// Dropping root for good: from root, and from root set aside as the effective user (the
// daemon's listener); root cannot be had back afterwards.
TEST_F(RunAs, DroppingForGoodLeavesNoWayBack) {
    for (const bool set_aside : {false, true}) {
        SCOPED_TRACE(set_aside ? "effective user already switched" : "root");
        EXPECT_EQ(qvtest::run_in_child([set_aside] {
                      // Clears the supplementary groups inherited from whoever started the tests,
                      // so the single group counted further down cannot be a leftover of theirs.
                      ASSERT_EQ(setgroups(0, nullptr), 0);
                      if (set_aside) {
                          ASSERT_TRUE(hf_set_run_as("quorvane"));
                      }
                      ASSERT_TRUE(hf_drop_privileges("quorvane"));
                      const struct passwd *pw = getpwnam("quorvane");
                      // Real, effective and saved IDs are read together, because a saved or real
                      // user ID of 0 would be enough to make seteuid(0) succeed again.
                      uid_t r = 0, e = 0, s = 0;
                      gid_t rg = 0, eg = 0, sg = 0;
                      getresuid(&r, &e, &s);
                      getresgid(&rg, &eg, &sg);
                      EXPECT_TRUE(r == pw->pw_uid && e == pw->pw_uid && s == pw->pw_uid);
                      EXPECT_TRUE(rg == pw->pw_gid && eg == pw->pw_gid && sg == pw->pw_gid);
                      // There is room for four although one is expected, so extra groups show up
                      // as a wrong count.
                      gid_t groups[4] = {};
                      ASSERT_EQ(getgroups(4, groups), 1);
                      EXPECT_EQ(groups[0], pw->pw_gid);
                      EXPECT_NE(seteuid(0), 0);
                      EXPECT_NE(setgroups(0, nullptr), 0);
                      // Asked again, nothing is left to change.
                      EXPECT_TRUE(hf_drop_privileges("quorvane"));
                  }),
                  0);
    }
}

TEST_F(RunAs, DroppingNeedsRootOrTheAccountItself) {
    EXPECT_EQ(qvtest::run_in_child(
                  [] {
                      LogCapture log;
                      EXPECT_FALSE(hf_drop_privileges("quorvane"));
                      EXPECT_TRUE(log.contains("Failed to become quorvane for good")) << log.dump();
                      EXPECT_EQ(getuid(), qvtest::uid_of("nobody"));
                  },
                  "nobody"),
              0);
    EXPECT_EQ(qvtest::run_in_child([] {
                  LogCapture log;
                  EXPECT_FALSE(hf_drop_privileges("qv-no-such-account"));
                  EXPECT_FALSE(hf_drop_privileges(""));
                  // A refused drop leaves the process as root, so a caller has to stop when it
                  // gets false.
                  EXPECT_EQ(getuid(), 0u);
              }),
              0);
}

// What the programs that fetch data do first: root, also root kept as the real user behind the
// service account, is given up for good; an account without root is left as it is.
TEST_F(RunAs, GivingUpRootLeavesOtherAccountsAlone) {
    const uid_t service = qvtest::uid_of("quorvane");
    struct Case {
        const char *name;
        const char *user;  // NULL: root
        bool set_aside;    // hf_set_run_as first
        // Expected to be true even when only the real user is still root, so looking at the
        // effective user alone would not do.
        bool held;         // hf_holds_root before
        uid_t after;       // all three user IDs afterwards
    };
    const Case cases[] = {
        {"root", nullptr, false, true, service},
        {"root behind the service account", nullptr, true, true, service},
        {"the service account", "quorvane", false, false, service},
        {"another account", "nobody", false, false, qvtest::uid_of("nobody")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvtest::run_in_child(
                      [&c] {
                          if (c.set_aside) {
                              ASSERT_TRUE(hf_set_run_as("quorvane"));
                          }
                          EXPECT_EQ(hf_holds_root(), c.held);
                          ASSERT_TRUE(hf_give_up_root("quorvane"));
                          EXPECT_FALSE(hf_holds_root());
                          uid_t r = 0, e = 0, s = 0;
                          getresuid(&r, &e, &s);
                          EXPECT_TRUE(r == c.after && e == c.after && s == c.after);
                          // Without privilege, setuid(0) works only if the real or saved user is
                          // 0, so its failure confirms what hf_holds_root reported.
                          EXPECT_NE(setuid(0), 0);
                      },
                      c.user),
                  0);
    }
}

// Kept out of the RunAs fixture so that it also runs without root. The names are refused before a
// switch, which is why no child is needed.
TEST(RunAsArguments, UnknownAndEmptyNamesAreRefused) {
    LogCapture log;
    EXPECT_FALSE(hf_set_run_as(nullptr));
    EXPECT_FALSE(hf_set_run_as(""));
    // Drops whatever the two calls above logged, so the single error counted below belongs to the
    // unknown account.
    log.clear();
    EXPECT_FALSE(hf_set_run_as("qv-no-such-account"));
    const auto errors = log.at(3);
    ASSERT_EQ(errors.size(), 1u);
    // The final line feed of the message arrives as '?'.
    EXPECT_NE(errors[0].find("Error retrieving qv-no-such-account UID: ["), std::string::npos);
    EXPECT_EQ(errors[0].back(), '?');
}

}  // namespace
