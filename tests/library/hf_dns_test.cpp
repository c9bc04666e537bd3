/*
 * Checks address parsing, reverse-zone names, hosts file scans and DNS lookups by comparing return
 * codes, returned text, log messages and query counts. The plain conversions need no set-up, the
 * scans read an /etc/hosts written under a TempRoot, and most lookups run inside QV_RUN_WITH_DNS
 * against a DnsServer whose zone is filled before the first question. Name arrays pass from the
 * lookup through to_vector, which copies the strings, to hf_dns_destroy_names, so the copy has to
 * come before the release. A LogCapture has to exist before the call whose messages it is asked
 * about.
 */
#include "library/hf_dns.h"

#include <arpa/inet.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "library/hf_list.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsAnswer;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;
using qvtest::TempRoot;

// The array ends at a null pointer. A null array gives an empty vector, so a lookup that found
// nothing compares equal to an empty Names without a separate check. The caller still owns the
// array afterwards.
std::vector<std::string> to_vector(char **names) {
    std::vector<std::string> out;
    for (char **name = names; name != nullptr && *name != nullptr; ++name) out.push_back(*name);
    return out;
}

using Names = std::vector<std::string>;

// The host names hf_gethostent finds for an IP in a hosts file with the given content.
struct HostsResult {
    // The raw return value of hf_gethostent: the number of names, or -1 on error, in which case
    // names stays empty.
    int count;
    Names names;
};
// Writes the file first and scans it second, so the result belongs to the given content. The
// returned names are copies and stay valid after the array is released.
HostsResult hosts_lookup(const TempRoot &root, const std::string &hosts, const char *ip) {
    root.write("/etc/hosts", hosts);
    char **names = nullptr;
    const int count = hf_gethostent(ip, &names);
    HostsResult result{count, {}};
    // A count of 0 also comes through here with a null array, which both to_vector and
    // hf_dns_destroy_names accept. After -1 the array is left alone.
    if (count >= 0) {
        result.names = to_vector(names);
        hf_dns_destroy_names(names);
    }
    return result;
}

TEST(InetAddr, ShortFormsAndRefusals) {
    struct Case {
        const char *text;
        const char *address;  // dotted form of the result; nullptr for 0
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1"}, {"10.1", "10.0.0.1"},        {"0x7f.1", "127.0.0.1"},
        {"192.0.2", "192.0.0.2"},   {"255.255.255.254", "255.255.255.254"},
        {"192.0.2.256", nullptr},   {"example.com", nullptr}, {"1.2.3.4.5", nullptr},
    };
    for (const Case &c : cases) {
        const in_addr_t expected = c.address != nullptr ? inet_addr(c.address) : 0;
        EXPECT_EQ(hf_inet_addr(c.text), expected) << c.text;
    }
}

// The broadcast address has the same value that inet_addr returns for failure, so it is reported
// as an error like missing text. Text that merely fails to parse also gives 0 but leaves just a
// debug message, so callers may probe with host names without filling the error log.
TEST(InetAddr, BroadcastAndMissingTextAreErrorsRefusedTextIsNot) {
    LogCapture log;
    EXPECT_EQ(hf_inet_addr("255.255.255.255"), 0u);
    EXPECT_EQ(hf_inet_addr(""), 0u);
    EXPECT_EQ(hf_inet_addr(nullptr), 0u);
    EXPECT_EQ(log.at(3).size(), 3u) << log.dump();
    // Without this the three errors above would still be counted by the check that refused text
    // logs none.
    log.clear();
    EXPECT_EQ(hf_inet_addr("not an address"), 0u);
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    EXPECT_TRUE(log.contains("DEBUG hf_inet_addr(): Invalid argument")) << log.dump();
}

TEST(InetText, ConversionsAndFamilies) {
    // Sixteen bytes hold an IPv6 address; an IPv4 address uses the first four of them.
    unsigned char binary[16];
    char text[HF_IP_TEXT_SIZE];
    // Family 2 goes with IPv4 text and family 10 with IPv6 text. The family 17 used further down
    // is neither and is refused in both directions.
    ASSERT_EQ(hf_inet_pton(2, "192.0.2.7", binary), 1);
    EXPECT_STREQ(hf_inet_ntop(2, binary, text), "192.0.2.7");
    ASSERT_EQ(hf_inet_pton(10, "2001:DB8:0:0::7", binary), 1);
    EXPECT_STREQ(hf_inet_ntop(10, binary, text), "2001:db8::7");
    // Text of the other family is simply not an address here and gives 0. The call stands before
    // the LogCapture, so the count of four at the end covers the four bad-argument calls alone.
    EXPECT_EQ(hf_inet_pton(2, "2001:db8::7", binary), 0);

    LogCapture log;
    EXPECT_EQ(hf_inet_pton(17, "192.0.2.7", binary), 0);
    EXPECT_EQ(hf_inet_pton(2, nullptr, binary), 0);
    EXPECT_EQ(hf_inet_ntop(17, binary, text), nullptr);
    EXPECT_EQ(hf_inet_ntop(2, binary, nullptr), nullptr);
    EXPECT_EQ(log.at(3).size(), 4u) << log.dump();
}

// The result is lower case, without leading zeros, and the longest run of zero groups becomes
// "::". In fe80:0:0:0:1:0:0:1 the run of three wins over the run of two, which stays written out
// as 0:0.
TEST(CompressIpv6, CanonicalFormInPlace) {
    struct Case {
        const char *text;
        const char *compressed;
    };
    const Case cases[] = {
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"fe80:0:0:0:1:0:0:1", "fe80::1:0:0:1"},
    };
    for (const Case &c : cases) {
        char buffer[HF_IP_TEXT_SIZE];
        ASSERT_TRUE(hf_compress_ipv6(c.text, buffer)) << c.text;
        EXPECT_STREQ(buffer, c.compressed);
        // The second pass hands over one buffer as both source and destination, so the function
        // must be done with reading the text before it writes the result.
        snprintf(buffer, sizeof buffer, "%s", c.text);
        ASSERT_TRUE(hf_compress_ipv6(buffer, buffer)) << c.text;
        EXPECT_STREQ(buffer, c.compressed);
    }
    LogCapture log;
    // A known text shows that a refused address leaves the caller's buffer as it was.
    char buffer[HF_IP_TEXT_SIZE] = "unchanged";
    EXPECT_FALSE(hf_compress_ipv6("192.0.2.1", buffer));
    EXPECT_STREQ(buffer, "unchanged");
    EXPECT_TRUE(log.contains("ERROR hf_compress_ipv6(): Invalid argument")) << log.dump();
}

TEST(Arpa, ReverseNames) {
    struct Case {
        const char *ip;
        const char *name;
    };
    const Case cases[] = {
        {"192.0.2.10", "10.2.0.192.in-addr.arpa."},
        {"0.0.0.0", "0.0.0.0.in-addr.arpa."},
        {"255.1.22.133", "133.22.1.255.in-addr.arpa."},
        {"2001:db8::1",
         "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
        {"2001:DB8:ABCD::FE",
         "e.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.c.b.a.8.b.d.0.1.0.0.2.ip6.arpa."},
    };
    char *name = strdup("previous");  // replaced (and freed) by every success
    for (const Case &c : cases) {
        ASSERT_TRUE(hf_arpa(&name, c.ip)) << c.ip;
        EXPECT_STREQ(name, c.name);
    }
    // The last case was IPv6: 32 digits with a dot after each make 64 characters, and "ip6.arpa."
    // adds 9, which gives 73.
    EXPECT_EQ(strlen(name), 73u);
    free(name);
}

TEST(Arpa, RefusesTextThatIsNoIp) {
    LogCapture log;
    char *name = strdup("kept");
    // The short form that hf_inet_addr takes for an address is refused here; a reverse name needs
    // all four parts.
    EXPECT_FALSE(hf_arpa(&name, "192.0.2"));
    EXPECT_FALSE(hf_arpa(&name, ""));
    // On failure the pointer keeps its old string, so the caller still owns it and frees it
    // exactly once at the end.
    EXPECT_STREQ(name, "kept");
    EXPECT_TRUE(log.contains("ERROR hf_arpa(): Address is not an IP")) << log.dump();
    EXPECT_FALSE(hf_arpa(nullptr, "192.0.2.1"));
    EXPECT_FALSE(hf_arpa(&name, nullptr));
    free(name);
}

TEST(HostsFile, NamesOfAnIp) {
    TempRoot root;
    // The address and its space take 11 characters and the x's 1012, together 1023, with no line
    // break yet. Whatever a case appends pushes the line over the length that is still accepted.
    const std::string over_long = "192.0.2.99 " + std::string(1012, 'x');  // 1023 characters
    struct Case {
        const char *what;
        std::string hosts;
        const char *ip;
        Names names;
    };
    const Case cases[] = {
        {"names as written, every matching line in file order",
         "127.0.0.1 localhost\n192.0.2.10 Host.Example.COM alias\n192.0.2.11 other\n"
         "192.0.2.10\tthird\t fourth  # a comment\n",
         "192.0.2.10", {"Host.Example.COM", "alias", "third", "fourth"}},
        {"comment lines and comment tails", "#192.0.2.10 commented\n192.0.2.10 x#y z\n",
         "192.0.2.10", {"x"}},
        {"a last line without a line break", "192.0.2.1 a\n192.0.2.10 x", "192.0.2.10", {"x"}},
        {"a line of 1023 characters", "192.0.2.10 " + std::string(1012, 'y') + "\n",
         "192.0.2.10", {std::string(1012, 'y')}},
        {"the rest of an over-long line is no line of its own",
         over_long + "192.0.2.10 fake\n192.0.2.10 real\n", "192.0.2.10", {"real"}},
        {"an over-long last line without a line break", over_long + " 192.0.2.10 fake",
         "192.0.2.10", {}},
        {"IPv6 written differently in the file", "2001:DB8:0:0:0:0:0:1 six\n", "2001:db8::1",
         {"six"}},
        {"IPv6 written differently in the query", "2001:db8::1 six\n", "2001:DB8:0:0::1",
         {"six"}},
        {"the other family never matches", "::ffff:192.0.2.10 mapped\n", "192.0.2.10", {}},
        {"an address without names", "192.0.2.10 \n192.0.2.10\n", "192.0.2.10", {}},
        {"no entry", "192.0.2.11 other\n", "192.0.2.10", {}},
        {"an empty file", "", "192.0.2.10", {}},
    };
    for (const Case &c : cases) {
        // The same root serves all cases, since hosts_lookup writes the file anew for each.
        const HostsResult result = hosts_lookup(root, c.hosts, c.ip);
        EXPECT_EQ(result.count, static_cast<int>(c.names.size())) << c.what;
        EXPECT_EQ(result.names, c.names) << c.what;
    }
}

TEST(HostsFile, NoNamesGivesNoArray) {
    TempRoot root;
    root.write("/etc/hosts", "192.0.2.11 other\n");
    // The pointer starts out non-null, so finding null afterwards proves that the function stored
    // it. It points to the stack, so the function must not try to free what it finds there.
    char *sentinel = nullptr;
    char **names = &sentinel;
    EXPECT_EQ(hf_gethostent("192.0.2.10", &names), 0);
    EXPECT_EQ(names, nullptr);
}

TEST(HostsFile, BadLinesAreReportedAndSkipped) {
    TempRoot root;
    LogCapture log;
    // The leading blank of the first line leaves an empty address in front of it, hence
    // "Address[]" in the message. The scan goes on after both bad lines and still finds the good
    // one.
    const HostsResult result = hosts_lookup(
        root, " 192.0.2.10 indented\nnot-an-ip name\n192.0.2.10 good\n", "192.0.2.10");
    EXPECT_EQ(result.names, Names{"good"});
    EXPECT_TRUE(log.contains("ERROR hf_gethostent(): Address[] in /etc/hosts is not an IP"))
        << log.dump();
    EXPECT_TRUE(log.contains("Address[not-an-ip] in /etc/hosts is not an IP")) << log.dump();
}

TEST(HostsFile, Errors) {
    TempRoot root;
    LogCapture log;
    char **names = nullptr;
    // No hosts file has been written under the root yet, so opening it fails. That is -1, unlike
    // the 0 for a file without a match.
    EXPECT_EQ(hf_gethostent("192.0.2.10", &names), -1);
    EXPECT_TRUE(log.contains("Failed to open " + root.path("/etc/hosts"))) << log.dump();
    root.write("/etc/hosts", "192.0.2.10 a\n");
    EXPECT_EQ(hf_gethostent("host.example", &names), -1);
    EXPECT_TRUE(log.contains("Address[host.example] is not an IP")) << log.dump();
    EXPECT_EQ(hf_gethostent("", &names), -1);
    EXPECT_EQ(hf_gethostent("192.0.2.10", nullptr), -1);
    // None of the failures stored anything, so there is nothing to release before the next call.
    EXPECT_EQ(names, nullptr);
    // The lock is released on every path: a later scan still works.
    EXPECT_EQ(hf_gethostent("192.0.2.10", &names), 1);
    hf_dns_destroy_names(names);
}

// --- Lookups against the test DNS server ---

void fill_forward_zone(DnsServer &dns) {
    // These names give one case per outcome: an address, IPv6 only, mail only, and a mail host
    // with its own address. A name such as nx.example.test is deliberately not added, so the
    // server denies that it exists.
    dns.add("a.example.test", DnsRecord::a("192.0.2.1"));
    dns.add("six.example.test", DnsRecord::aaaa("2001:db8::6"));
    dns.add("mx.example.test", DnsRecord::mx(10, "mail.example.test"));
    dns.add("mail.example.test", DnsRecord::a("192.0.2.25"));
    // The name exists but has no records. Lookups treat this like a missing name and return 1, but
    // log a different message.
    dns.add_empty("empty.example.test");
    // Neither localhost nor the root name counts as a mail host, so this name has MX records and
    // still ends as not found.
    dns.add("local.example.test", DnsRecord::mx(10, "localhost"));
    dns.add("local.example.test", DnsRecord::mx(20, "."));
    // The unusable record comes first by preference. The lookup must go on to the next one instead
    // of giving up, so this name counts as found.
    dns.add("late.example.test", DnsRecord::mx(5, "localhost"));
    dns.add("late.example.test", DnsRecord::mx(10, "mail.example.test"));
    dns.fail("servfail.example.test", ns_r_servfail);
    dns.fail("refused.example.test", ns_r_refused);
    dns.fail("formerr.example.test", ns_r_formerr);
    // The answer as a whole parses, but its record does not. The cut answer below already fails
    // when the response itself is parsed, and each of the two has its own log message.
    DnsAnswer broken;
    broken.records.push_back(DnsRecord::mx(10, "mail.example.test"));
    broken.records.back().broken_owner = true;
    dns.set("broken.example.test", broken);
    DnsAnswer cut;
    cut.records.push_back(DnsRecord::mx(10, "mail.example.test"));
    cut.cut = true;
    dns.set("cut.example.test", cut);
}

// The codes are 0 for found, 1 for none and 2 for a failed query. In the rows where no address is
// found the combined result equals the MX result: broken.example.test gives 1 for A and 2 for MX,
// and so 2 together. A failure must not read as "no such domain", because a caller may want to ask
// again.
TEST(DnsLookup, AddressMxAndDomainTests) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_forward_zone(dns);
        struct Case {
            const char *domain;
            int a;        // hf_resolv_A
            int mx;       // hf_resolv_MX
            int a_or_mx;  // hf_has_a_or_mx
            const char *log;
        };
        const Case cases[] = {
            {"a.example.test", 0, 1, 0, "domain [a.example.test] found A record"},
            {"six.example.test", 0, 1, 0, nullptr},
            {"mx.example.test", 1, 0, 0, "domain [mx.example.test] no A record found. Seeking MX"},
            {"nx.example.test", 1, 1, 1, "NXDomain response for nx.example.test"},
            {"empty.example.test", 1, 1, 1, "Expected at least 1 answers from server"},
            {"local.example.test", 1, 1, 1, nullptr},
            {"late.example.test", 1, 0, 0, nullptr},
            {"servfail.example.test", 2, 2, 2, "ERROR hf_resolv_MX(): DNS query"},
            {"refused.example.test", 2, 2, 2, nullptr},
            {"formerr.example.test", 1, 2, 2,
             "DNS query response failure: Name server thinks the query format is invalid for "
             "formerr.example.test"},
            {"broken.example.test", 1, 2, 2, "failed to parse RR for broken.example.test"},
            {"cut.example.test", 1, 2, 2,
             "failed to parse NS server response for cut.example.test"},
        };
        for (const Case &c : cases) {
            // A new capture for each name keeps a message from an earlier case from satisfying
            // this one.
            LogCapture log;
            EXPECT_EQ(hf_resolv_A(c.domain, 1), c.a) << c.domain;
            EXPECT_EQ(hf_resolv_MX(c.domain, 1), c.mx) << c.domain;
            EXPECT_EQ(hf_has_a_or_mx(c.domain, 1), c.a_or_mx) << c.domain;
            if (c.log != nullptr) {
                EXPECT_TRUE(log.contains(c.log)) << c.domain << "\n" << log.dump();
            }
        }
    });
}

TEST(DnsLookup, DomainTestNeedsAValidDomainAndAsksNothingOtherwise) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_forward_zone(dns);
        LogCapture log;
        // An empty label, an IP address and a single-label name are no valid domains and give -1.
        // Missing or empty arguments give -2, so a caller can tell the two apart.
        EXPECT_EQ(hf_has_a_or_mx(".a.example.test", 1), -1);
        EXPECT_EQ(hf_has_a_or_mx("192.0.2.1", 1), -1);
        EXPECT_EQ(hf_has_a_or_mx("localhost", 1), -1);
        EXPECT_TRUE(log.contains("domain [.a.example.test] flagged as invalid.")) << log.dump();
        EXPECT_EQ(hf_has_a_or_mx("", 1), -2);
        EXPECT_EQ(hf_has_a_or_mx(nullptr, 1), -2);
        EXPECT_EQ(hf_resolv_A("", 1), -2);
        EXPECT_EQ(hf_resolv_MX(nullptr, 1), -2);
        // This has to stand before the first valid call below, which does send a question.
        EXPECT_EQ(dns.queries(), 0u);
        // A found address needs no MX query.
        EXPECT_EQ(hf_has_a_or_mx("a.example.test", 1), 0);
        EXPECT_EQ(dns.queries("a.example.test", ns_t_mx), 0u);
        // Just a lower bound, since the rule under test is the absence of an MX question and not
        // how often the address is asked for.
        EXPECT_GE(dns.queries("a.example.test", ns_t_a), 1u);
    });
}

// The texts of a list of addresses, which is destroyed; each entry's size is its length + 1.
Names take_addresses(hf_list *list) {
    Names out;
    for (hf_list *entry = list; entry != nullptr; entry = entry->next) {
        out.push_back(static_cast<const char *>(entry->data));
        EXPECT_EQ(entry->size, out.back().size() + 1);
    }
    // The strings were copied above, so the entries can go now; their data is released with free.
    hf_destroy_list(&list, free);
    return out;
}

TEST(DnsLookup, AddressesOfAName) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_forward_zone(dns);
        dns.add("multi.example.test", DnsRecord::a("192.0.2.1"));
        dns.add("multi.example.test", DnsRecord::aaaa("2001:db8::1"));
        dns.add("multi.example.test", DnsRecord::a("192.0.2.2"));
        dns.add("2.0.0.127.zen.example.test", DnsRecord::a("127.0.0.2"));

        hf_list *list = nullptr;
        ASSERT_EQ(hf_fetch_A("multi.example.test", 1, &list), 0);
        const Names found = take_addresses(list);
        // Every address once per socket type the resolver reports; IPv6 left out.
        ASSERT_FALSE(found.empty());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_TRUE(found[i] == "192.0.2.1" || found[i] == "192.0.2.2") << found[i];
        }
        // An address may appear several times, but both equally often: with three socket types the
        // list holds six entries, three for each address.
        EXPECT_EQ(std::count(found.begin(), found.end(), "192.0.2.1"),
                  std::count(found.begin(), found.end(), "192.0.2.2"));

        // Appends to what the list holds.
        list = nullptr;
        // The size 6 counts the terminating null of "first", the convention that take_addresses
        // checks for each entry.
        hf_append_list_entry(&list, "first", 6, true);
        ASSERT_EQ(hf_fetch_A("2.0.0.127.zen.example.test", 1, &list), 0);
        const Names appended = take_addresses(list);
        ASSERT_GE(appended.size(), 2u);
        EXPECT_EQ(appended[0], "first");
        EXPECT_EQ(appended[1], "127.0.0.2");

        struct Case {
            const char *name;
            int result;
        };
        // A name with only IPv6 or only mail records has no IPv4 address and gives 1, like a name
        // that does not exist. Just the server failure gives 2.
        const Case cases[] = {
            {"nx.example.test", 1},       {"empty.example.test", 1},
            {"six.example.test", 1},      {"servfail.example.test", 2},
            {"mx.example.test", 1},
        };
        for (const Case &c : cases) {
            list = nullptr;
            EXPECT_EQ(hf_fetch_A(c.name, 1, &list), c.result) << c.name;
            // A failed fetch adds no entry, so these lists need no release.
            EXPECT_EQ(list, nullptr) << c.name;
        }
        EXPECT_EQ(hf_fetch_A("", 1, &list), -2);
        EXPECT_EQ(hf_fetch_A("a.example.test", 1, nullptr), -2);
    });
}

// An IPv4 fetch sends the A question alone, one datagram per lookup, and still finds the names of
// the hosts file first, as the system's name service settings say.
TEST(DnsLookup, AddressesOfANameAreAskedWithTheAQuestionAlone) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_forward_zone(dns);
        dns.add("multi.example.test", DnsRecord::a("192.0.2.1"));
        dns.add("multi.example.test", DnsRecord::aaaa("2001:db8::1"));
        struct Case {
            const char *name;
            int result;
        };
        const Case cases[] = {
            {"multi.example.test", 0}, {"a.example.test.", 0},        {"six.example.test", 1},
            {"nx.example.test", 1},    {"empty.example.test", 1},     {"servfail.example.test", 2},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // The counters start from zero for each name, so the exact counts below belong to a
            // single fetch.
            dns.reset_counts();
            hf_list *list = nullptr;
            EXPECT_EQ(hf_fetch_A(c.name, 1, &list), c.result);
            hf_destroy_list(&list, free);
            // A lookup that also asked for IPv6 addresses would show two questions here. The total
            // and the count of A questions are both 1, so no other type was sent.
            EXPECT_EQ(dns.queries(), 1u);
            EXPECT_EQ(dns.queries(c.name, ns_t_a), 1u);
        }

        TempRoot files;
        const std::string hosts = files.write("/hosts", "127.0.0.2\t2.0.0.127.hosts.test\n");
        // The system resolver opens /etc/hosts itself and not a path under a TempRoot, so the
        // prepared file is mounted over the real one.
        ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        dns.reset_counts();
        hf_list *list = nullptr;
        EXPECT_EQ(hf_fetch_A("2.0.0.127.hosts.test", 1, &list), 0);
        const Names found = take_addresses(list);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found[0], "127.0.0.2");
        // With no question sent, the address can only have come from the mounted file.
        EXPECT_EQ(dns.queries(), 0u);
    });
}

TEST(DnsLookup, SilentServerTimesOut) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        DnsAnswer silent;
        // The server takes the question and never replies, so the lookup has to end by its own
        // timeout. That counts as a failure, 2, and not as a missing record.
        silent.silent = true;
        dns.set("slow.example.test", silent);
        LogCapture log;
        EXPECT_EQ(hf_resolv_MX("slow.example.test", 1), 2);
        EXPECT_TRUE(log.contains("DNS query failure for slow.example.test: ")) << log.dump();
    });
}

TEST(DnsLookup, UnreachableServerIsAFailure) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        dns.add("a.example.test", DnsRecord::a("192.0.2.1"));
        // The record is there, but the stopped server refuses the connection, so the result must
        // be 2 rather than 1.
        dns.stop();
        TempRoot root;
        // An empty but present hosts file lets the reverse lookup get past the file and reach the
        // DNS step that this test is about.
        root.write("/etc/hosts", "");
        LogCapture log;
        EXPECT_EQ(hf_resolv_MX("a.example.test", 1), 2);
        EXPECT_TRUE(log.contains("ERROR hf_resolv_MX(): DNS query failure: No nameservers could "
                                 "be reached for a.example.test: Connection refused"))
            << log.dump();
        EXPECT_EQ(hf_resolv_A("a.example.test", 1), 2);
        EXPECT_EQ(hf_has_a_or_mx("a.example.test", 1), 2);
        char **names = nullptr;
        EXPECT_EQ(hf_lookup_reverse_dns(&names, "192.0.2.1", 1, 0), 2);
        EXPECT_TRUE(log.contains("ERROR hf_lookup_reverse_dns(): DNS query failure: No "
                                 "nameservers could be reached for 192.0.2.1"))
            << log.dump();
        EXPECT_EQ(names, nullptr);
    });
}

void fill_reverse_zone(DnsServer &dns) {
    dns.add("1.2.0.192.in-addr.arpa", DnsRecord::ptr("Mail.Example.COM"));
    dns.add("2.2.0.192.in-addr.arpa", DnsRecord::ptr("first.example.test"));
    dns.add("2.2.0.192.in-addr.arpa", DnsRecord::ptr("second.example.test"));
    // The answer holds one record, but it is a CNAME and no PTR, so the lookup counts one answer
    // and has no name to return.
    dns.add("3.2.0.192.in-addr.arpa", DnsRecord::cname("3.0/26.2.0.192.in-addr.arpa"));
    dns.add_empty("5.2.0.192.in-addr.arpa");
    dns.fail("6.2.0.192.in-addr.arpa", ns_r_servfail);
    // A CNAME whose data is no name, before the PTR record: only PTR data is read as a name.
    dns.add("7.2.0.192.in-addr.arpa", DnsRecord::raw_data(ns_t_cname, "\xc0\xff\xff"));
    dns.add("7.2.0.192.in-addr.arpa", DnsRecord::ptr("seven.example.test"));
    // Data of the right type that cannot be expanded to a name makes the lookup fail instead of
    // skipping the record.
    dns.add("8.2.0.192.in-addr.arpa", DnsRecord::raw_data(ns_t_ptr, "\xc0\xff"));
    DnsAnswer broken;
    broken.records.push_back(DnsRecord::ptr("nine.example.test"));
    broken.records.back().broken_owner = true;
    dns.set("9.2.0.192.in-addr.arpa", broken);
    dns.fail("11.2.0.192.in-addr.arpa", ns_r_formerr);
    dns.add("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
            DnsRecord::ptr("Six.Example.Test"));
}

TEST(DnsLookup, ReverseNames) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        TempRoot root;
        // Lists none of the queried addresses, so the lookups fall through to the DNS.
        root.write("/etc/hosts", "127.0.0.1 localhost\n");
        struct Case {
            const char *ip;
            int mode;
            int result;
            Names names;
            const char *log;
        };
        const Case cases[] = {
            {"192.0.2.1", 0, 0, {"mail.example.com"}, "Address 192.0.2.1 converted to ARPA "
                                                      "1.2.0.192.in-addr.arpa."},
            {"192.0.2.2", 0, 0, {"first.example.test", "second.example.test"}, nullptr},
            {"192.0.2.2", 1, 0, {"first.example.test"}, nullptr},
            {"192.0.2.3", 0, 1, {}, "No answers to return. Had 1 answers"},
            {"192.0.2.3", 1, 1, {}, "No answers to return. Had 1 answers"},
            {"192.0.2.4", 0, 1, {}, "NXDomain response for 192.0.2.4"},
            {"192.0.2.5", 0, -1, {}, "ERROR hf_lookup_reverse_dns(): Expected at least 1 answer "
                                     "from the server for 192.0.2.5"},
            {"192.0.2.6", 0, 2, {}, "DNS query failure [192.0.2.6]: "},
            {"192.0.2.7", 0, 0, {"seven.example.test"}, "skipping rr type: [5]"},
            {"192.0.2.7", 1, 0, {"seven.example.test"}, nullptr},
            {"192.0.2.8", 0, 2, {}, "Failed to uncompress response value for  192.0.2.8: "},
            {"192.0.2.9", 1, 2, {}, "Failed to parse RR for 192.0.2.9: "},
            {"192.0.2.11", 0, 2, {}, "Name server thinks the query format is invalid for "
                                     "192.0.2.11"},
            {"2001:db8::1", 0, 0, {"six.example.test"}, nullptr},
            {"not-an-ip", 0, 2, {}, "Address is not an IP"},
        };
        for (const Case &c : cases) {
            LogCapture log;
            char **names = nullptr;
            EXPECT_EQ(hf_lookup_reverse_dns(&names, c.ip, 1, c.mode), c.result)
                << c.ip << " mode " << c.mode << "\n" << log.dump();
            // In the failing cases the pointer is still null, which to_vector turns into the empty
            // list that the table expects.
            EXPECT_EQ(to_vector(names), c.names) << c.ip << " mode " << c.mode;
            if (c.log != nullptr) {
                EXPECT_TRUE(log.contains(c.log)) << c.ip << " mode " << c.mode << "\n"
                                                 << log.dump();
            }
            hf_dns_destroy_names(names);
        }
    });
}

TEST(DnsLookup, ReverseNamesFromTheHostsFileFirst) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        TempRoot root;
        root.write("/etc/hosts", "192.0.2.1 Host.Example.COM alias\n");
        for (int mode : {0, 1}) {
            char **names = nullptr;
            EXPECT_EQ(hf_lookup_reverse_dns(&names, "192.0.2.1", 1, mode), 0);
            // Names from the file keep their spelling, and mode 1 does not shorten the list to
            // one, unlike for names from the DNS.
            EXPECT_EQ(to_vector(names), (Names{"Host.Example.COM", "alias"})) << mode;
            hf_dns_destroy_names(names);
        }
        EXPECT_EQ(dns.queries(), 0u);
        // Not listed there: the DNS answers.
        char **names = nullptr;
        EXPECT_EQ(hf_lookup_reverse_dns(&names, "192.0.2.2", 1, 1), 0);
        EXPECT_EQ(dns.queries("2.2.0.192.in-addr.arpa", ns_t_ptr), 1u);
        hf_dns_destroy_names(names);
    });
}

TEST(DnsLookup, CallersArrayIsReplacedOnlyOnSuccess) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        fill_reverse_zone(dns);
        TempRoot root;
        root.write("/etc/hosts", "");
        // Two zeroed slots: one for the name and one that stays null and ends the array. Array and
        // string come from the heap because a successful lookup releases them.
        char **names = static_cast<char **>(calloc(2, sizeof(char *)));
        names[0] = strdup("old.example.test");
        char **const old = names;
        // The addresses cover the results 1, -1 and 2, so the array has to survive each kind of
        // failure.
        for (const char *ip : {"192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.8"}) {
            EXPECT_NE(hf_lookup_reverse_dns(&names, ip, 1, 0), 0) << ip;
            EXPECT_EQ(names, old) << ip;
        }
        EXPECT_EQ(to_vector(names), Names{"old.example.test"});
        // After success the old array belongs to the lookup, and the test releases only the new
        // one. Using the old pointer from here on would touch freed memory.
        EXPECT_EQ(hf_lookup_reverse_dns(&names, "192.0.2.1", 1, 0), 0);
        EXPECT_EQ(to_vector(names), Names{"mail.example.com"});
        hf_dns_destroy_names(names);
    });
}

// No DNS server is set up, because the arguments are checked before any lookup starts. Mode 2 is
// outside the two known modes and is refused like a missing address.
TEST(DnsLookup, ReverseLookupArgumentErrors) {
    LogCapture log;
    char **names = nullptr;
    EXPECT_EQ(hf_lookup_reverse_dns(&names, "192.0.2.1", 1, 2), -2);
    EXPECT_EQ(hf_lookup_reverse_dns(&names, "", 1, 0), -2);
    EXPECT_EQ(hf_lookup_reverse_dns(&names, nullptr, 1, 0), -2);
    EXPECT_EQ(hf_lookup_reverse_dns(nullptr, "192.0.2.1", 1, 0), -2);
    EXPECT_EQ(log.at(3).size(), 4u) << log.dump();
    // Releasing a null array is allowed, so callers need no check after a failed lookup.
    hf_dns_destroy_names(nullptr);
}

}  // namespace
