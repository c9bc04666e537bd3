// The red-flags report run as the administrator and the control panel run it: options, the list
// and JSON forms on standard output and in the panel's file, in a temporary installation root
// inside the DNS sandbox (so every name server probe reaches the test server).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/quorvane.h"
#include "library/hf_json.h"
#include "tests/support/dns_server.h"
#include "tests/support/hosting.h"
#include "tests/support/qv_test.h"
#include "tools/quorvane-red-flags/qn_utils.h"

namespace {

using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::TempRoot;

struct ReportRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the report with `args`; with `path`, that is the PATH it is given.
ReportRun run_report(const TempRoot &root, const std::vector<std::string> &args,
               const char *path = nullptr) {
    const std::string program = std::string(QV_PROGRAM_DIR) + "/quorvane-red-flags";
    const std::string out = root.path("/.stdout");
    const std::string err = root.path("/.stderr");
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        if (path != nullptr) setenv("PATH", path, 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ReportRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = qvtest::read_file(out);
    run.err = qvtest::read_file(err);
    remove(out.c_str());
    remove(err.c_str());
    return run;
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

TEST(RedFlagsReport, OptionErrors) {
    TempRoot root;
    const std::string mode_message = "Must specify exactly one output mode: -p or -f\n";
    const std::string format_message = "Must specify exactly one output format: -l or -j\n";
    struct Case {
        std::vector<std::string> args;
        size_t usages_out;  // usage texts on standard output
        std::string err;    // a part of standard error ("" : nothing there)
    };
    const Case cases[] = {
        {{}, 1, mode_message},
        {{"-l"}, 1, mode_message},
        {{"-p"}, 0, format_message},
        {{"-f", "-p", "-j"}, 1, "--print"},
        {{"--json", "--list", "-p"}, 1, "--list"},
        {{"-h"}, 2, ""},
        {{"-p", "-j", "-h"}, 2, ""},
        {{"-x"}, 1, "Usage: "},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        const ReportRun run = run_report(root, c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(count(run.out, "Usage: "), c.usages_out) << run.out;
        if (c.usages_out > 0) {
            EXPECT_NE(run.out.find("\t -p, --print    Output to stdout\n"), std::string::npos);
        }
        if (c.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        }
        if (c.err == mode_message || c.err == format_message) {
            EXPECT_EQ(run.err, c.err);
        }
    }
    EXPECT_NE(access(root.path("/etc/quorvane/control/red_flags_data").c_str(), F_OK), 0);
}

// The test server answers the name each configured name server is asked for.
void answer_probes(DnsServer &dns) { dns.add(QV_RESOLVER_PROBE_NAME, DnsRecord::a("198.41.0.4")); }

class RedFlagsRuns : public testing::Test {
protected:
    TempRoot root;
    std::string panel_file = root.path("/etc/quorvane/control/red_flags_data");

    void SetUp() override {
        // The report reads the product's files as the service account.
        root.open_up();
        root.write("/etc/quorvane/control/enabled", "1\n");
        root.write("/etc/quorvane/control/rules.default", "valid_ptr\nrfc_mail_from\n");
        // A stand-in sar that notes the PATH it was started with and reports a full swap.
        root.write("/usr/bin/sar",
                   "#!/bin/sh\nprintf '%s' \"$PATH\" > \"$QUORVANE_ROOT/sar-path\"\n"
                   "echo 'Average:   1000   9000   95.00   0   0.00'\n",
                   0755);
        root.write("/var/log/sa/sa01", "binary sar data\n");
    }

    // The JSON object of a report; checks what the prepared root makes it say.
    void check_json(const std::string &text) {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        EXPECT_EQ(text.find('\n'), std::string::npos);
        hf_json_node *json = hf_json_parse_string(text.c_str());
        ASSERT_NE(json, nullptr) << text;
        bool flag = false;
        EXPECT_TRUE(hf_json_get_value_bool(json, "high_memory_swap_red_flag", &flag));
        EXPECT_TRUE(flag);
        EXPECT_TRUE(hf_json_get_value_bool(json, "quorvane_enabled_red_flag", &flag));
        EXPECT_FALSE(flag);
        EXPECT_TRUE(hf_json_get_value_bool(json, "resolver_not_responding_red_flag", &flag));
        EXPECT_FALSE(flag);
        char *value = nullptr;
        EXPECT_TRUE(hf_json_get_value_string(json, "quorvane_recommended_rules_disabled_list[0]",
                                             &value));
        EXPECT_STREQ(value, "rfc_mail_from");
        free(value);
        EXPECT_EQ(hf_json_num_children(hf_json_get_node_ex(
                      json, "quorvane_recommended_rules_disabled_list", nullptr)),
                  1u);
        value = nullptr;
        EXPECT_TRUE(hf_json_get_value_string(json, "hostname", &value));
        EXPECT_STREQ(value, "qvtest");
        free(value);
        hf_json_destroy_node(json);
    }
};

TEST_F(RedFlagsRuns, ListAndJsonToStandardOutputAndThePanelsFile) {
    QV_RUN_WITH_DNS([this](DnsServer &dns) {
        answer_probes(dns);
        struct Case {
            std::vector<std::string> args;
            bool to_file;
            bool json;
        };
        const Case cases[] = {
            {{"-p", "-l"}, false, false},
            {{"--print", "--json"}, false, true},
            {{"-f", "-j"}, true, true},
            {{"-l", "-f"}, true, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1]);
            remove(panel_file.c_str());
            remove(root.path("/sar-path").c_str());
            // Whatever PATH the caller passes, the checks run with the fixed one.
            const ReportRun run = run_report(root, c.args, "/nonexistent/bin");
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(qvtest::read_file(root.path("/sar-path")), QN_FIXED_PATH);
            struct stat st {};
            const bool file_written = lstat(panel_file.c_str(), &st) == 0;
            EXPECT_EQ(file_written, c.to_file);
            if (c.to_file) {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                EXPECT_EQ(run.out, "");
            }
            const std::string report = c.to_file ? qvtest::read_file(panel_file) : run.out;
            if (c.json) {
                check_json(report);
            } else {
                EXPECT_TRUE(report.starts_with("Dumping red flags\n-----------------\n")) << report;
                EXPECT_NE(report.find("High memory swap red flag : [YES]\n"), std::string::npos);
                EXPECT_NE(report.find("The following recommended rules are not enabled\n"
                                      "+ [rfc_mail_from]\n"),
                          std::string::npos);
                EXPECT_TRUE(report.ends_with("Hostname: [qvtest]\n"));
            }
        }
        // No temporary file is left beside the panel's file.
        size_t entries = 0;
        for (const char *name : {"enabled", "rules.default", "red_flags_data"}) {
            entries += access((root.path("/etc/quorvane/control/") + name).c_str(), F_OK) == 0;
        }
        EXPECT_EQ(entries, 3u);
    });
}

TEST_F(RedFlagsRuns, PlantedPanelFileAndDirectory) {
    const std::string secret = root.write("/root-only", "topsecret\n", 0600);
    QV_RUN_WITH_DNS([this, &secret](DnsServer &dns) {
        answer_probes(dns);
        // A link in place of the panel's file is replaced, not written through.
        ASSERT_EQ(symlink(secret.c_str(), panel_file.c_str()), 0);
        ReportRun run = run_report(root, {"-f", "-j"});
        ASSERT_EQ(run.status, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(lstat(panel_file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        check_json(qvtest::read_file(panel_file));
        EXPECT_EQ(qvtest::read_file(secret), "topsecret\n");
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // A linked control directory is not followed; without one there is nothing to write to.
        const std::string control = root.path("/etc/quorvane/control");
        ASSERT_EQ(rename(control.c_str(), root.path("/etc/quorvane/control.old").c_str()), 0);
        const std::string elsewhere = root.mkdirs("/elsewhere");
        ASSERT_EQ(symlink(elsewhere.c_str(), control.c_str()), 0);
        run = run_report(root, {"-f", "-l"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(access((elsewhere + "/red_flags_data").c_str(), F_OK), 0);
        ASSERT_EQ(remove(control.c_str()), 0);
        run = run_report(root, {"-f", "-j"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Standard output still works without the control directory.
        run = run_report(root, {"-p", "-j"});
        EXPECT_EQ(run.status, 0);
    });
}

// The report as the panel runs it, as root, on a tree laid out as the README says, with the
// settings written as root (mode 0644).
class RedFlagsOnAServer : public testing::Test {
protected:
    void SetUp() override { qvtest::lay_out_installed_tree(root); }

    // The list report's line for a flag.
    static std::string flag_line(const ReportRun &run, const std::string &label) {
        const size_t at = run.out.find(label + " : [");
        return at == std::string::npos ? "" : run.out.substr(at, run.out.find('\n', at) - at);
    }

    TempRoot root;
    std::string enabled = root.path("/etc/quorvane/control/enabled");
};

// The flag is raised whenever the product is off by the engine's own rule: the switch exists, is
// not empty and reads as the integer 1.
TEST_F(RedFlagsOnAServer, EnabledFlagWheneverTheEngineIsOff) {
    QV_RUN_WITH_DNS([this](DnsServer &dns) {
        answer_probes(dns);
        const struct {
            const char *content;  // nullptr: no file
            bool off;
        } cases[] = {
            {nullptr, true}, {"", true},     {"0\n", true},    {"1\n", false},
            {"2\n", true},   {" 1\n", false}, {"yes\n", true}, {"1 (on)\n", false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.content != nullptr ? c.content : "(no file)");
            remove(enabled.c_str());
            if (c.content != nullptr) root.write("/etc/quorvane/control/enabled", c.content);
            ASSERT_EQ(!quorvane_enabled(), c.off);
            const ReportRun run = run_report(root, {"-p", "-l"});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(flag_line(run, "Quorvane Enabled red flag"),
                      std::string("Quorvane Enabled red flag : [") + (c.off ? "YES" : "NO") + "]");
        }
    });
}

// What the service account writes is read by a process of that account: a list that only root
// may read stays unread, while the same list readable by the account is reported as before.
TEST_F(RedFlagsOnAServer, ProductFilesAreReadAsTheServiceAccount) {
    root.write("/etc/quorvane/control/enabled", "1\n");
    const std::string defaults =
        root.write("/etc/quorvane/control/rules.default", "valid_ptr\nrfc_mail_from\n");
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        answer_probes(dns);
        const std::string heading = "The following recommended rules are not enabled\n";
        const struct {
            mode_t mode;
            std::string listed;
        } cases[] = {{0644, heading + "+ [rfc_mail_from]\n"}, {0600, heading + "The following"}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.mode);
            ASSERT_EQ(chmod(defaults.c_str(), c.mode), 0);
            const ReportRun run = run_report(root, {"-p", "-l"});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find(c.listed), std::string::npos) << run.out;
            EXPECT_EQ(flag_line(run, "Quorvane Enabled red flag"),
                      "Quorvane Enabled red flag : [NO]");
        }
    });
}

}  // namespace
