/*
 * Checks how the SpamAssassin version is obtained, judged and turned into a directory name, with a
 * small script in place of SpamAssassin. The script's output goes through the version lookup,
 * whose text also decides whether the version is supported; the directory name is built from
 * version strings given directly. The functions hand back allocated C strings, or null on failure,
 * which the caller has to free.
 */
#include "tools/sa-manager/qvm_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::LogCapture;
using qvtest::StandIn;
using qvtest::TempRoot;

constexpr const char *kSpamAssassin = "/usr/local/cpanel/3rdparty/bin/spamassassin";

// Copies the text and frees the original, so a comparison leaks nothing. Null becomes "(null)",
// which lets the tables expect it like any other text.
std::string take(char *text) {
    std::string copy = text != nullptr ? text : "(null)";
    free(text);
    return copy;
}

TEST(SpamAssassinVersion, LastWordOfTheFirstLineAndWhetherItIsSupported) {
    struct Case {
        const char *name;
        std::string behaviour;  // empty: SpamAssassin is not installed
        std::string version;    // "(null)": none
        bool supported;
        std::string error;
    };
    // Support starts at 3.3.1. The parts are compared as numbers, so 3.10.2 is newer than 3.3.1,
    // and 2.99.9 is too old despite its large second part. Without a third number, 3.4 passes and
    // 3.3 does not. Output from a program that exits with 1 is not used, even when it is well
    // formed.
    const Case cases[] = {
        {"3.4.6 with Perl line", "printf 'SpamAssassin version 3.4.6\\n  running on Perl version 5.36.0\\n'",
         "3.4.6", true, ""},
        {"3.3.0", "printf 'SpamAssassin version 3.3.0\\n'", "3.3.0", false, ""},
        {"3.3.1", "printf 'SpamAssassin version 3.3.1\\n'", "3.3.1", true, ""},
        {"3.4.0", "printf 'SpamAssassin version 3.4.0\\n'", "3.4.0", true, ""},
        {"4.0.0", "printf 'SpamAssassin version 4.0.0\\n'", "4.0.0", true, ""},
        {"3.2.9", "printf 'SpamAssassin version 3.2.9\\n'", "3.2.9", false, ""},
        {"2.99.9", "printf 'SpamAssassin version 2.99.9\\n'", "2.99.9", false, ""},
        {"3.10.2", "printf 'SpamAssassin version 3.10.2\\n'", "3.10.2", true, ""},
        {"3.4 without patch", "printf 'SpamAssassin version 3.4\\n'", "3.4", true, ""},
        {"3.3 without patch", "printf 'SpamAssassin version 3.3\\n'", "3.3", false, ""},
        {"line ended by CR LF", "printf 'SpamAssassin version 3.4.6\\r\\nmore'", "3.4.6", true, ""},
        {"single word", "printf '3.4.6\\n'", "3.4.6", true, ""},
        {"no line end", "printf 'SpamAssassin version 3.4.6'", "(null)", false,
         "Failed to find newline character in spamassassin output"},
        {"failing program", "printf 'SpamAssassin version 3.4.6\\n'; exit 1", "(null)", false,
         "Failed to find newline character in spamassassin output"},
        {"not installed", "", "(null)", false, "spamassassin is not installed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        // The object is gone when this statement ends; the calls below rely on the script it wrote
        // staying in the root.
        if (!c.behaviour.empty()) StandIn sa(root.path(kSpamAssassin), c.behaviour, root.path("/calls"));
        LogCapture log;
        EXPECT_EQ(take(get_spamassassin_version()), c.version);
        EXPECT_EQ(is_spamassassin_version_supported(), c.supported);
        if (!c.error.empty()) {
            EXPECT_TRUE(log.contains(c.error)) << log.dump();
            EXPECT_TRUE(log.contains("Failed to retrieve SpamAssassin version")) << log.dump();
        }
    }
}

TEST(SpamAssassinVersion, CalledByItsPathWithDashV) {
    TempRoot root;
    StandIn sa(root.path(kSpamAssassin), "printf 'SpamAssassin version 3.4.6\\n'", root.path("/calls"));
    // Only the recorded call matters here, so the version is freed unread.
    free(get_spamassassin_version());
    const auto calls = sa.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, root.path(kSpamAssassin));
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"-V"});
}

TEST(SpamAssassinVersion, RuleDirectoryNameIsBuiltFromTheNumbers) {
    struct Case {
        const char *version;
        const char *directory;  // "(null)": malformed
    };
    // Three numbers are required, and the second and third are padded to three digits: 3.4.100
    // just fits, while 3.4.1000 is refused. Text after the third number is dropped, as with
    // "-rc1". A version can be supported and still have no directory name, as 3.4 shows.
    const Case cases[] = {
        {"3.4.6", "3.004006/"},     {"3.10.2", "3.010002/"}, {"4.0.12", "4.000012/"},
        {"3.4.100", "3.004100/"},   {"3.4.6-rc1", "3.004006/"}, {"3.4", "(null)"},
        {"3", "(null)"},            {"a.b.c", "(null)"},     {"3.4.1000", "(null)"},
        {"3..6", "(null)"},         {"", "(null)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        LogCapture log;
        EXPECT_EQ(take(spamassassin_version_directory(c.version)), c.directory);
        if (std::string(c.directory) == "(null)") {
            // The whole list is compared, so a second message at this level would fail the test as
            // well.
            EXPECT_EQ(log.messages(3), std::vector<std::string>{
                                           std::string("Malformed version number detected: [") +
                                           c.version + "]"});
        }
    }
}

TEST(SpamAssassinVersion, FixedPathsLieBelowTheInstallationRoot) {
    TempRoot root;
    // The final slash has to survive, because a directory name such as "3.004006/" brings none in
    // front.
    EXPECT_EQ(take(build_spamassassin_resource_path("/var/lib/spamassassin/")),
              root.path("/var/lib/spamassassin/"));
}

}  // namespace
