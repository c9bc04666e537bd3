// The country access list as a check builds it: the same file loaded at system, domain and user
// level and merged, then one key checked. Baseline: opening and closing the three files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "engine/br_cascading_acl.h"
#include "tests/support/qv_test.h"

namespace {

constexpr const char *kName = "country_auth.acl";
constexpr const char *kDirs[] = {"/etc/quorvane/control", "/home/alice/quorvane/control",
                                 "/home/alice/quorvane/users/bob/control"};

// Realistic files: the system level denies 20 countries, the domain level allows a few and denies
// by default, the user level adds two denials.
void write_levels(const qvtest::TempRoot &root) {
    std::string system = "# countries refused everywhere\n";
    for (const char *code : {"CN", "RU", "KP", "IR", "SY", "BY", "VE", "NG", "PK", "BD",
                             "VN", "ID", "UA", "BR", "IN", "TR", "EG", "MA", "DZ", "TN"}) {
        system += std::string(code) + ":deny\n";
    }
    root.write(std::string(kDirs[0]) + "/" + kName, system);
    root.write(std::string(kDirs[1]) + "/" + kName, "US:allow\nCA:allow\nGB:allow\nDE:allow\n*:deny\n");
    root.write(std::string(kDirs[2]) + "/" + kName, "DE:deny\nFR:deny\n");
}

void BM_OpenCloseThreeFiles(benchmark::State &state) {
    qvtest::TempRoot root;
    write_levels(root);
    std::string paths[3];
    for (int i = 0; i < 3; ++i) paths[i] = root.path(std::string(kDirs[i]) + "/" + kName);
    for (auto _ : state) {
        for (const std::string &path : paths) close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
}
BENCHMARK(BM_OpenCloseThreeFiles);

void BM_CascadeLoadAndCheck(benchmark::State &state) {
    qvtest::TempRoot root;
    write_levels(root);
    const std::string dirs[3] = {root.path(kDirs[0]), root.path(kDirs[1]), root.path(kDirs[2])};
    for (auto _ : state) {
        br_cacl *cacl = br_cacl_load(kName, dirs[0].c_str(), dirs[1].c_str(), dirs[2].c_str(),
                                     BR_ACL_ALLOW, ACL_LEVEL_DOMAIN, true);
        benchmark::DoNotOptimize(br_acl_check_ex(cacl->acl, "gb", nullptr));
        br_cacl_destroy(cacl);
    }
}
BENCHMARK(BM_CascadeLoadAndCheck);

}  // namespace
