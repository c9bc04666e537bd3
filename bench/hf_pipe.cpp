// The pipe runner's cost per run beside a bare process start (fork, execv, waitpid) of the same
// program: what the argument split, the pipes, the reading and the library's start (hf_spawn.h:
// the relay of the program's errors, its own session, limits and descriptors) add to starting a
// child.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "library/hf_pipe.h"

namespace {

constexpr const char *kProgram = "/bin/true";

void drain(int fd, void *) {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

void BM_ProcessStartBaseline(benchmark::State &state) {
    for (auto _ : state) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            char name[] = "true";
            char version[] = "-V";
            char *argv[] = {name, version, nullptr};
            execv(kProgram, argv);
            _exit(1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_ProcessStartBaseline)->Unit(benchmark::kMicrosecond);

void BM_PipeRunner(benchmark::State &state) {
    for (auto _ : state) {
        const int status = hf_pipe(kProgram, "-V \"quoted words\" last", drain, nullptr, nullptr);
        if (status != 0) state.SkipWithError("the program failed");
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PipeRunner)->Unit(benchmark::kMicrosecond);

}  // namespace
