// A run of the metrics client with nothing to post (the live metrics equal its cache: what each
// run of the periodic updater costs while nothing changes) beside the start of a program that
// does nothing, both started the same way. The cache holds the metrics of this build, so the
// client never reaches curl, which is a failing stand-in here: a run that would post fails.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/baseline.h"
#include "library/hf_hashmap.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

// The metrics of this build with the panel version below and the product switched on.
const std::vector<std::pair<const char *, const char *>> kMetrics = {
    {"PMCLIENTVERSION", "2"},   {"QVVER", QV_VERSION},       {"QVTIER", QV_EDITION_TIER},
    {"OS", QV_DISTRIBUTION_LABEL}, {"ARCH", "x86_64"},       {"MTA", "EXIM"},
    {"PANEL", "CPANEL"},        {"PANELTIER", "Unknown"},    {"PANELVER", "11.110.0.5"},
    {"QVENABLED", "1"},
};

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_MetricsClientNothingToPost(benchmark::State &state) {
    qvtest::TempRoot root;
    root.write("/usr/bin/curl", "#!/bin/sh\nexit 7\n", 0755);
    root.write("/usr/local/cpanel/version", "11.110.0.5\n");
    root.write("/etc/quorvane/control/enabled", "1\n");
    hf_hashmap *cache = hf_map_create(0, 0);
    for (const auto &[key, value] : kMetrics) {
        hf_map_store_ex(cache, key, value, std::string(value).size() + 1, true, nullptr);
    }
    const bool saved =
        hf_map_save(cache, root.path("/etc/quorvane/control/.metrics.cache").c_str(), true);
    hf_map_destroy(cache);
    if (!saved) state.SkipWithError("the cache could not be written");
    for (auto _ : state) {
        const qvtest::ProgramRun run = qvtest::run_program("quorvane-metrics-client", {});
        if (run.status != 0) state.SkipWithError("the client did not find its metrics unchanged");
    }
}
BENCHMARK(BM_MetricsClientNothingToPost)->Unit(benchmark::kMillisecond);

}  // namespace
