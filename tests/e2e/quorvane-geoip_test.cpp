// quorvane-geoip run as a user would: look-ups with -i (started by root, which the tool leaves
// for the service account, or by the service account itself), and updates with -u through the
// real definitions updater against a loopback mirror over HTTP and HTTPS, with country
// databases made by the MaxMind DB writer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hosting.h"
#include "tests/support/mirror.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::HttpAnswer;
using qvtest::HttpRequest;
using qvtest::Mirror;
using qvtest::ProgramOptions;
using qvtest::ProgramRun;

constexpr const char *kDatabase = "/etc/quorvane/db/GeoLite2-Country.mmdb";

class GeoipTool : public testing::Test {
protected:
    void SetUp() override {
        root_.link_programs({"/usr/bin/curl", "/bin/tar", "/usr/bin/md5sum"});
        link_program("/usr/share/quorvane/bin/definitions_refresh",
                     qvtest::program_path("definitions_refresh"));
        qvtest::lay_out_installed_tree(root_);
        tmp_ = root_.mkdirs("/tmp");
        chmod(tmp_.c_str(), 01777);
        // The database in use: 8.8.8.8 in the United States, 192.0.2.0/24 in France.
        previous_ = database("US", "FR");
        qvtest::write_file(root_.path(kDatabase), previous_);
    }

    void link_program(const std::string &at, const std::string &program) {
        root_.mkdirs(std::filesystem::path(at).parent_path());
        ASSERT_EQ(symlink(program.c_str(), root_.path(at).c_str()), 0);
    }

    // A database of US for 8.8.8.0/24 and `country` for 192.0.2.0/24, made once per process.
    std::string database(const std::string &probe_country, const std::string &country) {
        static std::map<std::string, std::string> made;
        std::string &bytes = made[probe_country + country];
        if (bytes.empty()) {
            const std::string path = tmp_ + "/made.mmdb";
            qvtest::write_country_db(path,
                                     {{"8.8.8.0/24", probe_country}, {"192.0.2.0/24", country}});
            bytes = qvtest::read_file(path);
            unlink(path.c_str());
        }
        return bytes;
    }

    ProgramRun geoip(const std::vector<std::string> &args, const char *user = nullptr) {
        ProgramOptions options;
        options.user = user;
        options.env = qvtest::mirror_env();
        options.env.push_back("TMPDIR=" + tmp_);
        // Started by root, the tool gives up root for the service account: not dumpable.
        options.env.push_back(qvtest::kNoLeakCheck);
        return qvtest::run_program("quorvane-geoip", args, options);
    }

    std::set<std::string> db_dir() const {
        std::set<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(root_.path("/etc/quorvane/db"))) {
            // The rate-limit queue of the installed tree is no concern of the tool's.
            if (e.path().filename() != "queue") names.insert(e.path().filename().string());
        }
        return names;
    }

    qvtest::TempRoot root_;
    std::string tmp_;
    std::string previous_;
};

TEST_F(GeoipTool, LooksUpCountries) {
    const struct {
        std::vector<std::string> args;
        const char *user;
        int status;
        const char *out;
    } cases[] = {
        {{"-i", "8.8.8.8"}, nullptr, 0, "US"},
        {{"--ip_address", "192.0.2.77"}, "quorvane", 0, "FR"},
        {{"-i", "10.1.2.3"}, nullptr, 0, "**"},      // not routable
        {{"-i", "198.51.100.1"}, nullptr, 0, "**"},  // not in the database
        {{"-i", "2001:db8::1"}, nullptr, 0, "**"},
        {{"-i", "example"}, nullptr, 1, ""},
        {{"-i", ""}, nullptr, 1, ""},
        {{}, nullptr, 1, ""},
        {{"-q"}, nullptr, 1, ""},
        {{"-i", "8.8.8.8"}, "nobody", 1, ""},  // neither root nor the service account
    };
    for (const auto &c : cases) {
        const std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back();
        const ProgramRun run = geoip(c.args, c.user);
        EXPECT_EQ(run.status, c.status) << label << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << label;
    }
    // The help option prints the usage and ends with 1; a run that asks for nothing succeeds.
    const ProgramRun help = geoip({"-h"});
    EXPECT_EQ(help.status, 1);
    EXPECT_NE(help.out.find("The IP address to lookup the country code"), std::string::npos);

    // Without the database, or without one of the programs it needs, -i fails.
    unlink(root_.path("/usr/share/quorvane/bin/definitions_refresh").c_str());
    EXPECT_EQ(geoip({"-i", "8.8.8.8"}).status, 1);
    link_program("/usr/share/quorvane/bin/definitions_refresh",
                 qvtest::program_path("definitions_refresh"));
    unlink(root_.path(kDatabase).c_str());
    EXPECT_EQ(geoip({"-i", "8.8.8.8"}).status, 1);
}

struct UpdateCase {
    const char *name;
    std::string answer;  // of the mirror to the form
    int status;
    const char *out;
    const std::string *installed;  // the database afterwards
};

class GeoipUpdate : public GeoipTool, public testing::WithParamInterface<Mirror::Scheme> {
protected:
    // Runs -u -i 192.0.2.1 as the service account against a mirror that answers as said.
    void check(Mirror::Scheme scheme, const UpdateCase &c) {
        SCOPED_TRACE(c.name);
        qvtest::write_file(root_.path(kDatabase), previous_);
        Mirror mirror(scheme);
        mirror.on_post([&](const HttpRequest &) { return HttpAnswer{c.answer}; });
        root_.write("/etc/quorvane/dynaregex/mirrors", mirror.url("/update") + "\n");

        const ProgramRun run = geoip({"-u", "-i", "192.0.2.1"}, "quorvane");
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        // Compared whole, reported briefly: the databases are binary.
        EXPECT_TRUE(qvtest::read_file(root_.path(kDatabase)) == *c.installed);
        EXPECT_EQ(db_dir(), std::set<std::string>({"GeoLite2-Country.mmdb"}));
        ASSERT_EQ(mirror.requests().size(), 1u);
        EXPECT_EQ(qvtest::form_field(mirror.requests()[0].body, "c"), "9");
        EXPECT_FALSE(qvtest::form_field(mirror.requests()[0].body, "t").empty());
    }
};

TEST_P(GeoipUpdate, InstallsANewDatabaseOrKeepsTheCurrentOne) {
    const std::string fresh = database("US", "DE");
    check(GetParam(), {"a new database", qvtest::http_response(200, "OK", fresh), 0, "DE", &fresh});
    check(GetParam(),
          {"no update", qvtest::http_response(400, "Bad Request", ""), 0, "FR", &previous_});
}

TEST_F(GeoipUpdate, FailuresLeaveThePreviousDatabase) {
    check(Mirror::Scheme::kHttp,
          {"a database that fails its test is replaced by the previous one",
           qvtest::http_response(200, "OK", database("CA", "DE")), 1, "", &previous_});
    check(Mirror::Scheme::kHttp, {"the only mirror fails",
                                  qvtest::http_response(404, "Not Found", ""), 1, "", &previous_});
}

// Started by root (as the control panel does), the tool, the definitions updater it runs and that
// one's curl are the service account for good; the database they install is the account's.
TEST_F(GeoipUpdate, RootStartsItAndEverythingItRunsIsTheServiceAccountForGood) {
    std::unique_ptr<qvtest::StandIn> wrapped[] = {
        qvtest::wrap_in_root(root_, "/usr/share/quorvane/bin/definitions_refresh", tmp_,
                             qvtest::program_path("definitions_refresh")),
        qvtest::wrap_in_root(root_, "/usr/bin/curl", tmp_),
    };
    const std::string fresh = database("US", "DE");
    Mirror mirror;
    mirror.on_post([&](const HttpRequest &) {
        return HttpAnswer{qvtest::http_response(200, "OK", fresh)};
    });
    root_.write("/etc/quorvane/dynaregex/mirrors", mirror.url("/update") + "\n");

    const ProgramRun run = geoip({"-u", "-i", "192.0.2.1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "DE");
    for (const auto &program : wrapped) {
        const auto identities = program->identities();
        ASSERT_EQ(identities.size(), 1u) << program->path();
        EXPECT_TRUE(qvtest::is_account_for_good(identities[0], "quorvane")) << identities[0].raw;
    }
    EXPECT_TRUE(qvtest::is_owned_by_account(root_.path(kDatabase), "quorvane"));
}

INSTANTIATE_TEST_SUITE_P(Schemes, GeoipUpdate,
                         testing::Values(Mirror::Scheme::kHttp, Mirror::Scheme::kHttps),
                         [](const auto &info) {
                             return info.param == Mirror::Scheme::kHttp ? "http" : "https";
                         });

}  // namespace
