// The list rules and the AUTH-stage wrappers: each tests its precondition on the state and hands
// the state to its slot of the rule hook table. The slots are filled with a recording hook here,
// so the rows show which states reach the hook and that its answer is the rule's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/hfspamrule.h"
#include "engine/rule_attachment_extensions_blacklist.h"
#include "engine/rule_block_auth_amazon.h"
#include "engine/rule_block_auth_azure.h"
#include "engine/rule_block_auth_google.h"
#include "engine/rule_block_auth_tarn.h"
#include "engine/rule_country_blacklist.h"
#include "engine/rule_from_blacklist.h"
#include "engine/rule_from_header_blacklist.h"
#include "engine/rule_from_whitelist.h"
#include "engine/rule_helo_blacklist.h"
#include "engine/rule_helo_whitelist.h"
#include "engine/rule_hostname_blacklist.h"
#include "engine/rule_ip_auth_whitelist.h"
#include "engine/rule_ip_blacklist.h"
#include "engine/rule_ip_whitelist.h"
#include "engine/rule_to_whitelist.h"
#include "engine/rule_user_auth_whitelist.h"
#include "tests/engine/rule_fixtures.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::make_state;
using qvtest::StateFields;
using qvtest::unique_state;

using slot = rule_hook rule_hook_table::*;

// The slots the rules of this family use.
constexpr slot kSlots[] = {
    &rule_hook_table::towhitelist_hook,       &rule_hook_table::fromwhitelist_hook,
    &rule_hook_table::ipwhitelist_hook,       &rule_hook_table::helowhitelist_hook,
    &rule_hook_table::heloblacklist_hook,     &rule_hook_table::ipblacklist_hook,
    &rule_hook_table::countryblacklist_hook,  &rule_hook_table::fromblacklist_hook,
    &rule_hook_table::hostnameblacklist_hook, &rule_hook_table::headerfromblacklist_hook,
    &rule_hook_table::attachmentblacklist_hook, &rule_hook_table::ipauthwhitelist_hook,
    &rule_hook_table::userauthwhitelist_hook, &rule_hook_table::authamazon_hook,
    &rule_hook_table::authazure_hook,         &rule_hook_table::authgoogle_hook,
    &rule_hook_table::authtarn_hook,
};

// What the recording hook saw, and what it answers.
std::vector<smtp_state *> seen;
// The hook is passed nothing but the state, so its answer and its record lie outside it. SetUp()
// clears seen but leaves answer as it was, so each test sets the answer it needs before calling a
// rule.
bool answer = true;

// Notes the pointer itself and never reads the state, so it can stand in any slot and also take
// the null state of the second test.
bool recording_hook(smtp_state *state) {
    seen.push_back(state);
    return answer;
}

// Empties the hook table for the test and again afterwards.
class ListRules : public testing::Test {
protected:
    void SetUp() override {
        // The table is global and outlives a test, so each test starts from empty slots and fills
        // those it wants.
        rule_hook_table = {};
        seen.clear();
    }
    void TearDown() override { rule_hook_table = {}; }
};

// Expands to two initialisers, the name as text and the function itself, which fill the first two
// members of Row. RULE(rule_ip_whitelist) becomes "rule_ip_whitelist", rule_ip_whitelist, so the
// name in the trace can't drift from the function called.
#define RULE(fn) #fn, fn

// Rows are filled by position, so the order of the members must match the order of the values in
// the table. A row that stops after reaches_hook gets a null log, which turns the log check off.
struct Row {
    const char *rule_name;
    rule_eval rule;
    slot hook;
    StateFields in;
    bool reaches_hook;
    const char *log = nullptr;  // the rule's own line, in its name
};

// Each row runs three times on one state: with its own slot filled and answering true, then
// answering false, then with its own slot empty and the others filled. Together the runs tell a
// rule that passes on the hook's answer from one that returns a constant, asks the wrong slot or
// skips its precondition.
TEST_F(ListRules, PreconditionsDecideWhetherTheHookIsAsked) {
    const Row rows[] = {
        {RULE(rule_to_whitelist), &rule_hook_table::towhitelist_hook, {.rcpt = "a@example.com"},
         true, "rule_to_whitelist(): checking for entry [a@example.com]"},
        {RULE(rule_to_whitelist), &rule_hook_table::towhitelist_hook, {.rcpt = ""}, false,
         "rule_to_whitelist(): RCPT TO is empty or NULL-nothing to check"},
        {RULE(rule_from_whitelist), &rule_hook_table::fromwhitelist_hook,
         {.from = "b@example.net"}, true,
         "rule_from_whitelist(): checking for entry [b@example.net]"},
        {RULE(rule_from_whitelist), &rule_hook_table::fromwhitelist_hook, {}, false,
         "rule_from_whitelist(): MAIL FROM is empty or NULL-nothing to check"},
        {RULE(rule_ip_whitelist), &rule_hook_table::ipwhitelist_hook, {.ip = "192.0.2.1"}, true,
         "rule_ip_whitelist(): checking for entry [192.0.2.1]"},
        {RULE(rule_ip_whitelist), &rule_hook_table::ipwhitelist_hook, {.ip = ""}, false,
         "rule_ip_whitelist(): IP is empty or NULL-nothing to check"},
        {RULE(rule_helo_whitelist), &rule_hook_table::helowhitelist_hook,
         {.helo = "mail.example.net"}, true,
         "rule_helo_whitelist(): checking for entry [mail.example.net]"},
        {RULE(rule_helo_whitelist), &rule_hook_table::helowhitelist_hook, {}, false,
         "rule_helo_whitelist(): HELO is empty or NULL-nothing to check"},
        {RULE(rule_helo_blacklist), &rule_hook_table::heloblacklist_hook, {.helo = "bad.test"},
         true, "rule_helo_blacklist(): Checking helo blacklist for [bad.test]"},
        {RULE(rule_helo_blacklist), &rule_hook_table::heloblacklist_hook, {.helo = ""}, false,
         "rule_helo_blacklist(): Nothing to check as HELO is NULL or empty"},
        {RULE(rule_ip_blacklist), &rule_hook_table::ipblacklist_hook, {.ip = "2001:db8::1"},
         true, "rule_ip_blacklist(): checking for entry [2001:db8::1]"},
        {RULE(rule_ip_blacklist), &rule_hook_table::ipblacklist_hook, {}, false,
         "rule_ip_blacklist(): IP is empty or NULL-nothing to check"},
        {RULE(rule_country_blacklist), &rule_hook_table::countryblacklist_hook,
         {.country = "CN"}, true},
        // The country is not looked up here: unknown means no hit.
        {RULE(rule_country_blacklist), &rule_hook_table::countryblacklist_hook,
         {.ip = "192.0.2.1"}, false,
         "rule_country_blacklist(): Nothing to check as the ip country is NULL or empty"},
        {RULE(rule_country_blacklist), &rule_hook_table::countryblacklist_hook, {.country = ""},
         false, "Nothing to check as the ip country is NULL or empty"},
        {RULE(rule_country_blacklist), &rule_hook_table::countryblacklist_hook,
         {.country = "**"}, false,
         "rule_country_blacklist(): Nothing to check as the ip country is catch-all"},
        // The rest hand every state on; their hooks judge what is missing.
        {RULE(rule_from_blacklist), &rule_hook_table::fromblacklist_hook, {}, true},
        {RULE(rule_hostname_blacklist), &rule_hook_table::hostnameblacklist_hook, {}, true},
        {RULE(rule_from_header_blacklist), &rule_hook_table::headerfromblacklist_hook, {}, true},
        {RULE(rule_attachment_extensions_blacklist), &rule_hook_table::attachmentblacklist_hook,
         {}, true},
        {RULE(rule_ip_auth_whitelist), &rule_hook_table::ipauthwhitelist_hook, {}, true},
        {RULE(rule_user_auth_whitelist), &rule_hook_table::userauthwhitelist_hook, {}, true},
        {RULE(rule_block_auth_amazon), &rule_hook_table::authamazon_hook, {}, true},
        {RULE(rule_block_auth_azure), &rule_hook_table::authazure_hook, {}, true},
        {RULE(rule_block_auth_google), &rule_hook_table::authgoogle_hook, {}, true},
        {RULE(rule_block_auth_tarn), &rule_hook_table::authtarn_hook, {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rule_name);
        unique_state state = make_state(row.in);
        for (const bool listed : {true, false}) {
            rule_hook_table = {};
            rule_hook_table.*row.hook = recording_hook;
            answer = listed;
            seen.clear();
            LogCapture log;
            EXPECT_EQ(row.rule(state.get()), row.reaches_hook && listed) << log.dump();
            // Comparing the whole vector demands exactly one call with the very same pointer; a
            // second call or a copied state would fail.
            EXPECT_EQ(seen, row.reaches_hook ? std::vector<smtp_state *>{state.get()}
                                             : std::vector<smtp_state *>{});
            if (row.log != nullptr) {
                EXPECT_TRUE(log.contains(row.log)) << log.dump();
            }
            // A missing field is ordinary input, so nothing may be logged at level 3, the level at
            // which the next test finds a null state reported.
            EXPECT_TRUE(log.at(3).empty()) << log.dump();
        }
        // Any other slot filled, this one empty: never a hit.
        rule_hook_table = {};
        for (slot other : kSlots) {
            // A rule that fell back on a neighbouring list, say the blacklist in place of the
            // whitelist, would be answered with true here and be caught.
            if (other != row.hook) rule_hook_table.*other = recording_hook;
        }
        // The loop above ends with answer false. Left so, the result would be false even if a
        // wrong slot were called, and only seen would show it.
        answer = true;
        seen.clear();
        EXPECT_FALSE(row.rule(state.get()));
        EXPECT_TRUE(seen.empty());
    }
}

TEST_F(ListRules, NoStateIsRefusedExceptByTheProviderChecks) {
    // Thirteen rules refuse a null state themselves; with the four provider checks below that
    // makes the seventeen slots of kSlots. A new rule needs a place in one of these two lists as
    // well as in the table of rows.
    const rule_eval refusing[] = {
        rule_to_whitelist,      rule_from_whitelist,       rule_ip_whitelist,
        rule_helo_whitelist,    rule_helo_blacklist,       rule_ip_blacklist,
        rule_country_blacklist, rule_from_blacklist,       rule_hostname_blacklist,
        rule_from_header_blacklist, rule_attachment_extensions_blacklist,
        rule_ip_auth_whitelist, rule_user_auth_whitelist,
    };
    answer = true;
    // With each slot filled and answering true, a false result can't come from an empty slot; it
    // must be the rule's own refusal.
    for (slot s : kSlots) {
        rule_hook_table.*s = recording_hook;
    }
    for (const rule_eval rule : refusing) {
        LogCapture log;
        EXPECT_FALSE(rule(nullptr));
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"}) << log.dump();
    }
    EXPECT_TRUE(seen.empty());
    // The provider checks pass the state on as it is; their hooks refuse it.
    for (const rule_eval rule : {rule_block_auth_amazon, rule_block_auth_azure,
                                 rule_block_auth_google, rule_block_auth_tarn}) {
        seen.clear();
        EXPECT_TRUE(rule(nullptr));
        // The braces build a vector holding one null pointer, not an empty vector: the hook was
        // called once and was given null.
        EXPECT_EQ(seen, std::vector<smtp_state *>{nullptr});
    }
}

}  // namespace
