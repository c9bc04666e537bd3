// The replayer run end to end in a test installation root: its usage, its JSON for a local and a
// remote client (whose reverse name and block-map listing come from the test's DNS server and
// block-map file), and its failures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::ProgramRun;

std::vector<std::string> rcpt(const std::string &ip, const std::string &helo,
                              const std::string &from) {
    return {"R", "s-1", ip, "25", "0", "", "0", helo, "t-1", from, "bob@example.net", "1"};
}

// The replayer as the panel or the administrator runs it, as root: it becomes the service
// account, which must be able to walk into the root.
ProgramRun replay(const qvtest::TempRoot &root, const std::vector<std::string> &args) {
    root.open_up();
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    return qvtest::run_program("quorvane-replayer", args, options);
}

// A well-configured sending host: its reverse name, HELO and sender domain resolve.
void serve_sending_host(DnsServer &dns) {
    dns.add("7.100.51.198.in-addr.arpa", DnsRecord::ptr("mail.example.org"));
    dns.add("mail.example.org", DnsRecord::a("198.51.100.7"));
    dns.add("example.org", DnsRecord::mx(10, "mail.example.org"));
}

TEST(Replayer, UsageAndRefusedCommandLines) {
    qvtest::TempRoot root;
    const std::string program = qvtest::program_path("quorvane-replayer");
    std::vector<std::string> eleven = rcpt("127.0.0.1", "helo.example", "a@b.example");
    eleven.pop_back();
    const ProgramRun usage = replay(root, eleven);
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "Usage : " + program +
                             " R [suuid] [ip] [port] [tls] [authuser] [mua] [helo] [tuuid] "
                             "[sender] [recipient] [recipient count]\n");
    std::vector<std::string> connect = rcpt("127.0.0.1", "helo.example", "a@b.example");
    connect[0] = "C";
    const ProgramRun wrong_stage = replay(root, connect);
    EXPECT_EQ(wrong_stage.status, 1);
    EXPECT_EQ(wrong_stage.out, "");
}

TEST(Replayer, PrintsTheRulesAndBlockMapsThatWouldHit) {
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        qvtest::TempRoot root;
        root.mkdirs("/etc/quorvane/control");
        root.mkdirs("/var/cache/qbl");
        qvtest::BlockMapWriter().add("198.51.100.0/24").write(root.path("/var/cache/qbl/37"));
        qvtest::BlockMapWriter().add("203.0.113.0/24").write(root.path("/var/cache/qbl/43"));
        serve_sending_host(dns);
        struct Case {
            const char *what;
            std::vector<std::string> args;
            const char *lists;  // qbl/lists_to_update; NULL: none
            int status;
            std::string out;
        };
        const Case cases[] = {
            // Block maps are not looked up for a local client, which needs no list of them.
            {"local client without HELO", rcpt("127.0.0.1", "", "(null)"), nullptr, 0,
             R"({"spam_hits":["require_helo"],"qbl_hits":[]})"},
            {"remote client listed in one map", rcpt("198.51.100.7", "mail.example.org",
                                                     "alice@example.org"),
             "37\n43\n", 0, R"({"spam_hits":[],"qbl_hits":["37"]})"},
            {"remote client without the list of maps",
             rcpt("198.51.100.7", "mail.example.org", "alice@example.org"), nullptr, 1, ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            unlink(root.path("/etc/quorvane/qbl/lists_to_update").c_str());
            if (c.lists != nullptr) root.write("/etc/quorvane/qbl/lists_to_update", c.lists);
            const ProgramRun run = replay(root, c.args);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.out, c.out);
        }
    });
}

// The block maps are the service account's, which can put a link to a map only root may read in
// the place of one: the replayer looks the client up with the account's rights alone, so that map
// is missing to it, and the other maps are read as before.
TEST(Replayer, ReadsWithTheServiceAccountsRightsAlone) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the panel runs the replayer as root";
    }
    QV_RUN_WITH_DNS([](DnsServer &dns) {
        qvtest::TempRoot root;
        // The maps' directory, the service account's as the package lays it out.
        root.open_up();
        const uid_t account = qvtest::uid_of("quorvane");
        ASSERT_EQ(chown(root.mkdirs("/var/cache/qbl").c_str(), account, static_cast<gid_t>(-1)), 0);
        root.write("/etc/quorvane/qbl/lists_to_update", "37\n43\n");
        const std::string secret = root.mkdirs("/root/secret", 0700) + "/37";
        qvtest::BlockMapWriter().add("198.51.100.0/24").write(secret);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        EXPECT_EQ(qvtest::run_in_child(
                      [&] {
                          qvtest::BlockMapWriter().add("198.51.100.7").write(
                              root.path("/var/cache/qbl/43"));
                          ASSERT_EQ(symlink(secret.c_str(), root.path("/var/cache/qbl/37").c_str()),
                                    0);
                      },
                      "quorvane"),
                  0);
        serve_sending_host(dns);
        const ProgramRun run =
            replay(root, rcpt("198.51.100.7", "mail.example.org", "alice@example.org"));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, R"({"spam_hits":[],"qbl_hits":["43"]})");
    });
}

}  // namespace
