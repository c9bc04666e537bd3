/*
 * Checks the engine's on/off switch and its start-up and shutdown. The switch test rewrites one
 * control file under a temporary root and asks again after each write, so the answer has to follow
 * the file and not an earlier reading. The start-up test works on two globals, the hook table and
 * the rule list: it puts the table back from a saved copy and empties the list through the
 * engine's own destroy call.
 */
#include "engine/quorvane.h"

#include <cstring>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "engine/hfspamrule.h"
#include "engine/quorvane-log.h"
#include "engine/quorvane-spam-hooks.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::TempRoot;

TEST(MasterSwitch, OnExactlyForTheValueOne) {
    TempRoot root;
    const std::string file = "/etc/quorvane/control/enabled";
    EXPECT_FALSE(quorvane_enabled());  // no control directory at all
    root.mkdirs("/etc/quorvane/control");
    EXPECT_FALSE(quorvane_enabled());  // no file

    struct Case {
        const char *content;
        bool on;
    };
    // The content counts as a number, not as text: "01" and " 1" are on, and text after the number
    // is ignored. 4294967297 is 2^32 + 1, whose low 32 bits are 1.
    const Case cases[] = {
        {"1", true},   {"1\n", true}, {"1 and more", true}, {"01", true},     {" 1", true},
        {"2", false},  {"", false},   {"on", false},        {"-1", false},    {"11", false},
        {"4294967297", false},  // out of range, not narrowed to 1
    };
    for (const Case &c : cases) {
        root.write(file, c.content);
        EXPECT_EQ(quorvane_enabled(), c.on) << "[" << c.content << "]";
    }
    // The loop leaves a regular file here, which must go before a directory can take its name.
    ASSERT_EQ(unlink(root.path(file).c_str()), 0);
    root.mkdirs(file);
    EXPECT_FALSE(quorvane_enabled());  // a directory
}

// Start-up fills every slot with the engine's hook, leaves the HELO whitelist and the
// rejection-text provider empty, and builds the whole registry; shutdown frees it (the
// sanitizers' leak check watches that), also when start-up ran twice.
TEST(EngineStartUp, FillsTheHookTableAndBuildsTheRegistry) {
    const struct rule_hook_table saved = rule_hook_table;
    ASSERT_TRUE(quorvane_init());
    ASSERT_TRUE(quorvane_init());
    // A copy by value, so the checks below still see what start-up installed after the global
    // table is restored.
    const struct rule_hook_table t = rule_hook_table;
    rule_hook_table = saved;

    EXPECT_EQ(t.dns_option, 1);
    const rule_hook expected[] = {
        dynaregex_hook,       spamregex_hook,      confirmedregex_hook,   fromwhitelist_hook,
        fromblacklist_hook,   headerfromblacklist_hook, nullptr,          heloblacklist_hook,
        hostnameblacklist_hook, ipwhitelist_hook,  ipblacklist_hook,      countryblacklist_hook,
        towhitelist_hook,     ipauthwhitelist_hook, userauthwhitelist_hook, attachmentblacklist_hook,
        authamazon_hook,      authazure_hook,      authgoogle_hook,       authtarn_hook,
    };
    // Must keep the order and length of the array above, as slots are compared by index; slot 6 is
    // the empty HELO whitelist.
    const rule_hook got[] = {
        t.dynaregex_hook,       t.spamregex_hook,       t.confirmedregex_hook,
        t.fromwhitelist_hook,   t.fromblacklist_hook,   t.headerfromblacklist_hook,
        t.helowhitelist_hook,   t.heloblacklist_hook,   t.hostnameblacklist_hook,
        t.ipwhitelist_hook,     t.ipblacklist_hook,     t.countryblacklist_hook,
        t.towhitelist_hook,     t.ipauthwhitelist_hook, t.userauthwhitelist_hook,
        t.attachmentblacklist_hook, t.authamazon_hook,  t.authazure_hook,
        t.authgoogle_hook,      t.authtarn_hook,
    };
    for (size_t i = 0; i < sizeof expected / sizeof *expected; ++i) {
        EXPECT_EQ(got[i], expected[i]) << "slot " << i;
    }
    EXPECT_EQ(t.recipient_log_hook, log_recipient_message);
    EXPECT_EQ(t.rejection_text_provider, nullptr);

    // Counted after two start-ups: a second run that appended to the first registry would give 82.
    EXPECT_EQ(hf_list_count(rule_list), 41);
    quorvane_destroy_rules();
    EXPECT_EQ(rule_list, nullptr);
    // Destroying again with the list already null must be harmless.
    quorvane_destroy_rules();
}

}  // namespace
