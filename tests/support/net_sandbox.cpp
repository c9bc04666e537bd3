/*
 * Runs a test body in a child process that first moves into a network namespace of its own and
 * sets up the loopback interface there with the ip program. A failed setup ends the child with its
 * own exit status, while an exception from the body counts as a test failure.
 */
#include "tests/support/net_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace qvtest {

namespace {

std::string ip_program() {
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) return path;
    }
    throw std::runtime_error("the ip program is missing");
}

void ip(const std::vector<std::string> &args) {
    const ProgramRun run = run_program(ip_program(), args);
    if (run.status != 0) throw std::runtime_error("ip failed: " + run.err);
}

void enter_private_network(const std::vector<std::string> &addresses) {
    // Read before unshare: in a new user namespace without a mapping, both calls return the
    // overflow ID.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNET | (uid != 0 ? CLONE_NEWUSER : 0)) != 0) {
        throw std::runtime_error(std::string("unshare: ") + strerror(errno));
    }
    if (uid != 0) {
        // Without privileges, the kernel accepts a gid_map only after setgroups is denied. "0 1000
        // 1" maps user 1000 to root inside, so that ip keeps its capabilities across exec.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    ip({"link", "set", "lo", "up"});
    for (const std::string &address : addresses) ip({"address", "add", address, "dev", "lo"});
}

}  // namespace

int run_in_private_network(const std::vector<std::string> &addresses,
                           const std::function<void()> &body) {
    return run_in_child([&] {
        try {
            enter_private_network(addresses);
        } catch (const std::exception &e) {
            fprintf(stderr, "private network unavailable: %s\n", e.what());
            fflush(nullptr);
            _exit(kNetSandboxUnavailable);
        }
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception in the private network: " << e.what();
        }
    });
}

}  // namespace qvtest
