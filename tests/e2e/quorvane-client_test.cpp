// The mail server's client against a daemon stand-in that answers what the test chooses: its
// output for every verdict and for broken or missing answers, its caller check when installed
// set-user-ID root at its real path, what it does when the product is off or the daemon is
// gone, and that it gives up on a daemon that stops answering. Runs in a private mount
// namespace, whose syslog the tests read.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvd-packet.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/daemon_stand_in.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DaemonStandIn;
using qvtest::daemon_response;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::Syslog;
using Behaviour = DaemonStandIn::Behaviour;

constexpr const char *kInstalledClient = "/usr/share/quorvane/bin/quorvane-client";
// The same client built to give up on the daemon after half a second (client/CMakeLists.txt).
const std::string kQuickClient = std::string(QV_BINARY_DIR) + "/client/quorvane-client-quick";

// Every request answered with the same bytes.
DaemonStandIn::Reply always(std::string reply) {
    return [reply](uint8_t) { return reply; };
}

const std::vector<std::string> kRcptArgs = {
    "R", "3f0c6b1e-1c1d-4e55-9a51-0d8a3b0c9f11", "::ffff:198.51.100.7", "25", "1", "", "0",
    "mail.example.org", "9b1f0e5c-77aa-4c1b-8d54-3e1f6a2b7c90", "alice@example.org",
    "bob@protected.example", "2"};

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        qvtest::lay_out_installation(root_);
        // The client installed set-user-ID root where the mail server's configuration runs it;
        // the fixed paths it uses show the test root's files.
        const std::string bin = root_.mkdirs("/share/bin");
        std::filesystem::copy_file(qvtest::program_path("quorvane-client"), bin + "/quorvane-client");
        chmod((bin + "/quorvane-client").c_str(), 04755);
        mounts_ = {{bin, "/usr/share/quorvane/bin"},
                   {root_.path("/etc/quorvane"), "/etc/quorvane"},
                   {root_.path("/run/quorvane"), "/run/quorvane"}};
    }

    std::string socket() const { return root_.path(qvtest::kDaemonSocket); }

    // The built client run by root (it then honours the installation root).
    static ProgramRun run_client(const std::vector<std::string> &args,
                                 std::vector<std::string> env = {}) {
        ProgramOptions options;
        env.push_back(qvtest::kNoLeakCheck);
        options.env = std::move(env);
        return qvtest::run_program("quorvane-client", args, options);
    }

    // The installed client, run the way the mail server runs it: by an account, with an empty
    // environment. An installation root that another account sets is ignored.
    static ProgramRun run_installed(const char *user, const std::vector<std::string> &args,
                                    const std::string &program = kInstalledClient) {
        ProgramOptions options;
        options.user = user;
        options.clear_env = true;
        options.env = {qvtest::kNoLeakCheck};
        if (user != nullptr) options.env.push_back("QUORVANE_ROOT=/nonexistent");
        return qvtest::run_program(program, args, options);
    }

    qvtest::TempRoot root_;
    std::vector<qvtest::SandboxMount> mounts_;
};

TEST_F(Client, OutputByVerdict) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        struct Case {
            const char *name;
            std::string reply;
            std::string out;
        };
        const Case cases[] = {
            {"not passed", daemon_response(4, "Mail from 198.51.100.7 refused", "ip_blacklist"),
             "5.5.1 Mail from 198.51.100.7 refused\n"},
            {"not passed without text", daemon_response(4, nullptr, "ip_blacklist"),
             "5.5.1 (null)\n"},
            // The text goes out as it is; what the mail server makes of it is its statements'
            // business.
            {"not passed with a text of one line break", daemon_response(4, "\n", "country_auth"),
             "5.5.1 \n\n"},
            {"quarantine", daemon_response(3, "held", "block_rbl_lists (bl.example)"),
             "5.5.2 block_rbl_lists (bl.example)\n"},
            {"quarantine without a name", daemon_response(3, "held", nullptr),
             "5.5.2 (null)\n"},
            {"exempt by a white list", daemon_response(2, nullptr, "ip_whitelist"), "exempt"},
            {"exempt by the recipient whitelist", daemon_response(2, nullptr, "to_whitelist"),
             ""},
            {"recipient whitelist with a level label",
             daemon_response(2, nullptr, "to_whitelist_user"), "exempt"},
            {"exempt without a name", daemon_response(2, nullptr, nullptr), ""},
            {"passed", daemon_response(1, nullptr, nullptr), ""},
            {"a verdict the client does not know", daemon_response(7, "x", "y"), ""},
            {"result 0", daemon_response(0, "x", "y"), ""},
            {"wrong packet id", daemon_response(4, "x", "y", 0x1234), ""},
            {"answer cut inside the message",
             daemon_response(4, "a long text", "rule").substr(0, 12), ""},
            {"no answer", "", ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            DaemonStandIn daemon(socket(), always(c.reply));
            const ProgramRun run = run_client(kRcptArgs);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, "");
            ASSERT_EQ(daemon.connections, 1);
            EXPECT_EQ(daemon.peer_uid, qvtest::uid_of("quorvane"));
            EXPECT_EQ(daemon.stage, 4);
            ASSERT_NE(daemon.request, nullptr);
            EXPECT_STREQ(daemon.request->ip, "198.51.100.7");
            EXPECT_STREQ(daemon.request->to, "bob@protected.example");
            EXPECT_EQ(daemon.request->auth, nullptr);
            EXPECT_EQ(daemon.request->tls, 1);
        }
        EXPECT_TRUE(syslog.seen("Failed to receive daemon response packet from the server"));
        EXPECT_TRUE(syslog.seen("Invalid daemon response packet id [4660] or result [4]"));
    });
}

TEST_F(Client, CallerCheckOfTheInstalledClient) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        // A copy without the set-user-ID bit cannot become the service account.
        const std::string plain = root_.path("/plain-client");
        std::filesystem::copy_file(qvtest::program_path("quorvane-client"), plain);
        chmod(plain.c_str(), 0755);
        struct Case {
            const char *user;  // NULL: root
            std::string program;
            bool asks;
            std::vector<std::string> log;
        };
        const std::string refused = "invalid run as user: ";
        const Case cases[] = {
            {"mailnull", kInstalledClient, true, {}},
            {nullptr, kInstalledClient, true, {}},
            {"quorvane", kInstalledClient, false,
             {refused + std::to_string(qvtest::uid_of("quorvane"))}},
            {"nobody", kInstalledClient, false,
             {refused + std::to_string(qvtest::uid_of("nobody"))}},
            {"mailnull", plain, false,
             {"Failed to escalate to runas user",
              refused + std::to_string(qvtest::uid_of("mailnull"))}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.user != nullptr ? c.user : "root") + " runs " + c.program);
            DaemonStandIn daemon(socket(), always(daemon_response(4, "refused", "ip_blacklist")));
            const ProgramRun run = run_installed(c.user, kRcptArgs, c.program);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, c.asks ? "5.5.1 refused\n" : "");
            EXPECT_EQ(daemon.connections, c.asks ? 1 : 0);
            if (c.asks) {
                // It asked as the service account, with root given up for good.
                EXPECT_EQ(daemon.peer_uid, qvtest::uid_of("quorvane"));
                EXPECT_EQ(daemon.peer_gid, getpwnam("quorvane")->pw_gid);
            }
            for (const std::string &line : c.log) EXPECT_TRUE(syslog.seen(line)) << syslog.dump();
        }
    });
}

// The client is linked as the build says (statically by default), and a static client finds the
// mail server's account and the service account through the name service switch as this test,
// a dynamic program, does: the caller's account is recognised by its user ID, the service
// account's user and group IDs are the ones it asks the daemon with, and a caller whose user ID
// has no account is refused.
TEST_F(Client, FindsItsAccountsAsTheSystemDoes) {
    std::ifstream elf(qvtest::program_path("quorvane-client"), std::ios::binary);
    Elf64_Ehdr header {};
    ASSERT_TRUE(elf.read(reinterpret_cast<char *>(&header), sizeof header));
    ASSERT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    bool interpreter = false;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment {};
        elf.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
        ASSERT_TRUE(elf.read(reinterpret_cast<char *>(&segment), sizeof segment));
        interpreter = interpreter || segment.p_type == PT_INTERP;
    }
    EXPECT_EQ(!interpreter, QV_STATIC_CLIENT != 0);

    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        const struct passwd *service = getpwnam("quorvane");
        ASSERT_NE(service, nullptr);
        {
            DaemonStandIn daemon(socket(), always(daemon_response(4, "refused", "ip_blacklist")));
            const ProgramRun run = run_installed("mailnull", kRcptArgs);
            daemon.finish();
            EXPECT_EQ(run.out, "5.5.1 refused\n");
            EXPECT_EQ(daemon.peer_uid, service->pw_uid);
            EXPECT_EQ(daemon.peer_gid, service->pw_gid);
        }
        // A user ID that no account has.
        uid_t unknown = 4000;
        while (getpwuid(unknown) != nullptr) ++unknown;
        DaemonStandIn daemon(socket(), always(daemon_response(4, "refused", "ip_blacklist")));
        ProgramOptions options;
        options.clear_env = true;
        options.env = {qvtest::kNoLeakCheck};
        options.before_exec = [unknown] {
            if (setgroups(0, nullptr) != 0 || setresgid(unknown, unknown, unknown) != 0 ||
                setresuid(unknown, unknown, unknown) != 0) {
                _exit(120);
            }
        };
        const ProgramRun run = qvtest::run_program(kInstalledClient, kRcptArgs, options);
        daemon.finish();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(daemon.connections, 0);
        EXPECT_TRUE(syslog.seen("invalid run as user: " + std::to_string(unknown)))
            << syslog.dump();
    });
}

TEST_F(Client, NoAnswerWithoutADaemonOrWhenSwitchedOff) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        {
            SCOPED_TRACE("switched off");
            root_.write("/etc/quorvane/control/enabled", "0\n");
            DaemonStandIn daemon(socket(), always(daemon_response(4, "refused", "ip_blacklist")));
            const ProgramRun run = run_installed("mailnull", kRcptArgs);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(daemon.connections, 0);
            root_.write("/etc/quorvane/control/enabled", "1\n");
        }
        {
            SCOPED_TRACE("daemon stopped");
            unlink(socket().c_str());
            const ProgramRun run = run_installed("mailnull", kRcptArgs);
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(syslog.seen("Failed to connect to socket")) << syslog.dump();
        }
        {
            // A daemon that hangs up in the middle of a long request: the client is not killed
            // by the broken pipe.
            SCOPED_TRACE("hang-up during the request");
            std::vector<std::string> args = kRcptArgs;
            args[0] = "D";
            const std::string header(60000, 'h');
            args.insert(args.end(), {"bob@protected.example", header, header, header, header,
                                     header});
            DaemonStandIn daemon(socket(), Behaviour::hang_up, 16);
            const ProgramRun run = run_installed("mailnull", args);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(syslog.seen("Failed to send daemon request packet to the server"))
                << syslog.dump();
        }
    });
}

// A daemon that takes no connection, or takes it and then neither reads the request nor answers
// it (stopped, or its child held up) is given up on: the client prints nothing and exits 0, as
// for any failure, and leaves by itself, before the stand-in would let go.
TEST_F(Client, GivesUpOnADaemonThatStopsAnswering) {
    const std::string installed = root_.path("/share/bin/quorvane-client");
    std::filesystem::copy_file(kQuickClient, installed,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(installed.c_str(), 04755);
    // An end-of-data request far larger than the socket holds.
    std::vector<std::string> large = kRcptArgs;
    large[0] = "D";
    const std::string header(65535, 'h');
    large.insert(large.end(), {"bob@protected.example", header, header, header, header, header});
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        const std::string timed_out = strerror(ETIMEDOUT);
        struct Case {
            const char *name;
            Behaviour behaviour;
            std::vector<std::string> args;
            std::vector<std::string> log;
        };
        const Case cases[] = {
            {"its backlog is full", Behaviour::never_accept, kRcptArgs,
             {"Failed to connect to socket: [" + timed_out + "]"}},
            {"it never reads the request", Behaviour::never_read, large,
             {"hf_sock_send(): " + timed_out, "Failed to write daemon request packet",
              "Failed to send daemon request packet to the server"}},
            {"it never answers", Behaviour::never_answer, kRcptArgs,
             {"Failed to read daemon response packet: " + timed_out,
              "Failed to receive daemon response packet from the server"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            DaemonStandIn daemon(socket(), c.behaviour);
            const ProgramRun run = run_installed("mailnull", c.args);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(daemon.client_left_first);
            for (const std::string &line : c.log) {
                EXPECT_TRUE(syslog.seen(line)) << syslog.dump();
            }
        }
    });
}

TEST_F(Client, UsageAndDebugLinesOnStandardOutput) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &) {
        const ProgramRun usage = run_client({"R", "too", "few"});
        EXPECT_EQ(usage.status, 0);
        const std::string program = qvtest::program_path("quorvane-client");
        EXPECT_EQ(usage.out,
                  "Usage : " + program + " C [suuid] [ip] [port] [tls]\n"
                  "Usage : " + program + " A [suuid] [ip] [port] [tls] [authuser]\n"
                  "Usage : " + program +
                      " M [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender]\n"
                      "Usage : " + program +
                      " R [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender] "
                      "[recipient] [recipient count]\n"
                      "Usage : " + program +
                      " D [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] [sender] "
                      "[recipient] [recipient count] [recipients] [subject] [from] [to] [cc] "
                      "[attachments]\n");

        DaemonStandIn daemon(socket(), always(daemon_response(3, "held", "helo_blacklist")));
        const ProgramRun run = run_client(kRcptArgs, {"VERBOSEDEBUG=1"});
        daemon.finish();
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("DEBUG ask_daemon(): Got a response\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("DEBUG print_verdict(): response is 'quarantine'\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - 21), "5.5.2 helo_blacklist\n");

        // A stage letter that does not fit the count builds no request.
        std::vector<std::string> args = kRcptArgs;
        args[0] = "C";
        DaemonStandIn unused(socket(), always(daemon_response(4, "refused", "ip_blacklist")));
        EXPECT_EQ(run_client(args).out, "");
        unused.finish();
        EXPECT_EQ(unused.connections, 0);
    });
}

}  // namespace
