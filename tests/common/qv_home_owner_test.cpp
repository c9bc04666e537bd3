#include "common/qv_home_owner.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

class HomeOwner : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        root.open_up();
        pw = getpwnam("mailnull");
        ASSERT_NE(pw, nullptr);
        home = root.mkdirs("/home/user");
        ASSERT_EQ(chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }

    TempRoot root;
    LogCapture log;
    const struct passwd *pw = nullptr;
    std::string home;
};

// The work runs with every ID of the home's owner: real, effective and saved user and group,
// the owner's own groups, and no way back to root.
TEST_F(HomeOwner, TheWorkRunsAsTheOwnerForGood) {
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const int status = qv_run_as_home_owner(home.c_str(), 10, [&](const struct stat &st) {
        uid_t r, e, s;
        gid_t rg, eg, sg;
        getresuid(&r, &e, &s);
        getresgid(&rg, &eg, &sg);
        gid_t groups[64];
        const int count = getgroups(64, groups);
        bool only_own_groups = count >= 0;
        for (int i = 0; i < count; ++i) {
            if (groups[i] == 0) only_own_groups = false;
        }
        const bool ok = st.st_uid == uid && r == uid && e == uid && s == uid && rg == gid &&
                        eg == gid && sg == gid && only_own_groups && setuid(0) != 0;
        return ok ? 7 : 1;
    });
    EXPECT_EQ(status, 7);
}

// Started by root but working as the service account, the tool still reaches the owner.
TEST_F(HomeOwner, FromTheServiceAccountStartedByRoot) {
    const uid_t uid = pw->pw_uid;
    EXPECT_EQ(qvtest::run_in_child([&] {
                  ASSERT_EQ(seteuid(qvtest::uid_of("quorvane")), 0);
                  EXPECT_EQ(qv_run_as_home_owner(home.c_str(), 10,
                                                 [&](const struct stat &) {
                                                     return getuid() == uid && geteuid() == uid ? 0 : 1;
                                                 }),
                            0);
              }),
              0);
}

// A process without privileges cannot switch and works as itself.
TEST_F(HomeOwner, WithoutPrivilegesTheCallerKeepsItsIdentity) {
    const std::string other = root.mkdirs("/home/other");
    const uid_t service = qvtest::uid_of("quorvane");
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      EXPECT_EQ(qv_run_as_home_owner(other.c_str(), 10,
                                                     [&](const struct stat &) {
                                                         return geteuid() == service ? 0 : 1;
                                                     }),
                                0);
                  },
                  "quorvane"),
              0);
}

TEST_F(HomeOwner, OnlyARealDirectoryIsAHome) {
    ASSERT_EQ(symlink(home.c_str(), root.path("/home/link").c_str()), 0);
    root.write("/home/file", "x");
    struct Case {
        std::string home;
        int status;
    };
    const Case cases[] = {
        {root.path("/home/missing"), QV_HOME_MISSING},
        {root.path("/home/link"), QV_HOME_REFUSED},
        {root.path("/home/file"), QV_HOME_REFUSED},
        {"home/user", QV_HOME_REFUSED},
    };
    for (const Case &c : cases) {
        bool ran = false;
        EXPECT_EQ(qv_run_as_home_owner(c.home.c_str(), 10, [&](const struct stat &) {
                      ran = true;
                      return 0;
                  }),
                  c.status)
            << c.home;
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(qv_run_as_home_owner("", 10, [](const struct stat &) { return 0; }), -1);
}

// The owner may stop the child it owns: the tool does not wait for it beyond its bound.
TEST_F(HomeOwner, AStoppedOrHangingChildIsKilledAtTheBound) {
    EXPECT_EQ(qv_run_as_home_owner(home.c_str(), 1,
                                   [](const struct stat &) {
                                       raise(SIGSTOP);
                                       return 0;
                                   }),
              -1);
    EXPECT_TRUE(log.contains("Killing process")) << log.dump();
    EXPECT_EQ(qv_run_as_home_owner(home.c_str(), 1, [](const struct stat &) -> int { abort(); }),
              -1);
}

}  // namespace
