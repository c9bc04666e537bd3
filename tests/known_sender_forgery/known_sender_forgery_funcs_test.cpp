/*
 * Tests the lookup that decides whether an address may send mail for a domain, going by a text
 * file that gives IPv4 ranges per domain. A test writes its definitions under a temporary root,
 * then either loads the file and compares the parsed entries as text, or asks may_send(), which
 * answers 1 or 0. Unusable lines are skipped and counted, and a failure such as a missing file or
 * a bad argument answers 1, so the mail is let through. What a load returns is freed by its
 * caller.
 */
#include "known_sender_forgery/known_sender_forgery_funcs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// Each entry as "domain: a.b.c.d/p, ..." with the addresses in dotted form.
std::vector<std::string> describe(const hf_list *sets) {
    std::vector<std::string> out;
    for (; sets != nullptr; sets = sets->next) {
        const auto *set = static_cast<const ksf_domain_ip_set *>(sets->data);
        std::string line = std::string(set->domain) + ":";
        for (const hf_list *r = set->ranges; r != nullptr; r = r->next) {
            const auto *range = static_cast<const ksf_ip_range *>(r->data);
            // The address is a number with the first octet on top: 0xC0000200 splits into 192, 0,
            // 2 and 0, so the text is 192.0.2.0.
            const uint32_t a = range->address;
            line += " " + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                    std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + "/" +
                    std::to_string(range->prefix);
        }
        out.push_back(line);
    }
    return out;
}

class ForgeryDefinitions : public testing::Test {
protected:
    // root must stay above path: members are set up in the order declared, and path is computed
    // from root.
    TempRoot root;
    std::string path = root.path(KSF_DEFINITIONS_FILE);

    void definitions(const std::string &text) { root.write(KSF_DEFINITIONS_FILE, text); }
    int may_send(const char *ip, const char *domain) {
        return ksf_check_domain_to_ip_restriction(ip, domain, path.c_str());
    }
};

TEST_F(ForgeryDefinitions, Load) {
    definitions(
        "# known senders\r\n"
        "\n"
        "   \t\r\n"
        "  # indented comment\n"
        "example.com: 192.0.2.0/24, 198.51.100.7\r\n"
        " Upper.Example.ORG : 203.0.113.0/25 ,, 10.0.0.0/8\n"
        "hostbits.example: 192.0.2.1/24\n"
        "mixed.example: 192.0.2.1/24, 10.9.0.0/16, bogus\n"
        "ipv6.example: 2001:db8::1\n"
        "all.example: 0.0.0.0/0\n"
        "prefixes.example: 0.0.0.0/, 1.2.3.4/abc, 1.2.3.0/33, 1.2.3.0/-1, 1.2.3.0/+24, "
        "10.0.0.0/8/8, 255.255.255.255, 1.2.3.4/32\n"
        "no-set.example:\n"
        ":192.0.2.1\n"
        "not_a_domain: 192.0.2.1\n"
        "just text\n"
        "example.com: 10.0.0.0/8");
    ksf_domain_ip_sets *sets = ksf_load_list(path.c_str());
    ASSERT_NE(sets, nullptr);
    // Domains come out trimmed and in lower case, empty items between commas vanish, a bare
    // address becomes /32, and a repeated domain keeps both its entries in file order.
    EXPECT_EQ(describe(sets->sets),
              (std::vector<std::string>{
                  "example.com: 192.0.2.0/24 198.51.100.7/32",
                  "upper.example.org: 203.0.113.0/25 10.0.0.0/8",
                  "mixed.example: 10.9.0.0/16",
                  "all.example: 0.0.0.0/0",
                  "prefixes.example: 1.2.3.4/32",
                  "example.com: 10.0.0.0/8",
              }));
    // hostbits, ipv6 (more than one ':'), no-set, empty domain, invalid domain, no ':'.
    EXPECT_EQ(sets->unparseable, 6);
    ksf_destroy_domain_ip_sets(sets);
}

TEST_F(ForgeryDefinitions, Restriction) {
    definitions(
        "example.com: 192.0.2.0/24, 198.51.100.7\n"
        "upper.example.org: 203.0.113.0/25\n"
        "all.example: 0.0.0.0/0\n"
        "bad.example: 192.0.2.0/24, 0.0.0.0/, 0.0.0.0/abc\n"
        "one.example: 192.0.2.9/32\n"
        "example.com: 10.0.0.0/8\n");
    struct Case {
        const char *ip;
        const char *domain;
        int may;
    };
    const Case cases[] = {
        {"192.0.2.200", "example.com", 1},
        {"192.0.2.0", "example.com", 1},
        {"198.51.100.7", "example.com", 1},
        {"198.51.100.8", "example.com", 0},
        {"192.0.3.1", "example.com", 0},
        // Only the first line of a domain counts.
        {"10.1.1.1", "example.com", 0},
        {"10.1.1.1", "other.example", 1},
        {"192.0.2.5", " EXAMPLE.COM ", 1},
        {"198.51.100.8", "Example.Com", 0},
        {"203.0.113.127", "upper.example.org", 1},
        {"203.0.113.128", "upper.example.org", 0},
        {"8.8.8.8", "all.example", 1},
        // Malformed prefixes are refused, never read as /0.
        {"1.1.1.1", "bad.example", 0},
        {"192.0.2.1", "bad.example", 1},
        {"192.0.2.9", "one.example", 1},
        {"192.0.2.8", "one.example", 0},
        {"192.0.2.10", "one.example", 0},
        {"2001:db8::1", "example.com", 1},
        {"not an ip", "example.com", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(may_send(c.ip, c.domain), c.may) << c.ip << " " << c.domain;
    }
    LogCapture log;
    EXPECT_EQ(may_send("2001:db8::1", "example.com"), 1);
    EXPECT_TRUE(log.contains("failed to convert ip [2001:db8::1] to host order bytes"));
}

TEST_F(ForgeryDefinitions, EveryFailureMaySend) {
    LogCapture log;
    // No file.
    EXPECT_EQ(may_send("198.51.100.8", "example.com"), 1);
    // A missing file gives no holder at all, while the empty file below gives one with a null list
    // and a count of 0, which still has to be destroyed.
    EXPECT_EQ(ksf_load_list(path.c_str()), nullptr);
    EXPECT_TRUE(log.contains("Failed to read domain/ip list file: " + path));
    EXPECT_TRUE(log.contains("could not get domains/ips, or none in file"));
    // An empty file: a holder without entries.
    definitions("");
    ksf_domain_ip_sets *sets = ksf_load_list(path.c_str());
    ASSERT_NE(sets, nullptr);
    EXPECT_EQ(sets->sets, nullptr);
    EXPECT_EQ(sets->unparseable, 0);
    ksf_destroy_domain_ip_sets(sets);
    EXPECT_EQ(ksf_get_domain_ip_sets_from_file(path.c_str()), nullptr);
    // Bad arguments.
    definitions("example.com: 192.0.2.0/24\n");
    log.clear();
    EXPECT_EQ(ksf_check_domain_to_ip_restriction(nullptr, "example.com", path.c_str()), 1);
    EXPECT_EQ(ksf_check_domain_to_ip_restriction("198.51.100.8", "", path.c_str()), 1);
    EXPECT_EQ(ksf_check_domain_to_ip_restriction("198.51.100.8", "example.com", ""), 1);
    EXPECT_EQ(log.messages(3), std::vector<std::string>(3, "Invalid argument"));
    // Blanks alone pass the test for an empty string and are caught only after trimming, hence
    // another message.
    EXPECT_EQ(may_send("198.51.100.8", " \t "), 1);
    EXPECT_TRUE(log.contains("Invalid domain - blank after trimming whitespace"));
    EXPECT_EQ(ksf_load_list(""), nullptr);
}

// The mirror writes the file: loading n definitions, and a line of n ranges, costs list steps in
// proportion to n, not to its square.
TEST_F(ForgeryDefinitions, ManyDefinitionsCostLinearSteps) {
    // The bound must hold at both sizes. Appending by walking from the head would take about n * n
    // / 2 steps for one list, some 2,000,000 for n = 2000, against the 4000 allowed.
    for (const int n : {2000, 4000}) {
        SCOPED_TRACE(n);
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += "d" + std::to_string(i) + ".example: 10." + std::to_string(i / 256) + "." +
                    std::to_string(i % 256) + ".0/24\n";
        }
        text += "wide.example: ";
        for (int i = 0; i < n; ++i) {
            text += (i > 0 ? ", " : "") + std::string("10.0.") + std::to_string(i / 256) + "." +
                    std::to_string(i % 256);
        }
        definitions(text + "\n");
        // The counter isn't reset between loads, so only the difference belongs to this one.
        const uint64_t before = hf_list_steps();
        ksf_domain_ip_sets *sets = ksf_load_list(path.c_str());
        EXPECT_LE(hf_list_steps() - before, 2u * n);
        ASSERT_NE(sets, nullptr);
        EXPECT_EQ(hf_list_count(sets->sets), n + 1);
        // The index starts at 0, so n is the entry after the n numbered domains: the wide line.
        const auto *wide = static_cast<const ksf_domain_ip_set *>(hf_list_index(sets->sets, n));
        EXPECT_STREQ(wide->domain, "wide.example");
        EXPECT_EQ(hf_list_count(wide->ranges), n);
        ksf_destroy_domain_ip_sets(sets);
        EXPECT_EQ(may_send("10.0.1.255", "wide.example"), 1);
        EXPECT_EQ(may_send("10.0.200.1", "wide.example"), 0);
    }
}

TEST_F(ForgeryDefinitions, EntriesOfTheFile) {
    definitions("a.example: 192.0.2.0/24\nb.example: 198.51.100.1\n");
    hf_list *list = ksf_get_domain_ip_sets_from_file(path.c_str());
    EXPECT_EQ(describe(list),
              (std::vector<std::string>{"a.example: 192.0.2.0/24", "b.example: 198.51.100.1/32"}));
    // This call returns the bare list without a holder, so it is freed entry by entry with
    // ksf_free_domain_ip_set().
    hf_destroy_list(&list, ksf_free_domain_ip_set);
}

TEST_F(ForgeryDefinitions, VerboseReportsSkippedInput) {
    definitions("bad_domain: 192.0.2.1\nx.example: nonsense\n");
    LogCapture log;
    ksf_set_verbose(true);
    ksf_domain_ip_sets *sets = ksf_load_list(path.c_str());
    // The switch stays set between loads, so it is turned off before the first assertion that
    // could leave the test early.
    ksf_set_verbose(false);
    ASSERT_NE(sets, nullptr);
    EXPECT_EQ(sets->unparseable, 2);
    ksf_destroy_domain_ip_sets(sets);
    // Each skipped line gives two messages, the reason first and then the whole line.
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{
                                   "Domain [bad_domain] is not valid",
                                   "Ignored unparseable line [bad_domain: 192.0.2.1]",
                                   "Failed to parse [nonsense] as CIDR or IP",
                                   "Ignored unparseable line [x.example: nonsense]",
                               }));
    log.clear();
    // The same file with the switch off: the reason is still logged, but no longer at level 3.
    sets = ksf_load_list(path.c_str());
    ksf_destroy_domain_ip_sets(sets);
    EXPECT_TRUE(log.at(3).empty());
    EXPECT_TRUE(log.contains("domain bad_domain is not valid"));
}

TEST(SenderDomain, Parse) {
    struct Case {
        const char *address;
        const char *domain;
    };
    // The domain comes back in lower case. An address with no @, or with a part after it that has
    // no dot or is an IP address, gives null.
    const Case cases[] = {
        {"User@Example.COM", "example.com"},
        {"a.b+c@mail.example.org", "mail.example.org"},
        {"", nullptr},
        {nullptr, nullptr},
        {"not-an-address", nullptr},
        {"user@localhost", nullptr},
        {"user@192.0.2.1", nullptr},
    };
    for (const Case &c : cases) {
        char *domain = ksf_parse_mail_from_domain(c.address);
        EXPECT_STREQ(domain, c.domain) << (c.address ? c.address : "NULL");
        // The caller owns the string; free() also accepts the null of a refused address.
        free(domain);
    }
    LogCapture log;
    EXPECT_EQ(ksf_parse_mail_from_domain(""), nullptr);
    EXPECT_TRUE(log.contains("empty or NULL MAIL FROM argument - possible bounce"));
}

}  // namespace
