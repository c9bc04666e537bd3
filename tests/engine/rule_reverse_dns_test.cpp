// The reverse-DNS and connection rules, against the test DNS server: what each rule makes of a
// client's PTR names, and that the first lookup of a request serves every later rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/quorvane-log.h"
#include "engine/rule_check_confirmed_dyna.h"
#include "engine/rule_check_connection_confirmed_dyna.h"
#include "engine/rule_check_connection_tarn_noptr.h"
#include "engine/rule_check_connection_tarn_null.h"
#include "engine/rule_check_dynamic_reverse_dns.h"
#include "engine/rule_check_dynamic_reverse_dns_default.h"
#include "engine/rule_check_ip_reverse_dns.h"
#include "engine/rule_check_reverse_dns_list.h"
#include "engine/rule_valid_ptr.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"

namespace {

using qvtest::DnsAnswer;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;
using ruletest::client_state;
using ruletest::ptr_names;
using ruletest::set_text;
using ruletest::State;

// Stands in the rdns column for "the rule chose no name": the loop then expects state->rdns to be
// null.
constexpr const char *kNoName = nullptr;

// The clients 198.51.100.<n> and what the DNS says of them.
void fill_reverse_zone(DnsServer &dns) {
    // Only the last octet varies, so client 7 is asked for as 7.100.51.198.in-addr.arpa.
    auto ptr = [&](int n, const char *name) {
        dns.add(std::to_string(n) + ".100.51.198.in-addr.arpa", DnsRecord::ptr(name));
    };
    ptr(1, "198-51-100-1.dyn.example.net");
    // Client 2 has two names, a dynamic one first and an ordinary one in mixed case second.
    // valid_ptr settles for the first, while the dynamic rules let the client pass because of the
    // second and store it in lower case, as mail.example.org.
    ptr(2, "198-51-100-2.dyn.example.net");
    ptr(2, "Mail.Example.org");
    // 3: no such name
    dns.fail("4.100.51.198.in-addr.arpa", ns_r_servfail);
    // The lookup succeeds, yet the name is no use as a host name: valid_ptr fires although the
    // cached status is RESOLVE_YES. Client 13 covers the same outcome with a name that is not a
    // domain.
    ptr(5, "LocalHost.LocalDomain");
    // The name exists but holds no PTR record. The rules treat this like client 3, whose name does
    // not exist at all: check_ip_reverse_dns fires and caches RESOLVE_NO for both.
    dns.add_empty("6.100.51.198.in-addr.arpa");
    ptr(7, "mail.example.org");
    DnsAnswer silent;
    silent.silent = true;
    dns.set("8.100.51.198.in-addr.arpa", silent);
    // Carries the client's address like a dynamic name, but ends in .static.example.net, which the
    // exempt pattern of the fixture matches; the default rule is expected not to fire.
    ptr(9, "198-51-100-9.static.example.net");
    ptr(10, "bulk-mailer.example");
    ptr(11, "a.pool.example");
    ptr(12, "198_51_100_12.example.net");
    // Underscores in place of dashes, and no .dyn. label, so the pattern in dyna.cregexes misses
    // it. The default rule still fires, which is what tells the two dynamic rules apart in the
    // table.
    ptr(13, "not_a_domain");
}

std::string client(int n) { return "198.51.100." + std::to_string(n); }

// Gives each test its own root with four pattern files, each matched by different clients of the
// zone: dyna by 1 and 2, spam by 10, confirmed by 11, exempt by 9. Changing a pattern or a name in
// fill_reverse_zone therefore changes the expected hits in the tables below.
class ReverseDnsRules : public testing::Test, public ruletest::Trees {
protected:
    ReverseDnsRules() {
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/dyna.cregexes"),
                                 {"[0-9]+-[0-9]+-[0-9]+-[0-9]+\\.dyn\\."});
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/spam.cregexes"),
                                 {"bulk-mailer"});
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/confirmed.cregexes"),
                                 {"\\.pool\\.example$"});
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/exempt.cregexes"),
                                 {"\\.static\\.example\\.net$"});
        // The timeout test reads the log file qvlog from this directory.
        root.mkdirs("/var/log/quorvane");
    }
    // As a member it is built after the Trees base but before the constructor body, so the hooks
    // are installed before the pattern files are written. It is destroyed before Trees, so the old
    // hook table is back while the root still exists.
    ruletest::EngineHooks hooks;
};

TEST_F(ReverseDnsRules, EachRuleOnAFreshRequest) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        struct Case {
            const char *rule;
            rule_eval eval;
            int client;
            bool hit;
            // The status expected in rdns_resolves after the rule ran, which is what later rules
            // of the same request would find.
            resolve_status cached;
            const char *rdns;
        };
        // The rows for clients 3 and 6 show the main difference between the rules: valid_ptr fires
        // but leaves RESOLVE_UNKNOWN, while check_ip_reverse_dns fires and stores RESOLVE_NO. A
        // server failure, client 4, fires no rule; valid_ptr leaves that uncached as well, where
        // the others store RESOLVE_TEMPFAIL.
        const Case cases[] = {
            {"valid_ptr", rule_valid_ptr, 7, false, RESOLVE_YES, "mail.example.org"},
            {"valid_ptr", rule_valid_ptr, 2, false, RESOLVE_YES, "198-51-100-2.dyn.example.net"},
            {"valid_ptr", rule_valid_ptr, 5, true, RESOLVE_YES, kNoName},
            {"valid_ptr", rule_valid_ptr, 13, true, RESOLVE_YES, kNoName},
            {"valid_ptr", rule_valid_ptr, 3, true, RESOLVE_UNKNOWN, kNoName},
            {"valid_ptr", rule_valid_ptr, 6, true, RESOLVE_UNKNOWN, kNoName},
            {"valid_ptr", rule_valid_ptr, 4, false, RESOLVE_UNKNOWN, kNoName},
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, 7, false, RESOLVE_YES, kNoName},
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, 3, true, RESOLVE_NO, kNoName},
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, 6, true, RESOLVE_NO, kNoName},
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, 4, false, RESOLVE_TEMPFAIL,
             kNoName},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 1, true,
             RESOLVE_YES, kNoName},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 12,
             true, RESOLVE_YES, kNoName},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 2, false,
             RESOLVE_YES, "mail.example.org"},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 9, false,
             RESOLVE_YES, "198-51-100-9.static.example.net"},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 3, false,
             RESOLVE_NO, kNoName},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default, 4, false,
             RESOLVE_TEMPFAIL, kNoName},
            {"check_dynamic_reverse_dns", rule_check_dynamic_reverse_dns, 1, true, RESOLVE_YES,
             kNoName},
            {"check_dynamic_reverse_dns", rule_check_dynamic_reverse_dns, 12, false, RESOLVE_YES,
             "198_51_100_12.example.net"},
            {"check_dynamic_reverse_dns", rule_check_dynamic_reverse_dns, 2, false, RESOLVE_YES,
             "mail.example.org"},
            {"check_dynamic_reverse_dns", rule_check_dynamic_reverse_dns, 6, false, RESOLVE_NO,
             kNoName},
            {"check_reverse_dns_list", rule_check_reverse_dns_list, 10, true, RESOLVE_YES,
             kNoName},
            {"check_reverse_dns_list", rule_check_reverse_dns_list, 7, false, RESOLVE_YES,
             "mail.example.org"},
            {"check_confirmed_dyna", rule_check_confirmed_dyna, 11, true, RESOLVE_YES, kNoName},
            {"check_confirmed_dyna", rule_check_confirmed_dyna, 7, false, RESOLVE_YES,
             "mail.example.org"},
            {"check_confirmed_dyna", rule_check_confirmed_dyna, 4, false, RESOLVE_TEMPFAIL,
             kNoName},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.rule) + " for " + client(c.client));
            dns.reset_counts();
            // A new state for every row, so no row can profit from a status or names that an
            // earlier one cached.
            State state = client_state(client(c.client).c_str());
            EXPECT_EQ(c.eval(state.get()), c.hit);
            EXPECT_STREQ(resolve_status_name(state->rdns_resolves), resolve_status_name(c.cached));
            if (c.rdns == nullptr) {
                // The streamed text is evaluated only when the check fails, and then rdns is not
                // null, so a null pointer is never printed.
                EXPECT_EQ(state->rdns, nullptr) << state->rdns;
            } else {
                EXPECT_STREQ(state->rdns, c.rdns);
            }
            // An exact count works because every client in the table gets a reply, if only a
            // failure. Client 8, whose silence may make the resolver ask again, is left to the
            // timeout test.
            EXPECT_EQ(dns.queries(), 1u);
        }
    });
}

// What a rule makes of an answer an earlier rule of the request cached, without asking.
TEST_F(ReverseDnsRules, CachedAnswersAreTrusted) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        struct Case {
            const char *rule;
            rule_eval eval;
            resolve_status cached;
            bool with_names;  // ptr_list holds a dynamic name
            bool hit;
            const char *debug;
        };
        // RESOLVE_YES without names is the odd state here: valid_ptr fires, since no valid name is
        // there, while the pattern rules report a lookup error and do not fire. With RESOLVE_NO
        // cached, check_ip_reverse_dns fires but valid_ptr does not, the reverse of what valid_ptr
        // does when it asks for itself.
        const Case cases[] = {
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, RESOLVE_NO, false, true,
             "cache shows PTR is NXDOMAIN"},
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, RESOLVE_YES, true, false,
             "cache shows PTR resolves"},
            {"check_ip_reverse_dns", rule_check_ip_reverse_dns, RESOLVE_TEMPFAIL, false, false,
             "cache shows PTR is temporarily unavailable"},
            {"valid_ptr", rule_valid_ptr, RESOLVE_NO, false, false, "cache shows PTR is NXDOMAIN"},
            {"valid_ptr", rule_valid_ptr, RESOLVE_YES, false, true, nullptr},
            {"valid_ptr", rule_valid_ptr, RESOLVE_TEMPFAIL, false, false,
             "cache shows PTR is temporarily unavailable"},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default,
             RESOLVE_YES, true, true, nullptr},
            {"check_dynamic_reverse_dns_default", rule_check_dynamic_reverse_dns_default,
             RESOLVE_YES, false, false, "cache shows DNS lookup error. Skipping test"},
            {"check_dynamic_reverse_dns", rule_check_dynamic_reverse_dns, RESOLVE_NO, false, false,
             "cache shows PTR is NXDOMAIN. Can't run test"},
            {"check_reverse_dns_list", rule_check_reverse_dns_list, RESOLVE_TEMPFAIL, false,
             false, "cache shows PTR is temporarily unavailable"},
            {"check_confirmed_dyna", rule_check_confirmed_dyna, RESOLVE_YES, false, false,
             "cache shows DNS lookup error. Skipping test"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.rule) + " with the cache " + resolve_status_name(c.cached));
            // The zone has no PTR record for client 3, so the dynamic name in ptr_list can come
            // only from the cache, and so can a hit on it.
            State state = client_state(client(3).c_str());
            state->rdns_resolves = c.cached;
            if (c.with_names) state->ptr_list = ptr_names({"198-51-100-3.dyn.example.net"});
            LogCapture log;
            EXPECT_EQ(c.eval(state.get()), c.hit);
            if (c.debug != nullptr) {
                EXPECT_TRUE(log.contains(c.debug)) << log.dump();
            }
        }
        // The counts are not reset between rows, so this one check covers every call in the loop.
        EXPECT_EQ(dns.queries(), 0u);
    });
}

TEST_F(ReverseDnsRules, ClientsThatAreNotLookedUp) {
    const rule_eval ptr_rules[] = {rule_valid_ptr,
                                   rule_check_ip_reverse_dns,
                                   rule_check_dynamic_reverse_dns_default,
                                   rule_check_dynamic_reverse_dns,
                                   rule_check_reverse_dns_list,
                                   rule_check_confirmed_dyna};
    for (rule_eval eval : ptr_rules) {
        State no_ip = client_state(nullptr);
        State private_client = client_state("10.0.0.1");
        // client_state marks any non-null address as routable without looking at its range, so a
        // private one has to be marked by hand.
        private_client->routable = 0;
        LogCapture log;
        EXPECT_FALSE(eval(no_ip.get()));
        EXPECT_TRUE(log.contains("no IP address found. Can't run test")) << log.dump();
        EXPECT_FALSE(eval(private_client.get()));
        EXPECT_TRUE(log.contains("IP address is not routable, skipping rule...")) << log.dump();
        EXPECT_EQ(private_client->rdns_resolves, RESOLVE_UNKNOWN);
        EXPECT_FALSE(eval(nullptr));
        // Compares the whole list of level 3 messages, so the missing address and the unroutable
        // client must have been logged at another level; only the null state counts as an error.
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"}) << log.dump();
    }
}

// The order of the rules decides what valid_ptr sees: the first lookup of a request serves the
// others, and only valid_ptr leaves a client without names uncached.
TEST_F(ReverseDnsRules, TheFirstLookupServesTheRequest) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        const std::string no_names = "3.100.51.198.in-addr.arpa";

        State state = client_state(client(3).c_str());
        // Asks once and caches RESOLVE_NO. The three rules after it rely on that and stay quiet,
        // even valid_ptr, which would fire for this client if it came first.
        EXPECT_TRUE(rule_check_ip_reverse_dns(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_NO);
        EXPECT_FALSE(rule_check_dynamic_reverse_dns(state.get()));
        EXPECT_FALSE(rule_check_dynamic_reverse_dns_default(state.get()));
        EXPECT_FALSE(rule_valid_ptr(state.get()));
        EXPECT_EQ(dns.queries(no_names), 1u);

        dns.reset_counts();
        // Starts the request over with an empty cache and valid_ptr in front. It stores nothing
        // for a client without names, so its two calls ask twice; check_ip_reverse_dns asks a
        // third time and caches RESOLVE_NO, and the list rule then adds no query.
        state = client_state(client(3).c_str());
        EXPECT_TRUE(rule_valid_ptr(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_UNKNOWN);
        EXPECT_TRUE(rule_valid_ptr(state.get()));
        EXPECT_EQ(dns.queries(no_names), 2u);
        EXPECT_TRUE(rule_check_ip_reverse_dns(state.get()));
        EXPECT_FALSE(rule_check_reverse_dns_list(state.get()));
        EXPECT_EQ(dns.queries(no_names), 3u);

        // Names found once serve every rule; the last rule to choose a name wins.
        dns.reset_counts();
        state = client_state(client(2).c_str());
        EXPECT_FALSE(rule_valid_ptr(state.get()));
        EXPECT_STREQ(state->rdns, "198-51-100-2.dyn.example.net");
        EXPECT_FALSE(rule_check_dynamic_reverse_dns(state.get()));
        // The second rule overwrites the name valid_ptr had chosen, working from the names already
        // in the state: the query count at the end is still 1 after five rules.
        EXPECT_STREQ(state->rdns, "mail.example.org");
        EXPECT_FALSE(rule_check_ip_reverse_dns(state.get()));
        EXPECT_FALSE(rule_check_reverse_dns_list(state.get()));
        EXPECT_FALSE(rule_check_confirmed_dyna(state.get()));
        EXPECT_EQ(dns.queries(), 1u);
    });
}

TEST_F(ReverseDnsRules, ResolverFailureFiresNothingAndIsLoggedAsTimeout) {
    QV_RUN_WITH_DNS([this](DnsServer &dns) {
        fill_reverse_zone(dns);
        State state = client_state(client(8).c_str());
        set_text(state->session_uuid, "S1");
        // The connection rule in the loop below skips any port but 25. With this port set it gets
        // past that check, so its silence is due to the cached failure.
        set_text(state->port, "25");
        LogCapture log;
        EXPECT_FALSE(rule_check_dynamic_reverse_dns(state.get()));
        EXPECT_TRUE(log.contains("DNS lookup failure - skipping")) << log.dump();
        EXPECT_EQ(state->rdns_resolves, RESOLVE_TEMPFAIL);
        // The resolver may ask a silent server more than once, so the count is remembered instead
        // of being expected to be 1. The six rules after this must not raise it, or each would
        // wait for the server again.
        const size_t asked = dns.queries();
        EXPECT_GE(asked, 1u);
        for (rule_eval eval :
             {rule_valid_ptr, rule_check_ip_reverse_dns, rule_check_dynamic_reverse_dns_default,
              rule_check_reverse_dns_list, rule_check_confirmed_dyna,
              rule_check_connection_confirmed_dyna}) {
            EXPECT_FALSE(eval(state.get()));
        }
        EXPECT_EQ(dns.queries(), asked);
        log_recipient_message(state.get(), "passed", LOG_TYPE_HAM);
        const std::string logged = qvtest::read_file(root.path("/var/log/quorvane/qvlog"));
        EXPECT_NE(logged.find(client(8) + ":(timeout):"), std::string::npos) << logged;
    });
}

TEST_F(ReverseDnsRules, ConnectionRules) {
    qvtest::BlockMapWriter().add("198.51.100.45").write(root.path("/var/cache/qbl/45"));
    qvtest::BlockMapWriter().add("198.51.100.37").write(root.path("/var/cache/qbl/37"));
    struct Case {
        const char *name;
        rule_eval eval;
        const char *ip;
        const char *port;
        bool hit;
        const char *debug;
    };
    const Case cases[] = {
        {"null map", rule_check_connection_tarn_null, "198.51.100.45", "25", true, nullptr},
        {"noptr map", rule_check_connection_tarn_noptr, "198.51.100.37", "25", true, nullptr},
        {"each rule its own map", rule_check_connection_tarn_noptr, "198.51.100.45", "25", false,
         nullptr},
        {"submission port", rule_check_connection_tarn_noptr, "198.51.100.37", "587", false,
         "Not port 25, skipping rule..."},
        {"no port", rule_check_connection_tarn_null, "198.51.100.45", nullptr, false,
         "Not port 25, skipping rule..."},
        {"port written otherwise", rule_check_connection_tarn_null, "198.51.100.45", "025", false,
         "Not port 25, skipping rule..."},
        {"IPv6 client", rule_check_connection_tarn_noptr, "2001:db8::37", "25", false,
         "IP address is IPv6, skipping rule..."},
        {"no IP", rule_check_connection_tarn_null, "", "25", false,
         "Nothing to check as the ip address is NULL or empty"},
        {"no IPv4 text", rule_check_connection_tarn_null, "198.51.100.045x", "25", false,
         "failed to convert ip address from string to numeric, skipping rule..."},
        {"confirmed dynamic, not port 25", rule_check_connection_confirmed_dyna,
         "198.51.100.11", "465", false, "Not port 25, skipping rule..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state = client_state(c.ip);
        set_text(state->port, c.port);
        LogCapture log;
        EXPECT_EQ(c.eval(state.get()), c.hit);
        if (c.debug != nullptr) {
            EXPECT_TRUE(log.contains(c.debug)) << log.dump();
        }
        // No row may leave a trace in the PTR cache. The confirmed-dynamic rule, which does need a
        // PTR lookup, is stopped by its port before it asks; no test DNS server is set up for this
        // loop.
        EXPECT_EQ(state->rdns_resolves, RESOLVE_UNKNOWN);
    }
    // The same address and port as the first row, which hit, so each refusal below has a single
    // cause: first the routable flag, then the missing map.
    State state = client_state("198.51.100.45");
    set_text(state->port, "25");
    state->routable = 0;
    EXPECT_FALSE(rule_check_connection_tarn_null(state.get()));
    unlink(root.path("/var/cache/qbl/45").c_str());
    // Made routable again so that only the deleted map can explain the result. A map that is not
    // there means not listed, and the earlier hit is not remembered.
    state->routable = 1;
    EXPECT_FALSE(rule_check_connection_tarn_null(state.get()));

    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        // Client 11 is named a.pool.example, which the confirmed pattern matches. On port 25 the
        // rule makes the one lookup it skipped on port 465 in the table, and fires.
        State on_25 = client_state(client(11).c_str());
        set_text(on_25->port, "25");
        EXPECT_TRUE(rule_check_connection_confirmed_dyna(on_25.get()));
        EXPECT_EQ(dns.queries(), 1u);
    });
}

}  // namespace
