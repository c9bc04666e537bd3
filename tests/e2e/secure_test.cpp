// The privileged launcher, installed set-user-ID root at its real path in a private mount
// namespace (it ignores the installation root), run by root, by the service account and by an
// ordinary account, against hostile callers, environments, paths and descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::SandboxMount;
using qvtest::StandIn;
using qvtest::Syslog;

constexpr const char *kLauncher = "/usr/share/quorvane/bin/quorvane-secure";
constexpr const char *kBin = "/usr/share/quorvane/bin/";
constexpr const char *kPleskDir = "/usr/local/psa/admin/sbin/modules/quorvane";
constexpr const char *kFixedPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Records the signal mask and the ignored signals the started program got, before its shell
// starts any command (it changes its mask around that), with built-in commands only: a child
// reading the shell's state could catch it in the moment around a fork in which it blocks every
// signal.
constexpr const char *kSignalProbe =
    "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; "
    "esac; done < /proc/$$/status > \"$out/signals\"";
// Records the rest of what the started program found: its environment as it was given,
// descriptors 3 to 9, file mode mask, working directory and groups.
constexpr const char *kProbe =
    "/bin/cat /proc/$$/environ > \"$out/env\"\n"
    "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done > \"$out/fds\"\n"
    "umask > \"$out/umask\"; pwd > \"$out/pwd\"; /usr/bin/id -G > \"$out/groups\"\n"
    "printf 'probe output\\n'";

std::string bin(const std::string &name) { return kBin + name; }

// The variables of a recorded environment, sorted.
std::vector<std::string> sorted_env(const std::string &raw) {
    std::vector<std::string> vars = qvtest::split_nul(raw);
    std::sort(vars.begin(), vars.end());
    return vars;
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string share = root_.mkdirs("/share/bin");
        root_.mkdirs("/cpanel");
        // A registered directory that its group may write.
        const std::string plesk = root_.mkdirs("/plesk");
        chmod(plesk.c_str(), 0775);
        install(share + "/quorvane-secure", "quorvane-secure", 04755);
        install(share + "/quorvane-panel-version", "quorvane-panel-version", 0755);

        probe_ = stand_in("/share/bin/check-service.sh", kProbe, kSignalProbe);
        stand_in("/share/bin/other-tool", kProbe);
        symlink("check-service.sh", root_.path("/share/bin/start-service.sh").c_str());
        stand_in("/share/bin/activate_module", kProbe);
        chmod(root_.path("/share/bin/activate_module").c_str(), 0775);
        stand_in("/share/bin/deactivate_module", kProbe);
        chown(root_.path("/share/bin/deactivate_module").c_str(), qvtest::uid_of("quorvane"), 0);
        stand_in("/share/bin/quorvane-qmail-activator",
                 "printf 'a\\000b\\n'; /usr/bin/head -c 70000 /dev/zero | /usr/bin/tr '\\0' z;"
                 " exit 7");
        stand_in("/share/bin/quorvane-ds-sync", "kill -TERM $$");
        stand_in("/plesk/quorvane-panel-version", kProbe);
        panel_ = stand_in("/cpanel/cpanel", "printf '11.110.0.17\\n'");

        mounts_ = {{root_.path("/share"), "/usr/share/quorvane"},
                   {root_.path("/cpanel"), "/usr/local/cpanel"},
                   {plesk, kPleskDir}};
    }

    void install(const std::string &to, const std::string &program, mode_t mode) {
        std::filesystem::copy_file(qvtest::program_path(program), to);
        chmod(to.c_str(), mode);
    }

    std::shared_ptr<StandIn> stand_in(const std::string &path, const std::string &behaviour,
                                      const std::string &prologue = "") {
        return std::make_shared<StandIn>(root_.path(path), behaviour,
                                         root_.path("/records" + path), prologue);
    }

    std::string recorded(const std::string &name) const {
        return qvtest::read_file(probe_->record_dir() + "/" + name);
    }

    // Runs the launcher with exactly `env` (and the sanitizer settings a set-user-ID run needs).
    static ProgramRun launch(const std::vector<std::string> &args, const char *user,
                                std::vector<std::string> env = {},
                                std::function<void()> before_exec = {}) {
        ProgramOptions options;
        options.user = user;
        options.clear_env = true;
        env.push_back(qvtest::kNoLeakCheck);
        options.env = env;
        options.before_exec = std::move(before_exec);
        return qvtest::run_program(kLauncher, args, options);
    }

    qvtest::TempRoot root_;
    std::shared_ptr<StandIn> probe_;
    std::shared_ptr<StandIn> panel_;
    std::vector<SandboxMount> mounts_;
};

TEST_F(Launcher, CallersAndPaths) {
    const std::string service_uid = std::to_string(qvtest::uid_of("quorvane"));
    const std::string probe = bin("check-service.sh");
    struct Case {
        const char *name;
        const char *user;  // NULL: root
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string log;  // empty: nothing is logged
        bool runs;
    };
    const Case cases[] = {
        {"service account", "quorvane", {probe, "a b", "", "-c"}, 0, "probe output\n",
         "user " + service_uid + " runs [" + probe + "] [a b] [] [-c]", true},
        {"root", nullptr, {probe}, 0, "probe output\n", "user 0 runs [" + probe + "]", true},
        {"service account passing its environment", "quorvane", {"--pass-env", probe, "x"}, 0,
         "probe output\n", "user " + service_uid + " runs [--pass-env] [" + probe + "] [x]", true},
        {"ordinary account", "mailnull", {probe}, 1, "",
         "invalid run as user: " + std::to_string(qvtest::uid_of("mailnull")), false},
        {"no argument", "quorvane", {}, 1, "", "", false},
        {"--pass-env without a program", "quorvane", {"--pass-env"}, 1, "", "", false},
        {"unregistered program", "quorvane", {bin("other-tool")}, 1, "",
         "program [" + bin("other-tool") + "] is not on the registered list", false},
        {"doubled slash", "quorvane", {"/usr/share/quorvane//bin/check-service.sh"}, 1, "",
         "is not on the registered list", false},
        {"relative path", "quorvane", {"usr/share/quorvane/bin/check-service.sh"}, 1, "",
         "is not on the registered list", false},
        {"dot-dot", "quorvane", {"/usr/share/quorvane/bin/../bin/check-service.sh"}, 1, "",
         "is not on the registered list", false},
        {"registered name that is a link", "quorvane", {bin("start-service.sh")}, 1, "",
         "[" + bin("start-service.sh") + "] is a symbolic link", false},
        {"group-writable directory", "quorvane",
         {std::string(kPleskDir) + "/quorvane-panel-version"}, 1, "",
         "[" + std::string(kPleskDir) + "] is writable by group or others", false},
        {"group-writable program", "quorvane", {bin("activate_module")}, 1, "",
         "[" + bin("activate_module") + "] is writable by group or others", false},
        {"program owned by the service account", "quorvane", {bin("deactivate_module")}, 1, "",
         "[" + bin("deactivate_module") + "] is not owned by root", false},
        {"missing registered program", "quorvane", {bin("init_plugin")}, 1, "",
         "program [" + bin("init_plugin") + "] refused: cannot check", false},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            probe_->forget();
            syslog.take();
            const ProgramRun run = launch(c.args, c.user);
            EXPECT_EQ(run.status, c.exit_code) << run.err;
            EXPECT_EQ(run.out, c.out);
            const auto messages = syslog.take();
            if (c.log.empty()) {
                EXPECT_TRUE(messages.empty()) << syslog.dump();
            } else {
                EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                        [&](const std::string &m) {
                                            return m.find(c.log) != std::string::npos;
                                        }))
                    << syslog.dump();
            }
            const auto calls = probe_->calls();
            ASSERT_EQ(calls.size(), c.runs ? 1u : 0u);
            if (c.runs) {
                EXPECT_EQ(calls[0].real_uid, "0");
                EXPECT_EQ(calls[0].effective_uid, "0");
                const size_t first = c.args[0] == "--pass-env" ? 2 : 1;
                EXPECT_EQ(calls[0].args,
                          std::vector<std::string>(c.args.begin() + first, c.args.end()));
            }
        }
    });
}

TEST_F(Launcher, EnvironmentIsEmptyOrTheFixedPathAndAllowedVariables) {
    const std::vector<std::string> hostile = {
        "PATH=/tmp/evil",           "LD_PRELOAD=/nonexistent/evil.so", "LD_LIBRARY_PATH=/tmp",
        "BASH_ENV=/tmp/evil",       "ENV=/tmp/evil",                   "IFS=/",
        "QUORVANE_ROOT=/tmp",       "HOME=/home/evil",                 "PERL5LIB=/tmp",
        "SHELLOPTS=xtrace",         "LANG=C.UTF-8",                    "TERM=xterm",
        "VERBOSEDEBUG=1",           "LC_ALL=../../tmp/evil",           "LC_CTYPE=/tmp/evil",
        "LC_MESSAGES=en_US.UTF-8",  "LANGUAGE=%n%n",
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        ProgramRun run = launch({bin("check-service.sh")}, "quorvane", hostile);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(recorded("env"), "") << "without --pass-env nothing passes, not even PATH";

        run = launch({"--pass-env", bin("check-service.sh")}, "quorvane", hostile);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(sorted_env(recorded("env")),
                  (std::vector<std::string>{"LANG=C.UTF-8", "LC_MESSAGES=en_US.UTF-8", kFixedPath,
                                            "TERM=xterm", "VERBOSEDEBUG=1"}));
    });
}

TEST_F(Launcher, CallersProcessStateDoesNotReachTheProgram) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        const ProgramRun run = launch({bin("check-service.sh")}, "quorvane", {}, [] {
            open("/dev/null", O_RDONLY);  // descriptors the launcher must not pass on
            dup2(0, 5);
            dup2(0, 7);
            umask(077);
            if (chdir("/tmp") != 0) _exit(120);
            signal(SIGCHLD, SIG_IGN);  // would make the launcher lose its child's status
            signal(SIGINT, SIG_IGN);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGTERM);
            sigaddset(&blocked, SIGCHLD);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "probe output\n");
        EXPECT_EQ(recorded("fds"), "");
        EXPECT_EQ(recorded("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
        EXPECT_EQ(recorded("umask"), "0022\n");
        EXPECT_EQ(recorded("pwd"), "/\n");
        EXPECT_EQ(recorded("groups"), "0\n");
    });
}

TEST_F(Launcher, ClosedStandardDescriptors) {
    struct Case {
        const char *name;
        std::vector<int> closed;
        std::string out;
        int exit_code;
    };
    // The program runs in every case; output that cannot be delivered is the launcher's failure.
    const Case cases[] = {
        {"input and error closed", {0, 2}, "probe output\n", 0},
        {"output closed", {1}, "", 1},
        {"all closed", {0, 1, 2}, "", 1},
    };
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            probe_->forget();
            const ProgramRun run =
                launch({bin("check-service.sh")}, "quorvane", {}, [&] {
                    for (int fd : c.closed) close(fd);
                });
            EXPECT_EQ(run.status, c.exit_code);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(probe_->calls().size(), 1u);
            EXPECT_EQ(recorded("fds"), "");
        }
    });
}

TEST_F(Launcher, OutputAndExitStatusOfTheProgram) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        ProgramRun run = launch({bin("quorvane-qmail-activator")}, "quorvane");
        EXPECT_EQ(run.status, 7);
        EXPECT_EQ(run.out, std::string("a\0b\n", 4) + std::string(70000, 'z'));

        run = launch({bin("quorvane-ds-sync")}, "quorvane");
        EXPECT_EQ(run.status, 1) << "a program ended by a signal";
    });
}

TEST_F(Launcher, ServiceAccountGetsThePanelVersion) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{bin("quorvane-panel-version")},
              std::vector<std::string>{"--pass-env", bin("quorvane-panel-version")}}) {
            panel_->forget();
            const ProgramRun run = launch(args, "quorvane");
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "11.110.0.17\n");
            const auto calls = panel_->calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].path, "/usr/local/cpanel/cpanel");
            EXPECT_EQ(calls[0].args, std::vector<std::string>{"-V"});
        }
        // Run directly by the service account, the printer refuses.
        ProgramOptions options;
        options.user = "quorvane";
        options.clear_env = true;
        const ProgramRun run = qvtest::run_program(bin("quorvane-panel-version"), {}, options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
    });
}

}  // namespace
