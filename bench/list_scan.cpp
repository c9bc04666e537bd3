// The cost of one list scan as every recipient check makes it: a list file of 100 wildcard
// entries, read and matched entry by entry against a sender address. A hosting user writes their
// own lists, so the hostile row (100 entries '*a*a*a*a*a*a*a*a*a*a*b', each a pattern that a
// backtracking matcher could take exponential time over) must stay close to the ordinary one.
// Baseline: opening and closing the same list file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "engine/quorvane-file.h"
#include "tests/support/qv_test.h"

namespace {

// A sender with the longest local part an address may have.
const std::string kSender = std::string(64, 'a') + "@example.com";

struct ListFile {
    qvtest::TempRoot root;
    std::string dir = root.mkdirs("/etc/quorvane");

    explicit ListFile(const std::string &entry_of_100) {
        std::string content;
        for (int i = 0; i < 100; ++i) content += entry_of_100 + "\n";
        root.write("/etc/quorvane/from_whitelist.lst", content);
    }
    ListFile(const char *prefix, const char *suffix) {
        std::string content;
        for (int i = 0; i < 100; ++i) content += prefix + std::to_string(i) + suffix + "\n";
        root.write("/etc/quorvane/from_whitelist.lst", content);
    }
};

void BM_OpenCloseBaseline(benchmark::State &state) {
    ListFile list("*@example", ".net");
    const std::string path = list.dir + "/from_whitelist.lst";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseBaseline);

void scan(benchmark::State &state, const ListFile &list) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(__file_contains_line(list.dir.c_str(), "from_whitelist.lst",
                                                      kSender.c_str(), __wildcardmatch));
    }
}

// 100 ordinary wildcard entries ("*@domain0.example" ...), none of which matches.
void BM_ListScanOrdinary(benchmark::State &state) {
    const ListFile list("*@domain", ".example");
    scan(state, list);
}
BENCHMARK(BM_ListScanOrdinary)->Unit(benchmark::kMicrosecond);

// 100 hostile entries, none of which matches.
void BM_ListScanHostile(benchmark::State &state) {
    const ListFile list("*a*a*a*a*a*a*a*a*a*a*b");
    scan(state, list);
}
BENCHMARK(BM_ListScanHostile)->Unit(benchmark::kMicrosecond);

}  // namespace
