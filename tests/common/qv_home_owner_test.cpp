#include "common/qv_home_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "library/hf_clibs.h"
#include "tests/support/hosting.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// Hosting users as a server has them, known to the account database the body sees: alice and
// bob with homes of mode 0711.
class HomeOwner : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "needs root and the service account";
        }
        alice = qvtest::make_hosting_user(root, "alice", 4242, 0711);
        bob = qvtest::make_hosting_user(root, "bob", 4243, 0711);
        home = alice.home;
        mounts = qvtest::account_database(root.mkdirs("/accounts"), {alice, bob});
    }

    TempRoot root;
    LogCapture log;
    qvtest::HostingUser alice;
    qvtest::HostingUser bob;
    std::string home;
    std::vector<qvtest::SandboxMount> mounts;
};

TEST(HomePaths, NormalForm) {
    const struct {
        const char *path;
        const char *normal;  // nullptr: refused
    } cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"/home/alice", "/home/alice"},
        {"/home/alice/", "/home/alice"},
        {"//home///alice//", "/home/alice"},
        {"/home/./alice/.", "/home/alice"},
        {"/home/bob/../alice", "/home/alice"},
        {"/home/alice/quorvane/..", "/home/alice"},
        {"/../../home/alice", "/home/alice"},
        {"/..", "/"},
        {"/home/...", "/home/..."},
        {"home/alice", nullptr},
        {"./home/alice", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        std::string normal = "untouched";
        EXPECT_EQ(qv_normalise_path(c.path, &normal), c.normal != nullptr) << c.path;
        EXPECT_EQ(normal, c.normal != nullptr ? c.normal : "untouched") << c.path;
    }
}

// A home is trusted only when it is a hosting user's own home in the account database, whatever
// the spelling of its path; the reason of a refusal names what is wrong.
TEST_F(HomeOwner, OnlyAHostingUsersOwnHomeIsTrusted) {
    const std::string roots = root.mkdirs("/srv/roots");
    const std::string services = root.mkdirs("/srv/services");
    ASSERT_EQ(chown(services.c_str(), qvtest::uid_of("quorvane"), 0), 0);
    const std::string systems = root.mkdirs("/srv/systems");
    ASSERT_EQ(chown(systems.c_str(), qvtest::uid_of("mailnull"), 0), 0);
    const std::string nobodys = root.mkdirs("/srv/nobodys");
    ASSERT_EQ(chown(nobodys.c_str(), 65534, 65534), 0);
    const std::string unknown = root.mkdirs("/home/carol");
    ASSERT_EQ(chown(unknown.c_str(), 4244, 4244), 0);
    ASSERT_EQ(symlink(home.c_str(), root.path("/home/link").c_str()), 0);
    root.write("/home/file", "x");
    const std::string d = root.dir();
    // dave's home is reached through a link of root's, in a directory only root may change, as
    // on a server whose homes lie elsewhere; alice puts a link to the same place in her home.
    qvtest::HostingUser dave;
    dave.uid = dave.gid = 4245;
    dave.home = d + "/homes/dave";
    const std::string daves = root.mkdirs("/srv/home2/dave", 0711);
    ASSERT_EQ(chown(daves.c_str(), dave.uid, dave.gid), 0);
    ASSERT_EQ(symlink(root.path("/srv/home2").c_str(), root.path("/homes").c_str()), 0);
    ASSERT_EQ(symlink(root.path("/srv/home2").c_str(), (home + "/way").c_str()), 0);
    ASSERT_EQ(lchown((home + "/way").c_str(), alice.uid, alice.gid), 0);
    const auto accounts = qvtest::account_database(root.path("/accounts"), {alice, bob, dave});
    struct Case {
        std::string home;
        qv_home_verdict verdict;
        std::string normal;
        std::string reason;
    };
    const Case cases[] = {
        {home, qv_home_verdict::trusted, home, ""},
        {home + "/", qv_home_verdict::trusted, home, ""},
        {d + "//home//alice", qv_home_verdict::trusted, home, ""},
        {d + "/home/./alice/.", qv_home_verdict::trusted, home, ""},
        {d + "/home/bob/../alice", qv_home_verdict::trusted, home, ""},
        {bob.home, qv_home_verdict::trusted, bob.home, ""},
        {"/root", qv_home_verdict::refused, "/root", "belongs to root"},
        {roots, qv_home_verdict::refused, roots, "belongs to root"},
        {d + "/home/alice/..", qv_home_verdict::refused, d + "/home", "belongs to root"},
        {services, qv_home_verdict::refused, services, "belongs to the service account"},
        {systems, qv_home_verdict::refused, systems,
         "belongs to the system account " + std::to_string(qvtest::uid_of("mailnull"))},
        {nobodys, qv_home_verdict::refused, nobodys, "belongs to the system account 65534"},
        {unknown, qv_home_verdict::refused, unknown,
         "belongs to the user ID 4244, unknown to the password database"},
        {alice.path("control"), qv_home_verdict::refused, alice.path("control"),
         "is not the home of its owner alice in the password database (" + home + ")"},
        {d + "/home/alice/quorvane/../../bob/quorvane", qv_home_verdict::refused,
         bob.home + "/quorvane",
         "is not the home of its owner bob in the password database (" + bob.home + ")"},
        {d + "/home/link", qv_home_verdict::refused, d + "/home/link", "is a symbolic link"},
        {dave.home, qv_home_verdict::trusted, dave.home, ""},
        {home + "/way/dave", qv_home_verdict::refused, home + "/way/dave",
         "cannot be reached: " + std::string(strerror(ELOOP))},
        {d + "/home/file", qv_home_verdict::refused, d + "/home/file", "is not a directory"},
        {d + "/home/missing", qv_home_verdict::missing, d + "/home/missing", "does not exist"},
        {"home/alice", qv_home_verdict::refused, "home/alice", "is not an absolute path"},
    };
    QV_RUN_IN_MOUNT_SANDBOX(accounts, [&](qvtest::Syslog &) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.home);
            std::string normal;
            std::string reason;
            struct stat st {};
            EXPECT_EQ(qv_check_home(c.home.c_str(), &normal, &st, &reason), c.verdict);
            EXPECT_EQ(normal, c.normal);
            EXPECT_EQ(reason, c.reason);
            if (c.verdict == qv_home_verdict::trusted) {
                EXPECT_NE(st.st_uid, 0u);
            }
        }
    });
}

// The work runs with every ID of the home's owner: real, effective and saved user and group,
// the owner's own groups, and no way back to root.
TEST_F(HomeOwner, TheWorkRunsAsTheOwnerForGood) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &) {
        const int status = qv_run_as_home_owner(home.c_str(), 10, "work", [&](const qv_home &h) {
            const struct stat &st = h.status;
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
            const uid_t uid = alice.uid;
            const gid_t gid = alice.gid;
            const bool ok = st.st_uid == uid && r == uid && e == uid && s == uid && rg == gid &&
                            eg == gid && sg == gid && only_own_groups && setuid(0) != 0;
            return ok ? 7 : 1;
        });
        EXPECT_EQ(status, 7);
    });
}

// The work holds nothing of its caller's input or output, which the owner could hold for as long
// as it likes by stopping the work: it reads /dev/null, and what it prints still reaches the
// caller's output and error, through the caller.
TEST_F(HomeOwner, TheWorkHoldsNothingOfTheCallersInputOrOutput) {
    const std::string in = root.write("/in", "root's input\n", 0600);
    const std::string out = root.path("/out"), err = root.path("/err");
    QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &) {
        EXPECT_EQ(qvtest::run_in_child([&] {
                      const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
                      const int files[3] = {open(in.c_str(), O_RDONLY),
                                            open(out.c_str(), O_WRONLY | O_CREAT, 0600),
                                            open(err.c_str(), O_WRONLY | O_CREAT, 0600)};
                      struct stat callers[3] {};
                      for (int fd = 0; fd < 3; ++fd) {
                          ASSERT_EQ(fstat(files[fd], &callers[fd]), 0);
                          ASSERT_EQ(dup2(files[fd], fd), fd);
                      }
                      // A descriptor the tool's caller left open (a shell's 7>), and one of
                      // the tool's own, which is closed on exec as all of the system's are.
                      ASSERT_EQ(dup2(files[1], 7), 7);
                      const int own = open(in.c_str(), O_RDONLY | O_CLOEXEC);
                      ASSERT_GE(own, 0);
                      struct stat null {};
                      ASSERT_EQ(stat("/dev/null", &null), 0);
                      const auto is = [](int fd, const struct stat &file) {
                          struct stat st {};
                          return fstat(fd, &st) == 0 && st.st_dev == file.st_dev &&
                                 st.st_ino == file.st_ino;
                      };
                      const int status =
                          qv_run_as_home_owner(home.c_str(), 10, "work", [&](const qv_home &) {
                              int held = is(STDIN_FILENO, null) ? 0 : 8;
                              for (int fd = 0; fd < 3; ++fd) {
                                  if (is(fd, callers[fd])) held |= 1 << fd;
                              }
                              if (fcntl(7, F_GETFD) >= 0) held |= 16;
                              if (!is(own, callers[0])) held |= 32;
                              printf("out\n");
                              fprintf(stderr, "err\n");
                              return held;
                          });
                      dup2(saved[0], STDOUT_FILENO);
                      dup2(saved[1], STDERR_FILENO);
                      EXPECT_EQ(status, 0) << "1, 2, 4: the caller's 0, 1, 2; 8: not /dev/null; "
                                              "16: the caller's 7; 32: not the tool's own";
                  }),
                  0);
        EXPECT_EQ(qvtest::read_file(out), "out\n");
        EXPECT_EQ(qvtest::read_file(err), "err\n");
    });
}

// A tool that keeps root only behind the service account as its effective user does not take
// root back to switch: the work never runs.
TEST_F(HomeOwner, RootKeptBehindTheServiceAccountIsNotTakenBack) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &) {
        ASSERT_EQ(seteuid(qvtest::uid_of("quorvane")), 0);
        bool ran = false;
        EXPECT_EQ(qv_run_as_home_owner(home.c_str(), 10, "work",
                                       [&](const qv_home &) {
                                           ran = true;
                                           return 0;
                                       }),
                  QV_HOME_NO_SWITCH);
        EXPECT_FALSE(ran);
        EXPECT_EQ(seteuid(0), 0);
    });
}

// A process without privileges cannot switch and works as itself.
TEST_F(HomeOwner, WithoutPrivilegesTheCallerKeepsItsIdentity) {
    const uid_t service = qvtest::uid_of("quorvane");
    QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &) {
        EXPECT_EQ(qvtest::run_in_child(
                      [&] {
                          EXPECT_EQ(qv_run_as_home_owner(bob.home.c_str(), 10, "work",
                                                         [&](const qv_home &) {
                                                             return geteuid() == service ? 0 : 1;
                                                         }),
                                    0);
                      },
                      "quorvane"),
                  0);
    });
}

// A "home" that is not a hosting user's own is passed over with a line saying why: the work never
// runs, least of all as root for a directory of root's.
TEST_F(HomeOwner, TheWorkNeverRunsInAHomeThatIsNotAUsersOwn) {
    ASSERT_EQ(symlink(home.c_str(), root.path("/home/link").c_str()), 0);
    root.write("/home/file", "x");
    const std::string services = root.mkdirs("/srv/services");
    ASSERT_EQ(chown(services.c_str(), qvtest::uid_of("quorvane"), 0), 0);
    struct Case {
        std::string home;
        int status;
        std::string line;  // "" for none
    };
    const Case cases[] = {
        {root.path("/etc"), QV_HOME_REFUSED, "which belongs to root"},
        {"/etc", QV_HOME_REFUSED, "Passing over the home [/etc], which belongs to root"},
        {services, QV_HOME_REFUSED, "which belongs to the service account"},
        {alice.path(""), QV_HOME_REFUSED, "which is not the home of its owner alice"},
        {root.path("/home/missing"), QV_HOME_MISSING, ""},
        {root.path("/home/link"), QV_HOME_REFUSED, "which is a symbolic link"},
        {root.path("/home/file"), QV_HOME_REFUSED, "which is not a directory"},
        {"home/alice", QV_HOME_REFUSED, "which is not an absolute path"},
    };
    root.mkdirs("/etc");
    QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &syslog_lines) {
        // The child that refuses logs the reason; its lines reach the sandbox's syslog.
        hf_set_log_callback(syslog);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.home);
            syslog_lines.take();
            bool ran = false;
            EXPECT_EQ(qv_run_as_home_owner(c.home.c_str(), 10, "work",
                                           [&](const qv_home &) {
                                               ran = true;
                                               return 0;
                                           }),
                      c.status);
            EXPECT_FALSE(ran);
            if (!c.line.empty()) {
                const std::vector<std::string> lines = syslog_lines.take();
                EXPECT_EQ(lines.size(), 1u);
                EXPECT_NE(lines.empty() ? std::string::npos : lines[0].find(c.line),
                          std::string::npos)
                    << syslog_lines.dump();
            }
        }
        EXPECT_EQ(qv_run_as_home_owner("", 10, "work", [](const qv_home &) { return 0; }), -1);
    });
}

// The owner may stop the child it owns: the tool does not wait for it beyond its bound.
TEST_F(HomeOwner, AStoppedOrHangingChildIsKilledAtTheBound) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &) {
        EXPECT_EQ(qv_run_as_home_owner(home.c_str(), 1, "work",
                                       [](const qv_home &) {
                                           raise(SIGSTOP);
                                           return 0;
                                       }),
                  -1);
        EXPECT_TRUE(log.contains("Killing process")) << log.dump();
        EXPECT_EQ(qv_run_as_home_owner(home.c_str(), 1, "work",
                                       [](const qv_home &) -> int { abort(); }),
                  -1);
    });
}

// The homes are read by a child that is the service account for good, and reach the caller in
// the order the child found them.
TEST(HomesReader, ReadsAsTheServiceAccountForGood) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "needs root and the service account";
    }
    std::vector<std::string> homes;
    EXPECT_TRUE(qv_read_as_service_account(
        10,
        [&](const qv_text_sink &emit) {
            const bool service_for_good =
                qvtest::is_account_for_good(qvtest::identity_of(getpid()), "quorvane");
            return emit(service_for_good ? "/home/as-the-service-account" : "/home/as-root") &&
                   emit("/home/b") && emit("") && emit("/home/b");
        },
        &homes));
    EXPECT_EQ(homes, (std::vector<std::string>{"/home/as-the-service-account", "/home/b", "",
                                              "/home/b"}));
}

// Whatever the reading child does, the caller gets the homes that came whole, at most so many
// bytes of them, within the time given (a second for the children that never end; the others end
// by themselves, and a busy machine may take more than a second to move what they write).
TEST(HomesReader, FailuresAndBounds) {
    LogCapture log;
    const std::string large(QV_READ_MAX_BYTES / 4, 'x');
    struct Case {
        const char *name;
        std::function<bool(const qv_text_sink &)> read;
        size_t homes;  // how many arrive
        const char *line;
        unsigned seconds = 20;  // the time given
    };
    const Case cases[] = {
        {"a failure after one home",
         [](const qv_text_sink &emit) {
             emit("/home/a");
             return false;
         },
         1, nullptr},
        {"a home holding a NUL",
         [](const qv_text_sink &emit) {
             return emit("/home/a") && emit(std::string_view("/home/b\0c", 9));
         },
         1, nullptr},
        {"a reader that hangs",
         [](const qv_text_sink &emit) {
             emit("/home/a");
             pause();
             return true;
         },
         1, "Gave up reading as the service account after 1 seconds", 1},
        {"a reader that stops itself",
         [](const qv_text_sink &emit) {
             emit("/home/a");
             raise(SIGSTOP);
             return true;
         },
         1, "Gave up reading as the service account after 1 seconds", 1},
        {"a crash", [](const qv_text_sink &) -> bool { abort(); }, 0, nullptr},
        {"too much",
         [&](const qv_text_sink &emit) {
             for (int i = 0; i < 5; ++i) {
                 if (!emit(large)) return false;
             }
             return true;
         },
         3, "What the service account read takes more than"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::vector<std::string> homes;
        const long long start = qvtest::now_ms();
        EXPECT_FALSE(qv_read_as_service_account(c.seconds, c.read, &homes));
        EXPECT_LT(qvtest::now_ms() - start, 30000);
        EXPECT_EQ(homes.size(), c.homes);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.dump();
        }
    }
}

}  // namespace
