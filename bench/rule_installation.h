// The installation that the rule benchmarks judge against: the administrator's tree and the tree
// of the hosting user Alice with lists of 100 entries each (white and black lists, range files,
// a subject list), pattern files of 200 patterns, the forgery definitions, /etc/localdomains and
// four block maps of 1000 networks, under one test root kept for the life of the process; and a
// typical recipient-stage state at Alice's level whose DNS answers (PTR names, HELO, sender
// domain) earlier rules have already cached, so that no rule asks the network. Beside them, the
// budget of a verdict that the rule benchmarks print next to their figures: one process start.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/hfspamrule.h"
#include "engine/smtp_state.h"
#include "library/hf_list.h"
#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"

namespace rulebench {

inline void write_patterns(const std::string &path, const std::string &stem, int count) {
    FILE *file = fopen(path.c_str(), "w+be");
    if (file == nullptr || !trs_set_header(file)) abort();
    for (int i = 0; i < count; ++i) {
        const std::string pattern = stem + std::to_string(i) + "[0-9]+\\.example\\.net$";
        TRex *exp = trex_compile_ex(pattern.c_str(), 0);
        if (exp == nullptr || !trs_store(file, exp)) abort();
        trex_destroy(exp);
    }
    fclose(file);
}

// A list of `count` entries of the form prefix + number + suffix, with a comment every tenth.
inline std::string list_of(const std::string &prefix, const std::string &suffix, int count) {
    std::string text = "# entries\n";
    for (int i = 0; i < count; ++i) {
        text += prefix + std::to_string(i) + suffix + "\n";
        if (i % 10 == 0) text += "\tadded by the administrator\n";
    }
    return text;
}

struct Installation {
    ruletest::EngineHooks hooks;
    qvtest::TempRoot root;
    std::string home = root.mkdirs("/home/alice");

    Installation() {
        root.mkdirs("/home/alice/quorvane");
        const std::string user_dir = home.substr(root.dir().size()) + "/quorvane/";
        for (const std::string &dir : {std::string("/etc/quorvane/"), user_dir}) {
            root.write(dir + "from_whitelist.lst", list_of("friend", "@example.org", 100));
            root.write(dir + "from_blacklist.lst", list_of("*@spam", ".example", 100));
            root.write(dir + "helo_blacklist.lst", list_of("helo", ".example", 100));
            root.write(dir + "hostname_blacklist.lst", list_of("*.pool", ".example", 100));
            root.write(dir + "ip_whitelist.lst", list_of("192.0.2.", "", 100));
            root.write(dir + "ip_blacklist.lst", list_of("198.51.100.", "", 100));
            root.write(dir + "country_blacklist.lst", "CN\nRU\nKP\n");
            root.write(dir + "to_whitelist.lst", list_of("postmaster", "@*", 100));
            root.write(dir + "subject_header_blacklist.lst", list_of("contains:offer", "", 100));
            root.write(dir + "attachment_extensions_blacklist.lst", ".exe\n.scr\n.js\n.vbs\n");
            std::vector<qvtest::RangeRecord> ranges;
            for (int i = 0; i < 100; ++i) {
                const std::string net = "10.1." + std::to_string(i);
                ranges.push_back({net + ".0", net + ".9"});
            }
            root.write(dir + "ip_whitelist.range", qvtest::range_file_bytes(ranges));
            root.write(dir + "ip_blacklist.range", qvtest::range_file_bytes(ranges));
        }
        root.mkdirs("/etc/quorvane/dynaregex");
        write_patterns(root.path("/etc/quorvane/dynaregex/dyna.cregexes"), "dyn", 200);
        write_patterns(root.path("/etc/quorvane/dynaregex/spam.cregexes"), "bulk", 200);
        write_patterns(root.path("/etc/quorvane/dynaregex/confirmed.cregexes"), "pool", 200);
        write_patterns(root.path("/etc/quorvane/dynaregex/exempt.cregexes"), "static", 50);
        std::string definitions;
        for (int i = 0; i < 100; ++i) {
            definitions += "bank" + std::to_string(i) + ".example: 192.0.2.0/24, 10.0.0.0/8\n";
        }
        root.write("/etc/quorvane/control/valid_domain_ips", definitions);
        root.write("/etc/localdomains", list_of("hosted", ".example", 100));
        qvtest::BlockMapWriter map;
        for (int i = 0; i < 1000; ++i) {
            map.add("100." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24");
        }
        root.mkdirs("/var/cache/qbl");
        for (const char *number : {"37", "43", "44", "45"}) {
            map.write(root.path(std::string("/var/cache/qbl/") + number));
        }
    }
};

inline Installation &installation() {
    static Installation i;
    return i;
}

inline char *copy(const char *text) { return strdup(text); }

// A message from a well-configured sender to a hosted recipient, its DNS answers cached.
inline smtp_state *typical_state() {
    smtp_state *s = new_smtp_state();
    s->ip_addr = copy("203.0.113.25");
    s->port = copy("25");
    s->helo = copy("mail.sender.example");
    s->mail_from = copy("news@sender.example");
    s->rcpt_to = copy("ann@hosted7.example");
    s->country = copy("DE");
    s->subject_header = copy("Minutes of the meeting");
    s->from_header_addr = copy("news@sender.example");
    s->to_header = copy("ann@hosted7.example");
    hf_append_list_entry(&s->attachments_list, "minutes.pdf", sizeof "minutes.pdf", true);
    s->ptr_list = static_cast<char **>(calloc(3, sizeof(char *)));
    s->ptr_list[0] = copy("mail.sender.example");
    s->ptr_list[1] = copy("mx2.sender.example");
    s->rdns_resolves = RESOLVE_YES;
    s->helo_resolves = RESOLVE_YES;
    s->mail_resolves = RESOLVE_YES;
    s->routable = 1;
    s->state = SMTP_STAGE_RCPT;
    s->rcpt_count = 1;
    smtp_state_set_level(s, installation().home.c_str(), getuid());
    return s;
}

}  // namespace rulebench
