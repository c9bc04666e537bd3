// definitions_refresh run as the periodic updater and the GeoIP tool run it, below a test
// installation root with real curl and bzip2: its command line, its caller, and whole runs
// against a loopback mirror over HTTPS.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/mirror.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;

const std::string kRunning = "Update Definitions Running...\n";

class DefinitionsRefresh : public testing::Test {
protected:
    void SetUp() override {
        root_.link_programs({"/usr/bin/curl", "/bin/bzip2"});
        tmp_ = root_.mkdirs("/tmp");
        dir_ = root_.mkdirs("/etc/quorvane/control");
        mirror_.on_post([this](const HttpRequest &request) {
            return HttpAnswer{qvtest::form_field(request.body, "c") == "2"
                                  ? qvtest::http_response(200, "OK", "example.com:192.0.2.0/24\n")
                                  : qvtest::http_response(answer_, "Status", "")};
        });
        root_.write("/etc/quorvane/dynaregex/mirrors", mirror_.url("/update") + "\n");
    }

    ProgramRun refresh(const std::vector<std::string> &args, const char *user = nullptr) {
        ProgramOptions options;
        options.user = user;
        options.env = qvtest::mirror_env();
        options.env.push_back("TMPDIR=" + tmp_);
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

}  // namespace
