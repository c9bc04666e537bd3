// The whole road under the real mail server: Exim runs the shipped ACL statements, which run the
// installed set-user-ID client at every stage, which asks a real daemon. Everything happens in
// private network and mount namespaces: the clients' documentation addresses and the server's
// are on the namespace's loopback, the test's DNS server answers every question, and the test
// root's configuration and run directories cover the fixed paths that the client and Exim's
// configuration use. SMTP sessions are driven with swaks. Beside the real daemon's verdicts: a
// daemon that stops answering lets mail pass and leaves no client behind, and a refusal at AUTH
// fails the authentication whatever its text (answered by a stand-in for the daemon).
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/daemon_rig.h"
#include "tests/e2e/daemon_stand_in.h"
#include "tests/support/hosting.h"
#include "tests/support/dns_server.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::ProgramRun;

constexpr const char *kExim = "/usr/sbin/exim4";
constexpr const char *kSwaks = "/usr/bin/swaks";
constexpr const char *kServer = "203.0.113.25";
constexpr uid_t kAlice = 4242;  // the hosting user who owns protected.example

std::string exim_config(const qvtest::TempRoot &root) {
    const std::string shipped = std::string(QV_SOURCE_DIR) + "/client/exim/";
    const std::string dir = root.path("/exim");
    return ".include " + shipped + "quorvane-main.conf\n"
           "primary_hostname = mx.protected.example\n"
           "qualify_domain = protected.example\n"
           "domainlist local_domains = protected.example : other.example\n"
           "spool_directory = " + dir + "/spool\n"
           "log_file_path = " + dir + "/log/%slog\n"
           "pid_file_path = " + dir + "/exim.pid\n"
           "exim_user = mailnull\n"
           "exim_group = mailnull\n"
           "local_interfaces = " + kServer + "\n"
           "host_lookup =\n"
           "rfc1413_hosts =\n"
           "tls_advertise_hosts =\n"
           "queue_only = true\n"
           "keep_environment =\n"
           // The sanitizer build of the client cannot run its leak check once it gave up root.
           "add_environment = ASAN_OPTIONS=detect_leaks=0\n"
           "acl_smtp_connect = acl_check_connect\n"
           "acl_smtp_mail = acl_check_mail\n"
           "acl_smtp_rcpt = acl_check_rcpt\n"
           "acl_smtp_mime = acl_check_mime\n"
           "acl_smtp_data = acl_check_data\n"
           "begin acl\n"
           ".include " + shipped + "quorvane-auth.acl\n"
           "acl_check_connect:\n"
           ".include " + shipped + "quorvane-connect.acl\n"
           "  accept\n"
           "acl_check_mail:\n"
           ".include " + shipped + "quorvane-mail.acl\n"
           "  accept\n"
           "acl_check_rcpt:\n"
           "  deny    message = relay not permitted\n"
           "          !domains = +local_domains\n"
           ".include " + shipped + "quorvane-rcpt.acl\n"
           "  accept\n"
           "acl_check_mime:\n"
           ".include " + shipped + "quorvane-mime.acl\n"
           "  accept\n"
           "acl_check_data:\n"
           ".include " + shipped + "quorvane-data.acl\n"
           "  accept\n"
           "begin authenticators\n"
           "plain:\n"
           "  driver = plaintext\n"
           "  public_name = PLAIN\n"
           "  server_prompts = :\n"
           "  server_condition = ${if and {{eq{$auth2}{carol@other.example}}{eq{$auth3}{secret}}"
           "{QUORVANE_AUTH_PLAIN}}}\n"
           "  server_set_id = $auth2\n";
}

bool accepts_connections(const char *address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

// Exim as a daemon on the server's address, port 25, for the life of the object, inside the
// test's sandboxes.
class EximServer {
public:
    explicit EximServer(const std::string &config) {
        pid_ = fork();
        if (pid_ == 0) {
            execl(kExim, kExim, "-C", config.c_str(), "-bdf", "-oX", "25", nullptr);
            _exit(127);
        }
        for (int i = 0; pid_ > 0 && i < 300 && !accepts_connections(kServer, 25); ++i) {
            qvtest::sleep_ms(20);
        }
    }
    ~EximServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    EximServer(const EximServer &) = delete;
    EximServer &operator=(const EximServer &) = delete;

private:
    pid_t pid_ = -1;
};

// The server's and the clients' addresses on the sandbox's loopback.
bool add_addresses() {
    for (const char *address : {kServer, "198.51.100.7", "198.51.100.8", "198.51.100.9"}) {
        const ProgramRun ip = qvtest::run_program(
            "/usr/bin/ip", {"addr", "add", std::string(address) + "/32", "dev", "lo"});
        if (ip.status != 0) {
            ADD_FAILURE() << ip.err;
            return false;
        }
    }
    return true;
}

// How many processes run the program file at `path` (the same file, whatever path they were
// started by).
int processes_running(const std::string &path) {
    struct stat program {};
    if (stat(path.c_str(), &program) != 0) return -1;
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        struct stat exe {};
        if (stat((entry.path() / "exe").c_str(), &exe) == 0 && exe.st_dev == program.st_dev &&
            exe.st_ino == program.st_ino) {
            ++count;
        }
    }
    return count;
}

// One SMTP session from `client`; what swaks printed. The client's syslog lines are read away
// after it, as a syslog daemon would (a full queue would hold the next client up).
std::string session(qvtest::Syslog &syslog, const std::string &client, const std::string &from,
                    const std::string &to, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--server", kServer, "--port", "25", "--local-interface",
                                     client, "--ehlo", "mail.example.org", "--from", from,
                                     "--to", to, "--timeout", "30"};
    args.insert(args.end(), more.begin(), more.end());
    const std::string out = qvtest::run_program(kSwaks, args).out;
    syslog.take();
    return out;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class Exim : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kExim, X_OK) != 0 || access(kSwaks, X_OK) != 0) {
            GTEST_SKIP() << "Exim and swaks come with scripts/install-deps";
        }
        qvtest::lay_out_installation(root_);
        // The administrator's lists, one custom rejection text, and the rule that only flags.
        root_.write("/etc/quorvane/from_blacklist.lst", "spammer@bad.example\n");
        root_.write("/etc/quorvane/ip_whitelist.lst", "198.51.100.8\n");
        root_.write("/etc/quorvane/rejections/from_blacklist", "Sender %FROM% is refused here");
        root_.write("/etc/quorvane/attachment_extensions_blacklist.lst", ".exe\n");
        root_.write("/etc/quorvane/control/rules.flagonly", "check_ip_reverse_dns\nvalid_ptr\n");
        // Alice's own black list, for her domain only; the daemon's children (the service
        // account) write her log copies.
        const qvtest::HostingUser alice = qvtest::make_hosting_user(root_, "alice", kAlice, 0711);
        alice.write("from_blacklist.lst", "pest@annoy.example\n");
        const std::string &home = alice.home;
        chown(root_.write("/etc/quorvane/db/domain_list", "protected.example:" + home + "\n")
                  .c_str(),
              qvtest::uid_of("quorvane"), qvtest::uid_of("quorvane"));
        // The installed client, and Exim's configuration, spool and logs.
        const std::string bin = root_.mkdirs("/share/bin");
        std::filesystem::copy_file(qvtest::program_path("quorvane-client"),
                                   bin + "/quorvane-client");
        chmod((bin + "/quorvane-client").c_str(), 04755);
        root_.mkdirs("/exim");
        const struct passwd *mailnull = getpwnam("mailnull");
        for (const char *dir : {"/exim/spool", "/exim/log"}) {
            const std::string path = root_.mkdirs(dir, 0750);
            chown(path.c_str(), mailnull->pw_uid, mailnull->pw_gid);
        }
        config_ = root_.write("/exim/exim.conf", exim_config(root_), 0644);
        // The configuration directory needs an overlay of /etc, which would hide the DNS
        // sandbox's resolv.conf: it is covered again.
        const std::string resolv =
            root_.write("/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        mounts_ = {{bin, "/usr/share/quorvane/bin"},
                   {root_.path("/etc/quorvane"), "/etc/quorvane"},
                   {root_.path("/run/quorvane"), "/run/quorvane"},
                   {resolv, "/etc/resolv.conf"}};
    }

    std::string log(const std::string &path) const { return qvtest::read_file(root_.path(path)); }

    qvtest::TempRoot root_;
    std::string config_;
    std::vector<qvtest::SandboxMount> mounts_;
};

TEST_F(Exim, SessionsGetTheDaemonsVerdicts) {
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        // Two well-configured senders' hosts; 198.51.100.9 has no reverse name.
        dns.add("7.100.51.198.in-addr.arpa", DnsRecord::ptr("mail.example.org"));
        dns.add("8.100.51.198.in-addr.arpa", DnsRecord::ptr("mail.example.org"));
        dns.add("mail.example.org", DnsRecord::a("198.51.100.7"));
        for (const char *domain : {"example.org", "bad.example", "annoy.example"}) {
            dns.add(domain, DnsRecord::mx(10, "mail.example.org"));
        }
        ASSERT_TRUE(add_addresses());
        QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](qvtest::Syslog &syslog) {
            const ProgramRun check = qvtest::run_program(kExim, {"-C", config_, "-bV"});
            ASSERT_EQ(check.status, 0) << check.out << check.err;
            qvtest::Daemon daemon(root_);
            ASSERT_TRUE(daemon.start()) << daemon.out();
            auto exim = std::make_unique<EximServer>(config_);

            // The administrator's black list, with the custom text, refuses at RCPT.
            std::string out = session(syslog, "198.51.100.7", "spammer@bad.example",
                                      "bob@protected.example", {"--quit-after", "RCPT"});
            EXPECT_TRUE(has(out, "<** 550 Sender spammer@bad.example is refused here")) << out;
            // A whitelisted client is exempt at every stage, even with that sender.
            out = session(syslog, "198.51.100.8", "spammer@bad.example", "bob@protected.example");
            EXPECT_TRUE(has(out, "<-  250 OK id=")) << out;
            // Alice's black list refuses mail to her domain, not to another.
            out = session(syslog, "198.51.100.7", "pest@annoy.example", "bob@protected.example",
                          {"--quit-after", "RCPT"});
            EXPECT_TRUE(has(out, "<** 550 ")) << out;
            out = session(syslog, "198.51.100.7", "pest@annoy.example", "dave@other.example",
                          {"--header", "Subject: quarterly figures", "--attach",
                           root_.write("/figures.pdf", "%PDF-1.4 figures")});
            EXPECT_TRUE(has(out, "<-  250 OK id=")) << out;
            // The end of data sees the attachments' names: a black-listed kind is refused.
            out = session(syslog, "198.51.100.7", "alice@example.org", "dave@other.example",
                          {"--attach", root_.write("/invoice.exe", "MZ")});
            EXPECT_TRUE(has(out, "<-  250 Accepted") && has(out, "<** 550 ")) << out;
            // A flag-only hit quarantines: the message is taken and frozen, with its header.
            out = session(syslog, "198.51.100.9", "alice@example.org", "bob@protected.example");
            EXPECT_TRUE(has(out, "<-  250 OK id=")) << out;
            // An authenticated session passes the AUTH stage.
            out = session(syslog, "198.51.100.7", "carol@other.example", "bob@protected.example",
                          {"--auth", "PLAIN", "--auth-user", "carol@other.example",
                           "--auth-password", "secret"});
            EXPECT_TRUE(has(out, "<-  235 ")) << out;

            // With the daemon stopped, mail passes.
            EXPECT_EQ(daemon.stop(), 0);
            out = session(syslog, "198.51.100.7", "spammer@bad.example", "bob@protected.example",
                          {"--quit-after", "RCPT"});
            EXPECT_TRUE(has(out, "<-  250 Accepted")) << out;
            exim.reset();

            // Every verdict is in the logs, the user's own in hers.
            const std::string qvlog = log("/var/log/quorvane/qvlog");
            for (const char *line : {"spammer@bad.example", "pest@annoy.example"}) {
                EXPECT_TRUE(has(qvlog, line)) << qvlog;
            }
            EXPECT_TRUE(has(qvlog, "EXEMPT")) << qvlog;
            EXPECT_TRUE(has(qvlog, "QUARANTINE")) << qvlog;
            EXPECT_TRUE(has(log("/home/alice/quorvane/logs/qvlog"), "pest@annoy.example"));
            EXPECT_TRUE(has(log("/var/log/quorvane/qvauthlog"), "carol@other.example"))
                << log("/var/log/quorvane/qvauthlog");
            const std::string datalog = log("/var/log/quorvane/qvdatalog");
            EXPECT_TRUE(has(datalog, "HAM: subjecthdr=<quarterly figures>")) << datalog;
            EXPECT_TRUE(has(datalog, "SPAM[attachment_extensions_blacklist]")) << datalog;
            const std::string mainlog = log("/exim/log/mainlog");
            EXPECT_TRUE(has(mainlog, "frozen")) << mainlog;
            std::string held;
            for (const auto &entry :
                 std::filesystem::directory_iterator(root_.path("/exim/spool/input"))) {
                if (entry.path().string().ends_with("-H")) held += qvtest::read_file(entry.path());
            }
            EXPECT_TRUE(has(held, "X-Quorvane-Quarantine: check_ip_reverse_dns")) << held;
            EXPECT_NE(access(root_.path("/exim/log/paniclog").c_str(), F_OK), 0)
                << log("/exim/log/paniclog");
        });
    });
}

// A daemon that takes the connections and never answers them (stopped here; a child held up does
// the same): every stage's client gives up by itself, well before Exim would defer the stage, and
// the session goes through as when the daemon is stopped for good. The installed client is the
// copy built to give up after half a second; with no bound, Exim would wait its 60 seconds at the
// first stage and swaks give up on the session, and the clients would be left waiting.
TEST_F(Exim, MailPassesWhenTheDaemonStopsAnswering) {
    const std::string client = root_.path("/share/bin/quorvane-client");
    std::filesystem::copy_file(std::string(QV_BINARY_DIR) + "/client/quorvane-client-quick",
                               client, std::filesystem::copy_options::overwrite_existing);
    chmod(client.c_str(), 04755);
    QV_RUN_WITH_DNS([&](DnsServer &) {
        ASSERT_TRUE(add_addresses());
        // Every stage's client logs its failure, and the test reads the syslog only after the
        // session: the namespace's syslog socket gets the queue that systemd gives it (512
        // messages, not the kernel's 10), so that the clients are not held up writing to it.
        qvtest::write_file("/proc/sys/net/unix/max_dgram_qlen", "512\n");
        QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](qvtest::Syslog &syslog) {
            qvtest::Daemon daemon(root_);
            ASSERT_TRUE(daemon.start()) << daemon.out();
            ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
            {
                EximServer exim(config_);
                const std::string out = session(
                    syslog, "198.51.100.7", "carol@other.example", "bob@protected.example",
                    {"--auth", "PLAIN", "--auth-user", "carol@other.example", "--auth-password",
                     "secret", "--header", "Subject: quarterly figures"});
                EXPECT_TRUE(has(out, "<-  235 ")) << out;
                EXPECT_TRUE(has(out, "<-  250 OK id=")) << out;
                // Exim waited for each stage's client, and none is left.
                EXPECT_EQ(processes_running(client), 0);
            }
            EXPECT_TRUE(syslog.seen(std::string("Failed to read daemon response packet: ") +
                                    strerror(ETIMEDOUT)))
                << syslog.dump();
            kill(daemon.pid(), SIGCONT);
            EXPECT_EQ(daemon.stop(), 0);
        });
    });
}

// The AUTH statements fail the authentication (535) on any refusal: also on one whose text is
// empty once its line ends are stripped, which an empty answer would otherwise let through.
TEST_F(Exim, ARefusalAtAuthFailsTheAuthenticationWhateverItsText) {
    QV_RUN_WITH_DNS([&](DnsServer &) {
        ASSERT_TRUE(add_addresses());
        QV_RUN_IN_MOUNT_SANDBOX(mounts_, [&](qvtest::Syslog &syslog) {
            EximServer exim(config_);
            struct Case {
                const char *name;
                std::string answer;  // to the AUTH stage; no answer to the others
                const char *reply;
            };
            const Case cases[] = {
                {"refused with a text", qvtest::daemon_response(4, "authorization failed", "x"),
                 "<** 535 "},
                {"refused with a line break", qvtest::daemon_response(4, "\n", "x"), "<** 535 "},
                {"refused with CR LF", qvtest::daemon_response(4, "\r\n", "x"), "<** 535 "},
                {"passed", qvtest::daemon_response(1, nullptr, nullptr), "<-  235 "},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                qvtest::DaemonStandIn daemon(root_.path(qvtest::kDaemonSocket), [&](uint8_t stage) {
                    return stage == PACKET_STATE_AUTH ? c.answer : std::string();
                });
                const std::string out = session(
                    syslog, "198.51.100.7", "carol@other.example", "bob@protected.example",
                    {"--auth", "PLAIN", "--auth-user", "carol@other.example", "--auth-password",
                     "secret", "--quit-after", "AUTH"});
                daemon.finish();
                EXPECT_TRUE(has(out, c.reply)) << out;
            }
        });
    });
    EXPECT_TRUE(has(log("/exim/log/mainlog"),
                    "quorvane refused authentication of carol@other.example: authorization failed"))
        << log("/exim/log/mainlog");
}

}  // namespace
