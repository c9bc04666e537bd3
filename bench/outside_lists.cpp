// Lists that the daemon builds from input others control, at two sizes each: the To header of
// an end-of-data request split into names and addresses (the sender writes it), the rule list of
// a statistics packet (the peer writes it) and the forgery definitions (the mirror writes them,
// and a check loads them per request). The time per item (the inverse of items_per_second)
// stays the same from the small size to the large one when the cost grows linearly. Beside them,
// one process start measured in the same run.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "bench/baseline.h"
#include "daemon/qvd-funcs.h"
#include "daemon/qvd-spamassassin.h"
#include "engine/smtp_state.h"
#include "known_sender_forgery/known_sender_forgery_funcs.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "tests/daemon/stats_wire.h"
#include "tests/support/qv_test.h"

namespace {

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ToHeaderSplit(benchmark::State &state) {
    const int items = static_cast<int>(state.range(0));
    std::string header;
    for (int i = 0; i < items; ++i) {
        const std::string n = std::to_string(i);
        header.append(i > 0 ? ",N" : "N").append(n).append(" <a").append(n).append("@example.org>");
    }
    for (auto _ : state) {
        smtp_state *s = new_smtp_state();
        s->to_header = strdup(header.c_str());
        benchmark::DoNotOptimize(parse_to_header(s));
        destroy_smtp_state(s);
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["header_bytes"] = static_cast<double>(header.size());
}
BENCHMARK(BM_ToHeaderSplit)->Arg(1000)->Arg(16000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatsPacketRead(benchmark::State &state) {
    const int rules = static_cast<int>(state.range(0));
    statstest::Wire wire;
    for (int i = 0; i < rules; ++i) wire.rules.push_back({"HF_RULE_" + std::to_string(i), 0.5f});
    const std::string bytes = wire.bytes();
    hf_unique_fd fd(memfd_create("stats", MFD_CLOEXEC));
    if (!fd || write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("cannot hold the packet");
        return;
    }
    for (auto _ : state) {
        lseek(fd.get(), 0, SEEK_SET);
        qvd_stats_packet *packet = qvd_read_stats_packet(fd.get());
        benchmark::DoNotOptimize(packet);
        qvd_stats_packet_destroy(packet);
    }
    state.SetItemsProcessed(state.iterations() * rules);
    state.counters["packet_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_StatsPacketRead)->Arg(1000)->Arg(16000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ForgeryDefinitionsLoad(benchmark::State &state) {
    const int lines = static_cast<int>(state.range(0));
    qvtest::TempRoot root;
    std::string text;
    for (int i = 0; i < lines; ++i) {
        const std::string low = std::to_string(i % 256);
        text.append("d").append(std::to_string(i)).append(".example: 10.");
        text.append(std::to_string(i / 256 % 256)).append(".").append(low).append(".0/24, ");
        text.append("192.0.2.").append(low).append("\n");
    }
    const std::string path = root.write("/definitions", text);
    hf_set_log_callback(nullptr);
    for (auto _ : state) {
        ksf_domain_ip_sets *sets = ksf_load_list(path.c_str());
        benchmark::DoNotOptimize(sets);
        ksf_destroy_domain_ip_sets(sets);
    }
    state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_ForgeryDefinitionsLoad)
    ->Arg(1000)
    ->Arg(16000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
