// The rate limiter's sustained rate: queue files read, stored in the minute buckets and published
// by the collation passes they trigger (one after every 21 operations, each rewriting both rate
// databases with every live entry), in events per second, for a given number of distinct keys
// already in the databases. Beside it, the baseline of one process start (fork, exec of
// /bin/true, wait), measured in the same run. Both are wall-clock figures: a pass waits for its
// databases to reach the disk.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/quorvane-rlentry.h"
#include "daemon/quorvane-rlfuncs.h"
#include "daemon/qvd-rlfork.h"
#include "library/hf_unqlite.h"
#include "tests/support/qv_test.h"

namespace {

// Events queued per timed scan: ten passes' worth.
constexpr int kBatch = 210;

void BM_ProcessStart(benchmark::State &state) {
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string key_of(int direction, long i) {
    return direction == RL_INBOUND ? "10." + std::to_string(i / 65536 % 256) + "." +
                                         std::to_string(i / 256 % 256) + "." +
                                         std::to_string(i % 256)
                                   : "user" + std::to_string(i) + "@example.com";
}

// A rate database holding `count` entries set in the current minute, below their limit.
void fill_database(const std::string &path, int direction, long count) {
    unqlite *db = nullptr;
    unqlite_open(&db, path.c_str(), UNQLITE_OPEN_CREATE | UNQLITE_OPEN_OMIT_JOURNALING);
    const rl_entry entry = {static_cast<uint32_t>(ratelimit_now() / 60 * 60), 1, 0};
    for (long i = 0; i < count; ++i) {
        const std::string key = key_of(direction, i);
        unqlite_kv_store(db, key.data(), static_cast<int>(key.size()), &entry, sizeof entry);
    }
    unqlite_close(db);
}

// Arg: distinct keys in the databases, half client IPs and half AUTH users.
void BM_RateLimiterSustained(benchmark::State &state) {
    qvtest::TempRoot root;
    root.mkdirs("/etc/quorvane/db/queue");
    for (const char *name : {"rl_count_limit", "ra_count_limit"}) {
        root.write(std::string("/etc/quorvane/control/") + name, "1000\n");
    }
    for (const char *name : {"rl_block_timeout", "ra_block_timeout", "rl_flag_timeout",
                             "ra_flag_timeout"}) {
        root.write(std::string("/etc/quorvane/control/") + name, "600\n");
    }
    const long keys = state.range(0);
    fill_database(root.path("/etc/quorvane/db/rl.unqdb"), RL_INBOUND, keys / 2);
    fill_database(root.path("/etc/quorvane/db/ra.unqdb"), RL_OUTBOUND, keys - keys / 2);
    rate_limiter_state limiter;
    long next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i, ++next) {
            const int direction = next % 2 == 0 ? RL_INBOUND : RL_OUTBOUND;
            increment_ratelimit(direction, key_of(direction, next / 2 % (keys / 2)).c_str(), 1);
        }
        state.ResumeTiming();
        __scan_queue(&limiter);
    }
    __free_rate_limiter(&limiter);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_RateLimiterSustained)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
