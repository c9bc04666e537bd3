// The periodic updater run as cron runs it (as the service account, then detached), below a
// test installation root: the real metrics client, definitions updater and
// block-list downloader against a loopback mirror, stand-ins for the package updater and the
// alert script, and a sendmail stand-in that keeps every mail. The test process adopts the
// detached run (it is a subreaper), so it can wait for the run and for everything it started.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::Mirror;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;
using qvtest::StandIn;
using qvtest::become_subreaper;
using qvtest::eventually;
using qvtest::wait_adopted;

constexpr char kBin[] = "/usr/share/quorvane/bin/";
constexpr char kLock[] = "/var/cache/quorvanepro/quorvane_update.lock";
constexpr char kAdmin[] = "admin@example.net";
// Waits for the test's word (the file "release" in the record directory).
constexpr char kWaitForRelease[] = "while [ ! -e \"$out/release\" ]; do sleep 0.05; done";

class Updater : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || service_ == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "the updater runs as the service account quorvane: needs root";
        }
        qvtest::test_ca();  // made here, so that it is removed when the test ends
        qvtest::lay_out_installed_tree(root_);
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2", "/usr/bin/md5sum", "/usr/bin/nice"});
        root_.write("/etc/quorvane/control/admin_email", std::string(kAdmin) + "\n");
        root_.write("/etc/quorvane/control/enabled", "1\n");
        root_.write("/etc/quorvane/email/template/updater_notification",
                    "From: {{SENDER}}\nTo: {{RECIPIENT}}\nSubject: Update problems\n\n"
                    "{{RESULT}}\n");
        root_.write("/etc/quorvane/qbl/lists_to_update", "36\n37\n");
        root_.write("/usr/local/cpanel/version", "11.110.0.5\n");
        alert_ = stand_in("post_system_alert", StandIn::kRecordInput);
        sendmail_ = std::make_unique<StandIn>(root_.path("/usr/sbin/sendmail"),
                                              StandIn::kRecordInput,
                                              root_.path("/records/sendmail"));
        chmod(sendmail_->record_dir().c_str(), 0777);
    }

    // A stand-in for a program of the product's directory whose records the service account
    // can write.
    std::unique_ptr<StandIn> stand_in(const std::string &name, const std::string &behaviour) {
        auto made = std::make_unique<StandIn>(root_.path(kBin + name), behaviour,
                                              root_.path("/records/" + name));
        chmod(made->record_dir().c_str(), 0777);
        return made;
    }
    // The built program at its place in the product's directory.
    void install(const std::string &name) {
        root_.mkdirs(kBin);
        std::filesystem::create_symlink(qvtest::program_path(name), root_.path(kBin + name));
    }
    void mirrors(const std::string &definitions, const std::string &lists) {
        root_.write("/etc/quorvane/dynaregex/mirrors", definitions + "\n");
        root_.write("/etc/quorvane/qbl/mirror_info", lists + "\n");
    }

    // Starts a run as the service account (cron may start it so), or as root (`user` NULL: it
    // then becomes the service account for good at once); the starting process ends at once
    // after detaching.
    ProgramRun start(std::vector<std::string> env = {}, const char *user = "quorvane") {
        ProgramOptions options;
        options.user = user;
        options.env = qvtest::mirror_env();
        options.env.push_back(qvtest::kNoLeakCheck);
        options.env.insert(options.env.end(), env.begin(), env.end());
        return qvtest::run_program("quorvane-update", {}, options);
    }

    // The process ID in the lock file of a run that holds it.
    pid_t lock_holder() const {
        const std::string path = root_.path(kLock);
        return std::filesystem::exists(path) ? std::atoi(qvtest::read_file(path).c_str()) : 0;
    }

    const uid_t service_ = qvtest::uid_of("quorvane");
    qvtest::TempRoot root_;
    std::unique_ptr<StandIn> alert_;
    std::unique_ptr<StandIn> sendmail_;
};

TEST_F(Updater, AWholeRunFetchesInstallsPostsAndMails) {
    install("quorvane-metrics-client");
    install("definitions_refresh");
    install("qbl_update");
    auto packages = stand_in("package-updater", "exit 0");  // new packages are available
    root_.write("/var/cache/quorvanepro/quorvane_upgrade_status", "old marker\n");
    const std::string map36 = qvtest::BlockMapWriter().add("192.0.2.0/24").bytes();
    const std::string map37 = qvtest::BlockMapWriter().add("198.51.100.7").bytes();

    QV_RUN_WITH_DNS([&](qvtest::DnsServer &dns) {
        become_subreaper();
        dns.add(QV_METRICS_HOST, qvtest::DnsRecord::a("127.0.0.1"));
        Mirror mirror(Mirror::Scheme::kHttps, 443);
        mirror.on_post([](const HttpRequest &request) {
            if (request.target == "/store/metrics.php") {
                return HttpAnswer{qvtest::http_response(200, "OK", "stored")};
            }
            // New forgery definitions; no update of the other definition files.
            return HttpAnswer{qvtest::form_field(request.body, "c") == "2"
                                  ? qvtest::http_response(200, "OK", "example.com:192.0.2.0/24\n")
                                  : qvtest::http_response(400, "No Update", "")};
        });
        mirror.put("/qbl/36.bz2", qvtest::bzip2_bytes(map36), time(nullptr) - 60);
        mirror.put("/qbl/37.bz2", qvtest::bzip2_bytes(map37), time(nullptr) - 60);
        mirrors(mirror.url("/update"), mirror.url("/qbl/"));

        const time_t started = time(nullptr);
        const ProgramRun run = start();
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(wait_adopted(60));

        // Fetched and installed, in the order of the steps.
        std::vector<std::string> asked;
        for (const HttpRequest &r : mirror.requests()) {
            asked.push_back(r.method + " " + r.target +
                            (r.target == "/update" ? " c=" + qvtest::form_field(r.body, "c") : ""));
        }
        EXPECT_EQ(asked, (std::vector<std::string>{
                             "POST /store/metrics.php", "POST /update c=3", "POST /update c=4",
                             "POST /update c=8", "POST /update c=6", "POST /update c=9",
                             "POST /update c=2", "GET /qbl/36.bz2", "GET /qbl/37.bz2"}));
        EXPECT_EQ(qvtest::form_field(mirror.requests()[0].body, "PANELVER"), "11%2E110%2E0%2E5");
        EXPECT_EQ(root_.read("/etc/quorvane/control/valid_domain_ips"),
                  "example.com:192.0.2.0/24\n");
        EXPECT_EQ(root_.read("/var/cache/qbl/36"), map36);
        EXPECT_EQ(root_.read("/var/cache/qbl/37"), map37);

        // The package check: run as the service account, marker removed, time recorded.
        const auto checks = packages->calls();
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0].args, (std::vector<std::string>{"-o", "-a", "-m", "-c"}));
        EXPECT_EQ(checks[0].effective_uid, std::to_string(service_));
        EXPECT_FALSE(
            std::filesystem::exists(root_.path("/var/cache/quorvanepro/quorvane_upgrade_status")));
        const long recorded =
            std::atol(root_.read("/etc/quorvane/control/.last_update_check").c_str());
        EXPECT_GE(recorded, started);
        EXPECT_LE(recorded, time(nullptr));

        // Mailed: the new packages, by the plain-text mail; nothing went wrong to alert about.
        const auto mails = sendmail_->calls();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].args, (std::vector<std::string>{"-f", kAdmin, kAdmin}));
        EXPECT_EQ(sendmail_->inputs(),
                  std::vector<std::string>{
                      "Subject: Quorvane New Packages Available\r\nTo: <admin@example.net>\r\n"
                      "From: <admin@example.net>\r\nAuto-Submitted: auto-generated\r\n"
                      "Content-Type: text/plain;charset=UTF-8\r\n\r\nA new version of Quorvane is "
                      "now available. Please view the Alerts page in your Quorvane installation "
                      "for more details\r\n"});
        EXPECT_TRUE(alert_->calls().empty());
        EXPECT_FALSE(std::filesystem::exists(root_.path(kLock)));
        // Neither the starting nor the detached process leaves a crash directory behind.
        EXPECT_TRUE(std::filesystem::is_empty(root_.path("/var/log/quorvane")));

        // The next run: no package check within the period, and the unchanged metrics are not
        // posted again.
        const size_t requests = mirror.requests().size();
        EXPECT_EQ(start().status, 0);
        ASSERT_TRUE(wait_adopted(60));
        EXPECT_EQ(packages->calls().size(), 1u);
        const auto again = mirror.requests();
        ASSERT_EQ(again.size(), requests + 8);
        EXPECT_EQ(again[requests].target, "/update");
        EXPECT_EQ(sendmail_->calls().size(), 1u);
    });
}

// Started by root, as cron starts it on a server: the run gives up root for good at once, before
// it reads anything the service account writes (the lock, the last-check time, the block maps of
// the server IP report), and so does everything it starts: the steps that fetch and read
// downloaded data, and the platform's programs (the package updater, the alert script,
// sendmail), which the service account could otherwise signal and, were they compiled, could
// take root back. What the run leaves is the account's.
TEST_F(Updater, StartedByRootTheRunAndEverythingItStartsAreTheServiceAccountForGood) {
    auto metrics = stand_in("quorvane-metrics-client", StandIn::kRecordIdentity);
    auto definitions = stand_in("definitions_refresh", StandIn::kRecordIdentity);
    install("qbl_update");
    // New packages, once the test has looked at the run.
    auto packages = stand_in("package-updater", std::string(StandIn::kRecordIdentity) + "\n" +
                                                     kWaitForRelease + "\nexit 0");
    const std::string identity_and_input =
        std::string(StandIn::kRecordIdentity) + "\n" + StandIn::kRecordInput;
    alert_ = stand_in("post_system_alert", identity_and_input);
    sendmail_ = std::make_unique<StandIn>(root_.path("/usr/sbin/sendmail"), identity_and_input,
                                          root_.path("/records/sendmail"));
    const std::string map36 = qvtest::BlockMapWriter().add("192.0.2.0/24").bytes();
    const std::string map37 = qvtest::BlockMapWriter().add("198.51.100.7").bytes();
    Mirror mirror;
    mirror.put("/qbl/36.bz2", qvtest::bzip2_bytes(map36), time(nullptr) - 60);
    mirror.put("/qbl/37.bz2", qvtest::bzip2_bytes(map37), time(nullptr) - 60);
    mirrors(mirror.url("/update"), mirror.url("/qbl/"));
    const int body = qvtest::run_in_child([&] {
        become_subreaper();
        umask(0);  // the files made get their modes whatever mask the caller has
        ASSERT_EQ(start({}, nullptr).status, 0);
        ASSERT_TRUE(eventually([&] { return packages->calls().size() == 1; }));
        const qvtest::ProcessIdentity run = qvtest::identity_of(lock_holder());
        EXPECT_TRUE(qvtest::is_account_for_good(run, "quorvane")) << run.raw;
        qvtest::write_file(packages->record_dir() + "/release", "");
        ASSERT_TRUE(wait_adopted(60));
        // A run that finds a program missing posts the alert and mails before it detaches.
        unlink(root_.path("/usr/bin/curl").c_str());
        EXPECT_EQ(start({}, nullptr).status, 1);
    });
    EXPECT_EQ(body, 0);

    std::vector<qvtest::ProcessIdentity> started;
    for (const auto *program : {&metrics, &definitions, &packages, &alert_, &sendmail_}) {
        const std::vector<qvtest::ProcessIdentity> ids = (*program)->identities();
        started.insert(started.end(), ids.begin(), ids.end());
    }
    // The metrics client, six definitions, the package updater, the alert, two mails.
    EXPECT_EQ(started.size(), 11u);
    for (const qvtest::ProcessIdentity &id : started) {
        EXPECT_TRUE(qvtest::is_account_for_good(id, "quorvane")) << id.raw;
    }
    EXPECT_EQ(alert_->inputs(), std::vector<std::string>{"Required utility curl not found\n"
                                                        "\nHF_EOF\n"});
    EXPECT_EQ(sendmail_->inputs().size(), 2u);
    EXPECT_TRUE(root_.read("/var/cache/qbl/36") == map36);  // binary: reported briefly
    EXPECT_TRUE(root_.read("/var/cache/qbl/37") == map37);
    for (const char *file :
         {"/var/cache/qbl/36", "/var/cache/qbl/37", "/etc/quorvane/control/.last_update_check"}) {
        EXPECT_TRUE(qvtest::is_owned_by_account(root_.path(file), "quorvane")) << file;
        struct stat st {};
        ASSERT_EQ(stat(root_.path(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(root_.path(kLock)));
}

TEST_F(Updater, ASecondRunWhileTheFirstHoldsTheLockDoesNothing) {
    auto metrics = stand_in("quorvane-metrics-client", "exit 0");
    auto packages = stand_in("package-updater", kWaitForRelease);
    auto definitions = stand_in("definitions_refresh", "exit 0");
    auto lists = stand_in("qbl_update", "exit 0");
    // What a run that died long ago left: taken over, whatever it says.
    chown(root_.write(kLock, "999999").c_str(), service_, 0);
    const int body = qvtest::run_in_child([&] {
        become_subreaper();
        ASSERT_EQ(start().status, 0);
        ASSERT_TRUE(eventually([&] { return packages->calls().size() == 1; }));
        const pid_t first = lock_holder();
        EXPECT_GT(first, 0);
        EXPECT_EQ(kill(first, 0), 0);

        EXPECT_EQ(start().status, 0);
        // The second run's detached process ends by itself; the first is waiting.
        ASSERT_TRUE(wait_adopted(20, true));
        EXPECT_EQ(metrics->calls().size(), 1u);
        EXPECT_EQ(packages->calls().size(), 1u);
        EXPECT_TRUE(definitions->calls().empty());
        EXPECT_EQ(lock_holder(), first);

        qvtest::write_file(packages->record_dir() + "/release", "");
        ASSERT_TRUE(wait_adopted(20));
        EXPECT_EQ(definitions->calls().size(), 6u);
        EXPECT_EQ(lists->calls().size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(root_.path(kLock)));
    });
    EXPECT_EQ(body, 0);
}

// A block-list mirror that accepts the download and never sends it: the downloader and the curl
// it started are ended at the step's time limit, well before the mirror would give up; the
// updater says so to the alert script and the administrator and goes on.
TEST_F(Updater, AHungMirrorIsEndedAtTheTimeLimit) {
    auto definitions = stand_in("definitions_refresh", "exit 0");
    install("qbl_update");
    Mirror mirror;
    mirror.fault("/qbl/36.bz2", qvtest::MirrorFault::kStall);
    mirrors(mirror.url("/update"), mirror.url("/qbl/"));
    const std::string stopped = root_.path(std::string(kBin) + "qbl_update") + " -f " +
                                root_.path("/etc/quorvane/qbl/lists_to_update") + " -m " +
                                root_.path("/etc/quorvane/qbl/mirror_info") + " -u " +
                                root_.path("/var/cache/qbl/") +
                                " did not finish within 2 seconds and was stopped";
    const int body = qvtest::run_in_child([&] {
        become_subreaper();
        // The downloader's own transfer bound is left as it is in production.
        ASSERT_EQ(start({"QUORVANE_UPDATE_TIMEOUT=2", "QUORVANE_DOWNLOAD_TIMEOUT"}).status, 0);
        // Everything ends long before the mirror's stall (30 seconds) would.
        ASSERT_TRUE(wait_adopted(15));
    });
    EXPECT_EQ(body, 0);
    EXPECT_EQ(mirror.requests().size(), 1u);
    EXPECT_EQ(definitions->calls().size(), 6u);
    EXPECT_EQ(alert_->inputs(), std::vector<std::string>{stopped + "\n\nHF_EOF\n"});
    const auto mails = sendmail_->inputs();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("Subject: Update problems"), std::string::npos) << mails[0];
    EXPECT_NE(mails[0].find("\n" + stopped + "\n"), std::string::npos) << mails[0];
    EXPECT_FALSE(std::filesystem::exists(root_.path(kLock)));
}

TEST_F(Updater, ATerminationSignalEndsTheRunAndItsStep) {
    // The package updater leaves a process in the background and waits.
    auto packages = stand_in("package-updater", "sleep 300 & sleep 300");
    auto definitions = stand_in("definitions_refresh", "exit 0");
    stand_in("qbl_update", "exit 0");
    const int body = qvtest::run_in_child([&] {
        become_subreaper();
        ASSERT_EQ(start().status, 0);
        ASSERT_TRUE(eventually([&] { return packages->calls().size() == 1; }));
        const pid_t run = lock_holder();
        ASSERT_GT(run, 0);
        ASSERT_EQ(kill(run, SIGTERM), 0);
        // The run, its step and the step's background process are all gone.
        ASSERT_TRUE(wait_adopted(15));
    });
    EXPECT_EQ(body, 0);
    EXPECT_TRUE(definitions->calls().empty());
    EXPECT_FALSE(std::filesystem::exists(root_.path(kLock)));
    EXPECT_TRUE(alert_->calls().empty());
}

TEST_F(Updater, MissingProgramsAreReportedBeforeDetaching) {
    stand_in("definitions_refresh", "exit 0");
    stand_in("qbl_update", "exit 0");
    unlink(root_.path("/bin/bzip2").c_str());
    unlink(root_.path("/usr/bin/curl").c_str());
    const ProgramRun run = start();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(alert_->inputs(), std::vector<std::string>{"Required utility bzip2 not found\n"
                                                        "Required utility curl not found\n"
                                                        "\nHF_EOF\n"});
    const auto mails = sendmail_->inputs();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("\n\nRequired utility bzip2 not found\nRequired utility curl not "
                            "found\n"),
              std::string::npos)
        << mails[0];
    EXPECT_FALSE(std::filesystem::exists(root_.path(kLock)));
}

}  // namespace
