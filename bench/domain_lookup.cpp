// Cost of one lookup of a recipient's domain in the domain protection database of 2,000
// domains (open, shared lock, get, close, the home's directory check), as the daemon makes it for
// every recipient; beside it the cost of one open+close pair of the database file, measured in
// the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/quorvane-ds-funcs.h"
#include "tests/support/qv_test.h"

namespace {

// The database every benchmark reads, made once.
struct Database {
    qvtest::TempRoot root;
    std::string home = root.mkdirs("/home/alice");

    Database() {
        root.mkdirs("/etc/quorvane/db");
        for (int i = 0; i < 2000; ++i) {
            const std::string domain = "domain" + std::to_string(i) + ".example";
            if (protectDomain(domain.c_str(), home.c_str(), false) != nullptr) std::abort();
        }
    }
};

Database &database() {
    static Database d;
    return d;
}

void BM_OpenCloseBaseline(benchmark::State &state) {
    const std::string path = database().root.path("/etc/quorvane/db/domain_list.db");
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseBaseline);

void BM_DomainLookup(benchmark::State &state) {
    database();
    int found = 0;
    int i = 0;
    for (auto _ : state) {
        const std::string domain = "Domain" + std::to_string(i++ % 2000) + ".example";
        char *home = isDomainProtected(domain.c_str());
        found += home != nullptr;
        free(home);
    }
    if (found != static_cast<int>(state.iterations())) state.SkipWithError("a domain was missed");
}
BENCHMARK(BM_DomainLookup);

}  // namespace
