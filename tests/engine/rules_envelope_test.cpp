// The envelope, HELO and sender rules: one table of states without DNS, one table of the two
// rules that ask DNS (run against the test DNS server, counting its queries), and one request
// that runs several rules in a row over the same state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/is_local_domain.h"
#include "engine/hfspamrule.h"
#include "engine/rule_block_all_mail.h"
#include "engine/rule_block_ip_in_addr.h"
#include "engine/rule_block_mail_from_self.h"
#include "engine/rule_block_nonauth_ipv6.h"
#include "engine/rule_known_sender_forgery.h"
#include "engine/rule_local_require_auth.h"
#include "engine/rule_mail_from_strict_addr_parse.h"
#include "engine/rule_require_full_addr.h"
#include "engine/rule_require_helo.h"
#include "engine/rule_require_local_sender_domain.h"
#include "engine/rule_resolve_helo_domain.h"
#include "engine/rule_rfc_mail_from.h"
#include "engine/rule_valid_from_domain.h"
#include "engine/rule_valid_helo_domain.h"
#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "tests/engine/rule_fixtures.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;
using qvtest::make_state;
using qvtest::shown;
using qvtest::StateFields;
using qvtest::TempRoot;
using qvtest::unique_state;

// Expands to two initializers, the function's name as text and the function itself, so a trace
// label cannot drift from the rule that runs. They fill the first two members of Row and DnsRow,
// which therefore have to stay first and in this order.
#define RULE(fn) #fn, fn

// The machine's local domains and the forgery definitions most rows run with.
constexpr char kLocalDomains[] = "example.com\n  Indented.Example\n#hidden.example\n";
constexpr char kDefinitions[] = "bank.example:192.0.2.0/24, 198.51.100.7\n";

// Files present while a row runs: NULL leaves the file out.
struct Files {
    // A row that gives no files, or an empty {}, gets both defaults.
    const char *localdomains = kLocalDomains;
    // Left out alone with {kLocalDomains, nullptr}, which tests a missing definitions file while
    // the domain list is still there.
    const char *definitions = kDefinitions;
};

// Brings one file to the state a row wants, whatever the row before it left behind.
void place(const TempRoot &root, const char *path, const char *content) {
    // The result is ignored because the file may well not exist yet. Without the removal, a row
    // that asks for no file would still run with the content of the previous row.
    unlink(root.path(path).c_str());
    if (content != nullptr) root.write(path, content);
}

// One call of one rule and everything expected of it. Rows fill the members by position, so a row
// that sets a late one must spell out those before it: the IPv6 row of the forgery rule passes
// nullptr, nullptr, -1 and {} only to reach `error`. Moving a member silently changes the meaning
// of rows whose types still fit.
struct Row {
    const char *rule_name;
    rule_eval rule;
    // Set with designated initializers, which must follow the declaration order of StateFields;
    // fields not named keep their defaults.
    StateFields in;
    bool hit;
    const char *log = nullptr;        // a line the rule writes (debug unless an error)
    // Absence is judged by the pointer, not by the text, so "" is a real expectation: the HELO
    // must then be empty.
    const char *helo_after = nullptr;  // NULL: the HELO is left as it was
    // The sender of three blanks uses this with "": after the trimming nothing is left, and the
    // rule treats it as a bounce sender.
    const char *from_after = nullptr;  // NULL: the sender is left as it was
    // Wider than the 32-bit field it is compared with, so that -1 cannot collide with a value the
    // cache may hold.
    int64_t rfc_after = -1;            // -1: the cache is left as it was
    Files files = {};
    // Checked in both directions: an error line in a row that does not announce one fails the test
    // as well.
    bool error = false;  // the rule (or what it calls) writes an error line
};

// Runs every row against its own state and its own files, so rows can be added, moved or removed
// without affecting each other. Besides the result, each row checks what the rule did to the HELO,
// the sender and the caches, which catches a rule that changes something it should only read.
TEST(EnvelopeRules, Table) {
    TempRoot root;
    root.mkdirs("/etc/quorvane/control");
    const Files none{nullptr, nullptr};
    // Rows are grouped by rule, with hits and near misses side by side. In the rows for the strict
    // address parse, an `rfc` of 1 stands for a valid sender and 2 for an invalid one. The first
    // two of them pair a bad sender with 1 and a good one with 2, so a rule that parsed again
    // instead of using the cache would give the wrong result.
    const Row rows[] = {
        {RULE(rule_block_all_mail), {}, true},
        {RULE(rule_block_all_mail), {.from = "a@example.com", .mua = true}, true},

        // A domain part that is an address fires; a bracketed literal does not.
        {RULE(rule_block_ip_in_addr), {.from = "a@192.0.2.1"}, true,
         "from domain [192.0.2.1] is an ip address"},
        {RULE(rule_block_ip_in_addr), {.rcpt = "b@2001:db8::1"}, true,
         "rcpt domain [2001:db8::1] is an ip address"},
        {RULE(rule_block_ip_in_addr), {.from = "a@[192.0.2.1]", .rcpt = "b@[192.0.2.2]"}, false},
        {RULE(rule_block_ip_in_addr), {.from = "a@example.net", .rcpt = "b@example.com"}, false},
        // A sender without an at sign is skipped and the recipient still judged.
        {RULE(rule_block_ip_in_addr), {.from = "nobody", .rcpt = "b@198.51.100.2"}, true,
         "failed to find domain part of from address [nobody]. Skipping"},
        {RULE(rule_block_ip_in_addr), {.from = "a@", .rcpt = "nobody"}, false,
         "failed to find domain part of rcpt to address [nobody]. Skipping"},

        {RULE(rule_require_helo), {}, true, "HELO is NULL or empty"},
        {RULE(rule_require_helo), {.helo = ""}, true, "HELO is NULL or empty"},
        {RULE(rule_require_helo), {.helo = "mail.example.net"}, false,
         "HELO [mail.example.net] exists!"},

        {RULE(rule_valid_helo_domain), {}, false, "HELO is NULL - skipping check"},
        {RULE(rule_valid_helo_domain), {.helo = "localhost.localdomain"}, true,
         "HELO is \"localhost.localdomain\""},
        {RULE(rule_valid_helo_domain), {.helo = "LOCALHOST.LOCALDOMAIN"}, false},
        {RULE(rule_valid_helo_domain), {.helo = "localhost.local"}, false},
        {RULE(rule_valid_helo_domain), {.helo = "localhost"}, true,
         "HELO [localhost] is not a valid domain"},
        {RULE(rule_valid_helo_domain), {.helo = ""}, true, "HELO [] is not a valid domain"},
        {RULE(rule_valid_helo_domain), {.helo = "192.0.2.1"}, true},
        {RULE(rule_valid_helo_domain), {.helo = "[192.0.2.1]"}, true},
        {RULE(rule_valid_helo_domain), {.helo = "  mail.example.net "}, false, nullptr,
         "mail.example.net"},
        {RULE(rule_valid_helo_domain), {.helo = " localhost.localdomain"}, true, nullptr,
         "localhost.localdomain"},
        // Only a blank at either end starts the trimming.
        {RULE(rule_valid_helo_domain), {.helo = "\tmail.example.net"}, true},

        {RULE(rule_block_mail_from_self), {.from = "Boss@Example.com", .rcpt = "boss@example.COM"},
         true, "from [Boss@Example.com] and to [boss@example.COM] addresses match"},
        {RULE(rule_block_mail_from_self), {.from = "a@example.com", .rcpt = "b@example.com"},
         false, "from [a@example.com] and to [b@example.com] addresses no match"},
        {RULE(rule_block_mail_from_self), {.rcpt = "b@example.com"}, false,
         "NULL parameters found - skipping"},

        {RULE(rule_require_full_addr), {}, true, "NULL or empty recipient address"},
        {RULE(rule_require_full_addr), {.rcpt = ""}, true, "NULL or empty recipient address"},
        {RULE(rule_require_full_addr), {.rcpt = "postmaster"}, true,
         "Recipient address [postmaster] is invalid"},
        {RULE(rule_require_full_addr), {.rcpt = "postmaster@example.com"}, false},

        // The cache is trusted whatever the sender.
        {RULE(rule_mail_from_strict_addr_parse), {.from = "not an address", .rfc = 1}, false,
         "cached value RFC format flagged as 'yes'"},
        {RULE(rule_mail_from_strict_addr_parse), {.from = "a@example.com", .rfc = 2}, true,
         "cached value RFC format flagged as 'no'"},
        {RULE(rule_mail_from_strict_addr_parse), {}, false, "from address detected as bounce",
         nullptr, nullptr, 1},
        {RULE(rule_mail_from_strict_addr_parse), {.from = ""}, false,
         "from address detected as bounce", nullptr, nullptr, 1},
        {RULE(rule_mail_from_strict_addr_parse), {.from = "(null)", .ndr = true}, false,
         "from address detected as bounce", nullptr, nullptr, 1},
        {RULE(rule_mail_from_strict_addr_parse), {.from = "(NULL)", .ndr = true}, false,
         "from address detected as bounce", nullptr, nullptr, 1},
        {RULE(rule_mail_from_strict_addr_parse), {.from = "a@example.com"}, false,
         "from address [a@example.com] is valid", nullptr, nullptr, 1},
        {RULE(rule_mail_from_strict_addr_parse), {.from = "a b@example.com"}, true,
         "from address [a b@example.com] is not a valid address", nullptr, nullptr, 2},

        // A sender at localhost passes only from 127.0.0.1, in any letter case.
        {RULE(rule_rfc_mail_from), {.ip = "127.0.0.1", .from = "root@localhost"}, false},
        {RULE(rule_rfc_mail_from), {.ip = "127.0.0.1", .from = "root@LocalHost.LocalDomain"},
         false},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "root@localhost"}, true,
         "address is claiming to come from localhost, but not really from localhost"},
        {RULE(rule_rfc_mail_from), {.ip = "::1", .from = "root@localhost.LOCALDOMAIN"}, true,
         "address is claiming to come from localhost, but not really from localhost"},
        {RULE(rule_rfc_mail_from), {.from = "root@localhost"}, true,
         "address is claiming to come from localhost, but not really from localhost"},
        // The local part at localhost is still judged.
        {RULE(rule_rfc_mail_from), {.ip = "127.0.0.1", .from = "ro ot@localhost"}, true,
         "from argument failed hf_valid_email_address test"},
        {RULE(rule_rfc_mail_from), {.ip = "127.0.0.1", .from = "@localhost"}, true},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "a@example.com"}, false},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "a@@example.com"}, true},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "example.com"}, true},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = " a@example.com  "}, false,
         nullptr, nullptr, "a@example.com"},
        // Bounce senders are never malformed addresses, cached or not.
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7"}, false,
         "argument [(null)] detected as NDR. Skipping"},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = ""}, false,
         "argument [] detected as NDR. Skipping"},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "", .rfc = 1}, false,
         "argument [] detected as NDR. Skipping"},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "(null)", .ndr = true}, false,
         "argument [(null)] detected as NDR. Skipping"},
        {RULE(rule_rfc_mail_from), {.ip = "192.0.2.7", .from = "   "}, false,
         "argument [] detected as NDR. Skipping", nullptr, ""},

        {RULE(rule_known_sender_forgery), {.ip = "192.0.2.200", .from = "ceo@bank.example"},
         false},
        {RULE(rule_known_sender_forgery), {.ip = "198.51.100.7", .from = "ceo@bank.example"},
         false},
        {RULE(rule_known_sender_forgery), {.ip = "198.51.100.8", .from = "ceo@bank.example"},
         true, "IP address [198.51.100.8] may not send for domain [bank.example]"},
        {RULE(rule_known_sender_forgery), {.ip = "203.0.113.9", .from = "CEO@BANK.EXAMPLE"},
         true, "IP address [203.0.113.9] may not send for domain [bank.example]"},
        {RULE(rule_known_sender_forgery), {.ip = "203.0.113.9", .from = "x@other.example"},
         false},
        {RULE(rule_known_sender_forgery), {.ip = "203.0.113.9", .from = ""}, false,
         "MAIL FROM is empty or NULL-nothing to check"},
        {RULE(rule_known_sender_forgery), {.ip = "203.0.113.9", .from = "(null)"}, false,
         "MAIL FROM is empty or NULL-nothing to check"},
        {RULE(rule_known_sender_forgery), {.ip = "mail.example.net", .from = "ceo@bank.example"},
         false, "session ip address is unknown or not an IP"},
        {RULE(rule_known_sender_forgery), {.from = "ceo@bank.example"}, false,
         "session ip address is unknown or not an IP"},
        {RULE(rule_known_sender_forgery), {.ip = "203.0.113.9", .from = "ceo@bank.example"},
         false, "valid_domain_ips files not set or missing", nullptr, nullptr, -1,
         {kLocalDomains, nullptr}},
        // An IPv6 client is never restricted.
        {RULE(rule_known_sender_forgery), {.ip = "2001:db8::9", .from = "ceo@bank.example"},
         false, "failed to convert ip [2001:db8::9] to host order bytes", nullptr, nullptr, -1,
         {}, true},

        {RULE(rule_local_require_auth), {.from = "u@example.com"}, true,
         "Sender domain is local and SMTP session is not authenticated"},
        {RULE(rule_local_require_auth), {.from = "u@EXAMPLE.com"}, true},
        {RULE(rule_local_require_auth), {.from = "u@indented.example"}, true},
        {RULE(rule_local_require_auth), {.from = "u@hidden.example"}, false,
         "Nothing to check when sender is remote"},
        {RULE(rule_local_require_auth), {.from = "u@example.com", .mua = true}, false,
         "Nothing to check when SMTP session is authenticated"},
        {RULE(rule_local_require_auth), {.from = "(null)"}, false,
         "Nothing to check as sender is NULL or empty"},
        {RULE(rule_local_require_auth), {.from = "u@example.com"}, false,
         "Nothing to check when sender is remote", nullptr, nullptr, -1, none},

        {RULE(rule_require_local_sender_domain), {.from = "u@remote.example", .mua = true}, true,
         "Sender domain is remote and SMTP session is authenticated"},
        {RULE(rule_require_local_sender_domain), {.from = "u@Example.Com", .mua = true}, false,
         "Nothing to check when sender domain is local"},
        {RULE(rule_require_local_sender_domain), {.from = "u@remote.example"}, false,
         "Nothing to check when SMTP session is not authenticated"},
        {RULE(rule_require_local_sender_domain), {.from = "", .mua = true}, false,
         "Nothing to check as sender is NULL or empty"},
        // Without the panel's list every domain is remote.
        {RULE(rule_require_local_sender_domain), {.from = "u@example.com", .mua = true}, true,
         nullptr, nullptr, nullptr, -1, none},

        {RULE(rule_block_nonauth_ipv6), {.ip = "2001:db8::1", .ipv6 = true}, true,
         "non authentication ipv6 connection detected"},
        {RULE(rule_block_nonauth_ipv6), {.ip = "2001:db8::1", .mua = true, .ipv6 = true}, false},
        {RULE(rule_block_nonauth_ipv6), {.ip = "::1", .ipv6 = true, .localhost = true}, false},
        {RULE(rule_block_nonauth_ipv6), {.ip = "192.0.2.1"}, false},
        {RULE(rule_block_nonauth_ipv6), {.ipv6 = true}, false,
         "no IP address found. Can't run test"},
    };
    // Everything a rule could carry over, the state, the log and the files, is set up anew in each
    // pass.
    for (const Row &row : rows) {
        // Names the row in a failure message, since all rows share the same check lines. An absent
        // text prints as NULL and an empty one as nothing, which keeps those two cases apart.
        SCOPED_TRACE(std::string(row.rule_name) + " helo=" + shown(row.in.helo) + " from=" +
                     shown(row.in.from) + " rcpt=" + shown(row.in.rcpt) + " ip=" + shown(row.in.ip));
        // Both files are placed for every row, even for rules that do not need them, and before
        // the rule runs.
        place(root, "/etc/localdomains", row.files.localdomains);
        place(root, KSF_DEFINITIONS_FILE, row.files.definitions);
        // Rules write into the state they judge, by trimming texts and filling caches, so a state
        // shared between rows would let one row decide the next.
        unique_state state = make_state(row.in);
        // Created after the files and the state are ready, and once per row, so that the lines
        // checked below come from this call of the rule.
        LogCapture log;
        // The captured log is added only when the check fails, and often shows which branch the
        // rule took.
        EXPECT_EQ(row.rule(state.get()), row.hit) << log.dump();
        if (row.log != nullptr) {
            EXPECT_TRUE(log.contains(row.log)) << log.dump();
        }
        // Compares two booleans, so it fails both when an expected error is missing and when an
        // unexpected one appears. The IPv6 client of the forgery rule is such an expected error:
        // the rule does not fire, yet the failed conversion is logged at level 3.
        EXPECT_EQ(log.at(3).empty(), !row.error) << log.dump();
        // shown() turns both sides into strings, so contents are compared rather than pointers,
        // and an absent HELO needs no special case. For "  mail.example.net " the expected text is
        // the trimmed one; without `helo_after` it is the input, blanks included.
        EXPECT_EQ(shown(state->helo), shown(row.helo_after ? row.helo_after : row.in.helo));
        EXPECT_EQ(shown(state->mail_from), shown(row.from_after ? row.from_after : row.in.from));
        // With -1 the expected value is the one the row started with, not zero: a row that sets
        // .rfc = 1 must still hold 1 afterwards. The cast is reached only for values that are not
        // negative.
        EXPECT_EQ(state->rfc, row.rfc_after < 0 ? row.in.rfc : static_cast<uint32_t>(row.rfc_after));
        // Only the two DNS rules write the DNS caches.
        EXPECT_EQ(state->helo_resolves, RESOLVE_UNKNOWN);
        EXPECT_EQ(state->mail_resolves, RESOLVE_UNKNOWN);
    }
}

// Covers the DNS rules as well, although no DNS server is started here: the missing state has to
// be noticed before any lookup.
TEST(EnvelopeRules, NoStateIsRefused) {
    // Kept by hand. It holds each rule that the tables in this file use, and a rule added to a
    // table has to be added here too to get this check.
    const rule_eval rules[] = {
        rule_block_all_mail,         rule_block_ip_in_addr,          rule_require_helo,
        rule_valid_helo_domain,      rule_resolve_helo_domain,       rule_block_mail_from_self,
        rule_require_full_addr,      rule_mail_from_strict_addr_parse, rule_rfc_mail_from,
        rule_valid_from_domain,      rule_known_sender_forgery,      rule_local_require_auth,
        rule_require_local_sender_domain, rule_block_nonauth_ipv6,
    };
    for (const rule_eval rule : rules) {
        // A new capture for each rule, as the comparison below is with the whole list of messages.
        LogCapture log;
        EXPECT_FALSE(rule(nullptr));
        // Exactly one message is accepted. A second line at this level, for example from a helper
        // that was called with the missing state, would fail the test.
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"}) << log.dump();
    }
}

// The two rules that ask DNS: what they answer, what they cache, and how often the server is
// asked, the first time and when the same state is judged again.
struct DnsRow {
    const char *rule_name;
    rule_eval rule;
    // May preset a cache, which makes the first call behave like a later one in the same request.
    StateFields in;
    bool hit;
    // RESOLVE_UNKNOWN here covers two cases: the lookup failed, or the rule reached its result
    // without a lookup, as for "localhost" or a bounce sender.
    resolve_status cached;  // the cache of the field the rule judges, after the first call
    // Only whether the server was asked, not how often, because one judgement may take several
    // queries, for instance for more than one record type.
    bool asks;              // the first call asks the server
    // True only for the failed lookups. A definite answer comes from the cache the second time,
    // and a name refused for its form never reaches the server at all.
    bool asks_again;        // a second call on the same state asks it again
    const char *log = nullptr;
    const char *helo_after = nullptr;
    const char *from_after = nullptr;
    // Concerns the first call; the log is not checked again after the second.
    bool error = false;
};

// Calls each rule twice on one state and compares the traffic at the server, which shows that the
// cache is really used and not merely written.
TEST(EnvelopeRules, DnsAnswersAreCachedForTheRequest) {
    // The lambda captures nothing, so records and rows have to be defined inside it.
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        dns.add("mail.example.net", DnsRecord::a("192.0.2.25"));
        // Has a mail exchanger but no address record, and the rows expect it to resolve: an MX
        // record alone is enough for both rules.
        dns.add("mx-only.example.net", DnsRecord::mx(10, "mx.example.net"));
        dns.add("sender.example", DnsRecord::a("192.0.2.26"));
        // Differs from a name that was never added. nx.example.net is answered with NXDOMAIN, a
        // definite no that is cached and fires the rule, while a server failure says nothing about
        // the name and must not reject the mail.
        dns.fail("fail.example.net", ns_r_servfail);
        constexpr resolve_status kNone = RESOLVE_UNKNOWN;
        const DnsRow rows[] = {
            {RULE(rule_resolve_helo_domain), {.helo = "mail.example.net"}, false, RESOLVE_YES,
             true, false, "HELO [mail.example.net] resolves - setting flag"},
            {RULE(rule_resolve_helo_domain), {.helo = "MX-only.example.net"}, false, RESOLVE_YES,
             true, false},
            {RULE(rule_resolve_helo_domain), {.helo = "nx.example.net"}, true, RESOLVE_NO, true,
             false, "HELO [nx.example.net] returns NXDOMAIN - setting flag"},
            // A failed lookup is no answer: nothing is cached and the next call asks again.
            {RULE(rule_resolve_helo_domain), {.helo = "fail.example.net"}, false, kNone, true,
             true, nullptr, nullptr, nullptr, true},
            {RULE(rule_resolve_helo_domain), {.helo = "localhost"}, true, kNone, false, false,
             "HELO [localhost] is not valid"},
            {RULE(rule_resolve_helo_domain), {.helo = "localhost.localdomain"}, true, kNone,
             false, false},
            {RULE(rule_resolve_helo_domain), {.helo = " mail.example.net  "}, false, RESOLVE_YES,
             true, false, "HELO [mail.example.net] resolves - setting flag", "mail.example.net"},
            {RULE(rule_resolve_helo_domain),
             {.helo = "mail.example.net", .helo_resolves = RESOLVE_NO}, true, RESOLVE_NO, false,
             false},
            {RULE(rule_resolve_helo_domain),
             {.helo = "nx.example.net", .helo_resolves = RESOLVE_YES}, false, RESOLVE_YES, false,
             false},
            {RULE(rule_resolve_helo_domain), {}, false, kNone, false, false, nullptr, nullptr,
             nullptr, true},

            {RULE(rule_valid_from_domain), {.from = "a@sender.example"}, false, RESOLVE_YES, true,
             false, "address [a@sender.example] resolves - setting flag"},
            {RULE(rule_valid_from_domain), {.from = "a@mx-only.example.net"}, false, RESOLVE_YES,
             true, false},
            {RULE(rule_valid_from_domain), {.from = "a@nx.example"}, true, RESOLVE_NO, true, false,
             "address [a@nx.example] returns NXDOMAIN - setting flag"},
            {RULE(rule_valid_from_domain), {.from = "a@fail.example.net"}, false, kNone, true,
             true, nullptr, nullptr, nullptr, true},
            {RULE(rule_valid_from_domain), {.from = "a@192.0.2.1"}, false, RESOLVE_YES, false,
             false},
            {RULE(rule_valid_from_domain), {.from = "a@2001:db8::1"}, false, RESOLVE_YES, false,
             false},
            {RULE(rule_valid_from_domain), {.from = "a@[192.0.2.1]"}, true, kNone, false, false,
             "domain [[192.0.2.1]] flagged as invalid"},
            {RULE(rule_valid_from_domain), {.from = "a@"}, true, kNone, false, false,
             "domain [] flagged as invalid"},
            {RULE(rule_valid_from_domain), {.from = "nobody"}, true, kNone, false, false,
             "address [nobody] does not contain '@' symbol"},
            {RULE(rule_valid_from_domain), {.from = "  a@sender.example "}, false, RESOLVE_YES,
             true, false, "address [a@sender.example] resolves - setting flag", nullptr,
             "a@sender.example"},
            {RULE(rule_valid_from_domain), {.from = "(null)", .ndr = true}, false, kNone, false,
             false, "from address detected as bounce"},
            {RULE(rule_valid_from_domain), {.from = ""}, false, kNone, false, false},
            {RULE(rule_valid_from_domain),
             {.from = "a@sender.example", .mail_resolves = RESOLVE_NO}, true, RESOLVE_NO, false,
             false},
            {RULE(rule_valid_from_domain), {}, false, kNone, false, false, nullptr, nullptr,
             nullptr, true},
        };
        for (const DnsRow &row : rows) {
            SCOPED_TRACE(std::string(row.rule_name) + " helo=" + shown(row.in.helo) +
                         " from=" + shown(row.in.from));
            unique_state state = make_state(row.in);
            // Tells which of the two caches belongs to the rule; the table holds just these two
            // functions.
            const bool helo_rule = row.rule == rule_resolve_helo_domain;
            // References, not copies: they are bound before the rule runs and have to show what
            // both calls write. They stay valid because `state` lives to the end of the pass.
            const resolve_status &cache = helo_rule ? state->helo_resolves : state->mail_resolves;
            // The cache of the other rule. No row presets it, so it must still be unknown after
            // the call; a rule that wrote its answer to the wrong field would show up here.
            const resolve_status &other = helo_rule ? state->mail_resolves : state->helo_resolves;
            // The server is shared by all rows, so the count has to start from zero before each
            // call that is measured.
            dns.reset_counts();
            LogCapture log;
            EXPECT_EQ(row.rule(state.get()), row.hit) << log.dump();
            // The message gives the actual number of queries, which the comparison itself reduces
            // to yes or no.
            EXPECT_EQ(dns.queries() > 0, row.asks) << dns.queries();
            EXPECT_EQ(cache, row.cached);
            EXPECT_EQ(other, RESOLVE_UNKNOWN);
            if (row.log != nullptr) {
                EXPECT_TRUE(log.contains(row.log)) << log.dump();
            }
            EXPECT_EQ(log.at(3).empty(), !row.error) << log.dump();
            EXPECT_EQ(shown(state->helo), shown(row.helo_after ? row.helo_after : row.in.helo));
            EXPECT_EQ(shown(state->mail_from),
                      shown(row.from_after ? row.from_after : row.in.from));

            // Without this the queries of the first call would be counted for the second, and each
            // row that asks once would seem to ask again.
            dns.reset_counts();
            // The same state goes in again, now with the trimmed text and the filled cache, and
            // the result must not change. For a sender at fail.example.net the lookup fails once
            // more and the rule again does not fire.
            EXPECT_EQ(row.rule(state.get()), row.hit);
            EXPECT_EQ(dns.queries() > 0, row.asks_again) << dns.queries();
            // A repeated failure must leave the cache unknown, and a cached answer must survive
            // being used.
            EXPECT_EQ(cache, row.cached);
        }
    });
}

// One request judged by several rules in turn: what an earlier rule trimmed is what later
// rules, the caches and the rejection notice see.
TEST(EnvelopeRules, LaterRulesSeeWhatEarlierRulesTrimmed) {
    // The calls below share one state and their order matters: the two trimming rules come first,
    // and the others depend on what they leave.
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        dns.add("mail.example.net", DnsRecord::a("192.0.2.25"));
        // Registered in lower case although the sender writes Example.com, so the lookup and the
        // count further down also rely on letter case not mattering.
        dns.add("example.com", DnsRecord::a("192.0.2.26"));
        // The HELO and the sender have blanks at both ends and the recipient has none, so the two
        // addresses are equal only after the trimming, and then only without regard to letter
        // case.
        unique_state state = make_state({.ip = "192.0.2.40",
                                         .helo = "  mail.example.net  ",
                                         .from = " Boss@Example.com ",
                                         .rcpt = "boss@example.com"});
        // Called for its effect as much as for its result: it replaces the HELO in the state with
        // the trimmed text.
        EXPECT_FALSE(rule_valid_helo_domain(state.get()));
        // Does the same for the sender, before the parse, the lookup and the comparison with the
        // recipient use it.
        EXPECT_FALSE(rule_rfc_mail_from(state.get()));
        EXPECT_FALSE(rule_mail_from_strict_addr_parse(state.get()));
        // The strict parse stored its verdict for the trimmed sender: 1, valid.
        EXPECT_EQ(state->rfc, 1u);
        EXPECT_FALSE(rule_resolve_helo_domain(state.get()));
        EXPECT_FALSE(rule_valid_from_domain(state.get()));
        // Counted by name and type, which proves more than a total would: the question was asked
        // for the trimmed name, and once.
        EXPECT_EQ(dns.queries("mail.example.net", ns_t_a), 1u);
        EXPECT_EQ(dns.queries("example.com", ns_t_a), 1u);
        // The one rule in this sequence that fires. It is also the rule the notice below is built
        // for.
        EXPECT_TRUE(rule_block_mail_from_self(state.get()));
        // Value-initialized, so the members not set here are zero rather than indeterminate.
        spam_rule rule{};
        // The members are plain char pointers, hence the casts. They point at string literals,
        // which must be neither written to nor freed.
        rule.name = const_cast<char *>("block_mail_from_self");
        rule.message = const_cast<char *>("HELO [%HELO%] FROM [%FROM%]");
        // The text returned is owned by the caller and released with free() below.
        char *notice = build_rejection_notice(&rule, state.get(), nullptr);
        // An ASSERT, as there is nothing to compare without a notice. It leaves only the lambda,
        // not the whole test function.
        ASSERT_NE(notice, nullptr);
        EXPECT_STREQ(notice, "HELO [mail.example.net] FROM [Boss@Example.com]");
        free(notice);
        // Judged again in the same request, nothing is asked twice.
        dns.reset_counts();
        // Answered from the cache that the first round filled in this same state.
        EXPECT_FALSE(rule_resolve_helo_domain(state.get()));
        EXPECT_FALSE(rule_valid_from_domain(state.get()));
        // The total over all names and types, so a stray query of another kind would be noticed as
        // well.
        EXPECT_EQ(dns.queries(), 0u);
    });
}

}  // namespace
