// The local-domain check run as scripts and the panel run it: its exit status and usage line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

const char kProgram[] = "quorvane-local-domain-check";

// Exit status 0 means local, 1 covers both remote and malformed addresses, and 2 is kept for a
// wrong number of arguments. An empty string still counts as one argument, so it gives 1 and no
// usage text.
TEST(LocalDomainCheck, ExitStatusTellsLocalRemoteInvalidAndUsage) {
    qvtest::TempRoot root;
    root.write("/etc/localdomains", "example.com\nHosted.Example\n");
    const std::string usage = "Usage: " + qvtest::program_path(kProgram) + " [user@domain.tld]\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    };
    const Case cases[] = {
        {"local domain", {"user@example.com"}, 0, ""},
        {"local domain in other letter case", {"User@EXAMPLE.com"}, 0, ""},
        {"list line in other letter case", {"user@hosted.example"}, 0, ""},
        {"remote domain", {"user@example.org"}, 1, ""},
        {"subdomain of a local domain", {"user@mail.example.com"}, 1, ""},
        {"no at sign", {"example.com"}, 1, ""},
        {"empty local part", {"@example.com"}, 1, ""},
        {"invalid characters", {"us er@example.com"}, 1, ""},
        {"empty argument", {""}, 1, ""},
        {"a second at sign", {"user@evil.test@example.com"}, 1, ""},
        {"no argument", {}, 2, usage},
        {"two arguments", {"user@example.com", "user@example.com"}, 2, usage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const qvtest::ProgramRun run = qvtest::run_program(kProgram, c.args);
        EXPECT_EQ(run.status, c.exit_code);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// The same address gives 0 above, where the list holds example.com.
TEST(LocalDomainCheck, WithoutTheListNoDomainIsLocal) {
    qvtest::TempRoot root;
    const qvtest::ProgramRun run = qvtest::run_program(kProgram, {"user@example.com"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
}

}  // namespace
