// The update steps run in the test process below a test root, with stand-ins for the package
// updater, the alert script and sendmail: the package check over its period, the plain-text
// mail, the alert protocol and the lock's refusals.
#include "tools/quorvane-update/qv_update_funcs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"
#include "tests/support/stand_in.h"

namespace {

using qvtest::LogCapture;
using qvtest::StandIn;
using qvtest::TempRoot;

constexpr char kAdmin[] = "admin@example.net";

// Copies the list's strings in list order, so the result stays usable after the list is freed. A
// null list gives an empty vector.
std::vector<std::string> texts(const hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) {
        out.emplace_back(static_cast<const char *>(list->data));
    }
    return out;
}

// The whole message as sendmail must receive it on its input. Every line ends in CR LF, and an
// empty line parts the headers from the text.
std::string new_packages_mail(const std::string &from, const std::string &to) {
    return "Subject: Quorvane New Packages Available\r\nTo: <" + to + ">\r\nFrom: <" + from +
           ">\r\nAuto-Submitted: auto-generated\r\nContent-Type: text/plain;charset=UTF-8\r\n\r\n"
           "A new version of Quorvane is now available. Please view the Alerts page in your "
           "Quorvane installation for more details\r\n";
}

// Each case gets its own root, so last-check time, marker and recorded calls never carry over. The
// time is passed to check_packages, which lets the cases sit exactly on the edge of the period.
TEST(PackageCheck, OncePerPeriodMailingNewPackagesToAValidAdministrator) {
    const time_t now = 1700000000;
    struct Case {
        const char *name;
        std::string last;        // the last-check file; empty: none
        int updater_exit;        // -1: no package updater
        std::string admin;
        bool runs;
        bool mailed;
    };
    // The period has to be exceeded, not just reached: a last check at now -
    // QV_UPDATE_CHECK_PERIOD does not run, one second earlier does. Updater exit status 0 leads to
    // a mail, and status 1 counts as a run without one.
    const Case cases[] = {
        {"exactly one period ago", std::to_string(now - QV_UPDATE_CHECK_PERIOD), 0, kAdmin, false,
         false},
        {"one second more", std::to_string(now - QV_UPDATE_CHECK_PERIOD - 1), 0, kAdmin, true,
         true},
        {"never checked", "", 0, kAdmin, true, true},
        {"garbage time", "soon", 0, kAdmin, true, true},
        {"no new packages", "", 1, kAdmin, true, false},
        {"invalid administrator", "", 0, "not an address", true, false},
        {"administrator beginning with a dash", "", 0, "-oQ@example.net", true, false},
        {"no package updater", "", -1, kAdmin, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        if (!c.last.empty()) root.write(QV_UPDATE_LAST_CHECK, c.last);
        // The blank and the line end around the address must be stripped, since the sendmail
        // arguments are compared with the bare address below.
        root.write(QV_UPDATE_ADMIN_EMAIL, " " + c.admin + "\n");
        root.write(QV_UPDATE_UPGRADE_STATUS, "pending upgrade\n");
        std::unique_ptr<StandIn> updater;
        // With -1 no program is put at the updater's path, and the null pointer skips the check of
        // its calls.
        if (c.updater_exit >= 0) {
            updater = std::make_unique<StandIn>(
                root.path("/usr/share/quorvane/bin/package-updater"),
                "exit " + std::to_string(c.updater_exit), root.path("/calls/updater"));
        }
        StandIn sendmail(root.path("/usr/sbin/sendmail"), StandIn::kRecordInput,
                         root.path("/calls/mail"));
        hf_list *pending = nullptr;
        check_packages(&pending, now);
        // The new-packages message goes out by its own mail only: nothing stays pending.
        EXPECT_EQ(pending, nullptr);
        if (updater) {
            const auto calls = updater->calls();
            ASSERT_EQ(calls.size(), c.runs ? 1u : 0u);
            if (c.runs) {
                EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-o", "-a", "-m", "-c"}));
            }
        }
        // Whether the time is due is worked out apart from c.runs: without a package updater the
        // new time is still written although nothing ran. The tests for "" and "soon" come first
        // because std::stol would throw on them.
        const bool due = c.last.empty() || c.last == "soon" ||
                         std::stol(c.last) < now - QV_UPDATE_CHECK_PERIOD;
        EXPECT_EQ(root.read(QV_UPDATE_LAST_CHECK), due ? std::to_string(now) : c.last);
        // The marker goes after every run of the package updater.
        EXPECT_EQ(std::filesystem::exists(root.path(QV_UPDATE_UPGRADE_STATUS)), !c.runs);
        const auto calls = sendmail.calls();
        ASSERT_EQ(calls.size(), c.mailed ? 1u : 0u);
        if (c.mailed) {
            // The administrator is both the envelope sender after -f and the recipient.
            EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-f", kAdmin, kAdmin}));
            EXPECT_EQ(sendmail.inputs(),
                      std::vector<std::string>{new_packages_mail(kAdmin, kAdmin)});
        }
    }
}

// The program sits at the second known path here, while the package check uses /usr/sbin/sendmail,
// so both places are covered.
TEST(PlainMail, RefusedArgumentsNeverReachSendmail) {
    TempRoot root;
    StandIn sendmail(root.path("/usr/bin/sendmail"), StandIn::kRecordInput, root.path("/calls"));
    hf_list *messages = nullptr;
    ASSERT_TRUE(add_pending_message(&messages, "first"));
    ASSERT_TRUE(add_pending_message(&messages, "second"));
    struct Case {
        const char *name;
        const char *from;
        const char *to;
        const char *subject;
    };
    // Each case spoils one argument and keeps the others good, so the refusal can only come from
    // that one. The line break in the subject would otherwise start a Bcc header of its own.
    const Case refused[] = {
        {"sender that reads as an option", "-oQ/tmp@example.net", kAdmin, "s"},
        {"recipient that reads as an option", kAdmin, "-X/tmp/log@example.net", "s"},
        {"recipient that is no address", kAdmin, "admin", "s"},
        {"subject with a line break", kAdmin, kAdmin, "s\r\nBcc: other@example.org"},
        {"no subject", kAdmin, kAdmin, nullptr},
    };
    LogCapture log;
    for (const Case &c : refused) {
        EXPECT_FALSE(send_messages(messages, c.from, c.to, c.subject)) << c.name;
    }
    // One error line per refusal, five in all. The empty call record has to be checked before the
    // good send below adds to it.
    EXPECT_EQ(log.at(3).size(), std::size(refused));
    EXPECT_TRUE(sendmail.calls().empty());

    // The second known sendmail path serves when the first is missing.
    EXPECT_TRUE(send_messages(messages, "sender@example.org", kAdmin, "Report"));
    ASSERT_EQ(sendmail.calls().size(), 1u);
    // Pending messages become one line each, in the order they were added, and sender and
    // recipient stay apart in their headers.
    EXPECT_EQ(sendmail.inputs().back(),
              "Subject: Report\r\nTo: <admin@example.net>\r\nFrom: <sender@example.org>\r\n"
              "Auto-Submitted: auto-generated\r\nContent-Type: text/plain;charset=UTF-8\r\n\r\n"
              "first\r\nsecond\r\n");

    // With this program removed neither known path leads to a mailer. The log is cleared so that
    // the error found next belongs to this attempt.
    unlink(sendmail.path().c_str());
    log.clear();
    EXPECT_FALSE(send_messages(messages, kAdmin, kAdmin, "Report"));
    EXPECT_TRUE(log.contains("No mailer program found. Aborting"));
    free_pending_messages(&messages);
}

TEST(AlertScript, MessagesThenAnEmptyLineAndTheEndMarker) {
    TempRoot root;
    StandIn alert(root.path("/usr/share/quorvane/bin/post_system_alert"), StandIn::kRecordInput,
                  root.path("/calls"));
    hf_list *pending = nullptr;
    post_alert(pending);  // nothing to say: not started
    EXPECT_TRUE(alert.calls().empty());
    ASSERT_TRUE(add_pending_message(&pending, "Required utility bzip2 not found"));
    ASSERT_TRUE(add_pending_message(&pending, "Required utility curl not found"));
    // The list is added to and freed further down, so post_alert must leave it intact.
    post_alert(pending);
    ASSERT_EQ(alert.calls().size(), 1u);
    EXPECT_TRUE(alert.calls()[0].args.empty());
    // Each message takes one line, and HF_EOF after an empty line tells the script that the input
    // is complete.
    EXPECT_EQ(alert.inputs(), std::vector<std::string>{"Required utility bzip2 not found\n"
                                                      "Required utility curl not found\n"
                                                      "\nHF_EOF\n"});
    // A script that reads nothing and ends costs only an error line.
    unlink(alert.path().c_str());
    // It records its calls in a file of its own, so the count below starts from nothing.
    StandIn deaf(alert.path(), "exit 0", root.path("/calls-deaf"));
    // 200000 bytes are more than a Linux pipe holds by default (64 KiB), so the write cannot
    // finish by buffering alone. It meets a closed reader, and neither a signal nor an endless
    // wait may result.
    std::string long_text(200000, 'x');
    ASSERT_TRUE(add_pending_message(&pending, long_text.c_str()));
    post_alert(pending);
    EXPECT_EQ(deaf.calls().size(), 1u);
    free_pending_messages(&pending);
}

TEST(RunLock, ALockFileThatIsNoPlainFileIsAnErrorToReport) {
    TempRoot root;
    const std::string lock = root.path(QV_UPDATE_LOCK_FILE);
    root.mkdirs("/var/cache/quorvanepro");
    const std::string target = root.write("/elsewhere", "keep\n");
    // The link leads to a real file, so opening the lock through it would succeed and could
    // overwrite that file.
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    hf_list *pending = nullptr;
    LogCapture log;
    // False means only that no other run was found. The pending message is what tells this failure
    // from a lock that was taken.
    EXPECT_FALSE(is_running(&pending));
    ASSERT_EQ(texts(pending).size(), 1u);
    EXPECT_TRUE(texts(pending)[0].starts_with("Failed to open lock file " + lock + ": "));
    EXPECT_EQ(log.messages(3), texts(pending));
    EXPECT_EQ(qvtest::read_file(target), "keep\n");
    remove_lock_file();  // not held: the link stays
    // lstat looks at the link itself; stat would follow it and find the target even if it asked
    // about the wrong thing.
    struct stat st {};
    EXPECT_EQ(lstat(lock.c_str(), &st), 0);
    // The pointer has to be null again after this, because the successful lock below is checked by
    // pending staying null.
    free_pending_messages(&pending);

    // A lock taken and let go: the file is gone afterwards.
    unlink(lock.c_str());
    EXPECT_FALSE(is_running(&pending));
    EXPECT_EQ(pending, nullptr);
    // While the lock is held the file contains the bare process ID, without a line end.
    EXPECT_EQ(qvtest::read_file(lock), std::to_string(getpid()));
    remove_lock_file();
    EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
