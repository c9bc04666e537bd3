#include "engine/quorvane.h"

#include <gtest/gtest.h>

#include <iterator>

#include "engine/hfspamrule.h"
#include "engine/quorvane-log.h"
#include "engine/quorvane-spam-hooks.h"
#include "library/hf_list.h"

namespace {

// Start-up fills the hook table slot by slot and builds the registry; shutdown releases it.
// Starting twice replaces the registry without leaking the first (the sanitizers' leak check
// sees every descriptor).
TEST(EngineStartUp, HookTableAndRegistry) {
    const struct rule_hook_table saved = rule_hook_table;
    rule_hook_table.rejection_text_provider = [](const char *, const smtp_state *) {
        return static_cast<char *>(nullptr);
    };
    ASSERT_TRUE(quorvane_init());
    const struct rule_hook_table &t = rule_hook_table;
    EXPECT_EQ(t.dns_option, 1);
    const rule_hook expected[] = {
        dynaregex_hook,         spamregex_hook,        confirmedregex_hook,
        fromwhitelist_hook,     fromblacklist_hook,    headerfromblacklist_hook,
        nullptr,                heloblacklist_hook,    hostnameblacklist_hook,
        ipwhitelist_hook,       ipblacklist_hook,      countryblacklist_hook,
        towhitelist_hook,       ipauthwhitelist_hook,  userauthwhitelist_hook,
        attachmentblacklist_hook, authamazon_hook,     authazure_hook,
        authgoogle_hook,        authtarn_hook,
    };
    const rule_hook slots[] = {
        t.dynaregex_hook,         t.spamregex_hook,        t.confirmedregex_hook,
        t.fromwhitelist_hook,     t.fromblacklist_hook,    t.headerfromblacklist_hook,
        t.helowhitelist_hook,     t.heloblacklist_hook,    t.hostnameblacklist_hook,
        t.ipwhitelist_hook,       t.ipblacklist_hook,      t.countryblacklist_hook,
        t.towhitelist_hook,       t.ipauthwhitelist_hook,  t.userauthwhitelist_hook,
        t.attachmentblacklist_hook, t.authamazon_hook,     t.authazure_hook,
        t.authgoogle_hook,        t.authtarn_hook,
    };
    for (size_t slot = 0; slot < std::size(slots); ++slot) {
        EXPECT_EQ(slots[slot], expected[slot]) << "slot " << slot + 1;
    }
    EXPECT_EQ(t.recipient_log_hook, log_recipient_message);
    EXPECT_EQ(t.rejection_text_provider, nullptr);

    ASSERT_NE(rule_list, nullptr);
    EXPECT_EQ(hf_list_count(rule_list), 41);
    EXPECT_STREQ(static_cast<spam_rule *>(rule_list->data)->name, "inbound");
    ASSERT_TRUE(quorvane_init());
    EXPECT_EQ(hf_list_count(rule_list), 41);

    quorvane_destroy_rules();
    EXPECT_EQ(rule_list, nullptr);
    quorvane_destroy_rules();
    EXPECT_EQ(rule_list, nullptr);
    rule_hook_table = saved;
}

}  // namespace
