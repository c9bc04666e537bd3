// The end-of-data rules: the subject black list of the level being checked (real list files in a
// hosting user's tree and the administrator's), and the two fake-bounce tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/rule_fake_bounce_multi_rcpts.h"
#include "engine/rule_fake_bounce_undisclosed_rcpts.h"
#include "engine/rule_subject_header_blacklist.h"
#include "tests/engine/rule_fixtures.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::make_state;
using qvtest::shown;
using qvtest::StateFields;
using qvtest::unique_state;

// The administrator's tree and a hosting user's; states are judged at the user's level.
class DataRules : public testing::Test {
protected:
    ruletest::Trees trees;
    qvtest::TempRoot &root = trees.root;
    const std::string &home = trees.home;
    const std::string user_dir = trees.user_path("");

    unique_state at_user_level(const StateFields &fields) {
        unique_state state = make_state(fields);
        trees.at_user_level(state.get());
        return state;
    }
};

TEST_F(DataRules, SubjectBlackList) {
    struct Row {
        const char *list;  // the user's list; NULL: none
        const char *subject;
        bool hit;
        std::vector<std::string> errors = {};
    };
    const Row rows[] = {
        {"contains:viagra\n", "Buy VIAGRA now", true},
        {"contains:viagra\n", "Buy V1agra now", false},
        // Match types are words of their own letter case; the text after the first colon may
        // hold further colons.
        {"Contains:viagra\n", "Buy viagra now", false,
         {"Invalid subject blacklist entry: Unknown match type [Contains]"}},
        {"contains:\n", "anything", false, {"Invalid subject blacklist entry: Missing entry"}},
        {"viagra\n", "viagra", false, {"Invalid subject blacklist entry: Missing match type"}},
        {"matches:a:b\n", "A:B", true},
        {"matches:a:b\n", "A:B again", false},
        {"begins:[spam]\n", "[SPAM] offer", true},
        {"begins:[spam]\n", "Re: [SPAM] offer", false},
        {"ends:offer\n", "Best OFFER", true},
        {"ends:offer\n", "offer ends", false},
        // A bad line costs only itself; comments, blank lines and leading blanks are skipped.
        {"bogus:x\n\n# contains:free\n   contains:free\r\n", "Totally FREE", true,
         {"Invalid subject blacklist entry: Unknown match type [bogus]"}},
        {"#contains:free\n", "free", false},
        {"contains:free\n", "", false},
        {"contains:free\n", nullptr, false},
        {nullptr, "free", false},
    };
    // The administrator's list would match everything; the user's level reads only the user's.
    trees.admin("subject_header_blacklist.lst", "contains:e\ncontains:a\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(shown(row.list) + " / " + shown(row.subject));
        unlink(trees.user_path("subject_header_blacklist.lst").c_str());
        if (row.list != nullptr) trees.user("subject_header_blacklist.lst", row.list);
        unique_state state = at_user_level({.subject = row.subject});
        LogCapture log;
        EXPECT_EQ(rule_subject_header_blacklist(state.get()), row.hit) << log.dump();
        EXPECT_EQ(log.messages(3), row.errors) << log.dump();
        EXPECT_TRUE(log.contains("in rule subject header blacklist"));
    }
    // At the administrator's level its own list is read; without a level, none.
    unique_state admin = make_state({.subject = "a subject"});
    EXPECT_FALSE(rule_subject_header_blacklist(admin.get()));
    ASSERT_TRUE(smtp_state_set_level(admin.get(), nullptr, 0));
    EXPECT_TRUE(rule_subject_header_blacklist(admin.get()));
    LogCapture log;
    EXPECT_FALSE(rule_subject_header_blacklist(nullptr));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
}

// What a hosting user plants in place of the list neither redirects the read nor holds it up.
TEST_F(DataRules, SubjectListIsReadOnlyAsTheUsersOwnFile) {
    const std::string list = trees.user_path("subject_header_blacklist.lst");
    const std::string secret = root.write("/etc/quorvane/secret.lst", "contains:a\n", 0600);
    qvtest::with_each_plant(secret, list, [&] {
        unique_state state = at_user_level({.subject = "a subject"});
        EXPECT_FALSE(rule_subject_header_blacklist(state.get()));
    });
    // A directory on the way that is a link is not followed either.
    unlink(list.c_str());
    const std::string other = root.mkdirs("/home/mallory/quorvane");
    qvtest::write_file(other + "/subject_header_blacklist.lst", "contains:a\n");
    const std::string tree_dir = root.path("/home/alice/quorvane");
    ASSERT_EQ(rename(tree_dir.c_str(), (home + "/old").c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), tree_dir.c_str()), 0);
    unique_state state = at_user_level({.subject = "a subject"});
    EXPECT_FALSE(rule_subject_header_blacklist(state.get()));
}

TEST_F(DataRules, FakeBounces) {
    struct Row {
        StateFields in;
        bool multi;        // fake_bounce_multi_rcpts fires
        bool undisclosed;  // fake_bounce_undisclosed_rcpts fires
        const char *log = nullptr;
    };
    const Row rows[] = {
        {{.to_header = "a@example.com", .ndr = true, .rcpt_count = 1}, false, false,
         "Bounce with disclosed recipients detected"},
        {{.to_header = "a@example.com", .ndr = true, .rcpt_count = 2}, true, false,
         "Fake bounce with multiple recipients detected (2 recipients)"},
        {{.to_header = "a@example.com", .ndr = true, .rcpt_count = 0}, true, false,
         "Fake bounce with multiple recipients detected (0 recipients)"},
        {{.to_header = "UNDISCLOSED-RECIPIENTS:;", .ndr = true, .rcpt_count = 1}, false, true,
         "Fake bounce with undisclosed recipients detected in To header"},
        {{.to_header = "undisclosed-recipients: ;", .ndr = true, .rcpt_count = 1}, false, true},
        {{.to_header = "undisclosed-recipients:; a@example.com", .ndr = true, .rcpt_count = 1},
         false, false},
        {{.cc_header = "Recipient List Not Shown: ;", .ndr = true, .rcpt_count = 1}, false, true,
         "Fake bounce with undisclosed recipients detected in Cc header"},
        {{.to_header = "a@example.com", .cc_header = "recipient list not shown: ;", .ndr = true,
          .rcpt_count = 1},
         false, true, "Fake bounce with undisclosed recipients detected in Cc header"},
        {{.ndr = true, .rcpt_count = 1}, false, true,
         "Fake bounce with undisclosed recipients detected without To and Cc header"},
        {{.to_header = "", .cc_header = "", .ndr = true, .rcpt_count = 1}, false, true,
         "Fake bounce with undisclosed recipients detected without To and Cc header"},
        // Not a bounce: neither ever fires.
        {{.to_header = "undisclosed-recipients:;", .rcpt_count = 5}, false, false,
         "Nothing to check when not bounce message"},
        {{.rcpt_count = 0}, false, false, "Nothing to check when not bounce message"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("to=" + shown(row.in.to_header) + " cc=" + shown(row.in.cc_header) +
                     " ndr=" + std::to_string(row.in.ndr) +
                     " rcpts=" + std::to_string(row.in.rcpt_count));
        unique_state state = make_state(row.in);
        LogCapture log;
        EXPECT_EQ(rule_fake_bounce_multi_rcpts(state.get()), row.multi);
        EXPECT_EQ(rule_fake_bounce_undisclosed_rcpts(state.get()), row.undisclosed);
        if (row.log != nullptr) {
            EXPECT_TRUE(log.contains(row.log)) << log.dump();
        }
        EXPECT_TRUE(log.at(3).empty()) << log.dump();
        EXPECT_TRUE(log.contains("in fake_bounce_undisclosed_rcpts"));
    }
    for (const auto rule : {rule_fake_bounce_multi_rcpts, rule_fake_bounce_undisclosed_rcpts}) {
        LogCapture log;
        EXPECT_FALSE(rule(nullptr));
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
    }
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        LogCapture log;
        EXPECT_FALSE(__header_is_undisclosed(value));
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
    }
}

}  // namespace
