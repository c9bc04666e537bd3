// Compile and match costs of the regular-expression engine on the patterns the list checks use:
// list wildcards (compiled anew for every entry at every check) and PTR-name patterns (built in,
// and read from compiled-pattern files).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "library/tiny_rex.h"
#include "library/tiny_rex_storage.h"

namespace {

// List entries as the list scanner turns them into patterns: '*' becomes ".*", '.' becomes "\.",
// anchored at both ends.
std::string wildcard_pattern(const std::string &entry) {
    std::string out = "^";
    for (const char c : entry) {
        if (c == '*')
            out += ".*";
        else if (c == '.')
            out += "\\.";
        else
            out += c;
    }
    return out + "$";
}

const std::vector<std::string> kWildcards = {
    wildcard_pattern("*@example.com"),
    wildcard_pattern("newsletter*@*.example.org"),
    wildcard_pattern("*.dyn.example.net"),
    wildcard_pattern("billing@*"),
};

const std::vector<std::string> kAddresses = {
    "john.smith@example.com",
    "newsletter-2024@mail.example.org",
    "someone.with.a.rather.long.local.part+tag@subdomain.mail.example.co.uk",
    "host-10-20-30-40.dyn.example.net",
};

const char kPtrPattern[] =
    "[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}(\\-|_|\\.)[0-9]{1,3}";

const std::vector<std::string> kPtrNames = {
    "192-168-1-10.dyn.example.net",
    "mail.example.com",
    "c-73-45-12-9.hsd1.ca.isp.example",
    "static.88.99.100.101.clients.example-hosting.de",
};

void BM_CompileWildcard(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        TRex *exp = trex_compile_ex(kWildcards[i++ % kWildcards.size()].c_str(), 0);
        benchmark::DoNotOptimize(exp);
        trex_destroy(exp);
    }
}
BENCHMARK(BM_CompileWildcard);

void BM_MatchWildcard(benchmark::State &state) {
    std::vector<TRex *> compiled;
    for (const std::string &w : kWildcards) compiled.push_back(trex_compile_ex(w.c_str(), 0));
    size_t i = 0;
    for (auto _ : state) {
        TRex *exp = compiled[i % compiled.size()];
        const std::string &text = kAddresses[(i / compiled.size()) % kAddresses.size()];
        benchmark::DoNotOptimize(trex_match(exp, text.c_str()));
        ++i;
    }
    for (TRex *exp : compiled) trex_destroy(exp);
}
BENCHMARK(BM_MatchWildcard);

// One list entry checked the way the list scanner does it: compile, match, free.
void BM_WildcardEntryCheck(benchmark::State &state) {
    size_t i = 0;
    for (auto _ : state) {
        TRex *exp = trex_compile_ex(kWildcards[i % kWildcards.size()].c_str(), 0);
        benchmark::DoNotOptimize(trex_match(exp, kAddresses[i % kAddresses.size()].c_str()));
        trex_destroy(exp);
        ++i;
    }
}
BENCHMARK(BM_WildcardEntryCheck);

void BM_CompilePtr(benchmark::State &state) {
    for (auto _ : state) {
        TRex *exp = trex_compile_ex(kPtrPattern, 0);
        benchmark::DoNotOptimize(exp);
        trex_destroy(exp);
    }
}
BENCHMARK(BM_CompilePtr);

void BM_MatchPtr(benchmark::State &state) {
    TRex *exp = trex_compile_ex(kPtrPattern, 0);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(trex_match(exp, kPtrNames[i++ % kPtrNames.size()].c_str()));
    }
    trex_destroy(exp);
}
BENCHMARK(BM_MatchPtr);

// A PTR name against a compiled-pattern file of range(0) patterns that do not match it (the
// whole file is read), as the dynamic-PTR checks do at every connection.
void BM_CompiledFileMiss(benchmark::State &state) {
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/bench_cregexes.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    FILE *file = fdopen(fd, "w+");
    trs_set_header(file);
    for (int64_t i = 0; i < state.range(0); ++i) {
        const std::string pattern = "(pool|dsl|dyn)" + std::to_string(i) + "[0-9]{1,3}\\.isp" +
                                    std::to_string(i) + "\\.example$";
        TRex *exp = trex_compile_ex(pattern.c_str(), 0);
        trs_store(file, exp);
        trex_destroy(exp);
    }
    fclose(file);
    for (auto _ : state) {
        benchmark::DoNotOptimize(compiled_regex_match(path.c_str(), "mail.example.com"));
    }
    unlink(path.c_str());
}
BENCHMARK(BM_CompiledFileMiss)->Arg(10)->Arg(200);

}  // namespace
