// Costs of keeping the block maps current: the check of a whole downloaded map before it replaces
// the live one (beside an open+close pair of the same file), and one run of the downloader for a
// list whose archive did not change on a loopback mirror (beside starting a program that does
// nothing).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/baseline.h"
#include "blockmaps/lookup.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

// The sample block list of the test support, its archive on a loopback mirror, and an
// installation root where the downloader already holds that archive and map.
struct Setup {
    qvtest::TempRoot root;
    qvtest::ScopedMirrorEnv env;
    std::string out = root.mkdirs("/var/cache/qbl") + "/";
    std::string map = out + "37";
    std::unique_ptr<qvtest::Mirror> mirror;

    Setup() {
        qvtest::sample_block_list().write(map);
        root.link_programs({"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"});
        root.mkdirs("/tmp");
        root.mkdirs("/var/cache/qbl/incoming");
        const std::string archive = qvtest::bzip2_bytes(qvtest::read_file(map));
        qvtest::write_file(out + "incoming/37.bz2", archive);
        mirror = std::make_unique<qvtest::Mirror>();
        mirror->put("/qbl/37.bz2", archive, time(nullptr) - 3600);
        root.write("/etc/quorvane/qbl/mirror_info", mirror->url("/qbl/") + "\n");
        root.write("/etc/quorvane/qbl/lists_to_update", "37\n");
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_OpenCloseBaseline(benchmark::State &state) {
    for (auto _ : state) {
        const int fd = open(setup().map.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseBaseline);

void BM_ValidMapFile(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(validMapFile(setup().map.c_str()));
}
BENCHMARK(BM_ValidMapFile);

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_QblUpdateUnchangedList(benchmark::State &state) {
    qvtest::ProgramOptions options;
    options.env = qvtest::mirror_env();
    const std::vector<std::string> args = {"-u", setup().out};
    for (auto _ : state) {
        const qvtest::ProgramRun run = qvtest::run_program("qbl_update", args, options);
        if (run.status != 0) state.SkipWithError(run.err.c_str());
    }
}
BENCHMARK(BM_QblUpdateUnchangedList)->Unit(benchmark::kMillisecond);

}  // namespace
