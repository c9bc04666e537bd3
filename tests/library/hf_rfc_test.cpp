/*
 * Tests the predicates for IP addresses, domains and mail addresses, the parser of a sender
 * argument and the functions that split a header into addresses. Most tests run a table of inputs.
 * Where a refusal can have several causes, the table also gives part of the log line, so a case
 * refused for the wrong cause fails. List results pass through take_strings, which checks the
 * entry sizes, copies the texts and destroys the list.
 */
#include "library/hf_rfc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "library/hf_list.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// The strings of a list, which is destroyed; every entry's size must be its length + 1.
std::vector<std::string> take_strings(hf_list *list) {
    // The texts are copied out first, because destroying the list releases them. A null list runs
    // no loop and gives an empty vector, which is what a header without a usable address is
    // compared with below.
    std::vector<std::string> out;
    for (hf_list *entry = list; entry != nullptr; entry = entry->next) {
        const char *text = static_cast<const char *>(entry->data);
        out.push_back(text);
        EXPECT_EQ(entry->size, out.back().size() + 1) << text;
    }
    hf_destroy_list(&list, free);
    return out;
}

using Strings = std::vector<std::string>;

// hf_is_ip returns the address family as a number, or 0 for text that is no address; 2 and 10 are
// AF_INET and AF_INET6 on Linux. Short forms such as "10.1", a leading space and a prefix length
// are refused.
TEST(IsIp, TellsTheFamilyAsInetPtonDoes) {
    struct Case {
        const char *text;
        int family;
    };
    const Case cases[] = {
        {"192.0.2.1", 2},      {"::1", 10},       {"::ffff:1.2.3.4", 10}, {"2001:DB8::A", 10},
        {"1.2.3", 0},          {"10.1", 0},       {"1.2.3.4.5", 0},       {"256.1.1.1", 0},
        {"example.com", 0},    {" 1.2.3.4", 0},   {"1.2.3.4/24", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hf_is_ip(c.text), c.family) << c.text;
    }
}

TEST(IsIp, MissingTextIsAnArgumentError) {
    LogCapture log;
    EXPECT_EQ(hf_is_ip(nullptr), 0);
    EXPECT_EQ(hf_is_ip(""), 0);
    EXPECT_FALSE(hf_is_ipv6(nullptr));
    // Three calls must leave exactly three lines, so hf_is_ipv6 may not report a null text twice,
    // once itself and once through a helper.
    EXPECT_EQ(log.at(3).size(), 3u) << log.dump();
    EXPECT_TRUE(log.contains("Invalid argument"));
}

TEST(IsIp, Ipv6TestAcceptsOnlyIpv6) {
    EXPECT_TRUE(hf_is_ipv6("::1"));
    EXPECT_TRUE(hf_is_ipv6("::ffff:192.0.2.1"));
    EXPECT_FALSE(hf_is_ipv6("192.0.2.1"));
    EXPECT_FALSE(hf_is_ipv6("2001:db8:::1"));
}

TEST(UnroutableIp, RangeBoundaries) {
    struct Case {
        const char *ip;
        bool unroutable;
    };
    const Case cases[] = {
        {"0.0.0.0", true},           {"0.1.2.3", true},           {"1.0.0.0", false},
        {"9.255.255.255", false},    {"10.0.0.0", true},          {"10.255.255.255", true},
        {"11.0.0.0", false},         {"100.64.0.1", false},       {"126.255.255.255", false},
        {"127.0.0.1", true},         {"127.255.255.255", true},   {"128.0.0.0", false},
        {"169.253.255.255", false},  {"169.254.0.0", true},       {"169.254.255.255", true},
        {"169.255.0.0", false},      {"172.15.255.255", false},   {"172.16.0.0", true},
        {"172.31.255.255", true},    {"172.32.0.1", false},       {"192.167.255.255", false},
        {"192.168.0.0", true},       {"192.168.255.255", true},   {"192.169.0.0", false},
        {"192.0.2.1", false},        {"8.8.8.8", false},          {"224.0.0.1", false},
        {"239.255.255.255", false},  {"240.0.0.1", true},         {"255.255.255.255", true},
        {"fbff:ffff::1", false},     {"fc00::", true},            {"fdff:ffff::1", true},
        {"fe00::1", false},          {"fe7f:ffff::1", false},     {"fe80::1", true},
        {"febf::1", true},           {"fec0::1", false},          {"::", true},
        {"::1", true},               {"::2", false},              {"::ffff:8.8.8.8", true},
        {"::ffff:0:0", true},        {"::fffe:808:808", false},   {"2001:db8::1", false},
        {"::808:808", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hf_is_unroutable_ip(c.ip), c.unroutable) << c.ip;
    }
}

// False covers both a routable address and text that could not be parsed, so a caller who must
// tell them apart has to validate the text first.
TEST(UnroutableIp, TextThatIsNoIpIsAnErrorAndRoutable) {
    LogCapture log;
    EXPECT_FALSE(hf_is_unroutable_ip("10.0.0"));
    EXPECT_TRUE(log.contains("ERROR hf_is_unroutable_ip(): Address [10.0.0] is not a valid ipv4 "
                             "or ipv6 address"))
        << log.dump();
    log.clear();
    EXPECT_FALSE(hf_is_unroutable_ip(nullptr));
    EXPECT_TRUE(log.contains("Invalid argument")) << log.dump();
}

TEST(Localhost, OnlyTheLoopbackAddresses) {
    struct Case {
        const char *ip;
        bool localhost;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"::1", true},         {"0:0:0:0:0:0:0:1", true},
        {"0000::0001", true},       {"127.0.0.2", false},  {"::ffff:127.0.0.1", false},
        {"localhost", false},       {"::", false},         {"127.0.0.1 ", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hf_is_localhost(c.ip), c.localhost) << c.ip;
    }
}

TEST(Localhost, Ipv4TextIsNoError) {
    LogCapture log;
    EXPECT_FALSE(hf_is_localhost("192.0.2.1"));
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
}

TEST(ValidDomain, SyntaxCases) {
    struct Case {
        const char *domain;
        bool valid;
        const char *reason;  // debug line of a refusal
    };
    const Case cases[] = {
        {"a.b", true, nullptr},
        {"mail.example.com", true, nullptr},
        {"1.2.3.4.5", true, nullptr},
        {"-a.b", true, nullptr},
        {"1example.com", true, nullptr},
        {"a-b.c-d.e", true, nullptr},
        {"ab", false, "domain [ab] does not meet minimum criteria"},
        {"localhost", false, "does not meet minimum criteria"},
        {".ab", false, "does not meet minimum criteria"},
        {"ab.", false, "does not meet minimum criteria"},
        {"a.", false, "does not meet minimum criteria"},
        {"10.0.0.1", false, "[10.0.0.1] is an IP address"},
        {"a..b", false, "domain [a..b] contains consecutive '.' characters"},
        {"a_b.c", false, "domain [a_b.c] contains invalid characters"},
        {"a b.c", false, "contains invalid characters"},
        {"ex\xc3\xa4mple.com", false, "contains invalid characters"},
        {"::ffff:1.2.3.4", false, "contains invalid characters"},
        {"a@b.com", false, "contains invalid characters"},
        {nullptr, false, "domain [(null)] does not meet minimum criteria"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const char *shown = c.domain != nullptr ? c.domain : "(null)";
        EXPECT_EQ(hf_valid_domain(c.domain), c.valid) << shown;
        if (c.reason != nullptr) {
            EXPECT_TRUE(log.contains(c.reason)) << shown << "\n" << log.dump();
        }
    }
}

// DNS itself allows 63 characters in a label, but this check looks at syntax alone: a label of 200
// and a whole name of 302 characters pass. Code that needs the DNS limits must test them itself.
TEST(ValidDomain, NoLimitOnLabelOrTotalLength) {
    const std::string long_label = std::string(200, 'a') + ".com";
    EXPECT_TRUE(hf_valid_domain(long_label.c_str()));
    const std::string long_name = std::string(300, 'a') + ".b";
    EXPECT_TRUE(hf_valid_domain(long_name.c_str()));
}

TEST(ValidEmail, SyntaxCases) {
    // The longest domain accepted in an address is 254 characters: 250 + 4 passes and 251 + 4 =
    // 255 is refused. Since hf_valid_domain has no limit of its own, the length has to be tested
    // by the address check.
    const std::string domain254 = std::string(250, 'd') + ".com";
    const std::string domain255 = std::string(251, 'd') + ".com";
    const std::string at254 = "user@" + domain254;
    const std::string at255 = "user@" + domain255;
    struct Case {
        std::string address;
        bool valid;
        const char *reason;
    };
    const Case cases[] = {
        {"user@example.com", true, nullptr},
        {"first.last+tag@example.com", true, nullptr},
        {"!#$%&'*+-/=?^_`{|}~@example.com", true, nullptr},
        {"UPPER@EXAMPLE.COM", true, nullptr},
        {at254, true, nullptr},
        {at255, false, "domain portion is greater than RFC specifications permit"},
        {"user", false, "address [user] missing '@' character"},
        {"@example.com", false, "address [@example.com] missing user portion"},
        {"user@", false, "invalid domain part for address [user@]"},
        {"user@localhost", false, "invalid domain part for address [user@localhost]"},
        {"user@192.0.2.1", false, "invalid domain part"},
        {"user@[192.0.2.1]", false, "invalid domain part"},
        {"user@a@example.com", false, "invalid domain part for address [user@a@example.com]"},
        {".user@example.com", false, "address [.user@example.com] violates RFC pattern"},
        {"user.@example.com", false, "violates RFC pattern specifications"},
        {"us..er@example.com", false, "violates RFC pattern specifications"},
        {"\"quoted\"@example.com", false, "contains invalid characters"},
        {"us er@example.com", false, "address [us er@example.com] contains invalid characters"},
        {"us(er@example.com", false, "contains invalid characters"},
        {"us\xc3\xa9r@example.com", false, "contains invalid characters"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(hf_valid_email_address(c.address.c_str()), c.valid) << c.address;
        if (c.reason != nullptr) {
            EXPECT_TRUE(log.contains(c.reason)) << c.address << "\n" << log.dump();
        }
    }
}

TEST(ValidEmail, MissingTextIsAnArgumentError) {
    LogCapture log;
    EXPECT_FALSE(hf_valid_email_address(nullptr));
    EXPECT_FALSE(hf_valid_email_address(""));
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
}

TEST(Ipv4MappedIpv6, DottedAndHexadecimalForms) {
    struct Case {
        const char *text;
        // 1 for the dotted form, 2 for the hexadecimal form, 0 for anything else.
        int result;
    };
    const Case cases[] = {
        {"::ffff:1.2.3.4", 1},     {"::FFFF:192.168.100.200", 1}, {"::ffff:102:304", 2},
        {"::ffff:c0a8:6464", 2},   {"::ffff:0:0", 2},             {"::ffff:1", 0},
        {"::ffff:1:2:3", 0},       {"::ffff", 0},                 {"::1", 0},
        {"64:ff9b::1.2.3.4", 0},   {"1.2.3.4", 0},                {"::ffff:1:1.2.3.4", 0},
        {"::ffff:0:1.2.3.4", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hf_is_ipv4_mapped_ipv6(c.text), c.result) << c.text;
    }
    LogCapture log;
    EXPECT_EQ(hf_is_ipv4_mapped_ipv6("1.2.3.4"), 0);
    EXPECT_TRUE(log.contains("[1.2.3.4] is not IPv6")) << log.dump();
    EXPECT_EQ(hf_is_ipv4_mapped_ipv6(""), 0);
    EXPECT_TRUE(log.contains("Invalid argument")) << log.dump();
}

TEST(Rfc822Address, MailFromArguments) {
    struct Case {
        const char *text;
        bool accepted;
        // Expected value of the out flag: true when the accepted text had its address in angle
        // brackets, the empty <> included.
        bool angle_brackets;
        const char *reason;
    };
    // Without brackets the text must be one address, apart from comments; a quoted phrase needs a
    // bracketed address after it. An empty sender is accepted as a bounce, both as <> and as an
    // empty string, but text that becomes empty by trimming or by removing a comment is refused.
    const Case cases[] = {
        {"John Doe <john@example.com>", true, true, nullptr},
        {"\"Doe, John\" <john@example.com>", true, true, nullptr},
        {"\"Joe \\\"Q\\\" Public\" <joe@example.com>", true, true, nullptr},
        {"<john@example.com>", true, true, nullptr},
        {"< john@example.com >", true, true, nullptr},
        {"<>", true, true, "RFC address portion detected as empty. Passing as bounce"},
        {"< >", true, true, "Passing as bounce (2)"},
        {"john@example.com", true, false, nullptr},
        {"john@example.com (John (the) Doe)", true, false, "Removing comment"},
        {"(note) john@example.com", true, false, nullptr},
        {"\"John\" john@example.com", false, false, "Quotes require RFC braces"},
        {"john@example.com <john@example.com>", false, false,
         "Found unquoted '@' symbol outside of email address"},
        {"user@[192.0.2.1]", false, false, "Invalid character [ found in raw address"},
        {"a@example.com, b@example.com", false, false, "Invalid character , found"},
        {"group: a@example.com", false, false, "Invalid character : found"},
        {"<a@example.com> <b@example.com>", false, false,
         "RFC address already found once.. we won't accept another"},
        {"<a@example.com", false, false, "missing closing '>' for rfc address"},
        {"Name <not-an-address>", false, false, "RFC address parse failed"},
        {"<a@example.com> \"x\" ", false, false, "found quotes after RFC address"},
        {"a@example.com (open", false, false, "comment parse failed"},
        {"\"open <a@example.com>", false, false, "invalid quoted phrase"},
        {"\"phrase at the end\"", false, false, "found illegal quotation at end of address"},
        {"a\tb@example.com", false, false, "non-printable character found in address"},
        {"   ", false, false, "Empty string after parsing and trimming"},
        {"(only a comment)", false, false, "Empty string after parsing and trimming"},
        {"", true, false, "returning true in the event this is a Mailer-Daemon bounce"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        bool angle = false;
        EXPECT_EQ(hf_rfc822_email_address(c.text, &angle), c.accepted) << c.text;
        EXPECT_EQ(angle, c.angle_brackets) << c.text;
        if (c.reason != nullptr) {
            EXPECT_TRUE(log.contains(c.reason)) << c.text << "\n" << log.dump();
        }
    }
    // The flag pointer is optional, and null text is accepted like the empty string.
    EXPECT_TRUE(hf_rfc822_email_address(nullptr, nullptr));
    EXPECT_TRUE(hf_rfc822_email_address("Name <a@example.com>", nullptr));
}

TEST(AddressList, SplitCountAndExtract) {
    struct Case {
        const char *header;
        // Items in their order, with outer blanks removed and inner runs of blanks or tabs made
        // one space; their case is kept.
        Strings items;
        int count;
        // Addresses in lower case, without names and comments; items with no usable address are
        // dropped, so three items can give an empty list.
        Strings addresses;
    };
    // Commas and semicolons separate items unless they stand in a quoted phrase or a comment. An
    // escaped quote does not end the phrase, and nested comments are followed to their outer end.
    const Case cases[] = {
        {"\"Doe, John\" <John.Doe@Example.COM>, other@example.org",
         {"\"Doe, John\" <John.Doe@Example.COM>", "other@example.org"},
         2,
         {"john.doe@example.com", "other@example.org"}},
        {"a@example.com; (Smith; Jane) b@example.com",
         {"a@example.com", "(Smith; Jane) b@example.com"},
         2,
         {"a@example.com", "b@example.com"}},
        {"\"quote \\\" and, comma\" <q@example.com>",
         {"\"quote \\\" and, comma\" <q@example.com>"},
         1,
         {"q@example.com"}},
        {"(outer (inner, nested) still) <n@example.com>",
         {"(outer (inner, nested) still) <n@example.com>"},
         1,
         {"n@example.com"}},
        {"  spaced   out  \t <S@Example.com>  ,", {"spaced out <S@Example.com>"}, 1,
         {"s@example.com"}},
        {"a@example.com,,b@example.com", {"a@example.com", "b@example.com"}, 3,
         {"a@example.com", "b@example.com"}},
        {"Name <>, \"x\" <  >, <c@Example.COM", {"Name <>", "\"x\" < >", "<c@Example.COM"}, 3,
         {}},
        {"A@B.c (comment)", {"A@B.c (comment)"}, 1, {"a@b.c"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(take_strings(hf_split_addresses(c.header)), c.items) << c.header;
        EXPECT_EQ(hf_count_addresses(c.header), c.count) << c.header;
        EXPECT_EQ(take_strings(hf_parse_addresses_from_header(c.header)), c.addresses) << c.header;
    }
    EXPECT_EQ(hf_split_addresses(""), nullptr);
    EXPECT_EQ(hf_split_addresses(nullptr), nullptr);
    EXPECT_EQ(hf_count_addresses(nullptr), 0);
    EXPECT_EQ(hf_count_addresses(""), 0);
}

// An address list from a mail header is split and parsed with list steps in proportion to its
// items, not to their square.
TEST(AddressList, ManyItemsCostLinearSteps) {
    // Two sizes show that the limit grows with n. A walk to the end of the list for each append
    // would cost 0 + 1 + ... + 1999 = 1,999,000 steps for 2000 items, far above the 2000 allowed
    // for both calls together.
    for (const int n : {2000, 4000}) {
        SCOPED_TRACE(n);
        std::string header;
        for (int i = 0; i < n; ++i) {
            header += (i > 0 ? ", " : "") + std::string("N <A") + std::to_string(i) +
                      "@example.org>";
        }
        const uint64_t before = hf_list_steps();
        const Strings items = take_strings(hf_split_addresses(header.c_str()));
        const Strings addresses = take_strings(hf_parse_addresses_from_header(header.c_str()));
        EXPECT_LE(hf_list_steps() - before, static_cast<uint64_t>(n));
        ASSERT_EQ(items.size(), static_cast<size_t>(n));
        ASSERT_EQ(addresses.size(), static_cast<size_t>(n));
        EXPECT_EQ(items.back(), "N <A" + std::to_string(n - 1) + "@example.org>");
        EXPECT_EQ(addresses.back(), "a" + std::to_string(n - 1) + "@example.org");
    }
}

TEST(AddressList, ExtractFromOneMailbox) {
    struct Case {
        const char *mailbox;
        const char *address;  // nullptr: none
    };
    // Unclosed quotes, brackets and comments give no address instead of a guess. A tab inside the
    // mailbox is refused too, although the splitter turns one between words into a space.
    const Case cases[] = {
        {"\"Doe, John\" <John.Doe@Example.COM>", "john.doe@example.com"},
        {"<  Padded@Example.COM  >", "padded@example.com"},
        {"Bare@Example.COM (With Comment)", "bare@example.com"},
        {"(lead) Bare@Example.COM", "bare@example.com"},
        {"\"Unclosed <a@example.com>", nullptr},
        {"Name <a@example.com", nullptr},
        {"Name <>", nullptr},
        {"a@example.com (open", nullptr},
        {"tab\there@example.com", nullptr},
    };
    for (const Case &c : cases) {
        // The caller owns the returned string and frees it; free does nothing with a null result.
        char *address = hf_extract_address_from_mailbox(c.mailbox);
        if (c.address == nullptr) {
            EXPECT_EQ(address, nullptr) << c.mailbox << " gave " << address;
        } else {
            EXPECT_STREQ(address, c.address) << c.mailbox;
        }
        free(address);
    }
    LogCapture log;
    EXPECT_EQ(hf_extract_address_from_mailbox("(only a comment)"), nullptr);
    EXPECT_TRUE(log.contains("ERROR hf_extract_address_from_mailbox(): zero length address"))
        << log.dump();
    EXPECT_EQ(hf_extract_address_from_mailbox(""), nullptr);
    EXPECT_TRUE(log.contains("Invalid argument")) << log.dump();
    log.clear();
    // Separators and blanks alone are not an empty argument, but they yield no item and so get an
    // error message of their own.
    EXPECT_EQ(hf_parse_addresses_from_header(" , ;"), nullptr);
    EXPECT_TRUE(log.contains("Unable to split address list")) << log.dump();
}

}  // namespace
