// The updater's step runner: who a program step runs as.
#include "tools/quorvane-update/qv_update_runner.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "library/hf_clibs.h"
#include "tests/support/qv_test.h"

namespace {

class StepRunner : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "steps switch to the service account quorvane: needs root";
        }
        root_.open_up();
        chmod(root_.dir().c_str(), 0777);
    }

    // Runs a step that writes its user IDs (real, effective, saved) and groups to a file, and
    // gives what it wrote. (Not a shell: it would make its effective IDs its real ones.)
    std::string ids_of_step(const char *account) {
        const std::string out = root_.path("/ids");
        unlink(out.c_str());
        const std::string where = "out=" + out;
        const char *argv[] = {"/usr/bin/awk", "-v", where.c_str(),
                              "/^Uid:/ { print $2, $3, $4 > out } /^Groups:/ { g = $2; "
                              "for (i = 3; i <= NF; i++) g = g \" \" $i; print g > out }",
                              "/proc/self/status", nullptr};
        const qv_step_result result =
            qv_run_program(const_cast<char *const *>(argv), nullptr, 10, account);
        EXPECT_EQ(result.end, qv_step_end::exited);
        EXPECT_EQ(result.status, 0);
        return qvtest::read_file(out);
    }

    qvtest::TempRoot root_;
};

// With an account, the step is that account for good; without, it has the updater's identity:
// started by root, root stays its real user.
TEST_F(StepRunner, AStepRunsAsTheAccountForGoodOrWithTheUpdatersIdentity) {
    const std::string service = std::to_string(qvtest::uid_of("quorvane"));
    const std::string group = std::to_string(getpwnam("quorvane")->pw_gid);
    EXPECT_EQ(qvtest::run_in_child([&] {
                  ASSERT_TRUE(hf_set_run_as("quorvane"));
                  EXPECT_EQ(ids_of_step("quorvane"),
                            service + " " + service + " " + service + "\n" + group + "\n");
                  const std::string kept = ids_of_step(nullptr);
                  EXPECT_EQ(kept.substr(0, kept.find('\n')), "0 " + service + " " + service);
              }),
              0);
}

// A step that cannot become the account (an updater that holds no root, run by another account)
// does not start.
TEST_F(StepRunner, AStepThatCannotBecomeTheAccountStartsNothing) {
    const std::string marker = root_.path("/started");
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      const char *argv[] = {"/usr/bin/touch", marker.c_str(), nullptr};
                      const qv_step_result result = qv_run_program(
                          const_cast<char *const *>(argv), nullptr, 10, "quorvane");
                      EXPECT_EQ(result.end, qv_step_end::not_started);
                      EXPECT_EQ(result.status, EPERM);
                  },
                  "nobody"),
              0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
