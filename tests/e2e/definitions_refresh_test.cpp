// definitions_refresh run by root by hand (it then works as the service account for good, as
// the periodic updater and the GeoIP tool start it), below a test installation root with real
// curl and bzip2 and directories as on a server: its command line, its caller, whole runs against
// a loopback mirror over HTTPS, the identity of the programs it runs, and answers past the size
// limit.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;

const std::string kRunning = "Update Definitions Running...\n";

class DefinitionsRefresh : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "run by root, the updater becomes the service account quorvane";
        }
        qvtest::lay_out_installed_tree(root_);
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2"});
        // Its temporary directory belongs to the service account, as TMPDIR would.
        tmp_ = root_.mkdirs("/tmp");
        chown(tmp_.c_str(), qvtest::uid_of("quorvane"), 0);
        dir_ = root_.path("/etc/quorvane/control");
        mirror_.on_post([this](const HttpRequest &request) {
            return HttpAnswer{qvtest::form_field(request.body, "c") == "2"
                                  ? qvtest::http_response(200, "OK", "example.com:192.0.2.0/24\n")
                                  : qvtest::http_response(answer_, "Status", "")};
        });
        root_.write("/etc/quorvane/dynaregex/mirrors", mirror_.url("/update") + "\n");
    }

    ProgramRun refresh(const std::vector<std::string> &args, const char *user = nullptr,
                       const std::vector<std::string> &env = {}) {
        ProgramOptions options;
        options.user = user;
        options.env = qvtest::mirror_env();
        options.env.push_back("TMPDIR=" + tmp_);
        options.env.push_back(qvtest::kNoLeakCheck);
        options.env.insert(options.env.end(), env.begin(), env.end());
        return qvtest::run_program("definitions_refresh", args, options);
    }
    std::string usage() const {
        return "Usage: " + qvtest::program_path("definitions_refresh") + " [options]\n\n";
    }

    qvtest::TempRoot root_;
    qvtest::Mirror mirror_{qvtest::Mirror::Scheme::kHttps};
    int answer_ = 400;
    std::string tmp_;
    std::string dir_;
};

TEST_F(DefinitionsRefresh, CommandLine) {
    const std::string file = dir_ + "/valid_domain_ips";
    const std::string nowhere = root_.path("/no/such/dir/file");
    const struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;  // what standard output begins with
        std::string err;
    } cases[] = {
        {"no arguments", {}, 1, kRunning + usage(), ""},
        {"help", {"-h", "-f", file}, 1, kRunning + usage(), ""},
        {"no file", {"-t", "GEOIP"}, 1, kRunning + usage(),
         "file option must be specified when not running in debug mode\n"},
        {"unwritable directory", {"-f", nowhere}, 1, kRunning + usage(),
         "Unable to open file [" + nowhere + "] for writing. Please check path permissions.\n"},
        {"unknown type", {"-t", "BOGUS", "-f", file}, 1,
         kRunning + "Unknown type BOGUS\n" + usage(), ""},
        {"option without its argument", {"-f"}, 1, kRunning + usage(),
         "Option -f requires an argument\n"},
        {"no update, type in lower case", {"-t", "dulc", "-f", dir_ + "/dyna.cregexes.bz2", "-p",
         "quorvane"}, 0, kRunning, ""},
        {"new forgery definitions", {"-f", file, "-t", "KSF"}, 0, kRunning, ""},
    };
    for (const auto &c : cases) {
        const ProgramRun run = refresh(c.args);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
    EXPECT_EQ(qvtest::read_file(file), "example.com:192.0.2.0/24\n");
}

TEST_F(DefinitionsRefresh, CallersAndFailures) {
    const std::string file = dir_ + "/GeoLite2-Country.mmdb";
    // Another account than root or the service account: refused before anything is printed.
    root_.open_up();
    const ProgramRun stranger = refresh({"-f", file, "-t", "GEOIP"}, "nobody");
    EXPECT_EQ(stranger.status, 1);
    EXPECT_EQ(stranger.out, "");

    answer_ = 500;
    const ProgramRun failed = refresh({"-f", file, "-t", "GEOIP"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "failed download of file " + file + " from all mirrors");
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));

    unlink(root_.path("/etc/quorvane/dynaregex/mirrors").c_str());
    EXPECT_EQ(refresh({"-f", file, "-t", "GEOIP"}).status, 1);
}

// Curl and bzip2 wrapped: they record the identity they run with and the files of the test root
// once they have ended.
class DefinitionsRefreshWatched : public DefinitionsRefresh {
protected:
    void SetUp() override {
        DefinitionsRefresh::SetUp();
        if (IsSkipped()) return;
        curl_ = qvtest::wrap_in_root(root_, "/usr/bin/curl", root_.dir());
        bzip2_ = qvtest::wrap_in_root(root_, "/bin/bzip2", root_.dir());
    }
    std::unique_ptr<qvtest::StandIn> curl_;
    std::unique_ptr<qvtest::StandIn> bzip2_;
};

// Started by root, the updater and the curl and bzip2 it runs are the service account for good;
// what it installs is the account's.
TEST_F(DefinitionsRefreshWatched, RootStartsItAndItWorksAsTheServiceAccountForGood) {
    const std::string ksf = dir_ + "/valid_domain_ips";
    EXPECT_EQ(refresh({"-f", ksf, "-t", "KSF"}).status, 0);
    // A compressed type, so that bzip2 runs too (what it unpacks is no pattern file).
    answer_ = 200;
    mirror_.on_post([](const HttpRequest &) {
        return HttpAnswer{qvtest::http_response(200, "OK", qvtest::bzip2_bytes("no patterns"))};
    });
    EXPECT_EQ(refresh({"-f", dir_ + "/dyna.cregexes.bz2", "-t", "DULC"}).status, 1);
    ASSERT_EQ(curl_->calls().size(), 2u);
    ASSERT_EQ(bzip2_->calls().size(), 1u);
    for (const qvtest::StandIn *program : {curl_.get(), bzip2_.get()}) {
        for (const qvtest::ProcessIdentity &id : program->identities()) {
            EXPECT_TRUE(qvtest::is_account_for_good(id, "quorvane")) << id.raw;
        }
    }
    EXPECT_TRUE(qvtest::is_owned_by_account(ksf, "quorvane"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

// With the limit lowered to a megabyte, what curl writes of a body of no announced size and what
// bzip2 unpacks from a small archive stop at the limit; the run fails, nothing is installed and
// nothing is left.
TEST_F(DefinitionsRefreshWatched, AnswersPastTheLimitStopThere) {
    constexpr off_t kLimit = 1 << 20;
    const std::string chunked = qvtest::framed_response(200, "OK", std::string(3 << 20, 'x'),
                                                        qvtest::Framing::kChunked);
    const std::string bomb = qvtest::http_response(200, "OK", qvtest::bzip2_bomb(3 << 20));
    const struct {
        const char *name;
        std::string answer;
        const qvtest::StandIn *cut;
    } cases[] = {
        {"chunked body", chunked, curl_.get()},
        {"archive that unpacks past the limit", bomb, bzip2_.get()},
    };
    const std::string target = dir_ + "/dyna.cregexes.bz2";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mirror_.on_post([&c](const HttpRequest &) { return HttpAnswer{c.answer}; });
        const ProgramRun run = refresh({"-f", target, "-t", "DULC"}, nullptr,
                                       {"QUORVANE_DOWNLOAD_MAX_SIZE=" + std::to_string(kLimit)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(c.cut->largest_file(), kLimit);
        EXPECT_TRUE(std::filesystem::is_empty(dir_));
        EXPECT_TRUE(std::filesystem::is_empty(tmp_));
    }
}

}  // namespace
