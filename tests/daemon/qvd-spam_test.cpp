// The verdict of every SMTP stage, one request at a time through the connection child, against
// whole installations: the administrator's tree, Alice's tree for the protected domain
// "hosted.example", block maps, DNS block lists and the client's reverse name served by the test
// DNS server (every test runs in the private network namespace), the rate databases and the
// queue. Each row gives the request and what comes out: the answer, the log lines, the counters
// and the queued rate-limit events.
#include "daemon/qvd-spam.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/quorvane-rlentry.h"
#include "daemon/qvd-funcs.h"
#include "engine/quorvane-dbfile.h"
#include "engine/qv_file_cache.h"
#include "library/hf_dbfile.h"
#include "library/hf_list.h"
#include "library/tiny_rex.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/hosting.h"
#include "tests/support/qv_test.h"

namespace {

using daemontest::Counts;
using daemontest::exchange;
using daemontest::Installation;
using daemontest::kSuuid;
using daemontest::kTuuid;
using daemontest::Reply;
using daemontest::request;
using daemontest::verdicts;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;

constexpr char kIp[] = "192.0.2.7";
// The domain auth.example is not protected in an installation unless a test registers it, as
// UsersLocks does. A request with this AUTH user therefore leaves no log copy beyond the
// administrator's and those of the other addresses.
constexpr char kUser[] = "sender@auth.example";

// An address of the build's exempt network.
std::string exempt_ip() {
    std::string network = QV_EXEMPT_NETWORK;
    return network.substr(0, network.rfind(".0/24")) + ".9";
}

// The client's names and the DNS block lists every test may ask about.
void serve_dns(DnsServer &dns) {
    // The reverse name and the address of that name agree, so the client resolves in both
    // directions. The same name is the default HELO of Msg.
    dns.add("7.2.0.192.in-addr.arpa", DnsRecord::ptr("mail.sender.example"));
    dns.add("mail.sender.example", DnsRecord::a(kIp));
    // Block list names carry the address with its octets reversed. Only listed.test has a record;
    // a query to clean.test finds nothing, which lets the DNS block list row show that the search
    // goes on to the second list.
    dns.add("7.2.0.192.listed.test", DnsRecord::a("127.0.0.2"));
}

// A file of a row: 'a' the administrator's tree, 'u' Alice's.
struct File {
    // Only 'a' is tested for; put writes a file with any other letter into Alice's tree.
    char tree;
    const char *name;
    const char *content;
};

// Writes the row's files and then both block maps, whatever the row is about. The maps alone
// change no verdict: a row has to name 37 in a control/qbl.enabled file, or switch on
// block_auth_azure, before the client is found in one.
void put(const Installation &site, const std::vector<File> &files) {
    for (const File &file : files) {
        if (file.tree == 'a') {
            site.admin(file.name, file.content);
        } else {
            site.user(file.name, file.content);
        }
    }
    // Map 37 holds the client; map 44 is the one block_auth_azure reads.
    qvtest::BlockMapWriter listed;
    listed.add("192.0.2.0/24");
    listed.write(site.root().path("/var/cache/qbl/37"));
    listed.write(site.root().path("/var/cache/qbl/44"));
}

// Runs `check` (row, installation) for every row in the DNS sandbox, each in a fresh
// installation holding the row's files.
template <typename Row, size_t N, typename Check>
void for_each_installation(const Row (&rows)[N], const Check &check) {
    // Serves the shared DNS records once, then builds one installation per row. Logs, counters and
    // queue start empty each time, which is why the rows can state absolute counts and do not
    // depend on their order. Row needs the members what and files; all else is left to the check.
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        serve_dns(dns);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const Installation site;
            // The files have to be in place before the check sends its request, since the verdict
            // is made from what the trees hold at that moment.
            put(site, row.files);
            check(row, site);
        }
    });
}

// The session fields of a request.
struct Msg {
    // The defaults describe a message that passes every check: known reverse name, HELO present,
    // no AUTH user, a sender on no list and a recipient in Alice's domain. A row changes only the
    // field it is about, so a hit can be traced to that field or to the row's files.
    std::string ip = kIp;
    std::string port = "25";
    std::string auth;
    std::string helo = "mail.sender.example";
    std::string from = "news@sender.example";
    std::string to = "ann@hosted.example";
};

// The fields are read by position, so an absent value is sent as an empty string and never left
// out. The first ten positions are laid out as in the end-of-data request further down; recipient
// and count follow here, where that one has its own fields.
std::vector<std::string> rcpt_args(const Msg &m) {
    return {"R", kSuuid, m.ip, m.port, "0", m.auth, "0", m.helo, kTuuid, m.from, m.to, "1"};
}

// What one row expects beside the answer.
struct Outcome {
    // An empty vector is a claim too: no line at all may have been written to that log.
    std::vector<std::string> global;  // verdicts of the global log
    std::vector<std::string> user;    // verdicts of Alice's copy
    Counts global_counts;
    Counts user_counts;
    // Events have the form kind, key and amount, joined by colons. They are listed in sorted
    // order, the order in which SpamAmounts arranges its own expectation before comparing.
    std::vector<std::string> queue;
};

// Takes the same log name for the administrator's file and Alice's copy, as a stage writes both
// under one name. The comparisons are whole, so a surplus line, count or event fails as surely as
// a missing one.
void expect_outcome(const Installation &site, const std::string &log, const Outcome &o) {
    EXPECT_EQ(verdicts(site.log(log)), o.global);
    EXPECT_EQ(verdicts(site.user_log(log)), o.user);
    EXPECT_EQ(Installation::counts(site.global_logs()), o.global_counts);
    EXPECT_EQ(Installation::counts(site.user_logs()), o.user_counts);
    EXPECT_EQ(site.queued(), o.queue);
}

const std::string kIn1 = std::string("1:") + kIp + ":1";
// The penalty queued on top of the plain event for a spam verdict. It is 255 because a missing
// spam amount counts as 256 and the message itself has already been counted once.
const std::string kInPenalty = std::string("1:") + kIp + ":255";
// Counters that are not named stay at zero and are compared as such. Every judged message raises
// mta together with the column of its verdict.
const Counts kHam{.ham = 1, .mta = 1};
const Counts kSpam{.spam = 1, .mta = 1};
const Counts kExempt{.exempt = 1, .mta = 1};

// One recipient request per row. Alice's copy is expected wherever the recipient is in
// hosted.example and stays empty for the one row whose recipient is elsewhere. The rows with two
// matching files fix the order of the levels: the administrator's black list wins over the user's
// exemption, and the user's exemption wins over the administrator's require_helo rule.
TEST(RecipientStage, Verdicts) {
    struct Row {
        const char *what;
        std::vector<File> files;
        Msg msg;
        bool answered;
        uint32_t result;
        // The rule's name as the client is told it. With control/log_flag_label on, the level is
        // added: require_helo_global or to_whitelist_user, but "-user" behind a block map, as in
        // "block_list (37)-user".
        const char *hit;
        const char *message;  // NULL: not compared
        Outcome out;
    };
    // An empty HELO is enough to trigger require_helo, because the administrator's level has that
    // rule on until a row overwrites control/rules.enabled. Rows that want the hit to come from
    // Alice's tree write an empty file there first.
    Msg no_helo;
    no_helo.helo.clear();
    // A message without a sender is logged as NDR in place of HAM, yet it is counted in the ham
    // column and queued like other passed mail.
    Msg bounce;
    bounce.from.clear();
    // Copied from no_helo after its HELO was cleared, so this message breaks require_helo as well.
    // Without that hit the row could not show a rejection that leaves Alice's log and counters
    // untouched.
    Msg elsewhere = no_helo;
    elsewhere.to = "zed@elsewhere.example";
    Msg exempt_client;
    exempt_client.ip = exempt_ip();
    Msg authenticated;
    // The AUTH user changes the key of the queued events from the client address to the user name.
    // The checks on the client address still run, as the ip_blacklist row for this message shows.
    authenticated.auth = kUser;
    const std::string in_auth1 = std::string("2:") + kUser + ":1";
    const std::string in_auth_penalty = std::string("2:") + kUser + ":255";
    const char *ip_line = "192.0.2.7\n";
    // Has to be a named string that outlives rows: File keeps only a pointer, and the exempt row
    // stores the c_str() of this object.
    const std::string exempt_line = exempt_ip() + "\n";
    // The queue column separates the cases. A pass or an exemption queues only the plain event. A
    // rejection or quarantine adds one penalty, even after two flag-only hits: the empty HELO and
    // listed.test both match, the first names the verdict, and 255 is queued once. A hit in the
    // administrator's block map by an authenticated sender queues the plain event alone, while
    // ip_blacklist for the same sender queues both.
    const Row rows[] = {
        {"nothing hits", {}, {}, true, RESPONSE_PASSED, "", "",
         {{"HAM"}, {"HAM"}, kHam, kHam, {kIn1}}},
        {"a bounce", {}, bounce, true, RESPONSE_PASSED, "", "",
         {{"NDR"}, {"NDR"}, kHam, kHam, {kIn1}}},
        {"a recipient of no hosted domain", {}, elsewhere, true, RESPONSE_NOT_PASSED,
         "require_helo", "Missing HELO.",
         {{"SPAM[require_helo]"}, {}, kSpam, {}, {kIn1, kInPenalty}}},
        {"administrator's black list, own message", {{'a', "ip_blacklist.lst", ip_line}}, {}, true,
         RESPONSE_NOT_PASSED, "ip_blacklist", nullptr,
         {{"SPAM[ip_blacklist]"}, {"SPAM[ip_blacklist]"}, kSpam, kSpam, {kIn1, kInPenalty}}},
        {"administrator's black list, custom text",
         {{'a', "ip_blacklist.lst", ip_line},
          {'a', "rejections/ip_blacklist", "No mail from %IP% for %RCPT%.\n"}},
         {}, true, RESPONSE_NOT_PASSED, "ip_blacklist",
         "No mail from 192.0.2.7 for ann@hosted.example.\n",
         {{"SPAM[ip_blacklist]"}, {"SPAM[ip_blacklist]"}, kSpam, kSpam, {kIn1, kInPenalty}}},
        {"administrator's rule, labelled", {{'a', "control/log_flag_label", "1"}}, no_helo, true,
         RESPONSE_NOT_PASSED, "require_helo_global", nullptr,
         {{"SPAM[require_helo_global]"}, {"SPAM[require_helo_global]"}, kSpam, kSpam,
          {kIn1, kInPenalty}}},
        {"administrator's rule, flag-only", {{'a', "control/rules.flagonly", "require_helo\n"}},
         no_helo, true, RESPONSE_QUARANTINE, "require_helo", nullptr,
         {{"QUARANTINE[require_helo]"}, {"QUARANTINE[require_helo]"}, kSpam, kSpam,
          {kIn1, kInPenalty}}},
        {"administrator's exemption", {{'a', "ip_whitelist.lst", ip_line}}, {}, true,
         RESPONSE_EXEMPT, "ip_whitelist", nullptr,
         {{"EXEMPT[ip_whitelist]"}, {"EXEMPT[ip_whitelist]"}, kExempt, kExempt, {kIn1}}},
        {"administrator's exemption, labelled",
         {{'a', "ip_whitelist.lst", ip_line}, {'a', "control/log_flag_label", "1"}}, {}, true,
         RESPONSE_EXEMPT, "ip_whitelist_global", nullptr,
         {{"EXEMPT[ip_whitelist_global]"}, {"EXEMPT[ip_whitelist_global]"}, kExempt, kExempt,
          {kIn1}}},
        {"recipient who disabled filtering, labelled",
         {{'u', "to_whitelist.lst", "ann@hosted.example\n"}, {'a', "control/log_flag_label", "1"}},
         no_helo, true, RESPONSE_EXEMPT, "to_whitelist_user", nullptr,
         {{"EXEMPT[to_whitelist_user]"}, {"EXEMPT[to_whitelist_user]"}, kExempt, kExempt, {kIn1}}},
        {"user's exemption", {{'u', "from_whitelist.lst", "*@sender.example\n"}}, no_helo, true,
         RESPONSE_EXEMPT, "from_whitelist", nullptr,
         {{"EXEMPT[from_whitelist]"}, {"EXEMPT[from_whitelist]"}, kExempt, kExempt, {kIn1}}},
        {"the administrator's black list before the user's exemption",
         {{'u', "from_whitelist.lst", "*@sender.example\n"}, {'a', "ip_blacklist.lst", ip_line}},
         {}, true, RESPONSE_NOT_PASSED, "ip_blacklist", nullptr,
         {{"SPAM[ip_blacklist]"}, {"SPAM[ip_blacklist]"}, kSpam, kSpam, {kIn1, kInPenalty}}},
        {"user's rule",
         {{'a', "control/rules.enabled", ""}, {'u', "control/rules.enabled", "require_helo\n"}},
         no_helo, true, RESPONSE_NOT_PASSED, "require_helo", "Missing HELO.",
         {{"SPAM[require_helo]"}, {"SPAM[require_helo]"}, kSpam, kSpam, {kIn1, kInPenalty}}},
        {"user's block map; names that are not list numbers are skipped",
         {{'u', "control/qbl.enabled", "../37\n/var/cache/qbl/37\n37\n"},
          {'a', "control/log_flag_label", "1"}},
         {}, true, RESPONSE_NOT_PASSED, "block_list (37)-user", nullptr,
         {{"SPAM[block_list (37)-user]"}, {"SPAM[block_list (37)-user]"}, kSpam, kSpam,
          {kIn1, kInPenalty}}},
        {"administrator's block map: no outbound penalty",
         {{'a', "control/qbl.enabled", "37\n"}}, authenticated, true, RESPONSE_NOT_PASSED,
         "block_list (37)", nullptr,
         {{"SPAM[block_list (37)]"}, {"SPAM[block_list (37)]"}, kSpam, kSpam, {in_auth1}}},
        {"flag-only administrator map, then a blocking user rule",
         {{'a', "control/qbl.enabled", "37\n"}, {'a', "control/qbl.flagonly", "37\n"},
          {'a', "control/rules.enabled", ""}, {'u', "control/rules.enabled", "require_helo\n"}},
         no_helo, true, RESPONSE_NOT_PASSED, "require_helo", nullptr,
         {{"SPAM[require_helo]"}, {"SPAM[require_helo]"}, kSpam, kSpam, {kIn1, kInPenalty}}},
        {"two flag-only hits: the first is kept, the penalties once",
         {{'a', "control/rules.flagonly", "require_helo\n"}, {'a', "rbl.enabled", "listed.test\n"},
          {'a', "control/rbl.flagonly", "listed.test\n"}},
         no_helo, true, RESPONSE_QUARANTINE, "require_helo", nullptr,
         {{"QUARANTINE[require_helo]"}, {"QUARANTINE[require_helo]"}, kSpam, kSpam,
          {kIn1, kInPenalty}}},
        {"DNS block list", {{'a', "rbl.enabled", "clean.test\nlisted.test\n"}}, {}, true,
         RESPONSE_NOT_PASSED, "block_rbl_lists (listed.test)", nullptr,
         {{"SPAM[block_rbl_lists (listed.test)]"}, {"SPAM[block_rbl_lists (listed.test)]"}, kSpam,
          kSpam, {kIn1, kInPenalty}}},
        {"authenticated: counted per user, never per IP", {{'a', "ip_blacklist.lst", ip_line}},
         authenticated, true, RESPONSE_NOT_PASSED, "ip_blacklist", nullptr,
         {{"SPAM[ip_blacklist]"}, {"SPAM[ip_blacklist]"}, kSpam, kSpam,
          {in_auth1, in_auth_penalty}}},
        {"the exempt network: no checks, no answer",
         {{'a', "ip_blacklist.lst", exempt_line.c_str()}}, exempt_client, false, 0, "",
         "", {{"HAM"}, {"HAM"}, kHam, kHam, {}}},
    };
    for_each_installation(rows, [&](const Row &row, const Installation &site) {
        LogCapture log;
        // For the exempt client nothing comes back, so the row expects answered false, result 0
        // and empty texts. The message is logged and counted as ham all the same, but nothing is
        // queued.
        const Reply reply = exchange(request(rcpt_args(row.msg)));
        EXPECT_EQ(reply.answered, row.answered) << log.dump();
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(reply.hit, row.hit);
        // Only the beginning is compared, as long as the expected text is, so text behind it does
        // not matter. An empty expected text therefore matches whatever message came back.
        if (row.message != nullptr) {
            EXPECT_EQ(reply.message.substr(0, strlen(row.message)), row.message);
        }
        expect_outcome(site, "qvlog", row.out);
        // Level 3 holds the error lines. None of these rows may cause one, not even the list of
        // malformed block map names in Alice's tree.
        EXPECT_EQ(log.messages(3), std::vector<std::string>{}) << log.dump();
    });
}

// The whole qvlog line of a rejection, and the copy in the hosting user's logs.
TEST(RecipientStage, LogLine) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        serve_dns(dns);
        const Installation site;
        put(site, {{'a', "ip_blacklist.lst", "192.0.2.7\n"}});
        // An empty initialiser gives the default message, so the fields in the expected tail are
        // the defaults of Msg.
        EXPECT_EQ(exchange(request(rcpt_args({}))).result, RESPONSE_NOT_PASSED);
        const std::string line = site.log("qvlog");
        // Only the end of the line is fixed. What stands before the process number varies from run
        // to run, so it is left out here and covered by the comparison with Alice's copy below.
        const std::string tail =
            std::string("[") + std::to_string(daemontest::kPid) + "]: suuid=<" + kSuuid +
            ">,tuuid=<" + kTuuid +
            ">: SPAM[ip_blacklist]: mua=[no:(null)],ip=[192.0.2.7:mail.sender.example:DE],"
            "port=<25>,tls=<no>,helo=<mail.sender.example>,from=<news@sender.example>,"
            "rcpt=<ann@hosted.example>\r\n";
        // Guards the subtraction in the next statement: on a line shorter than the tail the
        // unsigned difference would wrap round and substr would throw, hiding the actual log text.
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
        // The copy has to be the same byte for byte, including the varying front part that the
        // tail does not cover.
        EXPECT_EQ(site.user_log("qvlog"), line);
    });
}

// The penalty of a spam verdict: the spam amount less one, 255 for a missing, negative or too
// large setting, nothing for 1.
TEST(RecipientStage, SpamAmounts) {
    struct Row {
        const char *setting;  // NULL: missing
        const char *penalty;  // NULL: none
    };
    // The neighbours of each limit are listed. Setting 2 gives 2 - 1 = 1 and 256 gives 255 by the
    // same subtraction. 257 is already too large and falls back to the default, which also ends in
    // 255; 0 falls back likewise. Setting 1 leaves 1 - 1 = 0, and then no penalty event is queued
    // at all.
    const Row rows[] = {
        {nullptr, "255"}, {"1", nullptr}, {"2", "1"}, {"256", "255"},
        {"257", "255"},   {"300", "255"}, {"-4", "255"}, {"0", "255"},
    };
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        serve_dns(dns);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.setting != nullptr ? row.setting : "missing");
            // Each setting is tried in both directions, since inbound mail reads rl_spam_amount
            // and authenticated mail reads ra_spam_amount. Only the file of the direction under
            // test is written.
            for (const bool outbound : {false, true}) {
                // A new installation for each direction, because the queue is compared as a whole
                // and would still hold the events of the inbound request.
                const Installation site;
                put(site, {{'a', "ip_blacklist.lst", "192.0.2.7\n"}});
                if (row.setting != nullptr) {
                    site.admin(outbound ? "control/ra_spam_amount" : "control/rl_spam_amount",
                               row.setting);
                }
                Msg msg;
                if (outbound) msg.auth = kUser;
                EXPECT_EQ(exchange(request(rcpt_args(msg))).result, RESPONSE_NOT_PASSED);
                const std::string key =
                    outbound ? std::string("2:") + kUser : std::string("1:") + kIp;
                std::vector<std::string> queue = {key + ":1"};
                if (row.penalty != nullptr) queue.push_back(key + ":" + row.penalty);
                std::sort(queue.begin(), queue.end());
                EXPECT_EQ(site.queued(), queue);
            }
        }
    });
}

// The rate limits across their thresholds and block timeouts, on the rate limiter's clock.
TEST(RecipientStage, RateLimits) {
    // With the entry set 60 seconds before kNow, a block of 300 seconds ends at kNow + 240: the
    // row at 239 is still refused and the row at 240 passes. The outbound timeout of 120 ends at
    // kNow + 60 in the same way.
    constexpr time_t kSet = daemontest::kNow - 60;  // when the entry was last set
    struct Row {
        const char *what;
        bool outbound;
        long limit;
        long timeout;
        // The field is 16 bits wide, so 65535 is the highest count there can be. A limit of 70000
        // could never be reached by plain comparison; the row for it expects that a full counter
        // is limited nevertheless.
        uint16_t count;      // the published count
        time_t at;           // the clock, seconds after kNow
        std::vector<File> files;
        uint32_t result;
        const char *hit;
        std::vector<std::string> global;
        // Checked for the administrator's log directory only. Alice's counters are not looked at
        // in this test.
        Counts counts;
        std::vector<std::string> queue;
    };
    const std::string in1 = kIn1;
    const std::string out1 = std::string("2:") + kUser + ":1";
    // Limited mail has its own column for each direction and is not counted as spam.
    const Counts limited_in{.ip_ratelimit = 1, .mta = 1};
    const Counts limited_out{.user_ratelimit = 1, .mta = 1};
    // Refused rows queue no counting event, so a blocked sender does not push the count further
    // up; the notified one queues just "5:" with the user name, which has no amount. White-listed
    // senders and excluded internal mail pass and queue nothing either, whereas a limit of 0 lets
    // the mail through and still counts it.
    const Row rows[] = {
        {"below the limit", false, 5, 300, 4, 0, {}, RESPONSE_PASSED, "", {"HAM"}, kHam, {in1}},
        {"at the limit", false, 5, 300, 5, 0, {}, RESPONSE_NOT_PASSED, "inbound",
         {"RATELIMIT[inbound]"}, limited_in, {}},
        {"the last second of the block", false, 5, 300, 5, 239, {}, RESPONSE_NOT_PASSED,
         "inbound", {"RATELIMIT[inbound]"}, limited_in, {}},
        {"the block has run out", false, 5, 300, 5, 240, {}, RESPONSE_PASSED, "", {"HAM"}, kHam,
         {in1}},
        {"a limit beyond 65535 still limits", false, 70000, 300, 65535, 0, {},
         RESPONSE_NOT_PASSED, "inbound", {"RATELIMIT[inbound]"}, limited_in, {}},
        {"a limit of 0 does not", false, 0, 300, 65535, 0, {}, RESPONSE_PASSED, "", {"HAM"}, kHam,
         {in1}},
        {"a white-listed client", false, 5, 300, 9, 0, {{'a', "rl_whitelist.lst", "192.0.2.7\n"}},
         RESPONSE_PASSED, "", {"HAM"}, kHam, {}},
        {"an AUTH user at the limit, notified", true, 3, 120, 3, 0,
         {{'a', "control/ra_block_notify", "1"}}, RESPONSE_NOT_PASSED, "outbound",
         {"RATELIMIT[outbound]"}, limited_out, {std::string("5:") + kUser}},
        {"an AUTH user past the block", true, 3, 120, 3, 60, {}, RESPONSE_PASSED, "", {"HAM"},
         kHam, {out1}},
        {"a white-listed AUTH user", true, 3, 120, 9, 0,
         {{'a', "ra_whitelist.lst", "*@auth.example\n"}}, RESPONSE_PASSED, "", {"HAM"}, kHam, {}},
        {"mail to a local domain, excluded", true, 3, 120, 9, 0,
         {{'a', "control/ra_exclude_internal", "1"}}, RESPONSE_PASSED, "", {"HAM"}, kHam, {}},
    };
    for_each_installation(rows, [&](const Row &row, const Installation &site) {
        // Makes the recipient's domain local in every row. It matters only where
        // ra_exclude_internal is on; the other outbound rows show that a local recipient alone
        // does not lift the limit.
        site.root().write("/etc/localdomains", "hosted.example\n");
        // Both directions have settings of the same names apart from this prefix, and the database
        // file names follow the same pattern.
        const char *prefix = row.outbound ? "ra_" : "rl_";
        site.admin(std::string("control/") + prefix + "count_limit", std::to_string(row.limit));
        site.admin(std::string("control/") + prefix + "block_timeout",
                   std::to_string(row.timeout));
        // The database has a single entry, keyed by the client address for inbound and by the AUTH
        // user for outbound mail. If key and file did not fit the direction of the request, no
        // count would be found and the rows at the limit would pass.
        rltest::write_db(site.root().path(std::string("/etc/quorvane/db/") +
                                          (row.outbound ? "ra.unqdb" : "rl.unqdb")),
                         {{row.outbound ? kUser : kIp,
                           rltest::entry_bytes(static_cast<uint32_t>(kSet), row.count)}});
        // Has to be set before the request is judged. Each row sets its own time, so none inherits
        // the clock of the row before it.
        ratelimit_set_clock(daemontest::kNow + row.at);
        Msg msg;
        if (row.outbound) msg.auth = kUser;
        const Reply reply = exchange(request(rcpt_args(msg)));
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(reply.hit, row.hit);
        // The inbound text is compared whole, as it has the client address filled in. For outbound
        // refusals only the result and the name of the limit are checked.
        if (std::string(row.hit) == "inbound") {
            EXPECT_EQ(reply.message, "Server 192.0.2.7 has sent too much mail. Try again later.");
        }
        EXPECT_EQ(verdicts(site.log("qvlog")), row.global);
        EXPECT_EQ(Installation::counts(site.global_logs()), row.counts);
        EXPECT_EQ(site.queued(), row.queue);
    });
}

// The port decides which checks a connection gets. On port 25 the connect rules run and a
// rejection goes to qvlog; on 465 and 587 the authentication checks run and every verdict, a pass
// included, goes to qvauthlog. AUTH requests are logged in qvauthlog on any port used here.
TEST(ConnectAndAuthStages, Verdicts) {
    struct Row {
        const char *what;
        std::vector<File> files;
        std::vector<std::string> args;
        uint32_t result;
        const char *hit;
        const char *message;
        std::vector<std::string> qvlog;
        std::vector<std::string> authlog;
    };
    // The client is in map 44 in every row, so with this one setting block_auth_azure hits
    // wherever it is run. A pass in a row with these files thus proves that the check was left
    // out.
    const std::vector<File> azure = {{'a', "control/block_auth_azure", "1"}};
    // A connect request ends after five fields. There is no HELO in it, which is why require_helo
    // as a connect rule hits any client here.
    const auto connect = [](const char *port) {
        return std::vector<std::string>{"C", kSuuid, kIp, port, "0"};
    };
    // An AUTH request is a connect request with the user name added as its sixth field and "1" in
    // the fifth.
    const auto auth = [](const char *port, const char *user) {
        return std::vector<std::string>{"A", kSuuid, kIp, port, "1", user};
    };
    // Compare the three azure rows for AUTH: port 25 blocks, while port 587 passes both for the
    // user without a protected domain and for Alice's. In the last row both the setting and
    // Alice's user_auth_whitelist.lst apply on port 25, and the exemption comes first.
    const Row rows[] = {
        {"port 25, nothing hits", {{'a', "control/connect_rules.enabled", "block_ip_in_addr"}},
         connect("25"), RESPONSE_PASSED, "", "", {}, {}},
        {"port 25, white-listed", {{'a', "ip_whitelist.lst", "192.0.2.7\n"},
                                   {'a', "control/connect_rules.enabled", "require_helo"}},
         connect("25"), RESPONSE_EXEMPT, "ip_whitelist", "whitelisted", {}, {}},
        {"port 25, a connect rule", {{'a', "control/connect_rules.enabled", "require_helo"}},
         connect("25"), RESPONSE_NOT_PASSED, "require_helo", "Missing HELO.",
         {"SPAM[require_helo]"}, {}},
        {"port 465 runs the authentication checks", azure, connect("465"), RESPONSE_NOT_PASSED,
         "block_auth_azure", "authorization failed", {}, {"BLOCK[block_auth_azure]"}},
        {"port 587, nothing hits", {}, connect("587"), RESPONSE_PASSED, "", "", {}, {"PASS"}},
        {"AUTH on 587 without a protected domain: no checks", azure, auth("587", kUser),
         RESPONSE_PASSED, "", "", {}, {"PASS"}},
        {"AUTH on 25: every check", azure, auth("25", kUser), RESPONSE_NOT_PASSED,
         "block_auth_azure", "authorization failed", {}, {"BLOCK[block_auth_azure]"}},
        {"AUTH on 587 of a hosted user: no provider checks", azure,
         auth("587", "ann@hosted.example"), RESPONSE_PASSED, "", "", {}, {"PASS"}},
        {"AUTH white-listed by the hosting user",
         {{'u', "user_auth_whitelist.lst", "ann@hosted.example\n"}, azure[0]},
         auth("25", "ann@hosted.example"), RESPONSE_PASSED, "user_auth_whitelist", "whitelisted",
         {}, {"EXEMPT[user_auth_whitelist]"}},
    };
    for_each_installation(rows, [&](const Row &row, const Installation &site) {
        LogCapture log;
        const Reply reply = exchange(request(row.args));
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(reply.hit, row.hit);
        EXPECT_EQ(reply.message.substr(0, strlen(row.message)), row.message);
        // Both logs are compared in every row, so a verdict written to the wrong one of the two
        // fails twice.
        EXPECT_EQ(verdicts(site.log("qvlog")), row.qvlog);
        EXPECT_EQ(verdicts(site.log("qvauthlog")), row.authlog);
        // Neither stage counts towards a rate limit, not even with a rejection; only the message
        // stages queue events.
        EXPECT_EQ(site.queued(), std::vector<std::string>{});
        EXPECT_EQ(log.messages(3), std::vector<std::string>{}) << log.dump();
    });
}

// The recipients were already counted at their own stage, so a later rejection must correct those
// counts and not add to them. Each row starts from the same counters and states what they are
// afterwards; a verdict that agrees with the earlier one leaves them alone.
TEST(EndOfDataStage, Verdicts) {
    struct Row {
        const char *what;
        std::vector<File> files;
        std::string ip;
        std::string helo;
        std::string recipients;
        uint32_t result;
        const char *hit;
        std::vector<std::string> global;
        std::vector<std::string> user;
        Counts global_counts;  // after the counts of the recipients' stage below
        Counts user_counts;
        // The number of penalty events. There is no plain event at this stage, since the message
        // was counted once per recipient before.
        size_t penalties;
    };
    // What the recipients' stage counted before: two passed, Alice's recipient exempt.
    const Counts before_global{.ham = 2, .exempt = 1, .mta = 3};
    // Alice's directory saw only her own recipient, so her copy starts with one exempt message
    // while the administrator's starts with three messages.
    const Counts before_user{.exempt = 1, .mta = 1};
    const std::string three = "ann@hosted.example,bob@other.example,cy@other.example";
    // The rule is the administrator's and the exemption is Alice's. The exemption explains why her
    // recipient was counted as exempt before, but it does not save the message from the
    // administrator's rule on the subject.
    const std::vector<File> subject = {{'a', "subject_header_blacklist.lst", "contains:offer\n"},
                                       {'u', "from_whitelist.lst", "*@sender.example\n"}};
    // The flagging row shows the correction with one recipient: ham goes from 2 to 1, spam from 0
    // to 1, exempt stays 1, and one penalty is queued. mta stays 3, because no message was added.
    // Where ip_blacklist matches too, the recipients had been counted as spam at their stage
    // already, so the counters and the queue are left as they were.
    const Row rows[] = {
        {"nothing hits", {}, kIp, "mail.sender.example", three, RESPONSE_PASSED, "", {"HAM"},
         {"HAM"}, before_global, before_user, 0},
        {"exempt by the sender", {{'a', "from_whitelist.lst", "*@sender.example\n"},
                                  {'a', "control/log_flag_label", "1"}},
         kIp, "mail.sender.example", three, RESPONSE_EXEMPT, "from_whitelist_global",
         {"EXEMPT[from_whitelist_global]"}, {"EXEMPT[from_whitelist_global]"}, before_global,
         before_user, 0},
        // Three recipients, Alice's exempt, none hit: the message is moved from the passed and
        // exempt columns to spam, and weighs three spam verdicts.
        {"a data rule rejects", subject, kIp, "mail.sender.example", three, RESPONSE_NOT_PASSED,
         "subject_header_blacklist", {"SPAM[subject_header_blacklist]"},
         {"SPAM[subject_header_blacklist]"}, {.spam = 3, .mta = 3}, {.spam = 3, .mta = 1}, 3},
        {"every recipient hit already: nothing is moved",
         {subject[0], {'a', "ip_blacklist.lst", "192.0.2.7\n"}},
         kIp, "mail.sender.example", "bob@other.example,cy@other.example", RESPONSE_NOT_PASSED,
         "subject_header_blacklist", {"SPAM[subject_header_blacklist]"}, {},
         {.ham = 2, .exempt = 1, .mta = 3}, before_user, 0},
        {"a flagging data rule",
         {{'a', "control/rules.enabled", ""},
          {'a', "control/data_rules.flagged", "require_helo\n"}},
         kIp, "",
         "bob@other.example", RESPONSE_QUARANTINE, "require_helo", {"QUARANTINE[require_helo]"},
         {}, {.ham = 1, .spam = 1, .exempt = 1, .mta = 3}, before_user, 1},
        {"the exempt network passes unchecked", subject, exempt_ip(), "mail.sender.example",
         three, RESPONSE_PASSED, "", {"HAM"}, {"HAM"}, before_global, before_user, 0},
    };
    for_each_installation(rows, [&](const Row &row, const Installation &site) {
        // Brings the administrator's counters to before_global by the same function the daemon
        // counts with: two ham, one exempt, and mta 3 as the sum.
        for (const uint32_t type : {LOG_TYPE_HAM, LOG_TYPE_HAM, LOG_TYPE_EXEMPT}) {
            quorvane_add_counter(site.global_logs().c_str(), type, 0);
        }
        quorvane_add_counter(site.user_logs().c_str(), LOG_TYPE_EXEMPT, 0);
        LogCapture log;
        // The recipients are one comma-separated field. The count before them is "3" in every row,
        // even where fewer are listed; the row with one recipient still moves just one count. The
        // subject has capitals and a folded line, so "contains:offer" has to match regardless of
        // case.
        const Reply reply = exchange(request(
            {"D", kSuuid, row.ip, "25", "0", "", "0", row.helo, kTuuid, "news@sender.example",
             "", "3", row.recipients, "Special OFFER\r\n inside", "Shop <news@shop.example>",
             "Ann <ann@hosted.example>, bob@other.example", "", "invoice.pdf"}));
        EXPECT_EQ(reply.result, row.result) << log.dump();
        EXPECT_EQ(reply.hit, row.hit);
        EXPECT_EQ(verdicts(site.log("qvdatalog")), row.global);
        EXPECT_EQ(verdicts(site.user_log("qvdatalog")), row.user);
        EXPECT_EQ(Installation::counts(site.global_logs()), row.global_counts);
        EXPECT_EQ(Installation::counts(site.user_logs()), row.user_counts);
        // Builds as many equal events as the row asks for. Three recipients weigh 255 each as
        // separate events and not one event with a larger amount.
        EXPECT_EQ(site.queued(), std::vector<std::string>(row.penalties, kInPenalty));
        // The end-of-data verdict belongs in qvdatalog alone.
        EXPECT_EQ(site.log("qvlog"), "");
    });
}

// A request looks each distinct domain of its addresses (recipients, sender, AUTH user) up in the
// domain database once, whatever the letter case it comes in.
TEST(DomainLookups, EachDistinctDomainOncePerRequest) {
    // The number of lookups is read from the log: each one announces that it opens domain_list.db,
    // so the matching lines are the lookups made.
    struct Row {
        const char *what;
        std::vector<std::string> args;
        long opens;
    };
    // A client of the exempt network gets no checks, so the lookups counted come from the
    // addresses of the request and not from a rule.
    const std::string exempt = exempt_ip();
    // In the second row HOSTED.example and hosted.example are one domain and sender.example is the
    // other, hence 2. In the third the four recipients come down to hosted.example and
    // other.example, and the sender adds a third.
    const Row rows[] = {
        {"recipient and sender of one domain",
         {"R", kSuuid, exempt, "25", "0", "", "0", "mail.sender.example", kTuuid,
          "news@Hosted.Example", "ann@hosted.example", "1"},
         1},
        {"AUTH user of the recipient's domain",
         {"R", kSuuid, exempt, "25", "0", "me@HOSTED.example", "0", "mail.sender.example",
          kTuuid, "news@sender.example", "ann@hosted.example", "1"},
         2},
        {"recipients of two domains, twice each",
         {"D", kSuuid, exempt, "25", "0", "", "0", "mail.sender.example", kTuuid,
          "news@sender.example", "", "4",
          "ann@hosted.example,bob@other.example,cy@Other.example,dee@HOSTED.example", "Hello",
          "news@sender.example", "ann@hosted.example", "", ""},
         3},
    };
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        serve_dns(dns);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const Installation site;
            LogCapture log;
            exchange(request(row.args));
            const auto &lines = log.lines();
            // Both texts have to be in the same line, as other databases are opened with the same
            // announcement.
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const qvtest::LogLine &line) {
                                        return line.text.find("preparing to open") !=
                                                   std::string::npos &&
                                               line.text.find("domain_list.db") !=
                                                   std::string::npos;
                                    }),
                      row.opens);
            // Makes sure that the request got as far as its verdict. A request that failed early
            // could otherwise show a low number of lookups for the wrong reason.
            EXPECT_EQ(verdicts(site.log(row.args[0] == "R" ? "qvlog" : "qvdatalog")),
                      std::vector<std::string>{"HAM"});
        }
    });
}

// The data log line carries the subject on one line and the address of the From header.
TEST(EndOfDataStage, LogLine) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        serve_dns(dns);
        const Installation site;
        // The subject is sent folded. The line break turns into one space and the space that began
        // the next line is kept, which gives the two spaces in "Special  offer". A break left in
        // place would split the log entry in two.
        exchange(request({"D", kSuuid, kIp, "25", "0", "", "0", "mail.sender.example", kTuuid,
                          "news@sender.example", "", "1", "ann@hosted.example",
                          "Special\r\n offer", "Shop <news@shop.example>", "", "", ""}));
        const std::string tail =
            std::string(">,tuuid=<") + kTuuid +
            ">: HAM: subjecthdr=<Special  offer>,fromhdr=<news@shop.example>\r\n";
        const std::string line = site.log("qvdatalog");
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    });
}

// The hosting users a request concerns (the recipient's, the sender's and the AUTH user's) hold
// the locks of their log and counter files for ever: the request waits for them two seconds in
// all, skips each of those copies with one error line, and still writes the administrator's copy
// and gives its verdict. The next request has the two seconds afresh.
TEST(UsersLocks, TheCopiesOfARequestWaitABoundedTimeTogether) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        serve_dns(dns);
        const Installation site;
        site.root().open_up();
        // An empty logs member marks a user whose home and domain entry have yet to be made;
        // Alice's exist already in the installation.
        struct User {
            const char *domain;
            uid_t uid;
            std::string logs;
        };
        // The three domains are those of the default recipient, the default sender and kUser, so
        // one request concerns all of them. Each has a user id of its own.
        std::vector<User> users = {{"hosted.example", Installation::kAlice, site.user_logs()},
                                   {"sender.example", Installation::kAlice + 1, ""},
                                   {"auth.example", Installation::kAlice + 2, ""}};
        int month = 0;
        int day = 0;
        __absolute_date(&month, &day);
        char daily[32];
        // The counter file is named after the current month, so ".counterv2.dat.03" in March. The
        // name has to be the one the daemon will use, or the lock would be held on a file nobody
        // asks for.
        snprintf(daily, sizeof daily, ".counterv2.dat.%02d", month);
        // Each holder keeps its locks for as long as it exists. They are kept outside the loop so
        // that all nine files are locked at once while the requests run.
        std::vector<std::unique_ptr<qvtest::UserLockHolder>> holders;
        for (User &user : users) {
            if (user.logs.empty()) {
                const std::string home = site.root().mkdirs("/home/" + std::string(user.domain));
                user.logs = site.root().mkdirs("/home/" + std::string(user.domain) +
                                               "/quorvane/logs");
                // Every level from the home down to the log directory is given to the user, since
                // directories made by the test would otherwise belong to the test's own account.
                for (const std::string &dir : {home, home + "/quorvane", user.logs}) {
                    ASSERT_EQ(chown(dir.c_str(), user.uid, user.uid), 0);
                }
                ASSERT_EQ(protectDomain(user.domain, home.c_str(), true), nullptr);
            }
            std::vector<std::string> files;
            // The three files a verdict writes in each log directory: the log line, the monthly
            // counters and the hourly counters. With three users that makes nine copies to be
            // skipped.
            for (const std::string name : {std::string("qvlog"), std::string(daily),
                                           std::string(".counterv2.dat.hourly")}) {
                files.push_back(user.logs + "/" + name);
                // The file has to exist and belong to the user before the holder starts, because
                // the holder locks it under that user's id.
                qvtest::write_file(files.back(), "");
                ASSERT_EQ(chown(files.back().c_str(), user.uid, user.uid), 0);
            }
            holders.push_back(std::make_unique<qvtest::UserLockHolder>(user.uid, user.uid, files));
            // Without this check a holder that failed to get its locks would let the request
            // through unhindered, and the failure would show up only as a puzzling pause count.
            ASSERT_TRUE(holders.back()->holding());
        }
        Msg authenticated;
        authenticated.auth = kUser;
        // Built once, so both rounds and the final request after the locks are gone send exactly
        // the same bytes.
        const std::string bytes = request(rcpt_args(authenticated));
        std::vector<std::string> skipped;
        for (const User &user : users) {
            for (const std::string name : {std::string("qvlog"), std::string(daily),
                                           std::string(".counterv2.dat.hourly")}) {
                skipped.push_back(user.logs + "/" + name + " stayed locked: this copy is skipped");
            }
        }
        // Expected and logged lines are both sorted: the test fixes which copies are skipped, not
        // in which order they are tried.
        std::sort(skipped.begin(), skipped.end());
        // A wait without a bound would never end: the child is stopped after a minute then.
        const int status = qvtest::run_in_child([&] {
            alarm(60);
            qvtest::CountedLockPauses pauses;
            for (int round = 1; round <= 2; ++round) {
                SCOPED_TRACE(round);
                LogCapture log;
                // The counter object lives through both rounds. Without the reset the second round
                // would report the sum of both and could not show that its two seconds begin anew.
                pauses.reset();
                const Reply reply = exchange(bytes);
                EXPECT_TRUE(reply.answered);
                EXPECT_EQ(reply.result, RESPONSE_PASSED);
                // 1, 2, 4, ... 64 ms, then 64 ms each until two seconds are spent; every later
                // copy is asked for once.
                EXPECT_EQ(pauses.total_ms(), 2000);
                // The first seven pauses add up to 127 ms and leave 1873 ms. Divided by 64 and
                // rounded up that is 30 more, 29 full ones and a last one cut to 17 ms, so 37 in
                // all.
                EXPECT_EQ(pauses.count(), 7 + (2000 - 127 + 63) / 64);
                std::vector<std::string> errors = log.messages(3);
                std::sort(errors.begin(), errors.end());
                EXPECT_EQ(errors, skipped);
                // The rounds share one installation, so the administrator's log holds one line
                // after the first and two after the second. The counter below grows in the same
                // way.
                EXPECT_EQ(verdicts(site.log("qvlog")).size(), static_cast<size_t>(round));
                EXPECT_EQ(Installation::counts(site.global_logs()).ham,
                          static_cast<uint32_t>(round));
            }
        });
        // The expectations of both rounds were checked in the child, and its exit status is how a
        // failure there, or the alarm, reaches this process.
        EXPECT_EQ(status, 0);
        // Nothing may have been written past a held lock.
        for (const User &user : users) EXPECT_EQ(qvtest::read_file(user.logs + "/qvlog"), "");
        // Once the users let go, their copies are written without a pause.
        holders.clear();
        qvtest::CountedLockPauses pauses;
        EXPECT_TRUE(exchange(bytes).answered);
        EXPECT_EQ(pauses.count(), 0);
        // Exactly one line each: the copies skipped in the two rounds are not made up for later.
        for (const User &user : users) {
            EXPECT_EQ(verdicts(qvtest::read_file(user.logs + "/qvlog")),
                      std::vector<std::string>{"HAM"});
        }
    });
}

}  // namespace

namespace {

// The recipients of a message come from the client: the end-of-data verdict lists each of their
// users' log directories once, in the order of the recipients, with list steps in proportion to
// the recipients, not to the recipients times the directories listed.
TEST(EndOfDataStage, LogDirectoriesOfManyRecipients) {
    // Calls is_data_block on a state built by hand, without a connection, so the list steps
    // measured belong to the verdict alone. Both sizes use one installation; the homes have the
    // size in their names, so the second pass points the same domains at new directories.
    const Installation site;
    for (const int n : {100, 200}) {
        SCOPED_TRACE(n);
        std::vector<std::string> homes;
        {
            // The handle lives only in this block and is destroyed before the verdict is asked
            // for, so the entries are complete when the daemon's code opens the database itself.
            hf_dbf *db = hf_get_db_handle("domain_list.db", DB_CREATE);
            ASSERT_NE(db, nullptr);
            for (int i = 0; i < n; ++i) {
                homes.push_back(
                    site.root().mkdirs("/home/n" + std::to_string(n) + "u" + std::to_string(i)));
                const std::string domain = "d" + std::to_string(i) + ".example";
                // The length includes the terminating zero, so that the stored home can be read
                // back as a C string. The other put and the recipients appended below do the same.
                ASSERT_TRUE(hf_dbf_put(db, domain.c_str(), homes.back().c_str(),
                                       static_cast<int32_t>(homes.back().size() + 1), false));
            }
            // A second domain of the first user.
            ASSERT_TRUE(hf_dbf_put(db, "alias.example", homes[0].c_str(),
                                   static_cast<int32_t>(homes[0].size() + 1), false));
            hf_dbf_destroy(&db);
        }
        // Every user's recipient, then a second recipient of the last user, one of the first
        // user's other domain and one without a protected domain.
        hf_list *recipients = nullptr;
        hf_list_appender out(&recipients);
        for (int i = 0; i < n; ++i) {
            const std::string rcpt = "r@d" + std::to_string(i) + ".example";
            out.append(rcpt.c_str(), rcpt.size() + 1, true);
        }
        // None of these three may add a directory: the first repeats the last user's domain, the
        // second reaches the first user's home under another name, and the third has no entry in
        // the database. The second shows that duplicates are judged by directory and not by
        // domain.
        const std::string more[] = {"again@d" + std::to_string(n - 1) + ".example",
                                    "r@alias.example", "r@elsewhere.example"};
        for (const std::string &rcpt : more) out.append(rcpt.c_str(), rcpt.size() + 1, true);

        ruletest::State state(new_smtp_state());
        state->state = SMTP_STAGE_DATAEND;
        // With a client of the exempt network no rule is run, so what remains is the work of
        // finding and listing the directories.
        ruletest::set_text(state->ip_addr, exempt_ip().c_str());
        ruletest::set_text(state->mail_from, "news@sender.example");
        state->rdns_resolves = RESOLVE_NO;
        state->rcpt_list = recipients;
        uint32_t verdict = 0;
        LogCapture log;
        // The step counter runs on for the whole process, so the difference is taken. It is read
        // after the recipients were appended, which keeps the building of the list out of the
        // figure.
        const uint64_t before = hf_list_steps();
        EXPECT_TRUE(is_data_block(state.get(), &verdict));
        const uint64_t steps = hf_list_steps() - before;
        // Comparing each new directory with all those listed before would take 200 * 199 / 2 =
        // 19,900 steps for 200 users. The limit here is 200, and for 100 users it is 100.
        EXPECT_LE(steps, static_cast<uint64_t>(n)) << steps;
        EXPECT_EQ(verdict, RESPONSE_PASSED);
        // One entry per home, in the order of the recipients, although there are three recipients
        // more than homes.
        std::vector<std::string> expected;
        for (const std::string &home : homes) expected.push_back(home + "/quorvane/logs");
        std::vector<std::string> listed;
        for (const hf_list *e = state->log_prefix; e != nullptr; e = e->next) {
            listed.emplace_back(static_cast<const char *>(e->data));
        }
        EXPECT_EQ(listed, expected);
    }
}

// The matching work of one request draws on one budget per level. Long ordinary lists, exact or
// wildcard, are judged as they always were, with the budget hardly touched even for a sender of
// 1,000 characters. A hosting user's list of entries that each take a match's whole bound
// ('(a|a)+' 160 times, then 'b*') ends its matching at the budget: the expression entries left
// count as no match, while a glob or an exact entry is still found; one line names the list, and
// the request spends no more than the budget of each level it checked. The hostile rows run with
// a budget of three such entries.
TEST(RecipientStage, MatchBudgetOfARequest) {
    // The pattern is 160 * 6 + 2 = 962 characters long, which still fits one list entry. Against a
    // sender that begins with 988 times 'a' every "(a|a)" can match in two ways, and that makes
    // the matcher use up its bound.
    std::string hostile;
    for (int i = 0; i < 160; ++i) hostile += "(a|a)+";
    hostile += "b*\n";
    const auto times = [](const std::string &line, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += line;
        return text;
    };
    const auto numbered = [](const std::string &prefix, const std::string &suffix, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += prefix + std::to_string(i) + suffix + "\n";
        return text;
    };
    // The decisive pattern is passed separately and stands last, so the whole list has to be gone
    // through before it is found.
    const std::string black = qvtest::ordinary_list(30000, "*@spam.example");
    const std::string white = qvtest::ordinary_list(30000, "*@pal.example");
    // As long as a list entry may be (a longer line is read in pieces).
    const std::string longest = std::string(988, 'a') + "@pal.example";
    // Room for three hostile entries on one level. Five of them run out of it, and two do not.
    constexpr uint64_t kSmall = 3000000;
    struct Row {
        const char *what;
        uint64_t budget;  // 0: the build's
        std::string admin_blacklist;
        std::string user_whitelist;
        std::string from;
        uint32_t result;
        const char *hit;
        // Whether the line naming Alice's list is expected in the log.
        bool reported;
    };
    // The first two hostile rows differ only in the last entry. "*@pal.exampl?e" has to be run as
    // an expression, in which '?' makes the 'l' optional, so it is lost once the budget is spent;
    // "*@pal.example" is a plain glob and is still found. In the last row four hostile entries
    // exceed one budget together, but with two on each level neither runs out, and the same
    // expression matches.
    const Row rows[] = {
        {"30,000 entries, mostly wildcards, at each level, the sender's domain last", 0,
         black, white, "news@pal.example", 2, "from_whitelist", false},
        {"the same lists and a sender of 1,000 characters", 0, black, white, longest, 2,
         "from_whitelist", false},
        {"30,000 exact entries, the sender last", 0, "",
         numbered("friend", "@pal.example", 29999) + "news@pal.example\n", "news@pal.example",
         2, "from_whitelist", false},
        {"hostile entries: an expression entry after the budget counts as no match", kSmall, "",
         times(hostile, 5) + "*@pal.exampl?e\n", longest, 1, "", true},
        {"hostile entries: a glob after them is still found", kSmall, "",
         times(hostile, 5) + "*@pal.example\n", longest, 2, "from_whitelist", true},
        {"hostile entries: an exact entry after the budget still matches", kSmall, "",
         times(hostile, 5) + longest + "\n", longest, 2, "from_whitelist", true},
        {"hostile entries at each level draw on that level's budget", kSmall, times(hostile, 2),
         times(hostile, 2) + "*@pal.exampl?e\n", longest, 2, "from_whitelist", false},
    };
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        serve_dns(dns);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const Installation site;
            site.admin("from_blacklist.lst", row.admin_blacklist);
            site.user("from_whitelist.lst", row.user_whitelist);
            // Holds for the process and not for the installation, so it is set for every row and
            // put back to the build's value with 0 as soon as the request is done.
            qv_cache_set_match_budget(row.budget);
            Msg msg;
            msg.from = row.from;
            LogCapture log;
            // The visits are a running total, so only the difference across the request counts.
            const uint64_t before = trex_visits();
            const Reply reply = exchange(request(rcpt_args(msg)));
            const uint64_t visits = trex_visits() - before;
            qv_cache_set_match_budget(0);
            EXPECT_TRUE(reply.answered);
            EXPECT_EQ(reply.result, row.result);
            EXPECT_EQ(reply.hit, row.hit);
            // The full text is expected, with the budget in force and the path of Alice's list.
            // The administrator's list may never be the one named.
            const std::string report =
                "matching budget of " + std::to_string(row.budget != 0 ? row.budget
                                                                       : QV_REQUEST_MATCH_BUDGET) +
                " node visits spent in [" + site.trees.user_path("from_whitelist.lst") +
                "]: the wildcard entries and patterns left at its level count as no match";
            // Other error lines are passed over here; this test makes a claim only about those
            // that mention the budget.
            std::vector<std::string> reports;
            for (const std::string &line : log.messages(3)) {
                if (line.find("matching budget") != std::string::npos) reports.push_back(line);
            }
            EXPECT_EQ(reports, row.reported ? std::vector<std::string>{report}
                                            : std::vector<std::string>{});
            // With the small budget two levels were checked, so at most 6,000,000 visits may have
            // been spent.
            if (row.budget != 0) {
                // The administrator's level and Alice's.
                EXPECT_LE(visits, 2 * row.budget);
            } else {
                // Ordinary lists leave the budget nearly whole.
                EXPECT_LT(visits, QV_REQUEST_MATCH_BUDGET / 10) << visits;
            }
        }
    });
}

// The entries of the administrator's black list answer as they always have, each alone in the
// list, whether the connection child reads it or the listener prepared it: letter case on
// either side of a wildcard entry, the characters an expression keeps ('+', '?', '^'), and an
// entry without '*' compared whole regardless of case.
TEST(RecipientStage, EntriesOfTheAdministratorsBlackListAnswerAsAlways) {
    struct Row {
        const char *entry;
        const char *from;
        bool refused;
    };
    // A pattern has to cover the whole address, so ".example.org" is not refused by
    // "*@spammer.example". In "a+b*" the '+' repeats the 'a': "aab" matches, a literal "a+b" does
    // not. "sp?ammer" makes the 'p' optional and so fits "spammer". In the last row there is no
    // '*', so the dot stands for itself and does not match the 'X'.
    const Row rows[] = {
        {"*@Spammer.example", "x@spammer.example", true},
        {"*@spammer.example", "x@SPAMMER.example", true},
        {"*@spammer.example", "x@spammer.example.org", false},
        {"a+b*@x.example", "aab@x.example", true},
        {"a+b*@x.example", "a+b@x.example", false},
        {"*@sp?ammer.example", "x@spammer.example", true},
        {"^*@spammer.example", "x@spammer.example", false},
        {"Ceo@Spammer.Example", "ceo@spammer.example", true},
        {"ceo@spammer.example", "ceo@spammerXexample", false},
    };
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        serve_dns(dns);
        for (const Row &row : rows) {
            // Every entry is judged twice, first read from the file during the request and then
            // from the copy prepared beforehand. Both ways must give the same answer.
            for (const bool prepared : {false, true}) {
                SCOPED_TRACE(testing::Message() << row.entry << " ~ " << row.from
                                                << (prepared ? ", prepared" : ""));
                const Installation site;
                site.admin("from_blacklist.lst", std::string(row.entry) + "\n");
                // Has to come after the list was written, or the prepared copy would lack the
                // entry under test.
                if (prepared) qv_cache_refresh_admin();
                Msg msg;
                msg.from = row.from;
                const Reply reply = exchange(request(rcpt_args(msg)));
                // Drops the prepared copy before the next round, whose installation has a
                // different list under its own root.
                qv_cache_forget_admin();
                // 4 is the refusal and 1 the pass, with the rule's name given only for the
                // refusal.
                EXPECT_EQ(reply.result, row.refused ? 4u : 1u);
                EXPECT_EQ(reply.hit, row.refused ? "from_blacklist" : "");
            }
        }
    });
}

}  // namespace
