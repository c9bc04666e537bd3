// Costs of the per-recipient lookups of a client IP: one block-map lookup, one range-file lookup
// over files of 100 and 10,000 ranges, one country lookup; beside them the cost of one open+close
// pair of a range file, and of one open, read of the whole file and close of the file of 10,000
// ranges (the goal of its lookup: at most 3 times that), measured in the same run. Each lookup
// opens its file anew, as every check does.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "blockmaps/lookup.h"
#include "common/hf_geoip.h"
#include "common/quorvane-iprange.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"

namespace {

// The files every benchmark reads, made once.
struct Files {
    qvtest::TempRoot root;
    std::string dir = root.mkdirs("/data");
    std::string map = dir + "/37";
    std::string country = dir + "/GeoLite2-Country.mmdb";

    Files() {
        qvtest::sample_block_list().write(map);

        for (const int count : {100, 10000}) {
            std::vector<qvtest::RangeRecord> records;
            for (int i = 0; i < count; ++i) {
                const std::string net =
                    "10." + std::to_string(i / 256) + "." + std::to_string(i % 256);
                records.push_back({net + ".0", net + ".9", i % 3 == 0 ? "office" : ""});
            }
            qvtest::write_file(dir + "/" + std::to_string(count) + ".range",
                               qvtest::range_file_bytes(records));
        }

        std::vector<qvtest::CountryNetwork> networks;
        const char *codes[] = {"DE", "FR", "GB", "US", "JP", "BR"};
        for (int i = 0; i < 2000; ++i) {
            networks.push_back({std::to_string(1 + i % 200) + "." + std::to_string(i / 200 * 16) +
                                    ".0.0/12",
                                std::string(codes[i % 6])});
        }
        qvtest::write_country_db(country, networks);
    }
};

Files &files() {
    static Files f;
    return f;
}

void BM_OpenCloseBaseline(benchmark::State &state) {
    const std::string path = files().dir + "/100.range";
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
}
BENCHMARK(BM_OpenCloseBaseline);

void BM_WholeRangeFileReadBaseline(benchmark::State &state) {
    const std::string path = files().dir + "/10000.range";
    std::string buffer(1 << 22, '\0');
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(read(fd, buffer.data(), buffer.size()));
        close(fd);
    }
}
BENCHMARK(BM_WholeRangeFileReadBaseline);

void BM_BlockMapLookup(benchmark::State &state) {
    uint32_t listed = 0, unlisted = 0;
    inet_pton(AF_INET, "1.0.0.200", &listed);  // in the first /24 of the list
    inet_pton(AF_INET, "1.0.1.200", &unlisted);
    const std::string &path = files().map;
    bool which = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookupMapFile(path.c_str(), which ? listed : unlisted));
        which = !which;
    }
}
BENCHMARK(BM_BlockMapLookup);

// An address in no range, so the whole file is read: files of 100 and 10,000 ranges.
void BM_RangeLookup(benchmark::State &state) {
    const std::string &dir = files().dir;
    const std::string file = std::to_string(state.range(0)) + ".range";
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            file_contains_ip_range_match(file.c_str(), "192.0.2.1", dir.c_str()));
    }
}
BENCHMARK(BM_RangeLookup)->Arg(100)->Arg(10000);

void BM_CountryLookup(benchmark::State &state) {
    const std::string &path = files().country;
    for (auto _ : state) {
        char *code = hf_get_country_code(path.c_str(), "38.16.5.9");
        benchmark::DoNotOptimize(code);
        free(code);
    }
}
BENCHMARK(BM_CountryLookup);

}  // namespace
