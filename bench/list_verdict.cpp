// The recipient verdict of the daemon's connection child (a request packet in on a socket pair,
// child_proc, the answer out) over large lists, as a hosting user may write them. Every match of
// one request draws on the request's matching budget (QV_MATCH_BUDGET node visits); each row
// prints the node visits its verdict spent ("visits") beside its time.
//
//   - ordinary lists: the administrator's black list and the hosting user's white list, each of
//     30,000 entries, exact addresses and wildcard entries of several forms
//     (qvtest::ordinary_list), the sender's domain last in the white list (the message is
//     exempt), for a sender of an everyday length and one of 1,000 characters;
//   - the hostile list: the user's white list of 400 entries '(a|a)+' x 160 'b*', each of which
//     takes a match's whole bound of 1,000,000 visits, then the sender's domain; a sender of 2,000
//     characters. The budget ends it (the message passes);
//   - the same hostile entries, only 10 of them, without the budget: what each entry costs when
//     nothing bounds the request as a whole (the 400 would take forty times as long).
//
// Beside them, one process start measured in the same run: what the listener pays anyway to fork
// the child. The client's IP is answered by the test DNS server in a private network namespace,
// in which the whole benchmark runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/baseline.h"
#include "bench/dns_sandbox.h"
#include "engine/qv_file_cache.h"
#include "library/hf_clibs.h"
#include "library/tiny_rex.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/support/dns_server.h"

namespace {

constexpr char kClient[] = "192.0.2.7";

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::string hostile_entries(int count) {
    std::string entry;
    for (int i = 0; i < 160; ++i) entry += "(a|a)+";
    entry += "b*\n";
    std::string text;
    for (int i = 0; i < count; ++i) text += entry;
    return text;
}

// Verdicts of a recipient of the user's domain from `sender`, with the lists given, each counted
// by the answer it got. `budget` 0 is the build's.
void verdicts(benchmark::State &state, const std::string &admin_blacklist,
              const std::string &user_whitelist, const std::string &sender, uint64_t budget) {
    hf_set_log_callback(nullptr);
    const daemontest::Installation site;
    site.admin("control/rl_count_limit", "65535\n");
    site.admin("from_blacklist.lst", admin_blacklist);
    site.user("from_whitelist.lst", user_whitelist);
    const std::string bytes = daemontest::request(
        {"R", daemontest::kSuuid, kClient, "25", "0", "", "0", "mail.sender.example",
         daemontest::kTuuid, sender, "ann@hosted.example", "1"});
    qv_cache_set_match_budget(budget);
    int exempt = 0;
    int passed = 0;
    int64_t n = 0;
    const uint64_t before = trex_visits();
    for (auto _ : state) {
        const daemontest::Reply reply = daemontest::exchange(bytes);
        exempt += reply.result == RESPONSE_EXEMPT;
        passed += reply.result == RESPONSE_PASSED;
        if (++n % 1000 == 0) {
            state.PauseTiming();
            site.clear_queue();
            state.ResumeTiming();
        }
    }
    qv_cache_set_match_budget(0);
    const auto per_verdict = [&](double total) {
        return total / static_cast<double>(state.iterations());
    };
    state.counters["visits"] = per_verdict(static_cast<double>(trex_visits() - before));
    state.counters["exempt"] = per_verdict(exempt);
    state.counters["passed"] = per_verdict(passed);
}

const std::string kEveryday = "news@pal.example";
const std::string kThousand = std::string(988, 'a') + "@pal.example";
const std::string kTwoThousand = std::string(1988, 'a') + "@pal.example";

void BM_VerdictOrdinaryLists(benchmark::State &state) {
    verdicts(state, qvtest::ordinary_list(30000, "*@spam.example"),
             qvtest::ordinary_list(30000, "*@pal.example"),
             state.range(0) == 0 ? kEveryday : kThousand, 0);
}
BENCHMARK(BM_VerdictOrdinaryLists)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerdictHostileList(benchmark::State &state) {
    verdicts(state, "", hostile_entries(400) + "*@pal.example\n", kTwoThousand, 0);
}
BENCHMARK(BM_VerdictHostileList)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerdictTenHostileEntriesWithoutBudget(benchmark::State &state) {
    // A budget no request reaches.
    verdicts(state, "", hostile_entries(10) + "*@pal.example\n", kTwoThousand, 1ULL << 40);
}
BENCHMARK(BM_VerdictTenHostileEntriesWithoutBudget)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The whole run takes place in the DNS sandbox.
int main(int argc, char **argv) {
    return qvbench::run_benchmarks_with_dns(argc, argv, [](qvtest::DnsServer &dns) {
        dns.add("7.2.0.192.in-addr.arpa", qvtest::DnsRecord::ptr("mail.sender.example"));
        dns.add("mail.sender.example", qvtest::DnsRecord::a(kClient));
    });
}
