// One statistics packet counted in the rule-hit store as a connection child does it: lock, open,
// the totals and three rule counters, close (commit). Baselines: opening and closing the store,
// and starting a process (the budget of one request).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/baseline.h"
#include "daemon/qvd-spamassassin.h"
#include "tests/support/qv_test.h"

namespace {

qvd_stats_packet *typical_packet() {
    qvd_stats_packet *p = static_cast<qvd_stats_packet *>(calloc(1, sizeof *p));
    p->hf_score = 3.5f;
    for (const char *name : {"HF_URI_SHORTENER", "HF_FREEMAIL_REPLYTO", "HF_BULK_HEADERS"}) {
        qvd_hf_rule *rule = static_cast<qvd_hf_rule *>(calloc(1, sizeof *rule));
        rule->name = strdup(name);
        hf_append_list_entry(&p->hf_rules, rule, sizeof *rule, false);
    }
    p->num_hf_rules = 3;
    return p;
}

void BM_OpenCloseStore(benchmark::State &state) {
    qvtest::TempRoot root;
    root.mkdirs("/var/log/quorvane");
    qvd_stats_packet *p = typical_packet();
    qvd_record_stats_packet(p);
    qvd_stats_packet_destroy(p);
    const std::string path = root.path("/var/log/quorvane/sahits.stats");
    for (auto _ : state) close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}
BENCHMARK(BM_OpenCloseStore);

BENCHMARK(qvbench::BM_ProcessStartBaseline)->Name("BM_ProcessStart")->UseRealTime();

void BM_RecordStatsPacket(benchmark::State &state) {
    qvtest::TempRoot root;
    root.mkdirs("/var/log/quorvane");
    qvd_stats_packet *p = typical_packet();
    for (auto _ : state) benchmark::DoNotOptimize(qvd_record_stats_packet(p));
    qvd_stats_packet_destroy(p);
}
BENCHMARK(BM_RecordStatsPacket)->UseRealTime();

}  // namespace
