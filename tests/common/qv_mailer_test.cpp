/*
 * Checks how a notification to the administrator gets its addresses, subject and body, and which
 * template names are accepted. The addresses come from control files below a temporary root, so a
 * test writes them before it sends. A recording sendmail keeps the arguments and the input of a
 * run, and the tests compare those with the expected envelope and message. Whatever goes wrong on
 * the way has to end in false with sendmail never started.
 */
#include "common/qv_mailer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/qv_test.h"
#include "tests/support/sendmail.h"

namespace {

using qvtest::LogCapture;
using qvtest::RecordingSendmail;
using qvtest::TempRoot;
using qvtest::host_name;
using qvtest::unique_mailer;

class Mailer : public testing::Test {
protected:
    TempRoot root;
    LogCapture log;
    const std::string host = host_name();
};

class AdminMail : public Mailer {
protected:
    // send() binds only {{RESULT}}; {{SENDER}} and {{RECIPIENT}} are filled in from the control
    // files by the mailer itself. The subject also arrives with the host name added, as "Update
    // (host)".
    void SetUp() override {
        root.write("/etc/quorvane/email/template/updater_notification",
                   "From: {{SENDER}}\nTo: {{RECIPIENT}}\nSubject: Update\n\n{{RESULT}}\n");
    }
    // Uses a new mailer per call, so no binding carries over. The && chain keeps the order
    // template, value, sending and stops at the first step that fails.
    bool send(const char *result = "done") {
        unique_mailer mailer(hf_mailer_create_default());
        return qv_mailer_set_template_file(mailer.get(), "updater_notification") &&
               hf_mailer_add_bind_data(mailer.get(), "{{RESULT}}", result, true) &&
               qv_mailer_send_to_admin(mailer.get());
    }
    // Built from root, which as a member of the base class is constructed earlier and destroyed
    // later.
    RecordingSendmail sendmail{root};
};

TEST_F(AdminMail, TakesTheAddressesFromTheControlFiles) {
    struct Case {
        const char *name;
        const char *admin;
        const char *sender;  // NULL: no file
        bool sent;
        const char *from;
    } cases[] = {
        {"administrator only", "  admin@example.com \n", nullptr, true, "admin@example.com"},
        {"own sender", "admin@example.com\n", "\tqv@example.org\n", true, "qv@example.org"},
        {"invalid sender falls back", "admin@example.com", "not an address\n", true,
         "admin@example.com"},
        {"empty sender falls back", "admin@example.com", "  \n", true, "admin@example.com"},
        {"option-like sender falls back", "admin@example.com", "-oQ@example.org", true,
         "admin@example.com"},
        {"two administrators", "a@example.com, b@example.com\n", nullptr, false, nullptr},
        {"empty administrator", "\n", "qv@example.org", false, nullptr},
    };
    for (const Case &c : cases) {
        // Drops the record of the previous row, so that ran() speaks for this row alone.
        sendmail.forget();
        // Rows without a sender must not inherit the file of the row before. The result is ignored
        // because the file may not exist.
        unlink(root.path("/etc/quorvane/control/qv_sender_address").c_str());
        root.write("/etc/quorvane/control/admin_email", c.admin);
        if (c.sender != nullptr) root.write("/etc/quorvane/control/qv_sender_address", c.sender);
        // Fatal on a mismatch, since the checks below index arguments that exist only after a run.
        ASSERT_EQ(send(), c.sent) << c.name << "\n" << log.dump();
        ASSERT_EQ(sendmail.ran(), c.sent) << c.name;
        if (!c.sent) continue;
        const std::string admin = std::string(c.admin).find("admin@") != std::string::npos
                                      ? "admin@example.com"
                                      : "";
        EXPECT_EQ(sendmail.args()[3], c.from) << c.name;
        EXPECT_EQ(sendmail.args()[4], admin) << c.name;
        EXPECT_EQ(sendmail.input(), std::string("From: ") + c.from + "\nTo: " + admin +
                                        "\nSubject: Update (" + host + ")\n\ndone\n")
            << c.name;
    }
}

TEST_F(AdminMail, NothingIsSentWithoutAnAdministrator) {
    EXPECT_FALSE(send());
    mkdir(root.path("/etc/quorvane/control").c_str(), 0755);
    // With a directory under the file's name the path exists but yields no address, which is a
    // different failure from the absent file of the first call.
    mkdir(root.path("/etc/quorvane/control/admin_email").c_str(), 0755);
    EXPECT_FALSE(send());
    EXPECT_FALSE(sendmail.ran());
    unique_mailer mailer(hf_mailer_create_default());
    EXPECT_FALSE(qv_mailer_set_template_file(mailer.get(), "missing_template"));
    EXPECT_FALSE(qv_mailer_send_to_admin(nullptr));
}

// A template name becomes a path component: only strict names reach the file system.
TEST_F(AdminMail, TemplateNamesAreStrictPathComponents) {
    root.write("/etc/quorvane/control/admin_email", "admin@example.com\n");
    // From the template directory "../../secret" leads exactly here, and the content is a usable
    // template. A refusal can thus only come from the name, not from a missing file.
    root.write("/etc/quorvane/secret", "From: x@example.com\nSubject: secret\n\nroot only\n");
    root.write("/etc/quorvane/email/template/outbound_ratelimit_notification", "Subject: S\n\nb\n");
    struct Case {
        const char *name;
        bool accepted;
    };
    const Case cases[] = {
        {"updater_notification", true},
        {"outbound_ratelimit_notification", true},
        {"../../secret", false},
        {"../../../../../etc/passwd", false},
        {"sub/updater_notification", false},
        {".hidden", false},
        {"..", false},
        {"-option", false},
        {"name with blank", false},
        {"caf\xc3\xa9", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv_valid_template_name(c.name), c.accepted);
        unique_mailer mailer(hf_mailer_create_default());
        // Each refusal has to log its own message, so the one from the previous name is removed.
        log.clear();
        EXPECT_EQ(qv_mailer_set_template_file(mailer.get(), c.name), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::string(mailer->source), root.path("/etc/quorvane/email/template/") + c.name);
        } else {
            // A refused name leaves the mailer without a template.
            EXPECT_EQ(mailer->source, nullptr);
            EXPECT_TRUE(log.contains("Invalid template name [")) << log.dump();
        }
    }
    // The longest accepted name is 255 bytes, which is also the Linux limit for one path
    // component.
    EXPECT_TRUE(qv_valid_template_name(std::string(255, 'a').c_str()));
    EXPECT_FALSE(qv_valid_template_name(std::string(256, 'a').c_str()));
    EXPECT_FALSE(qv_valid_template_name(""));
    EXPECT_FALSE(qv_valid_template_name(nullptr));
    EXPECT_FALSE(sendmail.ran());
}

}  // namespace
