// The mail server's client against a daemon stand-in that answers what the test chooses: its
// output for every verdict and for broken or missing answers, its caller check when installed
// set-user-ID root at its real path, and what it does when the product is off or the daemon is
// gone. Runs in a private mount namespace, whose syslog the tests read.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvd-packet.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::Syslog;

constexpr const char *kInstalledClient = "/usr/share/quorvane/bin/quorvane-client";

std::string packet_string(const char *text) {
    const uint16_t length = text == nullptr ? 0 : static_cast<uint16_t>(strlen(text));
    std::string out(reinterpret_cast<const char *>(&length), 2);
    if (text != nullptr) out += text;
    return out;
}

std::string response(uint32_t result, const char *message, const char *hit,
                     uint16_t id = QVD_PACKET_ID) {
    return std::string(reinterpret_cast<const char *>(&id), 2) +
           std::string(reinterpret_cast<const char *>(&result), 4) + packet_string(message) +
           packet_string(hit);
}

struct request_owner {
    void operator()(qvd_request_packet *p) const { qvd_request_packet_destroy(p); }
};

// Listens on the daemon's socket of the test root and answers one connection: it reads the
// request, notes who sent it and replies with the given bytes. With `hang_up_after`, it reads only
// that many bytes and closes.
class DaemonStandIn {
public:
    DaemonStandIn(const std::string &path, std::string reply, size_t hang_up_after = 0)
        : reply_(std::move(reply)), hang_up_after_(hang_up_after) {
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0 || chmod(path.c_str(), 0666) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error("daemon stand-in: " + std::string(strerror(errno)));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~DaemonStandIn() { finish(); }

    // Stops waiting for a connection; after it, the fields below are final.
    void finish() {
        if (!thread_.joinable()) return;
        if (write(wake_[1], "x", 1) != 1) {
        }
        thread_.join();
        close(fd_);
        close(wake_[0]);
        close(wake_[1]);
    }

    bool connected = false;
    uid_t peer_uid = static_cast<uid_t>(-1);
    gid_t peer_gid = static_cast<gid_t>(-1);
    uint8_t stage = 0;
    std::unique_ptr<qvd_request_packet, request_owner> request;

private:
    void serve() {
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, 30000) <= 0 || fds[0].revents == 0) return;
        const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        connected = true;
        struct ucred peer {};
        socklen_t length = sizeof peer;
        if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
            peer_uid = peer.uid;
            peer_gid = peer.gid;
        }
        if (hang_up_after_ > 0) {
            std::string head(hang_up_after_, '\0');
            if (read(conn, head.data(), head.size()) < 0) {
            }
        } else {
            stage = qvd_request_packet_receive_state(conn);
            if (stage != 0) request.reset(qvd_request_packet_receive(conn));
            if (send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL) < 0) {
            }
        }
        close(conn);
    }

    std::string reply_;
    size_t hang_up_after_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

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
            {"not passed", response(4, "Mail from 198.51.100.7 refused", "ip_blacklist"),
             "5.5.1 Mail from 198.51.100.7 refused\n"},
            {"not passed without text", response(4, nullptr, "ip_blacklist"), "5.5.1 (null)\n"},
            {"quarantine", response(3, "held", "block_rbl_lists (bl.example)"),
             "5.5.2 block_rbl_lists (bl.example)\n"},
            {"quarantine without a name", response(3, "held", nullptr), "5.5.2 (null)\n"},
            {"exempt by a white list", response(2, nullptr, "ip_whitelist"), "exempt"},
            {"exempt by the recipient whitelist", response(2, nullptr, "to_whitelist"), ""},
            {"recipient whitelist with a level label", response(2, nullptr, "to_whitelist_user"),
             "exempt"},
            {"exempt without a name", response(2, nullptr, nullptr), ""},
            {"passed", response(1, nullptr, nullptr), ""},
            {"a verdict the client does not know", response(7, "x", "y"), ""},
            {"result 0", response(0, "x", "y"), ""},
            {"wrong packet id", response(4, "x", "y", 0x1234), ""},
            {"answer cut inside the message", response(4, "a long text", "rule").substr(0, 12),
             ""},
            {"no answer", "", ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            DaemonStandIn daemon(socket(), c.reply);
            const ProgramRun run = run_client(kRcptArgs);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, "");
            ASSERT_TRUE(daemon.connected);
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
            DaemonStandIn daemon(socket(), response(4, "refused", "ip_blacklist"));
            const ProgramRun run = run_installed(c.user, kRcptArgs, c.program);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, c.asks ? "5.5.1 refused\n" : "");
            EXPECT_EQ(daemon.connected, c.asks);
            if (c.asks) {
                // It asked as the service account, with root given up for good.
                EXPECT_EQ(daemon.peer_uid, qvtest::uid_of("quorvane"));
                EXPECT_EQ(daemon.peer_gid, getpwnam("quorvane")->pw_gid);
            }
            for (const std::string &line : c.log) EXPECT_TRUE(syslog.seen(line)) << syslog.dump();
        }
    });
}

TEST_F(Client, NoAnswerWithoutADaemonOrWhenSwitchedOff) {
    QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](Syslog &syslog) {
        {
            SCOPED_TRACE("switched off");
            root_.write("/etc/quorvane/control/enabled", "0\n");
            DaemonStandIn daemon(socket(), response(4, "refused", "ip_blacklist"));
            const ProgramRun run = run_installed("mailnull", kRcptArgs);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(daemon.connected);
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
            DaemonStandIn daemon(socket(), "", 16);
            const ProgramRun run = run_installed("mailnull", args);
            daemon.finish();
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(syslog.seen("Failed to send daemon request packet to the server"))
                << syslog.dump();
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

        DaemonStandIn daemon(socket(), response(3, "held", "helo_blacklist"));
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
        DaemonStandIn unused(socket(), response(4, "refused", "ip_blacklist"));
        EXPECT_EQ(run_client(args).out, "");
        unused.finish();
        EXPECT_FALSE(unused.connected);
    });
}

}  // namespace
