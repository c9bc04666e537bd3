// The panel-version and UUID printers, run as their callers run them. (Their runs through the
// privileged launcher are in the launcher's tests.)
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramOptions;
using qvtest::run_program;
using qvtest::StandIn;
using qvtest::TempRoot;

// The regex must match the whole output, so a trailing line end or an upper-case digit fails the
// run. The version and variant digits of the UUID are not checked.
TEST(UuidPrinter, PrintsAFreshLowerCaseUuidWithoutLineEnd) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const auto first = run_program("quorvane-uuid", {});
    // Arguments must change neither the form of the output nor the exit status. This run also
    // supplies the second value that shows the UUID is not a constant.
    const auto second = run_program("quorvane-uuid", {"ignored", "arguments"});
    for (const auto &run : {first, second}) {
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(std::regex_match(run.out, form)) << "[" << run.out << "]";
        EXPECT_EQ(run.err, "");
    }
    EXPECT_NE(first.out, second.out);
}

// Output is compared byte for byte, while the exit status is reduced to 0 or 1: a panel program
// that prints "partial" and exits with 2 still has its text passed on, but the printer ends with
// 1.
TEST(PanelVersionPrinter, CopiesThePanelProgramsOutputAndJudgesItsEnd) {
    struct Case {
        const char *name;
        std::string behaviour;  // empty: the panel's program is missing
        std::string out;
        int exit_code;
    };
    const std::string big(10000, 'v');
    // In the binary case the explicit length 5 keeps the NUL from ending the expected string: a,
    // NUL, b, CR and LF, then 10000 times v, make 10005 bytes.
    const Case cases[] = {
        {"version line", "printf '11.110.0.17\\n'", "11.110.0.17\n", 0},
        {"no line end", "printf '11.118.0.2'", "11.118.0.2", 0},
        {"binary and long", "printf 'a\\000b\\r\\n'; printf '%s' '" + big + "'",
         std::string("a\0b\r\n", 5) + big, 0},
        {"failing panel program", "printf 'partial'; exit 2", "partial", 1},
        {"panel program ended by a signal", "printf 'x'; kill -KILL $$", "x", 1},
        {"missing panel program", "", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        std::unique_ptr<StandIn> panel;
        if (!c.behaviour.empty()) {
            panel = std::make_unique<StandIn>(root.path("/usr/local/cpanel/cpanel"), c.behaviour,
                                              root.path("/calls"));
        }
        const auto run = run_program("quorvane-panel-version", {});
        EXPECT_EQ(run.status, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        if (panel) {
            const auto calls = panel->calls();
            // This must be an ASSERT because the next line indexes the first call; a failure also
            // ends the remaining cases.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args, std::vector<std::string>{"-V"});
        }
    }
}

TEST(PanelVersionPrinter, RefusesEveryCallerButRoot) {
    TempRoot root;
    root.open_up();
    StandIn panel(root.path("/usr/local/cpanel/cpanel"), "printf '11.110.0.17\\n'",
                  root.path("/calls"));
    for (const char *user : {"quorvane", "mailnull"}) {
        SCOPED_TRACE(user);
        ProgramOptions options;
        options.user = user;
        const auto run = run_program("quorvane-panel-version", {}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(panel.calls().empty());
}

}  // namespace
