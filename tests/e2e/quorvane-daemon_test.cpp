// The daemon's life: its options, start-up in a test installation root, the rate limiter it keeps
// alive, a second start that must not harm the first, and the teardown on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hf_geoip.h"
#include "daemon/quorvane-rlentry.h"
#include "daemon/qvd-packet.h"
#include "engine/quorvane-ds-funcs.h"
#include "engine/quorvane-log.h"
#include "library/hf_fd.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/support/dns_server.h"
#include "tests/support/hosting.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/range_file.h"

namespace {

using qvtest::Daemon;
using qvtest::Segment;

const std::string kBanner =
    std::string("CPANEL ") + QV_EDITION_TIER + " " QV_VERSION " " + QV_DISTRIBUTION_LABEL + " x86_64";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

bool has_line(const std::string &text, const std::string &line) {
    for (const std::string &l : lines_of(text)) {
        if (l == line) return true;
    }
    return false;
}

std::string status_field(pid_t pid, const std::string &name) {
    for (const std::string &line : lines_of(qvtest::proc_text(pid, "status"))) {
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
}

// "<id>\t<id>\t<id>\t<id>" of a status line that names one account four times.
std::string four_times(uid_t id) {
    const std::string n = std::to_string(id);
    return "\t" + n + "\t" + n + "\t" + n + "\t" + n;
}

// One connection to the daemon's socket as exchange() makes it, waiting at most `ms` for the
// daemon to answer and close: true with its answer in *reply when it did in time.
bool exchange_within(const std::string &socket_path, const std::string &request, long ms,
                     std::string *reply) {
    const hf_unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        return false;
    }
    shutdown(fd.get(), SHUT_WR);
    const long long deadline = qvtest::now_ms() + ms;
    for (;;) {
        const long long left = deadline - qvtest::now_ms();
        if (left <= 0) return false;
        struct pollfd p = {fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        reply->append(buffer, static_cast<size_t>(n));
    }
}

// A connection child of the daemon (not its rate limiter), waited for up to ten seconds; 0 when
// there is none.
pid_t connection_child(const Daemon &daemon) {
    for (const long long deadline = qvtest::now_ms() + 10000; qvtest::now_ms() < deadline;
         qvtest::sleep_ms(20)) {
        for (const pid_t p : daemon.children()) {
            if (p != daemon.rate_limiter()) return p;
        }
    }
    return 0;
}

class DaemonLife : public ::testing::Test {
protected:
    void SetUp() override { qvtest::lay_out_installation(root_); }

    std::string socket() const { return root_.path(qvtest::kDaemonSocket); }
    // An open connection to the daemon.
    int socket_fd() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        return fd;
    }

    qvtest::TempRoot root_;
};

TEST_F(DaemonLife, OptionsThatEndAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"-v"}, 0, kBanner, ""},
        {{"-d", "-v"}, 0, kBanner, ""},
        {{"-v", "-f"}, 0, kBanner, ""},
        {{"-fdv"}, 0, kBanner, ""},
        {{"-x"}, 1, "", "unhandled option x\n"},
        {{"-v", "-q"}, 1, "", "unhandled option q\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        qvtest::ProgramOptions options;
        options.env = {qvtest::kNoLeakCheck};
        const qvtest::ProgramRun run = qvtest::run_program("quorvane-daemon", c.args, options);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // Nothing was made: no pid file, no socket.
    EXPECT_EQ(access(root_.path(qvtest::kDaemonPidFile).c_str(), F_OK), -1);
    EXPECT_EQ(access(socket().c_str(), F_OK), -1);
}

TEST_F(DaemonLife, StartsServesAndTearsDownOnSigterm) {
    // A longer number than any process id, left in the pid file by an earlier daemon.
    const std::string old_pid = root_.write(qvtest::kDaemonPidFile, "99999999999", 0640);
    const uid_t service = qvtest::uid_of("quorvane");
    ASSERT_EQ(chown(old_pid.c_str(), service, 0), 0);
    Daemon daemon(root_);
    ASSERT_TRUE(daemon.start()) << daemon.out() << daemon.err();
    const pid_t pid = daemon.pid();

    EXPECT_EQ(root_.read(qvtest::kDaemonPidFile), std::to_string(pid));
    const gid_t group = getpwnam("quorvane")->pw_gid;
    struct stat st {};
    ASSERT_EQ(lstat(socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, service);
    EXPECT_EQ(st.st_gid, group);
    // Started by root, the listener and its rate limiter are the service account for good.
    const pid_t limiter = daemon.rate_limiter();
    ASSERT_GT(limiter, 0);
    for (const pid_t process : {pid, limiter}) {
        EXPECT_EQ(status_field(process, "Uid"), four_times(service));
        EXPECT_EQ(status_field(process, "Gid"), four_times(group));
        EXPECT_EQ(status_field(process, "Groups"), "\t" + std::to_string(group) + " ");
    }
    // The run flag and the rate limiter's process-id slot, for the daemon's account alone.
    std::vector<Segment> segments = qvtest::segments_created_by(pid);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].size + segments[1].size, 5u);
    EXPECT_EQ(segments[0].mode, 0600u);
    EXPECT_EQ(segments[1].mode, 0600u);

    // An idle listener stops at once: the signal reaches it while it waits.
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(qvtest::process_exists(limiter));
    EXPECT_EQ(access(socket().c_str(), F_OK), -1);
    EXPECT_TRUE(qvtest::segments_created_by(pid).empty());
    const std::string out = daemon.out();
    EXPECT_TRUE(has_line(out, "server daemon started...")) << out;
    EXPECT_EQ(out.find("DEBUG"), std::string::npos) << out;
    EXPECT_EQ(daemon.err(), "");

    // The next start finds everything as it was before the first.
    Daemon again(root_);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.stop(), 0);
}

TEST_F(DaemonLife, DebugLinesOnlyWhenAsked) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool debug;
    };
    const Case cases[] = {
        {{"-f"}, {}, false},
        {{"-f", "-d"}, {}, true},
        {{"-f"}, {"VERBOSEDEBUG=1"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        for (const std::string &e : c.env) putenv(const_cast<char *>(e.c_str()));
        Daemon daemon(root_);
        ASSERT_TRUE(daemon.start(c.args));
        EXPECT_EQ(daemon.stop(), 0);
        unsetenv("VERBOSEDEBUG");
        const std::string out = daemon.out();
        bool saw_debug = false, saw_listener = false;
        for (const std::string &line : lines_of(out)) {
            saw_debug = saw_debug || line.find(" DEBUG ") != std::string::npos;
            saw_listener = saw_listener || line.find("DEBUG main(): Socket listener started") !=
                                               std::string::npos;
        }
        EXPECT_EQ(saw_debug, c.debug) << out;
        EXPECT_EQ(saw_listener, c.debug) << out;
        EXPECT_TRUE(has_line(out, "server daemon started...")) << out;
    }
}

TEST_F(DaemonLife, SecondStartRefusesWithoutHarmingTheFirst) {
    Daemon first(root_);
    ASSERT_TRUE(first.start());
    const pid_t limiter = first.rate_limiter();
    struct stat before {};
    ASSERT_EQ(lstat(socket().c_str(), &before), 0);

    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-f"}, {}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        qvtest::ProgramOptions options;
        options.env = {qvtest::kNoLeakCheck};
        const qvtest::ProgramRun second = qvtest::run_program("quorvane-daemon", args, options);
        EXPECT_EQ(second.status, 1);
        EXPECT_NE(second.err.find("quorvane-daemon is already running"), std::string::npos)
            << second.err;
    }
    struct stat after {};
    ASSERT_EQ(lstat(socket().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(root_.read(qvtest::kDaemonPidFile), std::to_string(first.pid()));
    EXPECT_EQ(first.rate_limiter(), limiter);
    EXPECT_EQ(qvtest::segments_created_by(first.pid()).size(), 2u);
    EXPECT_EQ(qvtest::exchange(socket(), ""), "");
    EXPECT_EQ(first.stop(), 0);
}

TEST_F(DaemonLife, LeftoverSocketFileFailsTheStartAndIsCleared) {
    root_.write(qvtest::kDaemonSocket, "left over");
    Daemon daemon(root_);
    ASSERT_FALSE(daemon.start());
    EXPECT_EQ(daemon.wait(), -1);  // already reaped by start()
    EXPECT_TRUE(has_line(daemon.out(), "failed to start listening for connections!- aborting start"))
        << daemon.out();
    EXPECT_EQ(access(socket().c_str(), F_OK), -1);

    Daemon again(root_);
    ASSERT_TRUE(again.start()) << again.out();
    EXPECT_EQ(again.stop(), 0);
}

TEST_F(DaemonLife, PidFileThatCannotBeOpenedEndsTheStart) {
    chown(root_.path("/run/quorvane").c_str(), 0, 0);
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    const qvtest::ProgramRun run = qvtest::run_program("quorvane-daemon", {"-f"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "failed to open the pid file " + root_.path(qvtest::kDaemonPidFile) +
                           ": Permission denied\n");
    EXPECT_EQ(run.out, "");
}

// Field `index` (1-based) of /proc/<pid>/stat, after the command in parentheses.
long stat_field(pid_t pid, int index) {
    const std::string stat = qvtest::proc_text(pid, "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= index && fields >> field; ++i) {
        if (i == index) return std::stol(field);
    }
    return -1;
}

TEST_F(DaemonLife, DetachesAndIgnoresSemaphoreNamesOthersTook) {
    QV_RUN_IN_MOUNT_SANDBOX({}, [&](qvtest::Syslog &syslog) {
        // What another account could put in the world-writable semaphore directory first.
        const uid_t other = qvtest::uid_of("mailnull");
        std::vector<std::string> planted;
        for (const char *name : {"qv_rl_watchdog_lock", "qv_stat_lock", "qv_log_dbfile_lock"}) {
            planted.push_back(std::string("/dev/shm/sem.") + name);
            qvtest::write_file(planted.back(), std::string(32, '\0'), 0600);
            ASSERT_EQ(chown(planted.back().c_str(), other, other), 0);
        }
        Daemon daemon(root_);
        ASSERT_TRUE(daemon.start({})) << daemon.out() << daemon.err();
        const pid_t pid = daemon.pid();
        const pid_t limiter = daemon.rate_limiter();
        // Both left the start-up process's session (the test adopted them when it ended).
        EXPECT_EQ(stat_field(pid, 6), pid);
        EXPECT_EQ(stat_field(limiter, 6), limiter);
        EXPECT_EQ(stat_field(limiter, 4), getpid());
        EXPECT_EQ(root_.read(qvtest::kDaemonPidFile), std::to_string(pid));
        EXPECT_TRUE(syslog.seen("quorvane-daemon[" + std::to_string(pid) +
                                "]: server daemon started..."))
            << syslog.dump();
        EXPECT_EQ(qvtest::exchange(socket(), ""), "");
        EXPECT_EQ(daemon.stop(), 0);
        EXPECT_EQ(access(socket().c_str(), F_OK), -1);
        for (const std::string &path : planted) {
            struct stat st {};
            EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_uid, other) << path;
        }
    });
}

// A daemon killed outright, listener and rate limiter, leaves no shared memory behind: the
// segments go with the last process attached to them. Until then the rate limiter keeps its run
// flag, though the listener is gone.
TEST_F(DaemonLife, AKilledDaemonLeavesNoSharedMemory) {
    Daemon daemon(root_);
    ASSERT_TRUE(daemon.start());
    const pid_t pid = daemon.pid();
    const pid_t limiter = daemon.rate_limiter();
    ASSERT_GT(limiter, 0);
    ASSERT_EQ(qvtest::segments_created_by(pid).size(), 2u);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
    EXPECT_TRUE(qvtest::process_exists(limiter));
    EXPECT_EQ(qvtest::segments_created_by(pid).size(), 2u);
    ASSERT_EQ(kill(limiter, SIGKILL), 0);
    const long long deadline = qvtest::now_ms() + 30000;
    while (!qvtest::segments_created_by(pid).empty() && qvtest::now_ms() < deadline) {
        waitpid(limiter, nullptr, WNOHANG);  // when the test adopted it
        qvtest::sleep_ms(10);
    }
    EXPECT_TRUE(qvtest::segments_created_by(pid).empty());
}

// The first rate limiter is started before the listener detaches; killed, it is found dead by
// the next watchdog check, which an idle listener runs 60 seconds after the last one. The new one
// reaches the run flag the listener made, though that was marked for removal long before.
TEST_F(DaemonLife, WatchdogStartsAKilledRateLimiterAgain) {
    QV_RUN_IN_MOUNT_SANDBOX({}, [&](qvtest::Syslog &syslog) {
        Daemon daemon(root_);
        ASSERT_TRUE(daemon.start({}));
        const pid_t first = daemon.rate_limiter();
        ASSERT_EQ(kill(first, SIGKILL), 0);
        waitpid(first, nullptr, 0);
        pid_t second = 0;
        for (const long long deadline = qvtest::now_ms() + 90000;
             qvtest::now_ms() < deadline && (second == 0 || second == first);
             qvtest::sleep_ms(250)) {
            second = daemon.rate_limiter();
        }
        ASSERT_GT(second, 0);
        EXPECT_NE(second, first);
        EXPECT_EQ(stat_field(second, 4), daemon.pid());
        EXPECT_TRUE(syslog.seen("rate limiter process " + std::to_string(first) +
                                " has ended, starting a new one"))
            << syslog.dump();
        // It runs its loop: an event a connection child queues is consumed.
        const std::string queue = root_.path("/etc/quorvane/db/queue");
        EXPECT_EQ(qvtest::run_in_child(
                      [] { ASSERT_TRUE(increment_ratelimit(RL_INBOUND, "192.0.2.7", 1)); },
                      "quorvane"),
                  0);
        bool consumed = false;
        for (const long long deadline = qvtest::now_ms() + 30000;
             !consumed && qvtest::now_ms() < deadline; qvtest::sleep_ms(20)) {
            consumed = std::filesystem::is_empty(queue);
        }
        EXPECT_TRUE(consumed);
        // The teardown's lowered run flag ends it.
        EXPECT_EQ(daemon.stop(), 0);
        EXPECT_FALSE(qvtest::process_exists(second));
    });
}

// The service manager's files shipped beside the daemon: the unit passes the manager's own check
// with the daemon at its installed path, and the runtime directory is made for the service
// account.
TEST_F(DaemonLife, ServiceFiles) {
    const std::string source = std::string(QV_SOURCE_DIR) + "/tools/daemon/";
    for (const char *tool : {"/usr/bin/systemd-analyze", "/usr/bin/systemd-tmpfiles"}) {
        if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    const std::string bin = root_.mkdirs("/share/bin");
    std::filesystem::copy_file(qvtest::program_path("quorvane-daemon"), bin + "/quorvane-daemon");
    QV_RUN_IN_MOUNT_SANDBOX({{bin, "/usr/share/quorvane/bin"}}, [&](qvtest::Syslog &) {
        const qvtest::ProgramRun verify = qvtest::run_program(
            "/usr/bin/systemd-analyze", {"verify", source + "quorvane-daemon.service"});
        EXPECT_EQ(verify.status, 0) << verify.err;
        EXPECT_EQ(verify.err, "");
    });
    // A fresh root, with the machine's accounts, as at boot.
    qvtest::TempRoot boot;
    boot.write("/etc/passwd", qvtest::read_file("/etc/passwd"));
    boot.write("/etc/group", qvtest::read_file("/etc/group"));
    const qvtest::ProgramRun tmpfiles = qvtest::run_program(
        "/usr/bin/systemd-tmpfiles", {"--create", "--root=" + boot.dir(), source + "quorvane.tmpfiles"});
    EXPECT_EQ(tmpfiles.status, 0) << tmpfiles.err;
    struct stat st {};
    ASSERT_EQ(stat(boot.path("/run/quorvane").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, qvtest::uid_of("quorvane"));
    EXPECT_EQ(st.st_gid, getpwnam("quorvane")->pw_gid);
}

// --- Requests ------------------------------------------------------------------------------

// The bytes of a request packet built from a client's command line.
std::string request_bytes(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane-client");
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    qvd_request_packet *packet =
        qvd_request_packet_from_args(static_cast<int>(args.size()), argv.data());
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(qvd_request_packet_send(pair[0], packet));
    qvd_request_packet_destroy(packet);
    close(pair[0]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(pair[1], buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    close(pair[1]);
    return bytes;
}

std::vector<std::string> rcpt_from(const std::string &sender) {
    return {"R", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", "10.0.0.7", "25", "0", "", "0",
            "mail.example.org", "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", sender,
            "bob@example.net", "1"};
}

// A response packet with this result and message.
std::string response_bytes(uint32_t result, const std::string &message, const std::string &hit) {
    const uint16_t id = QVD_PACKET_ID;
    const auto text = [](const std::string &t) {
        const uint16_t length = static_cast<uint16_t>(t.size());
        return std::string(reinterpret_cast<const char *>(&length), 2) + t;
    };
    return std::string(reinterpret_cast<const char *>(&id), 2) +
           std::string(reinterpret_cast<const char *>(&result), 4) + text(message) + text(hit);
}

class DaemonRequests : public DaemonLife {
protected:
    void SetUp() override {
        DaemonLife::SetUp();
        root_.write("/etc/quorvane/from_blacklist.lst", "spammer@bad.example\n");
        root_.write("/etc/quorvane/rejections/from_blacklist", "Sender %FROM% refused");
        // Many requests from one address: no rate limit gets in the way.
        root_.write("/etc/quorvane/control/rl_count_limit", "65535\n");
        ASSERT_TRUE(daemon_.start({"-f", "-d"})) << daemon_.out();
    }
    void TearDown() override { EXPECT_EQ(daemon_.stop(), 0); }

    // True once the listener has no child left but the rate limiter.
    bool only_the_rate_limiter_left() {
        const long long deadline = qvtest::now_ms() + 10000;
        for (;; qvtest::sleep_ms(20)) {
            if (daemon_.children() == std::vector<pid_t>{daemon_.rate_limiter()}) return true;
            if (qvtest::now_ms() > deadline) return false;
        }
    }

    Daemon daemon_{root_};
    const std::string refused_ = response_bytes(4, "Sender spammer@bad.example refused",
                                                "from_blacklist");
};

TEST_F(DaemonRequests, SixtyFourClientsAtOnceAllGetTheirVerdict) {
    const std::string request = request_bytes(rcpt_from("spammer@bad.example"));
    std::vector<std::string> replies(64);
    std::vector<std::thread> clients;
    for (std::string &reply : replies) {
        clients.emplace_back([&] { reply = qvtest::exchange(socket(), request); });
    }
    for (std::thread &client : clients) client.join();
    for (const std::string &reply : replies) EXPECT_EQ(reply, refused_);
    EXPECT_TRUE(only_the_rate_limiter_left()) << testing::PrintToString(daemon_.children());
}

TEST_F(DaemonRequests, BrokenRequestsGetNoAnswerAndHarmNothing) {
    const std::string good = request_bytes(rcpt_from("spammer@bad.example"));
    // Every cut of a request, a wrong packet id and stage, and a request whose text is longer
    // than what follows.
    for (size_t length = 0; length < good.size(); ++length) {
        EXPECT_EQ(qvtest::exchange(socket(), good.substr(0, length)), "") << length;
    }
    std::string wrong_id = good;
    wrong_id[0] ^= 0x55;
    std::string wrong_stage = good;
    wrong_stage[2] = 9;
    std::string too_long = good.substr(0, 3) + "\xff\xff" + "short";
    for (const std::string &bytes : {wrong_id, wrong_stage, too_long}) {
        EXPECT_EQ(qvtest::exchange(socket(), bytes), "");
    }
    // The MAIL stage is never answered.
    EXPECT_EQ(qvtest::exchange(socket(), request_bytes({"M", "s", "10.0.0.7", "25", "0", "", "0",
                                                        "helo.example", "t",
                                                        "spammer@bad.example"})),
              "");
    EXPECT_EQ(qvtest::exchange(socket(), good), refused_);
    EXPECT_TRUE(only_the_rate_limiter_left());
    // Each connection was one child, and no log line was written twice.
    const std::string out = daemon_.out();
    size_t forked = 0, started = 0;
    for (const std::string &line : lines_of(out)) {
        forked += line.find("Forked and about to call child processor") != std::string::npos;
        started += line == "server daemon started...";
    }
    EXPECT_EQ(forked, good.size() + 5);
    EXPECT_EQ(started, 1u);
}

TEST_F(DaemonRequests, ChildrenGiveUpRootForGood) {
    // A client that connects and sends nothing keeps its child waiting.
    const int fd = socket_fd();
    const pid_t child = connection_child(daemon_);
    ASSERT_GT(child, 0);
    const uid_t service = qvtest::uid_of("quorvane");
    const gid_t group = getpwnam("quorvane")->pw_gid;
    // The child may be found just after the fork, before it has changed its identity.
    for (const long long deadline = qvtest::now_ms() + 10000;
         status_field(child, "Uid") != four_times(service) && qvtest::now_ms() < deadline;
         qvtest::sleep_ms(20)) {
    }
    EXPECT_EQ(status_field(child, "Uid"), four_times(service));
    EXPECT_EQ(status_field(child, "Gid"), four_times(group));
    EXPECT_EQ(status_field(child, "Groups"), "\t" + std::to_string(group) + " ");
    close(fd);
    EXPECT_TRUE(only_the_rate_limiter_left());
}

// A child's answer is of use only while its client waits for it: a child that would run on, here
// one whose client connected and sent nothing, is ended a little after that wait, and the client
// sees the connection end without an answer. The copy of the daemon run here expects clients
// that wait one second.
TEST_F(DaemonLife, AChildThatWouldRunOnIsEnded) {
    Daemon daemon(root_, std::string(QV_BINARY_DIR) + "/tools/daemon/quorvane-daemon-quick");
    ASSERT_TRUE(daemon.start({"-f"})) << daemon.out();
    const hf_unique_fd fd(socket_fd());
    const pid_t child = connection_child(daemon);
    ASSERT_GT(child, 0);
    // Far longer than the limit of three seconds: a child that stays fails the test.
    for (const long long deadline = qvtest::now_ms() + 30000;
         qvtest::process_exists(child) && qvtest::now_ms() < deadline; qvtest::sleep_ms(50)) {
    }
    EXPECT_FALSE(qvtest::process_exists(child));
    char byte = 0;
    EXPECT_EQ(recv(fd.get(), &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(daemon.stop(), 0);
}

// --- Hosting users' trees --------------------------------------------------------------------

// The verdict of a response packet and the hit it names; result 0 for no answer.
struct Verdict {
    uint32_t result = 0;
    std::string hit;
    bool operator==(const Verdict &) const = default;
};

void PrintTo(const Verdict &v, std::ostream *os) { *os << v.result << " [" << v.hit << "]"; }

Verdict verdict_of(const std::string &reply) {
    Verdict v;
    if (reply.size() < 10) return v;
    memcpy(&v.result, reply.data() + 2, 4);
    uint16_t length = 0;
    memcpy(&length, reply.data() + 6, 2);
    if (reply.size() < 10u + length) return v;
    uint16_t hit_length = 0;
    memcpy(&hit_length, reply.data() + 8 + length, 2);
    v.hit = reply.substr(10 + length, hit_length);
    return v;
}

// A real daemon whose children, as the service account, judge mail to the protected domain
// hosted.example of the hosting user Alice, whose home and tree are laid out as on a hosting
// server.
class DaemonHostingUsers : public DaemonLife {
protected:
    static constexpr uid_t kAlice = 4242;

    void SetUp() override {
        DaemonLife::SetUp();
        // At the administrator's level only the black lists run; many requests from one address.
        root_.write("/etc/quorvane/control/rules.enabled", "");
        root_.write("/etc/quorvane/control/rl_count_limit", "65535\n");
        qvtest::write_country_db(root_.path(HF_GEOIP_DATABASE), {{"192.0.2.0/24", "DE"}});
        alice_ = qvtest::make_hosting_user(root_, "alice", kAlice, 0711);
        ASSERT_EQ(protectDomain("hosted.example", alice_.home.c_str(), true), nullptr);
        for (const auto &entry :
             std::filesystem::directory_iterator(root_.path("/etc/quorvane/db"))) {
            ASSERT_EQ(chown(entry.path().c_str(), qvtest::uid_of("quorvane"), 0), 0);
        }
    }

    // Runs `body` with the daemon started, in a private network where the test's DNS server
    // answers the reverse lookups of the verdicts at once.
    void with_daemon(const std::function<void()> &body) {
        QV_RUN_WITH_DNS([&](qvtest::DnsServer &) {
            // Whatever the body does, the daemon goes with this scope.
            Daemon daemon(root_);
            daemon_ = &daemon;
            ASSERT_TRUE(daemon.start({"-f"})) << daemon.out();
            body();
            EXPECT_EQ(daemon.stop(), 0);
        });
    }

    Verdict ask(const std::vector<std::string> &args) {
        return verdict_of(qvtest::exchange(socket(), request_bytes(args)));
    }
    // A recipient of Alice's domain, from `sender` at `ip` with `helo`.
    Verdict rcpt(const std::string &sender, const std::string &ip = "10.0.0.7",
                 const std::string &helo = "mail.example.org") {
        return ask({"R", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", ip, "25", "0", "", "0", helo,
                    "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", sender, "ann@hosted.example", "1"});
    }
    // The lines of the daemon's output that hold `text`.
    size_t lines_with(const std::string &text) {
        size_t n = 0;
        for (const std::string &line : lines_of(daemon_->out())) {
            n += line.find(text) != std::string::npos;
        }
        return n;
    }
    // The global qvlog ("" before its first line).
    std::string global_log() const {
        const std::string path = root_.path("/var/log/quorvane/qvlog");
        return access(path.c_str(), F_OK) == 0 ? qvtest::read_file(path) : std::string();
    }
    // Today's record of the daily counter file of `dir`.
    static counter_record today(const std::string &dir) {
        int month = 0;
        int day = 0;
        __absolute_date(&month, &day);
        hf_unique_malloc<char> path(ql_get_counter_file(dir.c_str(), ".counterv2.dat", month));
        hf_unique_fd fd(open(path.get(), O_RDONLY | O_CLOEXEC));
        hf_unique_malloc<counter_record> r(fd ? ql_read_counter_day(fd.get(), day) : nullptr);
        return r != nullptr ? *r : counter_record{};
    }

    qvtest::HostingUser alice_;
    Daemon *daemon_ = nullptr;  // while with_daemon runs
};

// Alice's black and white lists, range file, rule switches and access list decide for her domain
// whatever the mode of her home, and every verdict lands in her copy of the log and her counters.
TEST_F(DaemonHostingUsers, TheUsersLevelAppliesWhateverTheModeOfTheHome) {
    alice_.write("from_blacklist.lst", "pest@annoy.example\n");
    alice_.write("from_whitelist.lst", "friend@pal.example\n");
    alice_.write("ip_blacklist.range", qvtest::range_file_bytes({{"10.0.1.0", "10.0.1.255"}}));
    alice_.write("control/rules.enabled", "require_helo\n");
    alice_.write("control/country_auth.acl", "DE:deny\n");
    const Verdict spam_list{4, "from_blacklist"};
    const Verdict exempt{2, "from_whitelist"};
    const Verdict spam_range{4, "ip_blacklist"};
    const Verdict spam_rule{4, "require_helo"};
    const Verdict auth_blocked{4, "country_auth"};
    const Verdict passed{1, ""};
    with_daemon([&] {
    for (const mode_t mode : qvtest::kHostingHomeModes) {
        SCOPED_TRACE(testing::Message() << "home " << std::oct << mode);
        ASSERT_EQ(chmod(alice_.home.c_str(), mode), 0);
        const counter_record before = today(alice_.path("logs"));
        EXPECT_EQ(rcpt("pest@annoy.example"), spam_list);
        EXPECT_EQ(rcpt("friend@pal.example", "10.0.0.7", ""), exempt);
        EXPECT_EQ(rcpt("someone@ok.example", "10.0.1.9"), spam_range);
        EXPECT_EQ(rcpt("someone@ok.example", "10.0.0.7", ""), spam_rule);
        EXPECT_EQ(rcpt("someone@ok.example"), passed);
        EXPECT_EQ(ask({"A", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", "192.0.2.7", "587", "1",
                       "ann@hosted.example"}),
                  auth_blocked);
        const counter_record after = today(alice_.path("logs"));
        EXPECT_EQ(after.spam - before.spam, 3u);
        EXPECT_EQ(after.exempt - before.exempt, 1u);
        EXPECT_EQ(after.ham - before.ham, 1u);
    }
    const std::string copy = qvtest::read_file(alice_.path("logs/qvlog"));
    EXPECT_EQ(copy, global_log());
    EXPECT_EQ(lines_of(copy).size(), 15u) << copy;
    EXPECT_EQ(lines_with("ERROR"), 0u) << daemon_->out();
    });
}

// A tree that is there but cannot be reached, the tree itself or a directory of it, is reported
// once per request, naming the home and what is in the way, with no other error line, and the
// mail is judged at the administrator's level with its usual log line (Alice's black list, which
// would refuse the sender, is not used); a user without a tree, or without control/, is reported
// nowhere, and what of the tree there is still applies.
TEST_F(DaemonHostingUsers, AnUnreachableTreeIsReportedNotTakenForAnEmptyOne) {
    alice_.write("from_blacklist.lst", "pest@annoy.example\n");
    const std::string tree = alice_.home + "/quorvane";
    const std::string control = tree + "/control";
    const std::string old = alice_.home + "/old";
    const std::string nobody = std::to_string(qvtest::uid_of("nobody"));
    const Verdict admins{1, ""};
    const char *const admins_line = ": HAM: mua=[no:(null)],ip=[10.0.0.7:";
    const Verdict users{4, "from_blacklist"};
    const char *const users_line = ": SPAM[from_blacklist]: ";
    struct Case {
        const char *what;
        std::function<void()> set_up;
        std::string reason;  // in the report; empty: no report
        Verdict verdict;
        const char *logged;  // in the global log's line of the verdict
    };
    const Case cases[] = {
        {"a home the service account may not search",
         [&] { ASSERT_EQ(chmod(alice_.home.c_str(), 0700), 0); }, "Permission denied", admins,
         admins_line},
        {"a tree the service account may not search",
         [&] { ASSERT_EQ(chmod(tree.c_str(), 0700), 0); }, "[quorvane] cannot be searched", admins,
         admins_line},
        {"a tree of another owner",
         [&] { ASSERT_EQ(lchown(tree.c_str(), qvtest::uid_of("nobody"), -1), 0); },
         "belongs to UID", admins, admins_line},
        {"a tree replaced by a link",
         [&] {
             ASSERT_EQ(rename(tree.c_str(), old.c_str()), 0);
             ASSERT_EQ(symlink(old.c_str(), tree.c_str()), 0);
         },
         "Too many levels of symbolic links", admins, admins_line},
        {"a control directory the service account may not search",
         [&] { ASSERT_EQ(chmod(control.c_str(), 0700), 0); },
         "[quorvane/control] cannot be searched: Permission denied", admins, admins_line},
        {"a control directory replaced by a link to another of the user's directories",
         [&] {
             ASSERT_EQ(rename(control.c_str(), old.c_str()), 0);
             ASSERT_EQ(symlink(old.c_str(), control.c_str()), 0);
             ASSERT_EQ(lchown(control.c_str(), kAlice, -1), 0);
         },
         "Failed to open [quorvane/control]: Too many levels of symbolic links", admins,
         admins_line},
        {"a control directory of another owner",
         [&] { ASSERT_EQ(lchown(control.c_str(), qvtest::uid_of("nobody"), -1), 0); },
         "[quorvane/control] belongs to UID " + nobody, admins, admins_line},
        {"a logs directory the service account may not search",
         [&] { ASSERT_EQ(chmod((tree + "/logs").c_str(), 0700), 0); },
         "[quorvane/logs] cannot be searched: Permission denied", admins, admins_line},
        {"no control directory",
         [&] { ASSERT_EQ(rename(control.c_str(), old.c_str()), 0); }, "", users, users_line},
        {"no tree at all", [&] { ASSERT_EQ(rename(tree.c_str(), old.c_str()), 0); }, "", admins,
         admins_line},
    };
    const std::string report = "Cannot reach the quorvane tree of home [" + alice_.home + "]: ";
    // The daemon's lines that hold `first` and after it `then`.
    const auto lines_with_both = [&](const std::string &first, const std::string &then) {
        size_t n = 0;
        for (const std::string &line : lines_of(daemon_->out())) {
            const size_t at = line.find(first);
            n += at != std::string::npos && line.find(then, at + first.size()) != std::string::npos;
        }
        return n;
    };
    with_daemon([&] {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = global_log();
        c.set_up();
        const size_t reports = lines_with(report);
        const size_t named = lines_with_both(report, c.reason);
        const size_t errors = lines_with(" ERROR ");
        const size_t about_control = lines_with_both(" ERROR ", "control");
        EXPECT_EQ(rcpt("pest@annoy.example"), c.verdict);
        if (!c.reason.empty()) {
            EXPECT_EQ(lines_with(report) - reports, 1u) << daemon_->out();
            EXPECT_EQ(lines_with_both(report, c.reason) - named, 1u) << daemon_->out();
            EXPECT_EQ(lines_with(" ERROR ") - errors, 1u) << daemon_->out();
        } else {
            EXPECT_EQ(lines_with(report) - reports, 0u) << daemon_->out();
            EXPECT_EQ(lines_with_both(" ERROR ", "control") - about_control, 0u) << daemon_->out();
        }
        const std::string added = global_log().substr(before.size());
        EXPECT_NE(added.find(c.logged), std::string::npos) << added;
        // Back to the layout of a hosting server.
        ASSERT_EQ(system(("rm -rf '" + tree + "' '" + old + "'").c_str()), 0);
        alice_ = qvtest::make_hosting_user(root_, "alice", kAlice, 0711);
        alice_.write("from_blacklist.lst", "pest@annoy.example\n");
    }
    });
}

// The listener keeps copies of the administrator's lists and each child reads a file once per
// request, yet every edit is seen by the very next verdict: the list manager renaming a new list
// over the old one, an editor writing a list in place with the same size within the same second
// (often within one tick of the file system's clock), the list's removal, and a hosting user
// replacing or rewriting a list of their tree.
TEST_F(DaemonHostingUsers, EveryEditOfAListIsSeenByTheNextVerdict) {
    const std::string list = root_.write("/etc/quorvane/from_blacklist.lst", "aaa@bad.example\n");
    alice_.write("from_blacklist.lst", "pest@annoy.example\n");
    // The list manager runs as the service account, which owns the administrator's lists.
    for (const std::string &path : {root_.path("/etc/quorvane"), list}) {
        ASSERT_EQ(chown(path.c_str(), qvtest::uid_of("quorvane"), getpwnam("quorvane")->pw_gid), 0)
            << path;
    }
    const auto rejected = [&](const std::string &sender) { return rcpt(sender).result == 4; };
    with_daemon([&] {
        EXPECT_TRUE(rejected("aaa@bad.example"));
        EXPECT_FALSE(rejected("bbb@bad.example"));
        qvtest::ProgramOptions options;
        options.env = {qvtest::kNoLeakCheck};
        const qvtest::ProgramRun added = qvtest::run_program(
            "quorvane-listmgr", {"-h", root_.path("/etc"), "-a", "bbb@bad.example", "-k"},
            options);
        ASSERT_EQ(added.status, 0) << added.err;
        EXPECT_TRUE(rejected("bbb@bad.example"));
        // write_file truncates and writes the file: the same size each time.
        for (const char *entry : {"ccc", "ddd", "eee"}) {
            qvtest::write_file(list, std::string(entry) + "@bad.example\n");
            EXPECT_TRUE(rejected(std::string(entry) + "@bad.example")) << entry;
            EXPECT_FALSE(rejected("aaa@bad.example")) << entry;
        }
        ASSERT_EQ(unlink(list.c_str()), 0);
        EXPECT_FALSE(rejected("eee@bad.example"));
        EXPECT_TRUE(rejected("pest@annoy.example"));
        alice_.write("from_blacklist.lst", "bug@annoy.example\n");
        EXPECT_FALSE(rejected("pest@annoy.example"));
        EXPECT_TRUE(rejected("bug@annoy.example"));
        qvtest::write_file(alice_.path("from_blacklist.lst"), "ant@annoy.example\n");
        EXPECT_TRUE(rejected("ant@annoy.example"));
        EXPECT_FALSE(rejected("bug@annoy.example"));
    });
}

// One user's list cannot hold the verdicts of the server. Alice fills her white list with 400
// wildcard entries that each take a match's whole bound ('(a|a)+' 160 times, then 'b*'), with
// an expression entry that matches the sender after them, and mail to her domain comes from a
// sender of 2,000 characters. The answer comes well inside the client's wait, the expression
// entry after her level's matching budget counts as no match (the message passes), one line names
// her list, and the child is gone.
TEST_F(DaemonHostingUsers, AUsersHostileListCannotHoldTheVerdict) {
    std::string entry;
    for (int i = 0; i < 160; ++i) entry += "(a|a)+";
    entry += "b*\n";
    std::string list;
    for (int i = 0; i < 400; ++i) list += entry;
    alice_.write("from_whitelist.lst", list + "*@pal.exampl?e\n");
    const std::string sender = std::string(1988, 'a') + "@pal.example";
    const std::string request = request_bytes(
        {"R", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", "10.0.0.7", "25", "0", "", "0",
         "mail.example.org", "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", sender,
         "ann@hosted.example", "1"});
    with_daemon([&] {
        const long long start = qvtest::now_ms();
        std::string reply;
        const bool answered =
            exchange_within(socket(), request, QV_CLIENT_TIMEOUT_SECONDS * 1000L, &reply);
        const long long took = qvtest::now_ms() - start;
        ASSERT_TRUE(answered) << "no answer after " << took << " ms";
        EXPECT_EQ(verdict_of(reply), (Verdict{1, ""})) << took << " ms";
        EXPECT_EQ(lines_with("matching budget of " + std::to_string(QV_MATCH_BUDGET) +
                             " node visits spent in [" + alice_.path("from_whitelist.lst") +
                             "]: the wildcard entries and patterns left at its level count "
                             "as no match"),
                  1u)
            << daemon_->out();
        bool gone = false;
        for (const long long deadline = qvtest::now_ms() + 10000;
             !gone && qvtest::now_ms() < deadline; qvtest::sleep_ms(20)) {
            gone = daemon_->children() == std::vector<pid_t>{daemon_->rate_limiter()};
        }
        EXPECT_TRUE(gone) << testing::PrintToString(daemon_->children());
    });
}

// Neither how many recipients a message has nor what a hosting user's lists hold changes what the
// administrator's lists decide. Behind 30,000 wildcard entries of her black list, the
// administrator's From: header check refuses a message to 1, 200 and 1,000 outside recipients
// (the checks of every recipient ask the same lists again), and a message to Alice's addresses
// beside an outside one, whether Alice keeps six lists of 30,000 ordinary wildcard entries (200
// of her recipients) or a white list of 400 entries that each take a match's whole bound (her
// level's matching budget is spent, not the administrator's). Each answer comes inside the
// client's wait.
TEST_F(DaemonHostingUsers, NoRecipientOrHostingUsersListTurnsOffTheAdministratorsChecks) {
    std::string black;
    for (int i = 0; i < 30000; ++i) black += "*@host" + std::to_string(i) + ".example\n";
    root_.write("/etc/quorvane/from_blacklist.lst", black + "*@spammer.example\n");
    std::string ordinary;
    for (int i = 0; i < 30000; ++i) ordinary += "*@d" + std::to_string(i) + ".example\n";
    std::string hostile;
    for (int i = 0; i < 160; ++i) hostile += "(a|a)+";
    hostile += "b*\n";
    std::string catastrophic;
    for (int i = 0; i < 400; ++i) catastrophic += hostile;
    const std::vector<std::string> six = {"from_whitelist.lst",   "to_whitelist.lst",
                                          "from_blacklist.lst",   "helo_blacklist.lst",
                                          "hostname_blacklist.lst", "user_auth_whitelist.lst"};
    const std::string everyday = "news@pal.example";
    const std::string long_sender = std::string(1988, 'a') + "@pal.example";
    struct Case {
        const char *what;
        int outside;
        int alices;
        std::vector<std::pair<std::string, std::string>> lists;  // Alice's
        std::string sender;
    };
    std::vector<std::pair<std::string, std::string>> six_lists;
    for (const std::string &name : six) six_lists.emplace_back(name, ordinary);
    const Case cases[] = {
        {"one outside recipient", 1, 0, {}, everyday},
        {"200 outside recipients", 200, 0, {}, everyday},
        {"1,000 outside recipients", 1000, 0, {}, everyday},
        {"Alice's six lists of 30,000 wildcards, 200 of her recipients", 1, 200, six_lists,
         everyday},
        {"Alice's white list of catastrophic patterns", 1, 1,
         {{"from_whitelist.lst", catastrophic}}, long_sender},
    };
    with_daemon([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            for (const std::string &name : six) alice_.write(name, "");
            for (const auto &[name, content] : c.lists) alice_.write(name, content);
            std::string recipients;
            for (int i = 0; i < c.outside; ++i) {
                recipients += "rcpt" + std::to_string(i) + "@outside.example,";
            }
            for (int i = 0; i < c.alices; ++i) {
                recipients += "u" + std::to_string(i) + "@hosted.example,";
            }
            recipients.pop_back();
            const std::string request = request_bytes(
                {"D", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", "10.0.0.7", "25", "0", "", "0",
                 "mail.example.org", "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", c.sender, "",
                 std::to_string(c.outside + c.alices), recipients, "Quarterly figures",
                 "CEO <ceo@spammer.example>", "", "", ""});
            const long long start = qvtest::now_ms();
            std::string reply;
            ASSERT_TRUE(exchange_within(socket(), request, QV_CLIENT_TIMEOUT_SECONDS * 1000L,
                                        &reply));
            const long long took = qvtest::now_ms() - start;
            EXPECT_EQ(verdict_of(reply), (Verdict{4, "from_header_blacklist"})) << took << " ms";
        }
        EXPECT_EQ(lines_with("matching budget of " + std::to_string(QV_MATCH_BUDGET) +
                             " node visits spent in [" + alice_.path("from_whitelist.lst") + "]"),
                  1u)
            << daemon_->out();
        EXPECT_EQ(lines_with("matching budget"), 1u) << daemon_->out();
    });
}

// No value a sender chooses makes an ordinary entry of the administrator's costly, and no hosting
// user's list, however long, holds the verdict. Each row is a hostile shape against the real
// daemon: a message from a long sender, with the From: header ceo@spammer.example, to an outside
// recipient (and, in the rows of Alice's lists, to Alice too), which the administrator's black
// list refuses by its entry '*@spammer.example', after:
//   - the administrator's entries whose key the sender holds again and again, in the middle of the
//     entry ('*@*casino*', the key met 1,500 times), at its start and at its end (400 entries
//     under one key each), or between many pieces (400 globs of nine pieces): each entry is met
//     once and decided by its own length, so the administrator's budget is not spent;
//   - Alice's lists at the cap of a user's list, every entry of which is met by the sender (her
//     white list '*aa*b*', 'aa*b*' or '*b*aa', a sender of 4,000 'a'), by the subject
//     ('contains:zz', a subject of 60,000 'a') or by the attachment's name (the entry 'zz', a name
//     of 60,000 'a'), with her rules on for subjects and attachments.
// The answer comes, the administrator's check refuses, and the administrator's budget is never
// spent (Alice's may be: her level's entries left then count as no match).
TEST_F(DaemonHostingUsers, NoLongValueOrUsersListHoldsTheVerdictOrSpendsTheAdministratorsBudget) {
    const auto repeated = [](const std::string &piece, size_t length) {
        std::string out;
        while (out.size() + piece.size() <= length) out += piece;
        return out;
    };
    const auto hundreds = [](const std::function<std::string(const std::string &)> &entry) {
        std::string list;
        for (int i = 100; i < 500; ++i) list += entry(std::to_string(i)) + "\n";
        return list;
    };
    const auto at_the_cap = [](const std::string &line) {
        std::string list;
        while (list.size() + line.size() <= QV_USER_LIST_MAX_BYTES) list += line;
        return list;
    };
    const std::string casinos = repeated("casino", 9000) + "@remote.example";
    const std::string more_casinos = repeated("casino", 30000) + "@remote.example";
    const std::string a_senders = std::string(4000, 'a') + "@remote.example";
    struct Case {
        const char *what;
        std::string admin;  // the administrator's black list before '*@spammer.example'
        std::vector<std::pair<std::string, std::string>> alices;  // Alice's files
        std::string sender;
        std::string subject;
        std::string attachment;
    };
    const std::string figures = "Quarterly figures";
    const std::string rules = "subject_header_blacklist\nattachment_extensions_blacklist\n";
    const Case cases[] = {
        {"the key in the middle", "*@*casino*\n", {}, casinos, figures, ""},
        {"the key at the start",
         hundreds([](const std::string &n) { return "casino*@*.biz" + n + "*"; }), {},
         more_casinos, figures, ""},
        {"the key at the end",
         hundreds([](const std::string &n) { return "*@*casino" + n + "*.example"; }), {},
         more_casinos, figures, ""},
        {"many pieces",
         hundreds([](const std::string &n) { return "*c*a*s*i*n*o*@*-" + n + "*.example"; }), {},
         more_casinos, figures, ""},
        {"Alice's list at the cap, the key in the middle", "",
         {{"from_whitelist.lst", at_the_cap("*aa*b*\n")}}, a_senders, figures, ""},
        {"Alice's list at the cap, the key at the start", "",
         {{"from_whitelist.lst", at_the_cap("aa*b*\n")}}, a_senders, figures, ""},
        {"Alice's list at the cap, the key at the end", "",
         {{"from_whitelist.lst", at_the_cap("*b*aa\n")}}, std::string(4000, 'a') + "@remote.aa",
         figures, ""},
        {"Alice's subject list at the cap", "",
         {{"control/rules.enabled", rules},
          {"subject_header_blacklist.lst", at_the_cap("contains:zz\n")}},
         "news@pal.example", std::string(60000, 'a'), ""},
        {"Alice's attachment list at the cap", "",
         {{"control/rules.enabled", rules},
          {"attachment_extensions_blacklist.lst", at_the_cap("zz\n")}},
         "news@pal.example", figures, std::string(60000, 'a')},
    };
    const std::vector<std::string> alices_files = {
        "from_whitelist.lst", "control/rules.enabled", "subject_header_blacklist.lst",
        "attachment_extensions_blacklist.lst"};
    with_daemon([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            root_.write("/etc/quorvane/from_blacklist.lst", c.admin + "*@spammer.example\n");
            for (const std::string &name : alices_files) alice_.write(name, "");
            for (const auto &[name, content] : c.alices) alice_.write(name, content);
            const std::string request = request_bytes(
                {"D", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", "10.0.0.7", "25", "0", "", "0",
                 "mail.example.org", "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", c.sender, "",
                 c.alices.empty() ? "1" : "2",
                 c.alices.empty() ? "ann@outside.example"
                                  : "ann@outside.example,ann@hosted.example",
                 c.subject, "CEO <ceo@spammer.example>", "", "", c.attachment});
            const long long start = qvtest::now_ms();
            std::string reply;
            ASSERT_TRUE(exchange_within(socket(), request, QV_CLIENT_TIMEOUT_SECONDS * 1000L,
                                        &reply))
                << "no answer after " << qvtest::now_ms() - start << " ms";
            const long long took = qvtest::now_ms() - start;
            EXPECT_EQ(verdict_of(reply), (Verdict{4, "from_header_blacklist"})) << took << " ms";
        }
        EXPECT_EQ(lines_with("spent in [" + root_.path("/etc/quorvane")), 0u) << daemon_->out();
    });
}

}  // namespace
