// quorvane-sa-stats run as the control panel runs it, against stores the daemon's writer made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/qvd-spamassassin.h"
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

// Two messages counted by the daemon: one hitting HF_A and HF_B, one hitting HF_B alone.
void fill_store(const TempRoot &root) {
    root.mkdirs("/var/log/quorvane");
    for (const std::vector<const char *> &rules : {std::vector<const char *>{"HF_B", "HF_A"},
                                                   std::vector<const char *>{"HF_B"}}) {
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
        const qvtest::ProgramRun run = qvtest::run_program("quorvane-sa-stats", c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
