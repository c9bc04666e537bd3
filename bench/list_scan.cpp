// The cost of one list scan as every recipient check makes it: a list file of 100 wildcard
// entries, read and matched entry by entry against a sender address. A hosting user writes their
// own lists, so the hostile row (100 entries '*a*a*a*a*a*a*a*a*a*a*b', each a pattern that a
// backtracking matcher could take exponential time over) must stay close to the ordinary one.
// Baseline: opening and closing the same list file.
//
// A hosting user may also make a list as large as they like: the user-level row is a list of 100
// ordinary entries followed by a hole up to 8 GiB (a sparse file that takes no disk space), read
// up to the cap of a user's list (QV_USER_LIST_MAX_BYTES). Beside it, the verdict's budget: one
// process start, measured in the same run.
//
// A list prepared for lookups, as a request's copy keeps it (engine/qv_list_index.h): one lookup
// of an everyday sender that no entry matches, in a list of 30 and in one of 30,000 of the
// entries administrators and hosting users write (qvtest::ordinary_list), each entry a key the
// lookup may have to probe for.
//
// How long a spent budget takes: one lookup that spends the whole budget of a request
// (QV_MATCH_BUDGET) and ends there, in a hosting user's list at the cap of a user's list, every
// line '*aa*b*', each entry a candidate for a sender of 4,000 'a'; and in a list of 510 entries
// whose pieces have 510 lengths, each a candidate for a value of 65,535 'a', whose sweep of the
// value spends it. Beside them, the sender's lookup in a list of 30,000 ordinary entries, which
// spends nearly nothing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "bench/baseline.h"
#include "common/qv_list_reader.h"
#include "engine/quorvane-file.h"
#include "engine/qv_list_index.h"
#include "library/tiny_rex.h"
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

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 100 ordinary entries, none of which matches, then a hole up to 8 GiB, in a user's tree.
void BM_UserListScanOfAnEightGiBList(benchmark::State &state) {
    qvtest::TempRoot root;
    const std::string home = root.mkdirs("/home/alice");
    root.mkdirs("/home/alice/quorvane");
    std::string content;
    for (int i = 0; i < 100; ++i) content += "*@domain" + std::to_string(i) + ".example\n";
    const std::string path = root.write("/home/alice/quorvane/from_blacklist.lst", content);
    if (truncate(path.c_str(), 8LL << 30) != 0) {
        state.SkipWithError("cannot make the sparse list");
        return;
    }
    const qv_tree tree{home.c_str(), geteuid()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(__file_contains_line_in(&tree, "from_blacklist.lst",
                                                         kSender.c_str(), __wildcardmatch));
    }
}
BENCHMARK(BM_UserListScanOfAnEightGiBList)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One lookup in a prepared list of state.range(0) ordinary entries, none of which matches.
void BM_PreparedListLookup(benchmark::State &state) {
    const std::string list = qvtest::ordinary_list(static_cast<int>(state.range(0)), "*@x.example");
    qv_prepared_list prepared(list, QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS | QV_LIST_TAB_COMMENTS);
    prepared.prepare(list, __wildcardmatch);
    for (auto _ : state) {
        benchmark::DoNotOptimize(prepared.find(list, "news@pal.example", __wildcardmatch));
    }
}
BENCHMARK(BM_PreparedListLookup)->Arg(30)->Arg(30000)->Unit(benchmark::kMicrosecond);

// One lookup on a budget of a request, in a prepared list: state.range(0) 0, the hostile list at
// the cap, each entry a candidate for a sender of 4,000 'a'; 1, 510 entries of a key of 511 'a'
// and a piece of another length each, against a value of 65,535 'a', which the sweep of the value
// spends the budget on; otherwise that many ordinary entries, against the sender of 4,000 'a'.
void BM_PreparedListLookupOnABudget(benchmark::State &state) {
    std::string list;
    std::string value = std::string(4000, 'a') + "@remote.example";
    if (state.range(0) == 0) {
        while (list.size() + 7 <= QV_USER_LIST_MAX_BYTES) list += "*aa*b*\n";
    } else if (state.range(0) == 1) {
        for (int i = 1; i <= 510; ++i) {
            list += "*" + std::string(511, 'a') + "*" + std::string(i, 'b') + "*\n";
        }
        value = std::string(65535, 'a');
    } else {
        list = qvtest::ordinary_list(static_cast<int>(state.range(0)), "*@x.example");
    }
    qv_prepared_list prepared(list, QV_LIST_ENTRIES | QV_LIST_HASH_COMMENTS | QV_LIST_TAB_COMMENTS);
    prepared.prepare(list, __wildcardmatch);
    trex_budget budget;
    trex_budget *const outer = trex_use_budget(&budget);
    uint64_t spent = 0;
    for (auto _ : state) {
        trex_set_budget(QV_MATCH_BUDGET);
        benchmark::DoNotOptimize(prepared.find(list, value.c_str(), __wildcardmatch));
        spent += QV_MATCH_BUDGET - budget.left;
    }
    trex_use_budget(outer);
    state.counters["steps"] = static_cast<double>(spent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PreparedListLookupOnABudget)
    ->Arg(0)
    ->Arg(1)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
