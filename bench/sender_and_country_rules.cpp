// Costs of the rules that do their own work, over a typical state whose DNS answers are already
// cached (no network): one pass of the fourteen envelope, HELO and sender rules (they read the
// panel's local domains and the forgery definitions at every check), the subject black list of a
// hosting user (100 lines), and the country access list of the AUTH stage (the administrator's
// and the user's lists, the server's country, a small country database; the cost of a lookup in
// a large one is in the lookups benchmark). Beside them, measured in the same run: one
// open+close pair of a file, and one process start (posix_spawn of /bin/true and its wait), the
// budget of a whole verdict.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/baseline.h"
#include "common/hf_geoip.h"
#include "engine/hfspamrule.h"
#include "engine/rule_block_all_mail.h"
#include "engine/rule_block_ip_in_addr.h"
#include "engine/rule_block_mail_from_self.h"
#include "engine/rule_block_nonauth_ipv6.h"
#include "engine/rule_country_auth.h"
#include "engine/rule_known_sender_forgery.h"
#include "engine/rule_local_require_auth.h"
#include "engine/rule_mail_from_strict_addr_parse.h"
#include "engine/rule_require_full_addr.h"
#include "engine/rule_require_helo.h"
#include "engine/rule_require_local_sender_domain.h"
#include "engine/rule_resolve_helo_domain.h"
#include "engine/rule_rfc_mail_from.h"
#include "engine/rule_subject_header_blacklist.h"
#include "engine/rule_valid_from_domain.h"
#include "engine/rule_valid_helo_domain.h"
#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "tests/engine/rule_fixtures.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/qv_test.h"

extern char **environ;

namespace {

// The installation root every benchmark reads, made once.
struct Setup {
    qvtest::TempRoot root;
    std::string home = root.mkdirs("/home/alice");
    std::string user_dir = root.mkdirs("/home/alice/quorvane/control");

    Setup() {
        std::string domains;
        for (int i = 0; i < 200; ++i) domains += "customer" + std::to_string(i) + ".example\n";
        root.write("/etc/localdomains", domains);
        std::string definitions;
        for (int i = 0; i < 200; ++i) {
            definitions += "bank" + std::to_string(i) + ".example:192.0." + std::to_string(i) +
                           ".0/24,198.51.100." + std::to_string(i) + "\n";
        }
        root.write(KSF_DEFINITIONS_FILE, definitions);
        std::string subjects;
        const char *types[] = {"contains", "matches", "begins", "ends"};
        for (int i = 0; i < 100; ++i) {
            subjects += std::string(types[i % 4]) + ":offer number " + std::to_string(i) + "\n";
        }
        qvtest::write_file(home + "/quorvane/subject_header_blacklist.lst", subjects);
        root.write("/etc/quorvane/control/country_auth.acl", "*:allow\nCN:deny\nRU:deny\n");
        qvtest::write_file(user_dir + "/country_auth.acl", "*:deny\nDE:allow\nFR:allow\n");
        root.write("/etc/quorvane/control/default_server_country", "US\n");
        root.mkdirs("/etc/quorvane/db");
        qvtest::write_country_db(root.path(HF_GEOIP_DATABASE),
                                 {{"38.0.0.0/8", "US"}, {"81.0.0.0/8", "DE"}, {"82.0.0.0/8", "FR"}});
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_OpenCloseBaseline(benchmark::State &state) {
    const std::string path = setup().root.path("/etc/localdomains");
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseBaseline)->Unit(benchmark::kMicrosecond);

// An outside client sending to a local domain from a domain that is neither local nor restricted,
// so every list is read to its end and no rule fires; its HELO and sender domain were already
// resolved in this request.
void BM_EnvelopeRulesPass(benchmark::State &state) {
    setup();
    const rule_eval rules[] = {
        rule_block_all_mail,       rule_block_ip_in_addr,  rule_require_helo,
        rule_valid_helo_domain,    rule_resolve_helo_domain, rule_block_mail_from_self,
        rule_require_full_addr,    rule_mail_from_strict_addr_parse, rule_rfc_mail_from,
        rule_valid_from_domain,    rule_known_sender_forgery, rule_local_require_auth,
        rule_require_local_sender_domain, rule_block_nonauth_ipv6,
    };
    qvtest::unique_state smtp = qvtest::make_state({.ip = "38.16.5.9",
                                                    .helo = "mail.customer150.example",
                                                    .from = "info@partner.example",
                                                    .rcpt = "sales@customer7.example",
                                                    .routable = true,
                                                    .helo_resolves = RESOLVE_YES,
                                                    .mail_resolves = RESOLVE_YES});
    int hits = 0;
    for (auto _ : state) {
        smtp->rfc = 0;  // the syntax cache is the request's, like the DNS answers
        for (const rule_eval rule : rules) hits += rule(smtp.get());
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_EnvelopeRulesPass)->Unit(benchmark::kMicrosecond);

void BM_SubjectBlacklist(benchmark::State &state) {
    Setup &s = setup();
    qvtest::unique_state smtp = qvtest::make_state({.subject = "Our best offer this week"});
    smtp_state_set_level(smtp.get(), s.home.c_str(), geteuid());
    for (auto _ : state) benchmark::DoNotOptimize(rule_subject_header_blacklist(smtp.get()));
}
BENCHMARK(BM_SubjectBlacklist)->Unit(benchmark::kMicrosecond);

// Arg 1: the state holds the client's country, as the daemon builds it; arg 0: the rule looks it
// up in the country database.
void BM_CountryAuth(benchmark::State &state) {
    Setup &s = setup();
    qvtest::unique_state smtp = qvtest::make_state({.ip = "38.16.5.9"});
    smtp_state_set_level(smtp.get(), s.home.c_str(), geteuid());
    const bool known = state.range(0) != 0;
    for (auto _ : state) {
        if (!known) {
            free(smtp->country);
            smtp->country = nullptr;
        }
        benchmark::DoNotOptimize(rule_country_auth(smtp.get()));
    }
}
BENCHMARK(BM_CountryAuth)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
