// The template mailer run as a program: mails to the administrator through the recording
// sendmail, its messages and exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/sendmail.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::ProgramRun;
using qvtest::RecordingSendmail;
using qvtest::TempRoot;
using qvtest::host_name;

const char kProgram[] = "quorvane-mailer";

// Compared byte for byte with what the mailer prints, so the space before the first newline and
// the tabs matter.
std::string usage_text() {
    return "Usage: " + qvtest::program_path(kProgram) +
           " -f <arg> [-d <arg>] [-b <arg>] [-h] \n"
           "\t -f, --file <arg>         The template file (REQUIRED)\n"
           "\t -d, --directory <arg>    The template directory\n"
           "\t -b, --bind <arg>         The bind data in JSON for template\n"
           "\t -h, --help               Prints this usage\n";
}

class Mailer : public testing::Test {
protected:
    void SetUp() override {
        // uid_of yields -1 cast to uid_t when the account does not exist. A skip in SetUp keeps
        // the test body from running at all.
        if (geteuid() != 0 || qvtest::uid_of("quorvane") == static_cast<uid_t>(-1)) {
            GTEST_SKIP() << "the mailer switches to the service account quorvane: needs root";
        }
        root.open_up();
        root.write("/etc/quorvane/control/admin_email", "admin@example.net\n");
        // NAME stands in both the subject and the body, so one binding has to be applied in both
        // places. The two names in braces are filled from admin_email, not from -b.
        root.write("/etc/quorvane/email/template/notice",
                   "From: {{SENDER}}\nTo: {{RECIPIENT}}\nSubject: Note for NAME\n\nHello NAME, "
                   "NOTE.\n");
    }

    // A recording sendmail that the service account can record into.
    void install_sendmail(const std::string &behaviour = RecordingSendmail::kTakes) {
        // Can be called repeatedly in one test. AFailedSendExitsOne counts on the second call
        // clearing the first run's record, or its last check would see the earlier send.
        sendmail = std::make_unique<RecordingSendmail>(root, behaviour);
        sendmail->forget();
        // The test is root but sendmail runs as quorvane, so the record directory must be writable
        // by others.
        chmod(root.path("/record/usr/sbin/sendmail").c_str(), 0777);
    }

    // The options are taken by value, so the added variable does not reach the caller's copy.
    ProgramRun run(const std::vector<std::string> &args, qvtest::ProgramOptions o = {}) {
        o.env.push_back(qvtest::kNoLeakCheck);
        return qvtest::run_program(kProgram, args, o);
    }

    // Declared before sendmail, so it is destroyed after it and the recorder never outlives the
    // tree it was built on.
    TempRoot root;
    std::unique_ptr<RecordingSendmail> sendmail;
};

TEST_F(Mailer, SendsTheTemplateWithItsBindingsToTheAdministrator) {
    install_sendmail();
    // Pairs are split at ';' and each at its first ':', so NAME becomes "joe" and NOTE becomes
    // "a:b". The piece "junk" has no ':' and is dropped without failing the run.
    const ProgramRun r = run({"-f", "notice", "-b", "NAME:joe;NOTE:a:b;junk"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(sendmail->ran());
    // The administrator's address is both the envelope sender after -f and the only recipient.
    EXPECT_EQ(sendmail->args(), (std::vector<std::string>{root.path("/usr/sbin/sendmail"), "-oi", "-f",
                                                          "admin@example.net",
                                                          "admin@example.net"}));
    // The mailer appends the host name in parentheses to the subject line; the template does not
    // contain it.
    EXPECT_EQ(sendmail->input(), "From: admin@example.net\nTo: admin@example.net\nSubject: Note for "
                                 "joe (" + host_name() + ")\n\nHello joe, a:b.\n");
}

// Started by root, the mailer keeps nothing of it: the sendmail it starts is the service account
// for good.
TEST_F(Mailer, SendmailRunsAsTheServiceAccountForGood) {
    // The identity is recorded first, then the usual behaviour takes the mail, so the run still
    // ends with status 0.
    install_sendmail(std::string(qvtest::StandIn::kRecordIdentity) + "\n" +
                     RecordingSendmail::kTakes);
    const ProgramRun r = run({"-f", "notice", "-b", "NAME:joe"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sendmail->ran());
    const auto identities = qvtest::identities_in(root.path("/record/usr/sbin/sendmail"));
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_TRUE(qvtest::is_account_for_good(identities[0], "quorvane")) << identities[0].raw;
}

TEST_F(Mailer, TemplatesFromAnotherDirectory) {
    root.write("/custom/t", "Subject: S\n\nX\n");
    // The directory must work with and without a trailing slash.
    for (const std::string &dir : {root.path("/custom"), root.path("/custom/")}) {
        install_sendmail();
        const ProgramRun r = run({"-d", dir, "-f", "t"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sendmail->ran()) << dir;
        // This template has no From or To line and none is added; only the subject changes.
        EXPECT_EQ(sendmail->input(), "Subject: S (" + host_name() + ")\n\nX\n");
    }
}

TEST_F(Mailer, FailuresExitOneAndSendNothing) {
    install_sendmail();
    const std::string missing_f = usage_text() + "\nArgument Missing: -f, --file <arg>\n";
    // Each row ends with 1, even help, but the streams differ: a template that cannot be found
    // puts the usage on standard output, while a missing -f puts it on standard error before the
    // message. Bindings with no usable pair, such as "junk;more", fail silently.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {"template that does not exist", {"-f", "nothing"}, usage_text(), "Cannot find template\n"},
        {"no template", {"-b", "A:b"}, "", missing_f},
        {"help", {"-f", "notice", "-h"}, usage_text(), ""},
        {"empty directory", {"-f", "notice", "-d", ""}, "",
         "Argument to -d, --directory cannot be empty string\n"},
        {"empty bindings", {"-f", "notice", "-b", ""}, "",
         "Argument to -b, --bind cannot be empty string\n"},
        {"bindings without any ':'", {"-f", "notice", "-b", "junk;more"}, "", ""},
        {"a directory as the template", {"-f", "email", "-d", root.path("/etc/quorvane")},
         usage_text(), "Cannot find template\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(sendmail->ran());
    }
}

TEST_F(Mailer, AFailedSendExitsOne) {
    // The input is read to its end before exiting, so the failure comes from the status and not
    // from a broken pipe. The mailer turns 75 into its own 1.
    install_sendmail("cat > \"$out/stdin\"; exit 75");
    ProgramRun r = run({"-f", "notice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(sendmail->ran());

    // Without an administrator address nothing can be sent.
    install_sendmail();
    // The address is read on each run, so removing the file after a first run is enough to stop
    // the second before sendmail starts.
    unlink(root.path("/etc/quorvane/control/admin_email").c_str());
    r = run({"-f", "notice"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(sendmail->ran());
}

// The caller's search path is not handed to sendmail: it gets the fixed one, whatever the caller
// has.
TEST_F(Mailer, SendmailGetsTheFixedSearchPath) {
    // The path is written without a newline so it can be compared exactly, and cat is named in
    // full so that it does not depend on the path under test.
    const std::string behaviour = "printf '%s' \"$PATH\" > \"$out/path\"; /bin/cat > \"$out/stdin\"";
    // The expected path is the same in each row, whether the caller's entry has no '=', an empty
    // value or directories of its own.
    struct Case {
        std::string env;
        std::string path;
    } cases[] = {
        {"PATH", "/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin"},
        {"PATH=", "/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin"},
        {"PATH=/opt/custom:/bin", "/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin"},
    };
    for (const Case &c : cases) {
        install_sendmail(behaviour);
        qvtest::ProgramOptions o;
        o.env = {c.env};
        const ProgramRun r = run({"-f", "notice"}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(root.read("/record/usr/sbin/sendmail/path"), c.path) << c.env;
    }
}

}  // namespace
