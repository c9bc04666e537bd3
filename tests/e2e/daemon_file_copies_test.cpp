// A real daemon keeps copies of the administrator's lists in its listener and each child reads a
// file once per request: every edit is still seen by the very next verdict, whether the list
// manager renames a new list over the old one, an editor writes a list in place with the same
// size within the same second, or a hosting user replaces a list of their tree.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/hf_geoip.h"
#include "engine/quorvane-ds-funcs.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/e2e/daemon_rig.h"
#include "tests/support/dns_server.h"
#include "tests/support/hosting.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

constexpr uid_t kAlice = 4242;

class DaemonFileCopies : public testing::Test {
protected:
    void SetUp() override {
        qvtest::lay_out_installation(root_);
        // Only the black lists run; many requests from one address.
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

    // The result code of the recipient-stage verdict for mail from `sender` to Alice's domain.
    uint32_t verdict(const std::string &sender) const {
        const std::string reply = qvtest::exchange(
            root_.path(qvtest::kDaemonSocket),
            daemontest::request({"R", "5e7c1d2a-0b3c-4d5e-8f90-a1b2c3d4e5f6", "10.0.0.7", "25",
                                 "0", "", "0", "mail.example.org",
                                 "6f8d2e3b-1c4d-4e6f-9a01-b2c3d4e5f6a7", sender,
                                 "ann@hosted.example", "1"}));
        uint32_t result = 0;
        if (reply.size() >= 6) memcpy(&result, reply.data() + 2, 4);
        return result;
    }

    qvtest::TempRoot root_;
    qvtest::HostingUser alice_;
};

constexpr uint32_t kPass = 1;
constexpr uint32_t kReject = 4;

TEST_F(DaemonFileCopies, EveryEditIsSeenByTheNextVerdict) {
    const std::string list = root_.write("/etc/quorvane/from_blacklist.lst", "aaa@bad.example\n");
    alice_.write("from_blacklist.lst", "pest@annoy.example\n");
    // The list manager runs as the service account, which owns the administrator's lists.
    for (const std::string &path : {root_.path("/etc/quorvane"), list}) {
        ASSERT_EQ(chown(path.c_str(), qvtest::uid_of("quorvane"), getpwnam("quorvane")->pw_gid), 0)
            << path;
    }
    QV_RUN_WITH_DNS([&](qvtest::DnsServer &) {
        qvtest::Daemon daemon(root_);
        ASSERT_TRUE(daemon.start({"-f"})) << daemon.out();
        EXPECT_EQ(verdict("aaa@bad.example"), kReject);
        EXPECT_EQ(verdict("bbb@bad.example"), kPass);
        // The list manager renames the new list over the old one.
        qvtest::ProgramOptions options;
        options.env = {qvtest::kNoLeakCheck};
        const qvtest::ProgramRun added = qvtest::run_program(
            "quorvane-listmgr", {"-h", root_.path("/etc"), "-a", "bbb@bad.example", "-k"},
            options);
        ASSERT_EQ(added.status, 0) << added.err;
        EXPECT_EQ(verdict("bbb@bad.example"), kReject);
        // Writes in place (write_file truncates and writes the file) of the same size, one right
        // after the other, each followed by a verdict: within the same second, and often within
        // the same tick of the file system's clock.
        for (const char *entry : {"ccc", "ddd", "eee"}) {
            qvtest::write_file(list, std::string(entry) + "@bad.example\n");
            EXPECT_EQ(verdict(std::string(entry) + "@bad.example"), kReject) << entry;
            EXPECT_EQ(verdict("aaa@bad.example"), kPass) << entry;
        }
        // The administrator removes the list.
        ASSERT_EQ(unlink(list.c_str()), 0);
        EXPECT_EQ(verdict("eee@bad.example"), kPass);
        // Alice replaces her list, then writes it in place.
        EXPECT_EQ(verdict("pest@annoy.example"), kReject);
        alice_.write("from_blacklist.lst", "bug@annoy.example\n");
        EXPECT_EQ(verdict("pest@annoy.example"), kPass);
        EXPECT_EQ(verdict("bug@annoy.example"), kReject);
        qvtest::write_file(alice_.path("from_blacklist.lst"), "ant@annoy.example\n");
        EXPECT_EQ(verdict("ant@annoy.example"), kReject);
        EXPECT_EQ(verdict("bug@annoy.example"), kPass);
        EXPECT_EQ(daemon.stop(), 0);
    });
}

}  // namespace
