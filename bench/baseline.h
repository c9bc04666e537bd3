// The baseline that benchmarks set their figures beside: one process start, a posix_spawn of
// /bin/true and its reaping. Register it in wall time:
//
//     BENCHMARK(qvbench::BM_ProcessStartBaseline)->Name("BM_ProcessStartBaseline")->UseRealTime();
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvbench {

inline void BM_ProcessStartBaseline(benchmark::State &state) {
    char name[] = "true";
    char *const argv[] = {name, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start /bin/true");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

}  // namespace qvbench
