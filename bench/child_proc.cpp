// The cost of one recipient-stage request to the daemon's connection child: a request packet in
// on a socket pair, child_proc, the verdict out, with the qvlog line and the counters written
// globally and in the hosting user's logs and the rate-limit event queued. The installation is the
// rule benchmark's (every rule with a check enabled at both levels, block maps, lists of 100
// entries, pattern files) with the recipient's domain protected for Alice; the client is outside
// the exempt network, every rule and two DNS block lists run, and nothing fires, so every step
// of the verdict is taken. Every DNS question (the client's reverse name, the rules' lookups,
// the block lists) is answered by the test DNS server in a private network namespace, in which
// the whole benchmark runs. Beside it, one process start measured in the same run: what the
// listener pays anyway to fork the child.
//
// With "--lay-out <directory>" it measures nothing: it lays the same installation out in a new
// directory below <directory>, with 2,000 protected domains in all (eight to a home, for 250
// homes), prints the directory's path and leaves it there, for bench/client_verdict.sh to run the
// daemon on. The homes are made by root; the script gives them to their users.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/baseline.h"
#include "bench/dns_sandbox.h"
#include "bench/rule_installation.h"
#include "daemon/qvd-funcs.h"
#include "daemon/qvd-packet.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-ds-funcs.h"
#include "engine/quorvane.h"
#include "library/hf_clibs.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/dns_server.h"
#include "tests/support/mmdb_writer.h"

namespace {

constexpr char kClient[] = "203.0.113.25";

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What the rule installation lacks for a daemon: the protected domain, the log, queue and
// database directories, the country database, and the enabled lists of both levels.
void complete_installation(rulebench::Installation &site) {
    const qvtest::TempRoot &root = site.root;
    root.mkdirs("/etc/quorvane/db/queue");
    root.mkdirs("/var/log/quorvane");
    root.mkdirs("/home/alice/quorvane/logs");
    root.mkdirs("/home/alice/quorvane/control");
    root.write("/etc/hosts", "127.0.0.1\tlocalhost\n");
    qvtest::write_country_db(root.path("/etc/quorvane/db/GeoLite2-Country.mmdb"),
                             {{"203.0.113.0/24", "DE"}});
    protectDomain("hosted7.example", site.home.c_str(), true);
    std::string every_rule;
    for (const hf_list *entry = rule_list; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule->eval != nullptr && strcmp(rule->name, "block_all_mail") != 0) {
            every_rule += std::string(rule->name) + "\n";
        }
    }
    const std::string user_dir = site.home.substr(root.dir().size()) + "/quorvane/";
    for (const std::string &dir : {std::string("/etc/quorvane/"), user_dir}) {
        root.write(dir + "control/rules.enabled", every_rule);
        root.write(dir + "control/rules.flagonly", "check_reverse_dns_list\nvalid_ptr\n");
        root.write(dir + "control/qbl.enabled", "37\n43\n44\n45\n");
    }
    root.write("/etc/quorvane/rbl.enabled", "zen.test\nbl.test\n");
}

// The answers of a well-configured sender: reverse name, forward confirmation, HELO and sender
// domain, and block lists that do not list the client.
void serve(qvtest::DnsServer &dns) {
    dns.add("25.113.0.203.in-addr.arpa", qvtest::DnsRecord::ptr("mail.sender.example"));
    dns.add("mail.sender.example", qvtest::DnsRecord::a(kClient));
    dns.add("sender.example", qvtest::DnsRecord::mx(10, "mail.sender.example"));
    dns.add("sender.example", qvtest::DnsRecord::a(kClient));
}

void BM_RecipientRequest(benchmark::State &state) {
    rulebench::Installation &site = rulebench::installation();
    if (!quorvane_init()) {
        state.SkipWithError("no rule registry");
        return;
    }
    qvd_install_hooks();
    hf_set_log_callback(nullptr);
    complete_installation(site);
    const std::string bytes = daemontest::request(
        {"R", daemontest::kSuuid, kClient, "25", "1", "", "0", "mail.sender.example",
         daemontest::kTuuid, "news@sender.example", "ann@hosted7.example", "1"});
    const auto clear_queue = [&site] {
        const std::string dir = site.root.path("/etc/quorvane/db/queue");
        for (const std::string &name : rltest::names_in(dir)) unlink((dir + "/" + name).c_str());
    };
    int passed = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const daemontest::Reply reply = daemontest::exchange(bytes);
        if (reply.result == RESPONSE_PASSED) ++passed;
        if (++n % 1000 == 0) {
            state.PauseTiming();
            clear_queue();
            state.ResumeTiming();
        }
    }
    state.counters["passed_per_request"] =
        static_cast<double>(passed) / static_cast<double>(state.iterations());
    clear_queue();
    quorvane_destroy_rules();
}
BENCHMARK(BM_RecipientRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr int kProtectedDomains = 2000;
constexpr int kDomainsPerHome = 8;

// The installation of BM_RecipientRequest in a directory of its own below `parent`, whose path
// goes to standard output; 0 when it is laid out.
int lay_out(const char *parent) {
    setenv("TMPDIR", parent, 1);
    rulebench::Installation &site = rulebench::installation();
    if (!quorvane_init()) return 1;
    hf_set_log_callback(nullptr);
    complete_installation(site);
    // hosted7.example is Alice's; the other domains belong to homes of their own.
    std::string mirror = site.root.read("/etc/quorvane/db/domain_list");
    for (int i = 1; i < kProtectedDomains; ++i) {
        char domain[32];
        char home[32];
        snprintf(domain, sizeof domain, "site%04d.example", i);
        snprintf(home, sizeof home, "/home/host%03d", i / kDomainsPerHome);
        const std::string path = site.root.mkdirs(home, 0711);
        if (protectDomain(domain, path.c_str(), false) != nullptr) return 1;
        mirror += std::string(domain) + ":" + path + "\n";
    }
    site.root.write("/etc/quorvane/db/domain_list", mirror);
    site.root.keep();
    printf("%s\n", site.root.dir().c_str());
    quorvane_destroy_rules();
    return 0;
}

}  // namespace

// The whole run takes place in the DNS sandbox.
int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--lay-out") == 0) return lay_out(argv[2]);
    return qvbench::run_benchmarks_with_dns(argc, argv, serve);
}
