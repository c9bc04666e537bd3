// A private network for tests that look at the machine's own interface addresses.
//
// run_in_private_network runs a test body in a forked child inside a private network namespace
// (with a user namespace when the test is not root): the loopback interface is up with 127.0.0.1
// and carries the given addresses besides (CIDR texts such as "192.0.2.10/24"; documentation
// networks keep the test away from anything real). The same address may be given twice with
// different prefix lengths; it then appears twice in the interface list. The addresses are set
// with the ip program. The real system is not touched.
//
// Where the namespace cannot be had, it says why on standard error and returns
// kNetSandboxUnavailable; QV_RUN_IN_PRIVATE_NETWORK then skips the test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

constexpr int kNetSandboxUnavailable = 77;

// 0 when the body raised no test failure, 1 when it did, kNetSandboxUnavailable when the
// namespace could not be made, -1 when the child died.
int run_in_private_network(const std::vector<std::string> &addresses,
                           const std::function<void()> &body);

}  // namespace qvtest

#define QV_RUN_IN_PRIVATE_NETWORK(addresses, ...)                                            \
    do {                                                                                     \
        const int qv_net_rc_ = ::qvtest::run_in_private_network(addresses, __VA_ARGS__);     \
        if (qv_net_rc_ == ::qvtest::kNetSandboxUnavailable) {                                \
            GTEST_SKIP() << "no private network namespace for this test";                    \
        }                                                                                    \
        ASSERT_EQ(qv_net_rc_, 0) << "the test body failed in the private network";           \
    } while (0)
