#include "tools/metrics-client/qv_module_controls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::StandIn;
using qvtest::TempRoot;

// What `call` prints on standard output, and its result.
std::pair<std::string, int> printed(const std::function<int()> &call, const TempRoot &root) {
    // Standard output is redirected at the descriptor, not in stdio, so that text from a child
    // process is caught along with the caller's own. The first flush keeps earlier buffered text
    // out of the file; the second must come before the old descriptor is restored, or the call's
    // buffered text would miss the file.
    const std::string file = root.path("/stdout");
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The duplicate does not inherit O_CLOEXEC, so a tool started by the call still has a standard
    // output to write to.
    dup2(out, STDOUT_FILENO);
    close(out);
    const int result = call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return {qvtest::read_file(file), result};
}

TEST(ModuleControls, ToolsRunByPathOrTheMissingToolIsNamed) {
    struct Case {
        const char *name;
        const char *path;
        std::function<int()> call;
        const char *behaviour;  // NULL: the tool is missing
        mode_t mode;
        // The raw wait status, not the exit code: a tool that ends with "exit 3" gives 3 << 8,
        // which is 768. A tool that cannot be run gives 1.
        int result;
        std::string out;
    };
    const std::string missing_init =
        "Initialization tool is missing. Please try re-installing the Quorvane package to repair";
    const std::string missing_deactivation =
        "Missing deactivation tool. Please try re-installing the Quorvane package to repair";
    const Case cases[] = {
        {"activation succeeds", QV_ACTIVATE_MODULE, run_activate_module, "echo activated", 0755,
         0, "activated\n"},
        {"activation fails", QV_ACTIVATE_MODULE, run_activate_module, "exit 3", 0755, 3 << 8, ""},
        {"activation tool missing", QV_ACTIVATE_MODULE, run_activate_module, nullptr, 0755, 1,
         missing_init},
        {"activation tool not executable", QV_ACTIVATE_MODULE, run_activate_module, "exit 0",
         0644, 1, missing_init},
        {"deactivation succeeds", QV_DEACTIVATE_MODULE, run_deactivate_module, "exit 0", 0755, 0,
         ""},
        {"deactivation tool missing", QV_DEACTIVATE_MODULE, run_deactivate_module, nullptr, 0755,
         1, missing_deactivation},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        std::unique_ptr<StandIn> tool;
        if (c.behaviour != nullptr) {
            tool = std::make_unique<StandIn>(root.path(c.path), c.behaviour, root.path("/calls"));
            // Set after the script exists. With 0644 the tool is present but not executable, and
            // that is reported just like a missing one.
            chmod(tool->path().c_str(), c.mode);
        }
        const auto [out, result] = printed(c.call, root);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.out);
        if (tool && c.mode == 0755) {
            const auto calls = tool->calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_TRUE(calls[0].args.empty());
        }
    }
}

// The hard link keeps the old file reachable under a second name. Had the switch been rewritten in
// place, the link would read "0" as well; "1\n" there shows that a new file took over the name.
TEST(ModuleControls, DisablingReplacesTheSwitchFileWhole) {
    TempRoot root;
    const std::string enabled = root.write(QV_ENABLED_FILE, "1\n", 0600);
    // A reader that opened the old file keeps reading it whole.
    const std::string reader = root.path("/reader");
    ASSERT_EQ(link(enabled.c_str(), reader.c_str()), 0);
    EXPECT_EQ(disable_plugin(), 0);
    EXPECT_EQ(qvtest::read_file(enabled), "0");
    EXPECT_EQ(qvtest::read_file(reader), "1\n");
    struct stat st {};
    ASSERT_EQ(stat(enabled.c_str(), &st), 0);
    // The mode belongs to the new file and is not carried over from the old one's 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Without its directory, the switch cannot be written: that is no success.
    TempRoot bare;
    EXPECT_EQ(disable_plugin(), 1);
}

}  // namespace
