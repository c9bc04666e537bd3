#include "engine/hfspamrule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/smtp_state.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

struct RuleDeleter {
    void operator()(spam_rule *rule) const { destroy_rule(rule); }
};
using unique_rule = std::unique_ptr<spam_rule, RuleDeleter>;

struct StateDeleter {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using unique_state = std::unique_ptr<smtp_state, StateDeleter>;

bool fires(smtp_state *) { return true; }

TEST(RuleRecords, NewRule) {
    unique_rule rule(new_rule("require_helo", fires, 1, 0, 1, 0, "Missing HELO."));
    ASSERT_NE(rule, nullptr);
    EXPECT_STREQ(rule->name, "require_helo");
    EXPECT_STREQ(rule->message, "Missing HELO.");
    EXPECT_EQ(rule->eval, &fires);
    EXPECT_EQ(rule->allow_mua, 1);
    EXPECT_EQ(rule->allow_ndr, 0);
    EXPECT_EQ(rule->allow_localhost, 1);
    EXPECT_EQ(rule->allow_ipv6, 0);
    // Rules whose test lives elsewhere have no check function.
    unique_rule no_eval(new_rule("block_lists", nullptr, 0, 1, 0, 0, "listed"));
    ASSERT_NE(no_eval, nullptr);
    EXPECT_EQ(no_eval->eval, nullptr);

    struct Case {
        const char *name;
        const char *message;
    };
    const Case refused[] = {{"", "m"}, {nullptr, "m"}, {"n", ""}, {"n", nullptr}};
    for (const Case &c : refused) {
        LogCapture log;
        EXPECT_EQ(new_rule(c.name, fires, 1, 1, 1, 1, c.message), nullptr);
        const auto errors = log.at(3);
        ASSERT_EQ(errors.size(), 1u) << log.dump();
        EXPECT_NE(errors[0].find("hfspamrule"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("ERROR new_rule(): Invalid argument"), std::string::npos)
            << errors[0];
    }
    destroy_rule(nullptr);
}

TEST(RuleRecords, NameCompare) {
    unique_rule rule(new_rule("valid_ptr", fires, 0, 0, 0, 0, "m"));
    EXPECT_EQ(rule_name_compare(rule.get(), "valid_ptr"), 0);
    EXPECT_NE(rule_name_compare(rule.get(), "VALID_PTR"), 0);
    EXPECT_NE(rule_name_compare(rule.get(), "valid_ptr_x"), 0);
    EXPECT_EQ(rule_name_compare(nullptr, "valid_ptr"), -1);
    EXPECT_EQ(rule_name_compare(rule.get(), nullptr), -1);
}

template <int N>
bool hook(smtp_state *) {
    return N % 2 == 0;
}
void log_hook(smtp_state *, const char *, uint32_t) {}
char *provider_hook(const char *, const smtp_state *) { return nullptr; }

TEST(HookTable, SetRuleHooksFillsTheSlotsInOrder) {
    const struct rule_hook_table saved = rule_hook_table;
    set_rule_hooks(1, hook<1>, hook<2>, hook<3>, hook<4>, hook<5>, hook<6>, nullptr, hook<8>,
                   hook<9>, hook<10>, hook<11>, hook<12>, hook<13>, hook<14>, hook<15>, hook<16>,
                   hook<17>, hook<18>, hook<19>, hook<20>, log_hook, provider_hook);
    const rule_hook slots[] = {
        rule_hook_table.dynaregex_hook,         rule_hook_table.spamregex_hook,
        rule_hook_table.confirmedregex_hook,    rule_hook_table.fromwhitelist_hook,
        rule_hook_table.fromblacklist_hook,     rule_hook_table.headerfromblacklist_hook,
        rule_hook_table.helowhitelist_hook,     rule_hook_table.heloblacklist_hook,
        rule_hook_table.hostnameblacklist_hook, rule_hook_table.ipwhitelist_hook,
        rule_hook_table.ipblacklist_hook,       rule_hook_table.countryblacklist_hook,
        rule_hook_table.towhitelist_hook,       rule_hook_table.ipauthwhitelist_hook,
        rule_hook_table.userauthwhitelist_hook, rule_hook_table.attachmentblacklist_hook,
        rule_hook_table.authamazon_hook,        rule_hook_table.authazure_hook,
        rule_hook_table.authgoogle_hook,        rule_hook_table.authtarn_hook,
    };
    const rule_hook expected[] = {
        hook<1>,  hook<2>,  hook<3>,  hook<4>,  hook<5>,  hook<6>,  nullptr,
        hook<8>,  hook<9>,  hook<10>, hook<11>, hook<12>, hook<13>, hook<14>,
        hook<15>, hook<16>, hook<17>, hook<18>, hook<19>, hook<20>,
    };
    EXPECT_EQ(rule_hook_table.dns_option, 1);
    for (size_t slot = 0; slot < 20; ++slot) {
        EXPECT_EQ(slots[slot], expected[slot]) << "slot " << slot + 1;
    }
    EXPECT_EQ(rule_hook_table.recipient_log_hook, &log_hook);
    EXPECT_EQ(rule_hook_table.rejection_text_provider, &provider_hook);
    rule_hook_table = saved;
}

// ---------------------------------------------------------------------------------------------
// Rejection notices

struct StateFields {
    const char *ip = "192.0.2.10";
    const char *rdns = nullptr;
    const char *ptr = nullptr;  // the single PTR name, if any
    const char *helo = "mail.example.com";
    const char *from = "alice@example.com";
    const char *rcpt = "bob@example.net";
};

unique_state make_state(const StateFields &f) {
    unique_state state(new_smtp_state());
    auto dup = [](const char *text) { return text != nullptr ? strdup(text) : nullptr; };
    state->ip_addr = dup(f.ip);
    state->helo = dup(f.helo);
    state->mail_from = dup(f.from);
    state->rcpt_to = dup(f.rcpt);
    if (f.ptr != nullptr) {
        state->ptr_list = static_cast<char **>(calloc(2, sizeof(char *)));
        state->ptr_list[0] = strdup(f.ptr);
    }
    if (f.rdns != nullptr) {
        // rdns borrows a name of the PTR list.
        state->ptr_list = static_cast<char **>(calloc(3, sizeof(char *)));
        state->ptr_list[0] = strdup(f.ptr != nullptr ? f.ptr : "first.example");
        state->ptr_list[1] = strdup(f.rdns);
        state->rdns = state->ptr_list[1];
    }
    return state;
}

std::string notice(const char *message, const StateFields &fields,
                   rejection_text_provider provider = nullptr) {
    unique_rule rule(new_rule("some_rule", fires, 1, 1, 1, 1, message));
    unique_state state = make_state(fields);
    char *text = build_rejection_notice(rule.get(), state.get(), provider);
    EXPECT_NE(text, nullptr);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

TEST(RejectionNotice, Placeholders) {
    const char *all = "%IP% %RDNS% %HELO% %FROM% %RCPT% %TO%";
    StateFields full;
    full.rdns = "host.example.net";
    StateFields absent{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    StateFields empty{"192.0.2.10", nullptr, nullptr, "", "", ""};
    StateFields ptr_only;
    ptr_only.ptr = "ptr.example.org";
    StateFields hostile;
    hostile.helo = "%RCPT%";
    hostile.from = "a%TO%@example.com";
    hostile.rcpt = "%IP%@example.net";
    hostile.rdns = "%HELO%.example";
    struct Case {
        const char *name;
        const char *message;
        StateFields fields;
        const char *expected;
    };
    const Case cases[] = {
        {"every placeholder", all, full,
         "192.0.2.10 host.example.net mail.example.com alice@example.com bob@example.net "
         "bob@example.net"},
        {"absent fields", all, absent, "%IP% unknown unknown unknown unknown unknown"},
        {"empty fields", all, empty, "192.0.2.10 unknown    "},
        {"first PTR name without rdns", "[%RDNS%]", ptr_only, "[ptr.example.org]"},
        {"client text holding placeholders", all, hostile,
         "192.0.2.10 %HELO%.example %RCPT% a%TO%@example.com %IP%@example.net %IP%@example.net"},
        {"repeated", "%IP%%IP% and %IP%", full, "192.0.2.10192.0.2.10 and 192.0.2.10"},
        {"case and other names", "%ip% %Helo% %MAIL% 100% %% %IP", full,
         "%ip% %Helo% %MAIL% 100% %% %IP"},
        {"percent before a placeholder", "%%IP%%", full, "%192.0.2.10%"},
        {"no placeholder", "Missing HELO.", full, "Missing HELO."},
    };
    for (const Case &c : cases) EXPECT_EQ(notice(c.message, c.fields), c.expected) << c.name;
}

TEST(RejectionNotice, MalformedHeloMessage) {
    const char *message =
        "HELO argument [%HELO%] is malformed. See http://example.test/best-practices/"
        "valid-helo-identifier/ for more information.";
    StateFields no_helo;
    no_helo.helo = nullptr;
    StateFields empty_helo;
    empty_helo.helo = "";
    EXPECT_EQ(notice(message, no_helo),
              "HELO argument [unknown] is malformed. See http://example.test/best-practices/"
              "valid-helo-identifier/ for more information.");
    EXPECT_EQ(notice(message, empty_helo),
              "HELO argument [] is malformed. See http://example.test/best-practices/"
              "valid-helo-identifier/ for more information.");
}

std::string provider_asked;
char *custom_provider(const char *rule_name, const smtp_state *) {
    provider_asked = rule_name;
    return strdup("Custom text for %IP% from %FROM%.");
}
char *silent_provider(const char *rule_name, const smtp_state *) {
    provider_asked = rule_name;
    return nullptr;
}

TEST(RejectionNotice, Provider) {
    provider_asked.clear();
    EXPECT_EQ(notice("Default %IP%.", StateFields{}, custom_provider),
              "Custom text for 192.0.2.10 from alice@example.com.");
    EXPECT_EQ(provider_asked, "some_rule");
    provider_asked.clear();
    EXPECT_EQ(notice("Default %IP%.", StateFields{}, silent_provider), "Default 192.0.2.10.");
    EXPECT_EQ(provider_asked, "some_rule");
    EXPECT_EQ(notice("Default %IP%.", StateFields{}, nullptr), "Default 192.0.2.10.");
}

TEST(RejectionNotice, BadArguments) {
    unique_rule rule(new_rule("r", fires, 1, 1, 1, 1, "m"));
    unique_state state = make_state({});
    LogCapture log;
    EXPECT_EQ(build_rejection_notice(nullptr, state.get(), nullptr), nullptr);
    EXPECT_EQ(build_rejection_notice(rule.get(), nullptr, nullptr), nullptr);
    spam_rule nameless = *rule;
    nameless.name = nullptr;
    EXPECT_EQ(build_rejection_notice(&nameless, state.get(), nullptr), nullptr);
    spam_rule silent = *rule;
    silent.message = nullptr;
    EXPECT_EQ(build_rejection_notice(&silent, state.get(), nullptr), nullptr);
    EXPECT_EQ(log.at(3).size(), 4u) << log.dump();
    EXPECT_TRUE(log.contains("build_rejection_notice(): Invalid argument"));
}

TEST(RejectionNotice, DebugLines) {
    LogCapture log;
    EXPECT_EQ(notice("At %IP%", StateFields{}), "At 192.0.2.10");
    EXPECT_TRUE(log.contains("after replacement macros: rejection is: [At 192.0.2.10]"));
    EXPECT_TRUE(log.contains("full notice: [At 192.0.2.10]"));
}

}  // namespace
