// The connection child judges with the request's copies of the files it reads (and the
// listener's copies of the administrator's) exactly as it judges reading every file at every use:
// the same answers, log lines and qvlog lines, over an installation where every rule runs at both
// levels with lists, wildcards, range files, pattern files, block maps, forgery definitions and
// access lists, for requests of every stage that pass, hit at either level, or are exempt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/hfspamrule.h"
#include "engine/qv_file_cache.h"
#include "library/hf_list.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"

namespace {

using daemontest::exchange;
using daemontest::Installation;
using daemontest::kSuuid;
using daemontest::kTuuid;
using daemontest::request;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;

// The DNS rows of the test tie this address to mail.sender.example both ways, by PTR and by A
// record, so a request from it has a host name that resolves back to it.
constexpr char kIp[] = "192.0.2.7";

// Every rule of the registry, one name a line.
std::string every_rule() {
    // The names come from the linked registry itself, so a rule added there joins the comparison
    // without an edit here. Entries with no eval function are passed over, and block_all_mail is
    // left out by name.
    std::string names;
    for (const hf_list *entry = rule_list; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule->eval != nullptr && strcmp(rule->name, "block_all_mail") != 0) {
            names += std::string(rule->name) + "\n";
        }
    }
    return names;
}

// The loop writes its files once per level with the same content. The files after it differ
// between the levels or exist at one level only, so an answer can depend on which level was read.
void lay_out(const Installation &site) {
    const std::string rules = every_rule();
    const std::string ranges = qvtest::range_file_bytes({{"10.9.0.0", "10.9.0.255"}});
    for (const char tree : {'a', 'u'}) {
        const auto put = [&](const std::string &name, const std::string &content) {
            if (tree == 'a') {
                site.admin(name, content);
            } else {
                site.user(name, content);
            }
        };
        put("control/rules.enabled", rules);
        put("control/rules.flagonly", "valid_ptr\n");
        // These two numbers are the file names of the block maps written under /var/cache/qbl at
        // the end.
        put("control/qbl.enabled", "37\n43\n");
        put("ip_blacklist.range", ranges);
        put("hostname_blacklist.lst", "*.pool.example\n\tdynamic\n");
        put("helo_blacklist.lst", "bad-helo.example\n");
        put("subject_header_blacklist.lst", "# words\ncontains:offer\n");
        put("attachment_extensions_blacklist.lst", ".exe\n.scr\n");
        put("country_blacklist.lst", "CN\n");
        put("to_whitelist.lst", "postmaster@*\n");
    }
    site.admin("from_blacklist.lst", "# senders\n*@spam.example\n\tbulk\n");
    site.user("from_blacklist.lst", "*@pest.example\n");
    site.admin("from_whitelist.lst", "friend@pal.example\n");
    site.admin("rbl.enabled", "clean.test\n");
    site.admin("control/valid_domain_ips", "bank.example: 10.0.0.0/8\nbroken\n");
    site.admin("control/country_auth.acl", "CN:deny\n");
    site.user("control/country_auth.acl", "DE:deny\n");
    site.admin("control/connect_rules.enabled", "block_ip_in_addr\n");
    site.admin("control/data_rules.enabled", rules);
    const std::string dyna = site.root().path("/etc/quorvane/dynaregex/");
    ruletest::write_patterns(dyna + "dyna.cregexes", {"^dyn[0-9]+\\.", "pool"});
    ruletest::write_patterns(dyna + "spam.cregexes", {"^bulk"});
    ruletest::write_patterns(dyna + "confirmed.cregexes", {"^confirmed"});
    ruletest::write_patterns(dyna + "exempt.cregexes", {"^static"});
    qvtest::BlockMapWriter map;
    map.add("198.51.100.0/24");
    map.write(site.root().path("/var/cache/qbl/37"));
    map.write(site.root().path("/var/cache/qbl/43"));
}

std::vector<std::string> rcpt(const std::string &ip, const std::string &helo,
                              const std::string &from, const std::string &to) {
    // The fields stand in command-line order. The client address is at index 2 and the sender at
    // index 9, the two places judge_all takes its labels from.
    return {"R", kSuuid, ip, "25", "0", "", "0", helo, kTuuid, from, to, "1"};
}

const std::vector<std::vector<std::string>> kRequests = {
    rcpt(kIp, "mail.sender.example", "news@sender.example", "ann@hosted.example"),
    rcpt(kIp, "mail.sender.example", "a@spam.example", "ann@hosted.example"),
    rcpt(kIp, "mail.sender.example", "b@pest.example", "ann@hosted.example"),
    rcpt(kIp, "mail.sender.example", "friend@pal.example", "ann@hosted.example"),
    rcpt(kIp, "mail.sender.example", "x@bank.example", "ann@hosted.example"),
    rcpt(kIp, "bad-helo.example", "news@sender.example", "postmaster@hosted.example"),
    rcpt("10.9.0.4", "mail.sender.example", "news@sender.example", "ann@hosted.example"),
    rcpt("198.51.100.8", "dyn7.pool.example", "news@sender.example", "ann@hosted.example"),
    {"D", kSuuid, kIp, "25", "0", "", "0", "mail.sender.example", kTuuid, "news@sender.example",
     "", "1", "ann@hosted.example", "Special OFFER", "Shop <news@shop.example>",
     "Ann <ann@hosted.example>", "", "invoice.exe"},
    {"C", kSuuid, kIp, "25", "0"},
    {"A", kSuuid, kIp, "587", "1", "ann@hosted.example"},
};

// What the requests gave: each reply and the log lines it wrote, then the qvlog files; the
// installation's root and the source line numbers taken out.
std::vector<std::string> judge_all(bool copies, bool listener) {
    // Each call lays out an installation of its own, so the log files start empty and hold the
    // lines of this run only.
    std::vector<std::string> out;
    const Installation site;
    lay_out(site);
    const std::string root = site.root().dir();
    // Each installation has a different root, so the path must go before two runs can be compared.
    // Then "name.cpp:120 text" becomes "name.cpp text"; a text whose first colon comes after its
    // first blank keeps it.
    const auto plain = [&root](std::string text) {
        for (size_t at; (at = text.find(root)) != std::string::npos;) {
            text.replace(at, root.size(), "ROOT");
        }
        const size_t colon = text.find(':');
        const size_t blank = text.find(' ');
        if (colon != std::string::npos && blank != std::string::npos && colon < blank) {
            text.erase(colon, blank - colon);
        }
        return text;
    };
    qv_cache_set_enabled(copies);
    for (const std::vector<std::string> &args : kRequests) {
        // The refresh comes before each request, in the place of the listener's own, so the
        // administrator's copies exist before the request is judged.
        if (listener) qv_cache_refresh_admin();
        LogCapture log;
        // Shorter requests wrap around: with five fields 9 % 5 picks index 4, with six 9 % 6 picks
        // index 3, so the label never reads past the end.
        out.push_back(args[0] + " " + args[2] + " " + args[9 % args.size()] + " -> " +
                      testing::PrintToString(exchange(request(args)).raw));
        for (const qvtest::LogLine &line : log.lines()) out.push_back(plain(line.text));
    }
    // The switch and the administrator's copies outlive this call. Without dropping the copies,
    // the next run could judge with files of an installation that is gone.
    qv_cache_set_enabled(true);
    qv_cache_forget_admin();
    for (const char *name : {"qvlog", "qvdatalog", "qvauthlog"}) {
        out.push_back(name + std::string(":\n") + plain(site.log(name)) +
                      plain(site.user_log(name)));
    }
    return out;
}

TEST(RequestCopies, TheChildJudgesAsIfItReadEveryFileAtEveryUse) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        dns.add("7.2.0.192.in-addr.arpa", DnsRecord::ptr("mail.sender.example"));
        dns.add("mail.sender.example", DnsRecord::a(kIp));
        for (const char *domain :
             {"sender.example", "pal.example", "bank.example", "pest.example"}) {
            dns.add(domain, DnsRecord::mx(10, "mail.sender.example"));
        }
        dns.add("8.100.51.198.in-addr.arpa", DnsRecord::ptr("dyn7.pool.example"));
        dns.add("dyn7.pool.example", DnsRecord::a("198.51.100.8"));
        // The run without copies is the yardstick; both runs with copies must equal it entry by
        // entry, in the same order.
        const std::vector<std::string> read_every_time = judge_all(false, false);
        EXPECT_EQ(judge_all(true, false), read_every_time);
        EXPECT_EQ(judge_all(true, true), read_every_time);
        // The rows judge something: passes, hits at both levels, exemptions.
        std::string all;
        // Only the labelled answers are searched, so a rule's name in some other log line does not
        // count as a hit.
        for (const std::string &line : read_every_time) {
            if (line.find(" -> ") != std::string::npos) all += line + "\n";
        }
        // The printed reply ends with the hit's name and a closing quote. A pass has neither
        // message nor hit: after the result's low byte come its three zero bytes and two zero
        // lengths of two bytes, seven NULs in all.
        for (const char *hit : {"\\0\\0\\0\\0\\0\\0\\0\"", "from_blacklist\"", "from_whitelist\"",
                                "to_whitelist\"", "ip_blacklist\"", "hostname_blacklist\"",
                                "known_sender_forgery\"", "country_auth\""}) {
            EXPECT_NE(all.find(hit), std::string::npos) << hit << "\n" << all;
        }
    });
}

}  // namespace
