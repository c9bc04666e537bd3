// quorvane-sa-manager run as a program against stand-ins of SpamAssassin, its update script and
// the restart commands, in a temporary installation root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tools/sa-manager/qvm_actions.h"
#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramRun;
using qvtest::StandIn;
using qvtest::TempRoot;

// The name comes from the tool's own header, so the channel file and the rule directory used here
// follow it when it changes.
constexpr const char *kChannel = sa_rule_channel;
// A path inside the installation root. The root's read and write helpers take it as it stands,
// while plain system calls need root().path() around it.
const std::string kChannelFile = std::string("/etc/mail/spamassassin/channels.d/") + kChannel;
const std::string kUsage =
    "Usage: " + qvtest::program_path("quorvane-sa-manager") + " -[vsed]\n\n"
    "  Exactly one flag is set:\n"
    "    -v <no arg> - display the SpamAssassin version\n"
    "    -s <no arg> - whether the Harrowfield SpamAssassin rules are loaded\n"
    "    -e <no arg> - enables the Harrowfield SpamAssassin rules\n"
    "    -d <no arg> - disables the Harrowfield SpamAssassin rules\n\n"
    "  and optional flag:\n"
    "    -q <no arg> - run in quiet mode (for non embedded usage)\n\n";

// The directory name is the channel name with each dot turned into an underscore, so a channel
// "rules.example.org" would have its rules in "rules_example_org".
std::string rule_directory_name() {
    std::string name = kChannel;
    for (char &c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing and
// cannot pass for a removed file.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// An installation with SpamAssassin of a given version, the channel file, the channel's
// installed rules, the update script and the panel's restart script.
class SaManager : public ::testing::Test {
protected:
    // The version is pasted into a single-quoted printf format, so it must hold no quote or
    // percent sign. The second output line also ends in a version, Perl's, which the program must
    // not take for SpamAssassin's.
    void install(const std::string &version, const std::string &channel = "# channel\nuse=n\n") {
        sa_ = std::make_unique<StandIn>(
            root().path("/usr/local/cpanel/3rdparty/bin/spamassassin"),
            "printf 'SpamAssassin version " + version + "\\n  running on Perl version 5.36.0\\n'",
            root().path("/calls/spamassassin"));
        update_ = std::make_unique<StandIn>(root().path("/usr/share/quorvane/bin/sa-update-cron"),
                                            "exit 0", root().path("/calls/update"));
        restart_ = std::make_unique<StandIn>(
            root().path("/usr/local/cpanel/scripts/restartsrv_spamd"), "exit 0",
            root().path("/calls/restart"));
        // An empty text means that no channel file exists at all; an existing but empty file
        // cannot be set up through this method.
        if (!channel.empty()) root().write(kChannelFile, channel);
    }

    // The channel's installed rules for a versioned rule directory such as "3.004006".
    std::string install_rules(const std::string &version_directory) {
        const std::string base =
            "/var/lib/spamassassin/" + version_directory + "/" + rule_directory_name();
        // A disable has to remove four things: a file, a nested file, and the .pre and .cf files
        // that lie beside the directory and share its name.
        root().write(base + "/rules.cf", "score X 1\n");
        root().write(base + "/sub/more.cf", "score Y 1\n");
        root().write(base + ".pre", "loadplugin X\n");
        root().write(base + ".cf", "include x\n");
        // Another channel's file in the same version directory, there to show that a removal does
        // not take too much.
        root().write("/var/lib/spamassassin/" + version_directory + "/other_channel/keep.cf", "");
        // The path is returned without the temporary root in front, so callers wrap it in
        // root().path() before they test for it.
        return base;
    }

    // Each call is a process of its own, so what one run passes on to the next is only what it
    // left in the files.
    ProgramRun run(const std::vector<std::string> &args) {
        return qvtest::run_program("quorvane-sa-manager", args);
    }

    // Starts over with an empty installation root.
    void fresh() {
        sa_.reset();
        update_.reset();
        restart_.reset();
        // The old root is destroyed before the new one is built. A plain assignment would build
        // the new one first, and two roots would exist side by side for a moment.
        root_holder_.reset();
        root_holder_ = std::make_unique<TempRoot>();
    }

    TempRoot &root() { return *root_holder_; }

    std::unique_ptr<TempRoot> root_holder_ = std::make_unique<TempRoot>();
    std::unique_ptr<StandIn> sa_, update_, restart_;
};

TEST_F(SaManager, CommandLineErrorsPrintTheUsage) {
    install("3.4.6");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string complaint;
    };
    // Actions are counted, not compared, so giving -v twice is as wrong as giving two different
    // ones. Neither -q nor an unknown letter counts as an action, which leaves the last two cases
    // with none.
    const Case cases[] = {
        {"no argument", {}, "No arguments provided\n"},
        {"two actions", {"-s", "-e"}, "Cannot set multiple flags\n"},
        {"same action twice", {"-v", "-v"}, "Cannot set multiple flags\n"},
        {"quiet alone", {"-q"}, "Exactly one flag must be set\n"},
        {"unknown letter only", {"-x"}, "Unknown option\nExactly one flag must be set\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun result = run(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // Only the end of the error output is compared, so other text may come before the
        // complaint, but nothing may stand between it and the usage or after the usage.
        EXPECT_TRUE(result.err.ends_with(c.complaint + kUsage)) << result.err;
    }
    // One of the refused command lines contains -e. Had it been carried out before the refusal,
    // the update script would have been called and the file would say use=y.
    EXPECT_TRUE(update_->calls().empty());
    EXPECT_EQ(root().read(kChannelFile), "# channel\nuse=n\n");

    // An unknown letter beside an action is reported and the action still runs.
    const ProgramRun result = run({"-x", "-s"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, R"({"result":"success","status":"disabled"})");
    EXPECT_TRUE(result.err.ends_with("Unknown option\n")) << result.err;
}

// The steps share one installation and depend on their order: each starts from the channel file
// the step before it left. The file is compared after the reading steps too, which must not change
// it.
TEST_F(SaManager, VersionStatusEnableAndDisable) {
    install("3.4.6");
    const std::string rules = install_rules("3.004006");
    struct Step {
        std::vector<std::string> args;
        std::string out;
        std::string channel_after;
    };
    // Quiet mode silences the JSON answers but not the version, which is printed bare either way.
    // Being disabled is an answer and not a failure, so the exit status stays 0.
    const Step steps[] = {
        {{"-v"}, "3.4.6", "# channel\nuse=n\n"},
        {{"-v", "-q"}, "3.4.6", "# channel\nuse=n\n"},
        {{"-s"}, R"({"result":"success","status":"disabled"})", "# channel\nuse=n\n"},
        {{"-s", "-q"}, "", "# channel\nuse=n\n"},
        {{"-e"}, R"({"result":"success"})", "# channel\nuse=y\n"},
        {{"-s"}, R"({"result":"success","status":"enabled"})", "# channel\nuse=y\n"},
        {{"-d", "-q"}, "", "# channel\nuse=n\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
        const ProgramRun result = run(step.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(root().read(kChannelFile), step.channel_after);
    }
    // The enable started the update run; the disable removed the channel's rules and restarted.
    const auto updates = update_->calls();
    // Seven runs, one update and one restart: reading the version or the status starts neither
    // script, enabling does not call the restart script, and disabling does not call the update
    // script. The size is asserted first because the next line indexes the list.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_TRUE(updates[0].args.empty());
    const auto restarts = restart_->calls();
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].args, std::vector<std::string>{"restart"});
    EXPECT_FALSE(exists(root().path(rules)));
    EXPECT_FALSE(exists(root().path(rules + ".pre")));
    EXPECT_FALSE(exists(root().path(rules + ".cf")));
    EXPECT_TRUE(exists(root().path("/var/lib/spamassassin/3.004006/other_channel/keep.cf")));
}

// The second and third version numbers are padded to three digits each, so 3.10.12 becomes
// 3.010012. Padding with a fixed "00" would give 3.00100012 and the rules would not be found.
TEST_F(SaManager, DisableFindsTheRulesOfTwoDigitVersionParts) {
    install("3.10.12");
    const std::string rules = install_rules("3.010012");
    const ProgramRun result = run({"-d"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, R"({"result":"success"})");
    EXPECT_FALSE(exists(root().path(rules)));
    EXPECT_FALSE(exists(root().path(rules + ".cf")));
}

TEST_F(SaManager, DisableLeavesWhatALinkPointsTo) {
    install("3.4.6");
    root().write("/elsewhere/keep.cf", "keep");
    root().mkdirs("/var/lib/spamassassin/3.004006/" + rule_directory_name());
    // The link sits inside the rule directory and leads to a directory outside it. A removal that
    // followed it would delete keep.cf, while one that skipped it could not remove the rule
    // directory, which would not be empty.
    symlink(root().path("/elsewhere").c_str(),
            root().path("/var/lib/spamassassin/3.004006/" + rule_directory_name() + "/linked")
                .c_str());
    EXPECT_EQ(run({"-d"}).status, 0);
    EXPECT_EQ(root().read("/elsewhere/keep.cf"), "keep");
    EXPECT_FALSE(exists(root().path("/var/lib/spamassassin/3.004006/" + rule_directory_name())));
}

TEST_F(SaManager, UnsupportedVersionChangesNothing) {
    // The channel starts switched on, so a disable that went ahead despite the version would show
    // in the file; the installed rules below serve the same end.
    install("3.3.0", "use=y\n");
    const std::string rules = install_rules("3.003000");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // An unsupported version is reported with exit status 0, and the status replaces the plain
    // success answer even for -e and -d. Asking for the version prints nothing, although
    // SpamAssassin did report 3.3.0.
    const Case cases[] = {
        {{"-s"}, R"({"result":"success","status":"unsupported"})"},
        {{"-e"}, R"({"result":"success","status":"unsupported"})"},
        {{"-d"}, R"({"result":"success","status":"unsupported"})"},
        {{"-d", "-q"}, ""},
        {{"-v"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProgramRun result = run(c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(root().read(kChannelFile), "use=y\n");
    EXPECT_TRUE(exists(root().path(rules + ".cf")));
    EXPECT_TRUE(update_->calls().empty());
    EXPECT_TRUE(restart_->calls().empty());
}

TEST_F(SaManager, FailuresAndWhatStillSucceeds) {
    struct Case {
        const char *name;
        std::string channel;  // empty: no channel file
        bool update_script;
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string channel_after;
    };
    // A missing channel file fails each of the three actions. A file without a use line fails only
    // the status: enabling reports success and leaves the file as it was. A missing update script
    // or missing rules do not fail the switch either, and the use line is still changed.
    const Case cases[] = {
        {"status without a channel file", "", true, {"-s"}, 1, "", ""},
        {"enable without a channel file", "", true, {"-e"}, 1, "", ""},
        {"disable without a channel file", "", true, {"-d"}, 1, "", ""},
        {"status without a use line", "url=x\n", true, {"-s"}, 1, "", "url=x\n"},
        {"quiet status without a use line", "url=x\n", true, {"-s", "-q"}, 1, "", "url=x\n"},
        {"enable without a use line", "url=x\n", true, {"-e"}, 0, R"({"result":"success"})",
         "url=x\n"},
        {"enable without the update script", "use=n\n", false, {"-e"}, 0,
         R"({"result":"success"})", "use=y\n"},
        {"disable without installed rules", "use=y\n", true, {"-d"}, 0, R"({"result":"success"})",
         "use=n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new root, a channel file or script from the case before would still be there,
        // and the cases about missing files would test nothing.
        fresh();
        install("3.4.6", c.channel);
        if (!c.update_script) unlink(update_->path().c_str());
        const ProgramRun result = run(c.args);
        EXPECT_EQ(result.status, c.exit_code);
        EXPECT_EQ(result.out, c.out);
        if (!c.channel.empty()) {
            EXPECT_EQ(root().read(kChannelFile), c.channel_after);
        }
    }
}

TEST_F(SaManager, DisableRemovesLeftOverRuleFilesAndRestartsWithSystemctl) {
    install("3.4.6", "use=y\n");
    // With the panel's restart script gone, the program has to fall back to systemctl, which takes
    // the service name as a second argument.
    unlink(restart_->path().c_str());
    StandIn systemctl(root().path("/bin/systemctl"), "exit 0", root().path("/calls/systemctl"));
    const std::string base = "/var/lib/spamassassin/3.004006/" + rule_directory_name();
    // Only the .cf file exists, without the directory it belongs to. The absent directory must not
    // end the clean-up before the files beside it are removed.
    root().write(base + ".cf", "include x\n");
    EXPECT_EQ(run({"-d"}).status, 0);
    EXPECT_FALSE(exists(root().path(base + ".cf")));
    const auto calls = systemctl.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"restart", "spamassassin"}));
}

}  // namespace
