/*
 * Checks the rule records, the hook table, the text of rejection notices and the rule registry
 * without running a single check. The notice tests go through notice(), which builds a rule and a
 * state from a StateFields, hands both to build_rejection_notice and returns the text as a
 * std::string. The registry tests compare create_rule_list() row by row with kRegistry, then use
 * the marks in the same rows to verify the named sets of the default-rules header. A rule added,
 * moved or reworded therefore needs its row here changed as well, and a mark needs the set sizes
 * changed. The hook table is global to the process, so the test that fills it puts the old
 * contents back.
 */
#include "engine/hfspamrule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/quorvane-default-rules.h"
#include "engine/smtp_state.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// Lets a unique_ptr release a rule through destroy_rule, so an ASSERT that leaves a test early
// still frees it.
struct RuleDeleter {
    void operator()(spam_rule *rule) const { destroy_rule(rule); }
};
using unique_rule = std::unique_ptr<spam_rule, RuleDeleter>;

// Does the same for states. The strings and the PTR list that make_state allocates belong to the
// state from then on, and the tests here never free them one by one.
struct StateDeleter {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using unique_state = std::unique_ptr<smtp_state, StateDeleter>;

// Serves as a check with a known address: the tests store and compare the pointer, and the result
// plays no part.
bool fires(smtp_state *) { return true; }

// The flags are given as 1, 0, 1, 0, so two neighbouring parameters swapped inside new_rule would
// show up as a wrong value.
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
    // In each case one argument is empty or NULL and the other is valid, so a refusal can be put
    // down to that argument alone.
    const Case refused[] = {{"", "m"}, {nullptr, "m"}, {"n", ""}, {"n", nullptr}};
    for (const Case &c : refused) {
        // A fresh capture for each case keeps the count at one error per refused call; the errors
        // of earlier cases would otherwise add up.
        LogCapture log;
        EXPECT_EQ(new_rule(c.name, fires, 1, 1, 1, 1, c.message), nullptr);
        const auto errors = log.at(3);
        // This has to be an ASSERT, because the lines below index errors[0], which does not exist
        // in an empty vector.
        ASSERT_EQ(errors.size(), 1u) << log.dump();
        EXPECT_NE(errors[0].find("hfspamrule"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("ERROR new_rule(): Invalid argument"), std::string::npos)
            << errors[0];
    }
    // There is nothing to compare here: the test passes by getting past the call, which must
    // accept NULL.
    destroy_rule(nullptr);
}

// The result is 0 for a match and something else for a difference, including one of case. The
// longer "valid_ptr_x" would slip through a comparison that stopped at the length of the rule's
// name. A NULL on either side gives -1, so it can never be taken for a match.
TEST(RuleRecords, NameCompare) {
    unique_rule rule(new_rule("valid_ptr", fires, 0, 0, 0, 0, "m"));
    EXPECT_EQ(rule_name_compare(rule.get(), "valid_ptr"), 0);
    EXPECT_NE(rule_name_compare(rule.get(), "VALID_PTR"), 0);
    EXPECT_NE(rule_name_compare(rule.get(), "valid_ptr_x"), 0);
    EXPECT_EQ(rule_name_compare(nullptr, "valid_ptr"), -1);
    EXPECT_EQ(rule_name_compare(rule.get(), nullptr), -1);
}

// Each N makes a function of its own, so an address found in a slot tells which argument of
// set_rule_hooks arrived there. The test never calls the hooks, so what they return does not
// matter.
template <int N>
bool hook(smtp_state *) {
    return N % 2 == 0;
}
// This and the next function do nothing; they give the two hooks with other signatures an address
// to look for.
void log_hook(smtp_state *, const char *, uint32_t) {}
char *provider_hook(const char *, const smtp_state *) { return nullptr; }

TEST(HookTable, SetRuleHooksFillsTheSlotsInOrder) {
    // The table is shared by the whole process, so it is copied first and written back at the end.
    // The checks in between are EXPECTs, which let the test go on to the restoring line after a
    // failure.
    const struct rule_hook_table saved = rule_hook_table;
    // The seventh hook is NULL on purpose: it must be stored as NULL in its own slot, with hook<8>
    // still landing in the eighth and not moving up.
    set_rule_hooks(1, hook<1>, hook<2>, hook<3>, hook<4>, hook<5>, hook<6>, nullptr, hook<8>,
                   hook<9>, hook<10>, hook<11>, hook<12>, hook<13>, hook<14>, hook<15>, hook<16>,
                   hook<17>, hook<18>, hook<19>, hook<20>, log_hook, provider_hook);
    // The slots are listed in the order of the arguments, so position i here must hold what
    // position i of `expected` holds. A hook added to the table has to go into both arrays at the
    // same place, and the loop bound of 20 must grow with them.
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
    // The message counts from 1 to agree with the template numbers: index 7 is reported as "slot
    // 8" and should hold hook<8>.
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
    // In these fields NULL leaves the state's field unset, while "" stores an empty string. The
    // two must stay apart, since a notice shows an unset HELO as "unknown" and an empty one as
    // nothing.
    const char *ip = "192.0.2.10";
    // When this is set, make_state stores it as the second PTR name and points the state's rdns at
    // it.
    const char *rdns = nullptr;
    const char *ptr = nullptr;  // the single PTR name, if any
    const char *helo = "mail.example.com";
    const char *from = "alice@example.com";
    const char *rcpt = "bob@example.net";
};

// Builds a state that owns heap copies of the texts, so the literals in StateFields are never
// handed to code that frees. Fields that are NULL stay as new_smtp_state left them.
unique_state make_state(const StateFields &f) {
    unique_state state(new_smtp_state());
    auto dup = [](const char *text) { return text != nullptr ? strdup(text) : nullptr; };
    state->ip_addr = dup(f.ip);
    state->helo = dup(f.helo);
    state->mail_from = dup(f.from);
    state->rcpt_to = dup(f.rcpt);
    if (f.ptr != nullptr) {
        // There is room for one name and the NULL that ends the list; calloc supplies that NULL.
        state->ptr_list = static_cast<char **>(calloc(2, sizeof(char *)));
        state->ptr_list[0] = strdup(f.ptr);
    }
    if (f.rdns != nullptr) {
        // rdns borrows a name of the PTR list.
        state->ptr_list = static_cast<char **>(calloc(3, sizeof(char *)));
        // The first name always differs from rdns in these tests, so a notice that took the first
        // PTR name although rdns is set would print "first.example" and fail.
        state->ptr_list[0] = strdup(f.ptr != nullptr ? f.ptr : "first.example");
        state->ptr_list[1] = strdup(f.rdns);
        state->rdns = state->ptr_list[1];
    }
    return state;
}

// Returns the finished notice for a rule called "some_rule". The builder returns a heap string
// that the caller must free, so it is copied into `out` before it is released.
std::string notice(const char *message, const StateFields &fields,
                   rejection_text_provider provider = nullptr) {
    unique_rule rule(new_rule("some_rule", fires, 1, 1, 1, 1, message));
    unique_state state = make_state(fields);
    char *text = build_rejection_notice(rule.get(), state.get(), provider);
    EXPECT_NE(text, nullptr);
    // A NULL result has already failed the EXPECT above; turning it into "" lets the caller's
    // comparison fail too, where building a std::string from NULL would be undefined.
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

TEST(RejectionNotice, Placeholders) {
    // %RCPT% and %TO% both stand for the recipient, which is why the expected texts show it twice.
    const char *all = "%IP% %RDNS% %HELO% %FROM% %RCPT% %TO%";
    StateFields full;
    full.rdns = "host.example.net";
    // With every field NULL, %IP% stays in the text as it is, while the other five placeholders
    // become "unknown".
    StateFields absent{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // Here the expected text ends in four spaces: after "unknown" for the missing PTR name come
    // HELO, FROM, RCPT and TO, each empty and each with the space before it.
    StateFields empty{"192.0.2.10", nullptr, nullptr, "", "", ""};
    StateFields ptr_only;
    ptr_only.ptr = "ptr.example.org";
    // The client picks these values, so a placeholder inside them must come out as plain text. A
    // builder that replaced one placeholder after another over the whole message would turn the
    // HELO "%RCPT%" into the recipient.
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
    // This is the registered text of valid_helo_domain in shape, and it shows the brackets around
    // a missing HELO: "[unknown]" when there was none, "[]" when the client sent an empty one.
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

// Remembers the rule name a provider was last asked about. It is a global because a provider is a
// plain function pointer and cannot carry state; each use clears it first, so a name left from the
// previous call cannot satisfy the check.
std::string provider_asked;
// The returned text has placeholders of its own, which shows that replacement happens after the
// provider has been asked and not just on the rule's message.
char *custom_provider(const char *rule_name, const smtp_state *) {
    provider_asked = rule_name;
    return strdup("Custom text for %IP% from %FROM%.");
}
// Returns NULL for "no text of my own", upon which the notice falls back to the rule's message.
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
    // The name must arrive even when the provider declines, or the fallback text could also mean
    // that it was never asked.
    EXPECT_EQ(provider_asked, "some_rule");
    EXPECT_EQ(notice("Default %IP%.", StateFields{}, nullptr), "Default 192.0.2.10.");
}

TEST(RejectionNotice, BadArguments) {
    unique_rule rule(new_rule("r", fires, 1, 1, 1, 1, "m"));
    unique_state state = make_state({});
    LogCapture log;
    EXPECT_EQ(build_rejection_notice(nullptr, state.get(), nullptr), nullptr);
    EXPECT_EQ(build_rejection_notice(rule.get(), nullptr, nullptr), nullptr);
    // This copies the struct and not the strings: both copies share name and message with `rule`,
    // which alone frees them. Setting a pointer to NULL in the copy leaves the original intact.
    spam_rule nameless = *rule;
    nameless.name = nullptr;
    EXPECT_EQ(build_rejection_notice(&nameless, state.get(), nullptr), nullptr);
    spam_rule silent = *rule;
    silent.message = nullptr;
    EXPECT_EQ(build_rejection_notice(&silent, state.get(), nullptr), nullptr);
    // One error for each of the four refused calls: no rule, no state, no name and no message.
    EXPECT_EQ(log.at(3).size(), 4u) << log.dump();
    EXPECT_TRUE(log.contains("build_rejection_notice(): Invalid argument"));
}

TEST(RejectionNotice, DebugLines) {
    LogCapture log;
    // The capture has to exist before this call to see its lines. Without a provider the two debug
    // lines carry the same text, and the first one already has the address filled in.
    EXPECT_EQ(notice("At %IP%", StateFields{}), "At 192.0.2.10");
    EXPECT_TRUE(log.contains("after replacement macros: rejection is: [At 192.0.2.10]"));
    EXPECT_TRUE(log.contains("full notice: [At 192.0.2.10]"));
}

// ---------------------------------------------------------------------------------------------
// The registry

// The registry as the system knows it: the descriptors in registration order with their flags and
// messages, and the sets of quorvane-default-rules.h: d = the administrator's default set,
// + = the black lists of every recipient check, D = the header black lists of the end of data;
// r = reported by a replay.
struct RegistryRow {
    const char *name;
    // Tells whether the rule has a check function at all, not which one it is.
    bool eval;
    const char *flags;  // allow_mua, allow_ndr, allow_localhost, allow_ipv6
    const char *text;   // the message before its link
    const char *page;   // the best-practices page of the link, or NULL for none
    // Each character is a mark of its own, so "dr" puts the rule in two sets, the default one and
    // the reportable one.
    const char *sets;
};

// Shared by the four rules about dynamic reverse DNS, so that their texts cannot drift apart in
// the table.
constexpr const char kInvalidRdns[] =
    "Your server IP address [%IP%] does not have a valid reverse DNS entry [%RDNS%].";
constexpr const char kBlacklisted[] =
    "Your email is rejected -- you are on the recipient's blacklist.";
constexpr const char kAbusive[] = "Server IP %IP% listed as abusive.";

// The order counts as much as the contents, because run_spam_checks_r walks the registry in this
// order and the first rejecting hit ends its run. The flag digits read MUA, bounce, localhost,
// IPv6: "1001" runs for mail clients and over IPv6 but not for bounces or localhost.
const RegistryRow kRegistry[] = {
    {"inbound", false, "1100", "Server %IP% has sent too much mail. Try again later.", nullptr, ""},
    {"outbound", false, "1111", "You have sent too much mail. Try again later.", nullptr, ""},
    {"to_whitelist", true, "1111", "whitelist", nullptr, ""},
    {"from_whitelist", true, "1011", "whitelisted", nullptr, ""},
    {"ip_whitelist", true, "1111", "whitelisted", nullptr, ""},
    {"block_lists", false, "0100", kAbusive, "ip-reputation", ""},
    {"block_rbl_lists", false, "0100", kAbusive, "ip-reputation", ""},
    {"block_all_mail", true, "1001", "Recipient %RCPT% only accepts white listed emails.",
     "empowering-your-users", ""},
    {"block_ip_in_addr", true, "1111",
     "The system does not allow messages that use IP addresses instead of domain names.",
     "block-ip-in-address", "dr"},
    {"require_helo", true, "1111", "Missing HELO.", "require-helo-identifier", "dr"},
    {"valid_helo_domain", true, "0001", "HELO argument [%HELO%] is malformed.",
     "valid-helo-identifier", "dr"},
    {"block_mail_from_self", true, "1001",
     "Recipient %RCPT% does not allow messages that appear to come from themselves (possible "
     "forgery).",
     "block-email-from-self", ""},
    {"require_full_addr", true, "1101", "Incomplete email address [%FROM%] [%RCPT%].",
     "require-full-email-address", "dr"},
    {"mail_from_strict_addr_parse", true, "1101", "Bad or malformed FROM address [%FROM%].",
     "strict-address-parsing", ""},
    {"rfc_mail_from", true, "1001", "Email address [%FROM%] fails to meet RFC 2821 requirements.",
     "rfc-mail-from", "r"},
    {"valid_ptr", true, "0000", "Server %IP% has an invalid PTR record.",
     "reverse-dns-naming-conventions-valid-ptr", "dr"},
    {"check_ip_reverse_dns", true, "0100",
     "Your server IP address [%IP%] is missing a reverse DNS entry.", "check-ip-reverse-dns",
     "dr"},
    {"check_dynamic_reverse_dns_default", true, "0100", kInvalidRdns, "check_dynamic_reverse_dns",
     "r"},
    {"check_dynamic_reverse_dns", true, "0100", kInvalidRdns, "check_dynamic_reverse_dns", "dr"},
    {"check_reverse_dns_list", true, "0100",
     "Your server hostname [%RDNS%] for IP [%IP%] matches a pattern which was abusive in the past.",
     "check_reverse_dns_list", "dr"},
    {"check_confirmed_dyna", true, "0100", kInvalidRdns, "check_dynamic_reverse_dns", "r"},
    {"ip_blacklist", true, "1101", kBlacklisted, "empowering-your-users", "+"},
    {"hostname_blacklist", true, "1101", kBlacklisted, "empowering-your-users", "+"},
    {"from_blacklist", true, "1001", kBlacklisted, "empowering-your-users", "+"},
    {"helo_blacklist", true, "1101", kBlacklisted, "empowering-your-users", "+"},
    {"country_blacklist", true, "0100", "Your country has been blacklisted.",
     "empowering-your-users", "+"},
    {"helo_whitelist", true, "1101", "whitelisted", nullptr, ""},
    {"resolve_helo_domain", true, "0001", "HELO argument [%HELO%] is missing a DNS entry.",
     "resolve-helo-identifier", "r"},
    {"valid_from_domain", true, "1001", "Mail from domain [%FROM%] is missing A or MX DNS record.",
     "valid_from_address", "r"},
    {"known_sender_forgery", true, "1000",
     "Mail from domain does not match with valid sender source.", "known_sender_forgery", "r"},
    {"local_require_auth", true, "0001",
     "Please check your email settings for SMTP Authentication or contact your email service "
     "provider for assistance.",
     nullptr, "r"},
    {"require_local_sender_domain", true, "1001",
     "You are not allowed to send through this server from the specified email address [%FROM%]",
     nullptr, ""},
    {"block_nonauth_ipv6", true, "0001",
     "This server only accepts deliveries from IPv6 clients when they use SMTP authentication.",
     "block-nonauth-ipv6", "r"},
    {"check_connection_confirmed_dyna", true, "0100", kInvalidRdns, "check_dynamic_reverse_dns",
     ""},
    {"check_connection_tarn_null", true, "0100", kAbusive, "ip-reputation", ""},
    {"check_connection_tarn_noptr", true, "0100", kAbusive, "ip-reputation", ""},
    {"subject_header_blacklist", true, "0101", kBlacklisted, "empowering-your-users", "D"},
    {"attachment_extensions_blacklist", true, "0101", kBlacklisted, "empowering-your-users", "D"},
    {"from_header_blacklist", true, "0101", kBlacklisted, "empowering-your-users", "D"},
    {"fake_bounce_multi_rcpts", true, "0101",
     "Message does not appear to be a valid bounce, too many recipients.", nullptr, ""},
    {"fake_bounce_undisclosed_rcpts", true, "0101",
     "Message does not appear to be a valid bounce, as it is sent to undisclosed recipients.",
     nullptr, ""},
};

// Adapts destroy_rule to the void pointer that the list's destroy callback receives.
void destroy_rule_entry(void *rule) { destroy_rule(static_cast<spam_rule *>(rule)); }

struct RegistryOwner {
    // The list function wants the address of the head pointer; the parameter's own address will
    // do, as the unique_ptr drops its copy anyway.
    void operator()(hf_list *list) const { hf_destroy_list(&list, destroy_rule_entry); }
};
using Registry = std::unique_ptr<hf_list, RegistryOwner>;

// The pointers are borrowed from the list, so the Registry they came from must outlive the vector.
std::vector<const spam_rule *> rules_of(const hf_list *list) {
    std::vector<const spam_rule *> rules;
    for (; list != nullptr; list = list->next) {
        rules.push_back(static_cast<const spam_rule *>(list->data));
    }
    return rules;
}

// Reads a set through the same function that parses it for the engine and returns its names
// without their order. A name listed twice would vanish in a std::set, so the failed insert is
// reported here.
std::set<std::string> set_names(const char *set) {
    std::set<std::string> names;
    hf_list *list = qv_rule_set_list(set);
    for (const hf_list *entry = list; entry != nullptr; entry = entry->next) {
        EXPECT_TRUE(names.insert(static_cast<const char *>(entry->data)).second)
            << static_cast<const char *>(entry->data) << " twice in " << set;
    }
    hf_destroy_list(&list, free);
    return names;
}

TEST(Registry, EveryRuleInOrderWithItsFlagsAndMessage) {
    Registry registry(create_rule_list());
    const std::vector<const spam_rule *> rules = rules_of(registry.get());
    // Stops the test when the lengths differ, since the loop uses one index for both sequences and
    // would run past the shorter one.
    ASSERT_EQ(rules.size(), std::size(kRegistry));
    std::set<std::string> names;
    for (size_t i = 0; i < rules.size(); ++i) {
        const RegistryRow &row = kRegistry[i];
        const spam_rule *rule = rules[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(rule->name, row.name);
        EXPECT_TRUE(names.insert(rule->name).second) << "registered twice";
        EXPECT_EQ(rule->eval != nullptr, row.eval);
        // Each flag is turned into its digit, so a value other than 0 or 1 would also show as a
        // mismatch with the row.
        const std::string flags = {static_cast<char>('0' + rule->allow_mua),
                                   static_cast<char>('0' + rule->allow_ndr),
                                   static_cast<char>('0' + rule->allow_localhost),
                                   static_cast<char>('0' + rule->allow_ipv6)};
        EXPECT_EQ(flags, row.flags);
        // The expected message is put together here as the registry should have it: a row with a
        // page gets the link sentence after its text, a row without one ends with the text itself.
        std::string message = row.text;
        if (row.page != nullptr) {
            message += std::string(" See http://") + QV_BEST_PRACTICES_SITE + "/best-practices/" +
                       row.page + "/ for more information.";
        }
        EXPECT_EQ(rule->message, message);
    }
}

// The named sets of quorvane-default-rules.h and the registry say the same thing.
TEST(Registry, RuleSetsNameRegisteredRules) {
    std::map<char, std::set<std::string>> marked;
    for (const RegistryRow &row : kRegistry) {
        // A row marked "dr" adds its name under 'd' and again under 'r'; an empty mark string adds
        // nothing.
        for (const char *mark = row.sets; *mark != '\0'; ++mark) marked[*mark].insert(row.name);
    }
    EXPECT_EQ(set_names(QV_DEFAULT_RULES), marked['d']);
    // The sizes guard the comparisons: marked[] makes an empty set for a mark no row uses, and
    // that would agree with an empty rule set. They also force a deliberate change here when a set
    // grows.
    EXPECT_EQ(marked['d'].size(), 8u);
    EXPECT_EQ(set_names(QV_BLACKLIST_RULES), marked['+']);
    EXPECT_EQ(marked['+'].size(), 5u);
    EXPECT_EQ(set_names(QV_DATA_RULES), marked['D']);
    EXPECT_EQ(marked['D'].size(), 3u);
    EXPECT_EQ(set_names(QV_REPORTABLE_RULES), marked['r']);
    EXPECT_EQ(marked['r'].size(), 16u);

    // The sets above ignore order, so the list is also joined again with commas and compared with
    // the text it came from, which catches a name moved, dropped or altered.
    hf_list *defaults = qv_default_rule_list();
    std::string joined;
    for (const hf_list *entry = defaults; entry != nullptr; entry = entry->next) {
        joined += std::string(joined.empty() ? "" : ",") + static_cast<const char *>(entry->data);
    }
    hf_destroy_list(&defaults, free);
    EXPECT_EQ(joined, QV_DEFAULT_RULES);
}

}  // namespace
