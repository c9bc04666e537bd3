// The cost of the rules: one pass of every registered rule over a typical recipient-stage state
// at a hosting user's level, whose DNS answers (PTR names, HELO, sender domain) earlier rules of
// the request have already cached, so no rule asks the network. Every rule opens and reads its
// files anew, as in the daemon: lists of 100 entries at both levels, pattern files of 200
// patterns, range files, block maps, the forgery definitions and /etc/localdomains. Beside it,
// the verdict's budget: one process start (posix_spawn of /bin/true and its reaping), measured in
// the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "bench/baseline.h"
#include "bench/rule_installation.h"
#include "engine/hfspamrule.h"
#include "engine/smtp_state.h"
#include "library/hf_clibs.h"

namespace {

using rulebench::installation;
using rulebench::typical_state;

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_EveryRuleOnePass(benchmark::State &state) {
    installation();
    hf_set_log_callback(nullptr);
    hf_list *rules = create_rule_list();
    smtp_state *s = typical_state();
    int hits = 0;
    for (auto _ : state) {
        for (const hf_list *entry = rules; entry != nullptr; entry = entry->next) {
            const auto *rule = static_cast<const spam_rule *>(entry->data);
            if (rule->eval != nullptr && rule->eval(s)) ++hits;
        }
    }
    state.counters["hits_per_pass"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations());
    destroy_smtp_state(s);
    hf_destroy_list(&rules, [](void *rule) { destroy_rule(static_cast<spam_rule *>(rule)); });
}
BENCHMARK(BM_EveryRuleOnePass)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
