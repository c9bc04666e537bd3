// quorvane-sa-stats run as the control panel runs it, against stores the daemon's writer made.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/qvd-spamassassin.h"
#include "library/hf_unqlite.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::TempRoot;

const std::string kUsage =
    "Usage: " + qvtest::program_path("quorvane-sa-stats") + " -d <number days> -r <number rules>\n\n"
    "  -d <integer> - the number of days back to gather SA stats \n"
    "  -r <integer> - the number of individual HF rules to return\n\n";
constexpr const char *kDays = "Provide an integer that is greater than ZERO for days flag, -d\n";
constexpr const char *kRules = "Provide an integer that is greater than ZERO for rules flag, -r\n";
constexpr const char *kReport =
    R"({"TOTAL_MAIL_PROCESSED":2,"TOTAL_MAIL_TRIGGERED":1,"TOTAL_MAIL_EVADED":0,)"
    R"("TOP_RULES":["HF_B","HF_A"]})";

// The log directory, the service account's as the package lays it out.
void make_log_dir(const TempRoot &root) {
    root.open_up();
    root.mkdirs("/var/log");
    const std::string dir = root.mkdirs("/var/log/quorvane", 0750);
    const struct passwd *account = getpwnam("quorvane");
    if (geteuid() == 0 && account != nullptr) {
        EXPECT_EQ(chown(dir.c_str(), account->pw_uid, account->pw_gid), 0);
    }
}

// Counts messages hitting `rules` (one list a message) in the current store.
void count(const std::vector<std::vector<const char *>> &messages) {
    for (const std::vector<const char *> &rules : messages) {
        qvd_stats_packet *p = static_cast<qvd_stats_packet *>(calloc(1, sizeof *p));
        p->hf_score = rules.size() > 1 ? 1.0f : 0.0f;
        for (const char *name : rules) {
            qvd_hf_rule *rule = static_cast<qvd_hf_rule *>(calloc(1, sizeof *rule));
            rule->name = strdup(name);
            hf_append_list_entry(&p->hf_rules, rule, sizeof *rule, false);
        }
        EXPECT_TRUE(qvd_record_stats_packet(p));
        qvd_stats_packet_destroy(p);
    }
}

// Two messages counted by the daemon's children (the service account): one hitting HF_A and
// HF_B, one hitting HF_B alone.
void fill_store(const TempRoot &root) {
    make_log_dir(root);
    const char *account = geteuid() == 0 ? "quorvane" : nullptr;
    EXPECT_EQ(qvtest::run_in_child([] { count({{"HF_B", "HF_A"}, {"HF_B"}}); }, account), 0);
}

// The report as the panel runs it, as root: it becomes the service account.
qvtest::ProgramRun report(const std::vector<std::string> &args) {
    qvtest::ProgramOptions options;
    options.env = {qvtest::kNoLeakCheck};
    return qvtest::run_program("quorvane-sa-stats", args, options);
}

TEST(SaStatsProgram, CommandLines) {
    struct {
        std::vector<std::string> args;
        bool store;
        int status;
        std::string out;
        std::string err;
    } const cases[] = {
        {{"-d", "1", "-r", "2"}, true, 0, kReport, ""},
        {{"-d7", "-r2"}, true, 0, kReport, ""},
        {{"-d", "1", "-r", "2"}, false, 1, "", ""},
        {{}, true, 1, "", std::string(kDays) + kUsage},
        {{"-d", "0", "-r", "2"}, true, 1, "", std::string(kDays) + kUsage},
        {{"-d", "two", "-r", "2"}, true, 1, "", std::string(kDays) + kUsage},
        {{"-d", "1", "-r", "-4"}, true, 1, "", std::string(kRules) + kUsage},
        {{"-d", "1"}, true, 1, "", std::string(kRules) + kUsage},
        {{"-x", "-d", "1", "-r", "2"}, true, 0, kReport,
         qvtest::program_path("quorvane-sa-stats") + ": invalid option -- 'x'\nUnknown option\n"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        TempRoot root;
        if (c.store) fill_store(root);
        const qvtest::ProgramRun run = report(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// The account can put anything in the place of a generation, such as a link to a store only
// root may read: the report reads with the account's rights alone, so that generation is missing
// to it, and the walk ends there.
TEST(SaStatsProgram, ReadsWithTheServiceAccountsRightsAlone) {
    if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "the panel runs the report as root";
    }
    TempRoot root;
    fill_store(root);
    // Root's own store, in a directory only root may enter.
    const std::string secret = root.mkdirs("/root/secret", 0700) + "/sahits.stats";
    EXPECT_EQ(qvtest::run_in_child([&] {
                  unqlite *db = nullptr;
                  ASSERT_EQ(unqlite_open(&db, secret.c_str(), UNQLITE_OPEN_CREATE), UNQLITE_OK);
                  const int32_t hits = 1000;
                  EXPECT_EQ(unqlite_kv_store(db, "HF_ROOTS_OWN", -1, &hits, sizeof hits),
                            UNQLITE_OK);
                  EXPECT_EQ(unqlite_close(db), UNQLITE_OK);
              }),
              0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      ASSERT_EQ(symlink(secret.c_str(),
                                        root.path("/var/log/quorvane/sahits.stats.1").c_str()),
                                0);
                  },
                  "quorvane"),
              0);
    const qvtest::ProgramRun run = report({"-d", "2", "-r", "2"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kReport);
}

}  // namespace
