/*
 * Checks two steps of replaying a message: completing an SMTP state from its client address and
 * sender, and writing rule hits as JSON. The state tests run against a local DNS server with set
 * answers, so both the result of the reverse lookup and the number of queries can be checked. The
 * output tests build a hit list, add it to a JSON object and compare the exact text.
 */
#include "client/quorvane-replay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/quorvane.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsAnswer;
using qvtest::DnsRecord;
using qvtest::DnsServer;

// Lets unique_ptr release a state through destroy_smtp_state, so a failed ASSERT that leaves the
// test early still frees it.
struct state_owner {
    void operator()(smtp_state *state) const { destroy_smtp_state(state); }
};
using State = std::unique_ptr<smtp_state, state_owner>;

// The strings are duplicated on the heap because the state owns them and outlives the caller's
// literals. A NULL sender stays NULL, which is one of the inputs under test.
State state_of(const char *ip, const char *from) {
    State state(new_smtp_state());
    state->ip_addr = strdup(ip);
    state->mail_from = from != nullptr ? strdup(from) : nullptr;
    return state;
}

TEST(ReplayState, SenderClientKindAndReverseNames) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        qvtest::TempRoot root;
        ASSERT_TRUE(quorvane_init());
        dns.add("7.100.51.198.in-addr.arpa", DnsRecord::ptr("Mail.Example.ORG"));
        dns.add("7.100.51.198.in-addr.arpa", DnsRecord::ptr("second.example.org"));
        dns.fail("9.100.51.198.in-addr.arpa", ns_r_servfail);
        struct Case {
            const char *ip;
            const char *from;
            const char *from_after;
            uint8_t ndr, localhost, ipv6, routable;
            resolve_status rdns;
            const char *name;  // NULL: none
            size_t queries;
        };
        // A NULL, empty or "(NULL)" sender marks a bounce. The DNS outcomes are kept apart: no
        // record gives RESOLVE_NO, a server failure RESOLVE_TEMPFAIL. Loopback and private
        // addresses are not routable, so they stay RESOLVE_UNKNOWN with no query sent.
        const Case cases[] = {
            {"198.51.100.7", "alice@example.org", "alice@example.org", 0, 0, 0, 1, RESOLVE_YES,
             "mail.example.org", 1},
            {"198.51.100.8", "(NULL)", "bounce message", 1, 0, 0, 1, RESOLVE_NO, nullptr, 1},
            {"198.51.100.9", "", "bounce message", 1, 0, 0, 1, RESOLVE_TEMPFAIL, nullptr, 1},
            {"2001:db8::25", nullptr, "bounce message", 1, 0, 1, 1, RESOLVE_NO, nullptr, 1},
            {"127.0.0.1", "a@b.example", "a@b.example", 0, 1, 0, 0, RESOLVE_UNKNOWN, nullptr, 0},
            {"10.0.0.5", "a@b.example", "a@b.example", 0, 0, 0, 0, RESOLVE_UNKNOWN, nullptr, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.ip);
            dns.reset_counts();
            State state = state_of(c.ip, c.from);
            ASSERT_TRUE(__process_state(state.get()));
            EXPECT_STREQ(state->mail_from, c.from_after);
            EXPECT_EQ(state->ndr, c.ndr);
            EXPECT_EQ(state->localhost, c.localhost);
            EXPECT_EQ(state->ipv6, c.ipv6);
            EXPECT_EQ(state->routable, c.routable);
            EXPECT_EQ(state->rdns_resolves, c.rdns);
            if (c.name == nullptr) {
                EXPECT_EQ(state->rdns, nullptr);
            } else {
                // The first name, held by the state's own list.
                EXPECT_STREQ(state->rdns, c.name);
                ASSERT_NE(state->ptr_list, nullptr);
                // Compares pointers, not text: rdns must be the list's first entry itself, not a
                // copy of it.
                EXPECT_EQ(state->rdns, state->ptr_list[0]);
                EXPECT_STREQ(state->ptr_list[1], "second.example.org");
            }
            // One query per routable address, even when the answer carries two names.
            EXPECT_EQ(dns.queries(), c.queries);
            EXPECT_EQ(std::string(state->config_dir), root.path("/etc/quorvane/"));
            EXPECT_EQ(state->country, nullptr);
        }
        // A lookup already made is not made again.
        dns.reset_counts();
        // The server does hold names for this address, so a repeated lookup would show up in the
        // query count.
        State known = state_of("198.51.100.7", "alice@example.org");
        known->rdns_resolves = RESOLVE_NO;
        ASSERT_TRUE(__process_state(known.get()));
        EXPECT_EQ(dns.queries(), 0u);
        quorvane_destroy_rules();
    });
}

TEST(ReplayOutput, HitsBecomeArraysOfStrings) {
    struct Case {
        std::vector<std::string> hits;
        std::string json;
    };
    // No hits still give an empty array rather than a missing member. The last case needs a quote,
    // a backslash and a newline escaped.
    const Case cases[] = {
        {{}, R"({"spam_hits":[]})"},
        {{"require_helo", "valid_ptr"}, R"({"spam_hits":["require_helo","valid_ptr"]})"},
        {{"a\"b\\c\n"}, R"({"spam_hits":["a\"b\\c\n"]})"},
    };
    for (const Case &c : cases) {
        hf_list *list = nullptr;
        for (const std::string &hit : c.hits) {
            ASSERT_GT(hf_append_list_entry(&list, hit.c_str(), hit.size() + 1, true), 0);
        }
        hf_json_node *object = hf_json_create_node_object_ex(nullptr, nullptr, nullptr);
        ASSERT_TRUE(add_hits_array("spam_hits", list, object));
        size_t size = 0;
        // The text belongs to the caller and is released with free. The size returned does not
        // count a terminating NUL, as the comparison below shows.
        char *text = hf_json_to_string_ex(object, false, &size);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text, size), c.json);
        free(text);
        // The array is part of the object by now and goes with it. The hit list stays the caller's
        // and is destroyed separately.
        hf_json_destroy_node(object);
        hf_destroy_list(&list, free);
    }
    // A parent that takes no members leaves the array freed and the parent as it was.
    hf_json_node *scalar = hf_json_create_node_string_ex(nullptr, nullptr, "x");
    qvtest::LogCapture log;
    // The refused call leaves the scalar in the caller's hands, so it is still destroyed here.
    EXPECT_FALSE(add_hits_array("spam_hits", nullptr, scalar));
    hf_json_destroy_node(scalar);
}

}  // namespace
