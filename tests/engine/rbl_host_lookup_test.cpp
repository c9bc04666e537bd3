/*
 * Checks how a client address and a blocklist zone are turned into one DNS name, and how the A
 * records under that name decide whether the client is listed. Each case builds a fresh session
 * state that holds just an address, so quorvane_rbl_host is judged on its returned string and its
 * log, and is_rbl_hit on what the test DNS server answers. The server's query log counts as a
 * result too: it shows which name was asked, and that unusable input asked nothing.
 */
#include "engine/rbl_host_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/smtp_state.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsAnswer;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;

struct StateDeleter {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using unique_state = std::unique_ptr<smtp_state, StateDeleter>;

// A null ip leaves ip_addr as new_smtp_state made it, while "" is stored as an empty heap copy, so
// the tables can tell an absent address from an empty one.
unique_state client(const char *ip) {
    unique_state state(new_smtp_state());
    if (ip != nullptr) state->ip_addr = strdup(ip);
    return state;
}

TEST(RblQueryName, ReversedOctetsUnderTheZone) {
    struct Case {
        const char *ip;
        const char *zone;
        const char *name;  // NULL: no query
        // The one message expected at level 3; NULL skips the log check.
        const char *error;
    };
    const Case cases[] = {
        {"192.0.2.10", "bl.example.test", "10.2.0.192.bl.example.test.", nullptr},
        {"192.0.2.10", "bl.example.test.", "10.2.0.192.bl.example.test.", nullptr},
        {"1.2.3.4", "z", "4.3.2.1.z.", nullptr},
        {"2001:db8::1", "bl.example.test", nullptr, "Failed to parse ip address for octets"},
        {"::ffff:192.0.2.10", "bl.example.test", nullptr, "Failed to parse ip address for octets"},
        {"192.0.2", "bl.example.test", nullptr, "Failed to parse ip address for octets"},
        {"192.0.2.10.5", "bl.example.test", nullptr, "Failed to parse ip address for octets"},
        {"192.0.2.1000", "bl.example.test", nullptr, "Failed to parse ip address for octets"},
        {"192.0.2.x", "bl.example.test", nullptr, "Failed to parse ip address for octets"},
        {"192.0.2.10", "", nullptr, "Provided RBL list is not valid"},
        {"192.0.2.10", ".", nullptr, "Provided RBL list is not valid"},
        {"192.0.2.10", nullptr, nullptr, "Provided RBL list is not valid"},
        {"", "bl.example.test", nullptr, "Provided state does not have a valid IP address"},
        {nullptr, "bl.example.test", nullptr, "Provided state does not have a valid IP address"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        unique_state state = client(c.ip);
        char *name = quorvane_rbl_host(state.get(), c.zone);
        // EXPECT_STREQ takes two null pointers as equal and null against text as different, so
        // this line also covers the rows that expect no name.
        EXPECT_STREQ(name, c.name) << (c.ip ? c.ip : "NULL") << " " << (c.zone ? c.zone : "NULL");
        if (c.error != nullptr) {
            const auto errors = log.messages(3);
            ASSERT_EQ(errors.size(), 1u) << log.dump();
            EXPECT_EQ(errors[0], c.error);
        }
        free(name);
    }
    LogCapture log;
    EXPECT_EQ(quorvane_rbl_host(nullptr, "bl.example.test"), nullptr);
    EXPECT_TRUE(log.contains("Provided state does not have a valid IP address"));
}

TEST(RblLookup, AnswersInside127_0_0_0_24MeanListed) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        const std::string q = "10.2.0.192.";
        dns.add(q + "listed.test", DnsRecord::a("127.0.0.2"));
        dns.add(q + "other24.test", DnsRecord::a("127.0.1.2"));
        dns.add(q + "other16.test", DnsRecord::a("127.1.0.2"));
        dns.add(q + "public.test", DnsRecord::a("192.0.2.99"));
        dns.add(q + "second.test", DnsRecord::a("10.0.0.1"));
        dns.add(q + "second.test", DnsRecord::a("127.0.0.4"));
        dns.add_empty(q + "empty.test");
        dns.fail(q + "servfail.test", ns_r_servfail);
        DnsAnswer silent;
        silent.silent = true;
        dns.set(q + "silent.test", silent);
        struct Case {
            const char *zone;
            bool listed;
        };
        const Case cases[] = {
            {"listed.test", true},  {"listed.test.", true},    {"other24.test", false},
            {"other16.test", false}, {"public.test", false},   {"second.test", true},
            {"nxdomain.test", false}, {"empty.test", false},   {"servfail.test", false},
            {"silent.test", false},
        };
        unique_state state = client("192.0.2.10");
        for (const Case &c : cases) {
            // Without the reset, the names asked by earlier rows would still be in the log and
            // fail the loop below.
            dns.reset_counts();
            EXPECT_EQ(is_rbl_hit(state.get(), c.zone), c.listed) << c.zone;
            // One question per call, for exactly the reversed name.
            std::string bare = c.zone;
            if (bare.back() == '.') bare.pop_back();
            // At least one rather than exactly one, since a resolver may repeat a question that
            // got no reply; the loop then holds repeats to the same name.
            EXPECT_GE(dns.queries(q + bare, ns_t_a), 1u) << c.zone;
            for (const auto &query : dns.query_log()) {
                EXPECT_EQ(query.name, q + bare) << c.zone;
            }
        }
    });
}

TEST(RblLookup, NoQueryWithoutAWholeIpv4Address) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        // Lists 2001:db8::1 in the reversed-nibble form, so a lookup that handled IPv6 would score
        // a hit here instead of passing unnoticed as an unknown name.
        dns.add("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.listed.test",
                DnsRecord::a("127.0.0.2"));
        for (const char *ip : {"2001:db8::1", "::ffff:192.0.2.10", "192.0.2", ""}) {
            unique_state state = client(ip);
            EXPECT_FALSE(is_rbl_hit(state.get(), "listed.test")) << ip;
        }
        unique_state state = client("192.0.2.10");
        EXPECT_FALSE(is_rbl_hit(state.get(), ""));
        EXPECT_FALSE(is_rbl_hit(nullptr, "listed.test"));
        EXPECT_EQ(dns.queries(), 0u);
    });
}

}  // namespace
