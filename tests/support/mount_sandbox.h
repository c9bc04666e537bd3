// A private mount namespace in which a test's directories cover fixed system paths, for programs
// that ignore the installation root (set-user-ID programs, and what they start with an empty
// environment), and a syslog catcher inside it.
//
// run_in_mount_sandbox runs a test body in a forked child. The child enters a private mount
// namespace (nothing it mounts is seen outside) and bind-mounts each source over its target. A
// target that does not exist on the machine is made on a private overlay of its nearest existing
// ancestor directory, whose changes land in a temporary directory of the test, so the real tree is
// never written. /dev is overlaid the same way, with a fresh /dev/shm, and /dev/log is a datagram
// socket that the body reads through the Syslog object it is given.
//
// Where the namespace cannot be had (no root), it says why on standard error and returns
// kMountSandboxUnavailable; QV_RUN_IN_MOUNT_SANDBOX then skips the test.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvtest {

struct SandboxMount {
    std::string source;  // a directory or file of the test
    std::string target;  // the fixed path it covers, such as "/usr/share/quorvane"
};

// What programs in the sandbox send to syslog.
class Syslog {
public:
    explicit Syslog(int fd) : fd_(fd) {}
    // The messages received since the last call ("<priority>date ident[pid]: text"), waiting
    // briefly for late ones.
    std::vector<std::string> take();
    // True when one of the messages taken so far holds `text`.
    bool seen(const std::string &text);
    std::string dump() const;

private:
    int fd_;
    std::vector<std::string> all_;
};

constexpr int kMountSandboxUnavailable = 77;

// 0 when the body raised no test failure, 1 when it did, kMountSandboxUnavailable when the
// sandbox could not be made, -1 when the child died.
int run_in_mount_sandbox(const std::vector<SandboxMount> &mounts,
                         const std::function<void(Syslog &)> &body);

}  // namespace qvtest

#define QV_RUN_IN_MOUNT_SANDBOX(mounts, ...)                                             \
    do {                                                                                 \
        const int qv_sandbox_rc_ = ::qvtest::run_in_mount_sandbox(mounts, __VA_ARGS__);  \
        if (qv_sandbox_rc_ == ::qvtest::kMountSandboxUnavailable) {                      \
            GTEST_SKIP() << "no private mount namespace for this test";                  \
        }                                                                                \
        ASSERT_EQ(qv_sandbox_rc_, 0) << "the test body failed in the mount sandbox";     \
    } while (0)
