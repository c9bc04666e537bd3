// The metrics client run as the periodic updater runs it, posting over HTTPS with the server's
// certificate checked: in a private network where the test DNS server answers the build's
// metrics host with 127.0.0.1 and a loopback endpoint on port 443 holds a certificate of the
// test authority for that name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "library/hf_hashmap.h"
#include "tests/support/hosting.h"
#include "tests/support/dns_server.h"
#include "tests/support/mirror.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::Mirror;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;

constexpr char kEndpoint[] = "/store/metrics.php";
constexpr char kCache[] = "/etc/quorvane/control/.metrics.cache";

// The body of this build's metrics with a panel version and the switch.
std::string body(const std::string &panel_version, const char *enabled) {
    auto dotted = [](std::string text) {
        for (size_t at = 0; (at = text.find('.', at)) != std::string::npos; at += 3) {
            text.replace(at, 1, "%2E");
        }
        return text;
    };
    return "PMCLIENTVERSION=2&QVVER=" + dotted(QV_VERSION) + "&QVTIER=" QV_EDITION_TIER "&OS=" +
           dotted(QV_DISTRIBUTION_LABEL) +
           "&ARCH=x86_64&MTA=EXIM&PANEL=CPANEL&PANELTIER=Unknown&PANELVER=" +
           dotted(panel_version) + "&QVENABLED=" + enabled;
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename());
    }
    return names;
}

class MetricsClient : public testing::Test {
protected:
    void SetUp() override {
        if (qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "needs the service account quorvane";
        }
        qvtest::test_ca();  // made here, so that it is removed when the test ends
        // Started by root, the client works as the service account, which owns the control
        // directory as on a server.
        qvtest::lay_out_installed_tree(root_);
        control_ = root_.path("/etc/quorvane/control");
        root_.write("/etc/quorvane/control/enabled", "1\n");
        install();
    }

    // What a run needs: curl and the panel's version file.
    void install() {
        unlink(root_.path("/usr/bin/curl").c_str());
        root_.link_programs({"/usr/bin/curl"});
        root_.write("/usr/local/cpanel/version", "11.110.0.5\n");
    }

    // An HTTPS endpoint for the metrics host on 127.0.0.1:443, answering posts with `answer_`.
    std::unique_ptr<Mirror> endpoint(qvtest::DnsServer &dns) {
        dns.add(QV_METRICS_HOST, qvtest::DnsRecord::a("127.0.0.1"));
        auto mirror = std::make_unique<Mirror>(Mirror::Scheme::kHttps, 443);
        mirror->on_post([this](const HttpRequest &) {
            return HttpAnswer{qvtest::http_response(answer_, "Status", "answer body")};
        });
        return mirror;
    }

    // The posts the endpoint got.
    static std::vector<HttpRequest> posts(const Mirror &mirror) {
        std::vector<HttpRequest> found;
        for (const HttpRequest &r : mirror.requests()) {
            if (r.method == "POST") found.push_back(r);
        }
        return found;
    }

    ProgramRun client(ProgramOptions options = {}) {
        std::vector<std::string> env = qvtest::mirror_env();
        env.push_back(qvtest::kNoLeakCheck);
        env.insert(env.end(), options.env.begin(), options.env.end());
        options.env = env;
        return qvtest::run_program("quorvane-metrics-client", {}, options);
    }

    qvtest::TempRoot root_;
    std::string control_;
    int answer_ = 200;
};

TEST_F(MetricsClient, PostsOnlyWhenTheMetricsChange) {
    QV_RUN_WITH_DNS([&](qvtest::DnsServer &dns) {
        auto mirror = endpoint(dns);
        // First run: no cache yet.
        ProgramRun run = client();
        EXPECT_EQ(run.status, 0) << run.err;
        auto sent = posts(*mirror);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].target, kEndpoint);
        EXPECT_EQ(sent[0].body, body("11.110.0.5", "1"));

        // Unchanged: nothing is sent.
        EXPECT_EQ(client().status, 0);
        EXPECT_EQ(posts(*mirror).size(), 1u);

        // A cache that lacks a metric the client now has still counts as equal.
        {
            hf_hashmap *partial = hf_map_load(root_.path(kCache).c_str());
            ASSERT_NE(partial, nullptr);
            ASSERT_TRUE(hf_map_remove(partial, "PANELTIER"));
            ASSERT_TRUE(hf_map_save(partial, root_.path(kCache).c_str(), true));
            hf_map_destroy(partial);
        }
        EXPECT_EQ(client().status, 0);
        EXPECT_EQ(posts(*mirror).size(), 1u);

        // Switched off: posted again; the cache is replaced whole (a reader of the old file
        // keeps it) and nothing else is left in the directory.
        root_.write("/etc/quorvane/control/enabled", "0\n");
        const std::string old_cache = root_.path("/old.cache");
        ASSERT_EQ(link(root_.path(kCache).c_str(), old_cache.c_str()), 0);
        const std::string before = qvtest::read_file(old_cache);
        EXPECT_EQ(client().status, 0);
        sent = posts(*mirror);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].body, body("11.110.0.5", "0"));
        EXPECT_EQ(qvtest::read_file(old_cache), before);
        EXPECT_NE(qvtest::read_file(root_.path(kCache)), before);
        EXPECT_EQ(names_in(control_), (std::set<std::string>{".metrics.cache", "enabled"}));

        // An answer other than 200: exit 1, the cache stays, and the next run tries again.
        answer_ = 500;
        root_.write("/usr/local/cpanel/version", "cPanel 11.118.0.2 (build 3)\n");
        const std::string cache = qvtest::read_file(root_.path(kCache));
        EXPECT_EQ(client().status, 1);
        EXPECT_EQ(qvtest::read_file(root_.path(kCache)), cache);
        answer_ = 200;
        EXPECT_EQ(client().status, 0);
        sent = posts(*mirror);
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[3].body, body("11.118.0.2", "0"));
    });
}

TEST_F(MetricsClient, FailuresExitOneAndLeaveTheCache) {
    QV_RUN_WITH_DNS([&](qvtest::DnsServer &dns) {
        auto mirror = endpoint(dns);
        struct Case {
            const char *name;
            std::vector<std::string> env;
            std::function<void()> prepare;
            bool reaches_endpoint;
        };
        const Case cases[] = {
            // Curl's own trust store does not know the test authority: the certificate is
            // refused before anything is sent.
            {"certificate not trusted", {"CURL_CA_BUNDLE=/nonexistent/ca.pem"}, [] {}, false},
            {"curl missing", {}, [&] { unlink(root_.path("/usr/bin/curl").c_str()); }, false},
            // No version file and no launcher: the panel's version cannot be had.
            {"panel version missing", {},
             [&] { unlink(root_.path("/usr/local/cpanel/version").c_str()); }, false},
            {"server error", {}, [&] { answer_ = 503; }, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            install();
            answer_ = 200;
            c.prepare();
            const size_t before = mirror->requests().size();
            ProgramOptions options;
            options.env = c.env;
            const ProgramRun run = client(options);
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(mirror->requests().size() > before, c.reaches_endpoint);
            EXPECT_FALSE(std::filesystem::exists(root_.path(kCache)));
        }
    });
}

// Started by root, the client and its curl are the service account for good; the cache it
// writes is the account's.
TEST_F(MetricsClient, RootStartsItAndItWorksAsTheServiceAccountForGood) {
    const auto curl = qvtest::wrap_in_root(root_, "/usr/bin/curl", control_);
    QV_RUN_WITH_DNS([&](qvtest::DnsServer &dns) {
        auto mirror = endpoint(dns);
        const ProgramRun run = client();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(posts(*mirror).size(), 1u);
    });
    const auto identities = curl->identities();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_TRUE(qvtest::is_account_for_good(identities[0], "quorvane")) << identities[0].raw;
    EXPECT_TRUE(qvtest::is_owned_by_account(root_.path(kCache), "quorvane"));
}

// The panel's version through the privileged launcher and the panel-version printer, installed
// at their real paths (the launcher, being set-user-ID, ignores the installation root), with the
// client run by the service account, and by root, of which it keeps nothing: the launcher takes
// the service account as its caller.
TEST_F(MetricsClient, PanelVersionThroughThePrivilegedLauncher) {
    unlink(root_.path("/usr/local/cpanel/version").c_str());
    const std::string share = root_.mkdirs("/usr/share/quorvane/bin");
    for (const auto &[name, mode] :
         {std::pair{"quorvane-secure", 04755}, {"quorvane-panel-version", 0755}}) {
        std::filesystem::copy_file(qvtest::program_path(name), share + "/" + name);
        chmod((share + "/" + name).c_str(), static_cast<mode_t>(mode));
    }
    qvtest::StandIn panel(root_.path("/usr/local/cpanel/cpanel"),
                          "printf 'cPanel 11.110.0.17\\nmore\\n'", root_.path("/calls"));
    const std::vector<qvtest::SandboxMount> mounts = {
        {root_.path("/usr/share/quorvane"), "/usr/share/quorvane"},
        {root_.path("/usr/local/cpanel"), "/usr/local/cpanel"}};
    for (const char *user : {"quorvane", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(user != nullptr ? user : "root");
        panel.forget();
        unlink(root_.path(kCache).c_str());
        QV_RUN_WITH_DNS([&](qvtest::DnsServer &dns) {
            auto mirror = endpoint(dns);
            QV_RUN_IN_MOUNT_SANDBOX(mounts, [&](qvtest::Syslog &syslog) {
                ProgramOptions options;
                options.user = user;
                const ProgramRun run = client(options);
                EXPECT_EQ(run.status, 0) << run.err << syslog.dump();
                EXPECT_TRUE(syslog.seen("metrics posted")) << syslog.dump();
                EXPECT_TRUE(syslog.seen("user " + std::to_string(qvtest::uid_of("quorvane")) +
                                        " runs [/usr/share/quorvane/bin/quorvane-panel-version]"))
                    << syslog.dump();
            });
            // The endpoint records in this process, not in the sandbox's.
            const auto sent = posts(*mirror);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].body, body("11.110.0.17", "1"));
        });
        const auto calls = panel.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].effective_uid, "0");
    }
}

}  // namespace
