// The main of a benchmark whose work asks DNS: the whole run takes place in the private network
// namespace of the test DNS server (tests/support/dns_server.h), which `serve` gives its records
// first. Where the sandbox cannot be had, nothing is measured and the status is 0.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>

#include "tests/support/dns_server.h"

namespace qvbench {

inline int run_benchmarks_with_dns(int argc, char **argv,
                                   const std::function<void(qvtest::DnsServer &)> &serve) {
    const int rc = qvtest::run_with_dns([&](qvtest::DnsServer &dns) {
        serve(dns);
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    });
    if (rc == qvtest::kDnsSandboxUnavailable) {
        fprintf(stderr, "skipped: no private network namespace for the DNS server\n");
        return 0;
    }
    return rc;
}

}  // namespace qvbench
