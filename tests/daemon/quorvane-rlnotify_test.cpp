/*
 * Checks when a blocked outbound user leads to a mail and when none may go out. A test queues
 * events up to the limit and runs a pass, which turns them into a database entry; the notification
 * then comes from a stored notify packet on the next pass or from a direct call. A recording
 * sendmail under the rig's root keeps the arguments and input, and needs forget() before a second
 * mail can be told from the first.
 */
#include "daemon/quorvane-rlnotify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/daemon/ratelimit_rig.h"
#include "tests/support/qv_test.h"
#include "tests/support/sendmail.h"

namespace {

using qvtest::LogCapture;
using qvtest::RecordingSendmail;
using rltest::entry_bytes;
using rltest::kMinute;
using rltest::RateRig;

// The blank line ends the mail headers, so the body begins with the user name;
// OneMailPerBlockPeriod searches for exactly that sequence.
const char kTemplate[] =
    "From: {{SENDER}}\nTo: {{RECIPIENT}}\nSubject: Outbound limit reached\n\n"
    "{{AUTHUSER}} is blocked for {{BLOCK_PERIOD}} minutes.\n";

// An installation that mails the administrator about blocked users.
void install_notifications(const RateRig &rig) {
    rig.root.write("/etc/quorvane/email/template/outbound_ratelimit_notification", kTemplate);
    rig.root.write("/etc/quorvane/control/admin_email", "admin@example.com\n");
    rig.setting("ra_block_notify", 1);
    // One queued event of amount 5 is enough to block a user, and the 3600 second block is the "60
    // minutes" expected in the mail.
    rig.setting("ra_count_limit", 5);
    rig.setting("ra_block_timeout", 3600);
    rig.setting("ra_flag_timeout", 60);
}

TEST(Notification, OneMailPerBlockPeriod) {
    RateRig rig;
    install_notifications(rig);
    RecordingSendmail sendmail(rig.root);
    const std::string user = "user@example.com";

    rig.queue(RL_OUTBOUND, user, 5);
    ASSERT_TRUE(rig.pass());
    // Storing the packet sends nothing yet. The pass before it has written the entry that shows
    // the user as limited, and the pass after it sends the mail.
    rig.store(auth_notify_packet(user.c_str()));
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(sendmail.ran());
    // With -oi a line holding a single dot does not end the message. The administrator is both
    // envelope sender and recipient, without the newline that ends the control file.
    EXPECT_EQ(sendmail.args(),
              (std::vector<std::string>{rig.root.path("/usr/sbin/sendmail"), "-oi", "-f",
                                        "admin@example.com", "admin@example.com"}));
    EXPECT_NE(sendmail.input().find("\n\nuser@example.com is blocked for 60 minutes.\n"),
              std::string::npos);
    sendmail.forget();

    // Still inside the block: no second mail.
    RateRig::at(1800);
    rig.store(auth_notify_packet(user.c_str()));
    ASSERT_TRUE(rig.pass());
    EXPECT_FALSE(sendmail.ran());

    // The block ends and the entry expires; the user is limited again and mailed again.
    RateRig::at(3601);
    ASSERT_TRUE(rig.pass());
    EXPECT_EQ(rltest::entries_of(RL_OUTBOUND).count(user), 0u);
    RateRig::at(3660);
    rig.queue(RL_OUTBOUND, user, 5);
    ASSERT_TRUE(rig.pass());
    rig.store(auth_notify_packet(user.c_str()));
    ASSERT_TRUE(rig.pass());
    EXPECT_TRUE(sendmail.ran());
}

// A mail sent while the clock ran a day ahead holds back the next one for one block period from
// the correction, not for a day.
TEST(Notification, AMailSentWhileTheClockRanAheadCountsAsSentNow) {
    RateRig rig;
    install_notifications(rig);
    RecordingSendmail sendmail(rig.root);
    const std::string user = "user@example.com";
    RateRig::at(86400);
    rig.queue(RL_OUTBOUND, user, 5);
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(send_outbound_ratelimit_notification(user.c_str()));
    ASSERT_TRUE(sendmail.ran());
    sendmail.forget();

    RateRig::at(0);
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(send_outbound_ratelimit_notification(user.c_str()));
    EXPECT_FALSE(sendmail.ran()) << "the user was mailed a moment ago";
    // A send time left at 86400 would hold mail back until 90000. Counted from the correction at 0
    // it stops doing so at 3600, so a mail is due at 3660.
    RateRig::at(3660);
    rig.queue(RL_OUTBOUND, user, 5);
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(is_rate_limited(RL_OUTBOUND, user.c_str(), 5, 3600));
    ASSERT_TRUE(send_outbound_ratelimit_notification(user.c_str()));
    EXPECT_TRUE(sendmail.ran());
}

TEST(Notification, RemovingAUserForgetsTheMailSent) {
    RateRig rig;
    install_notifications(rig);
    RecordingSendmail sendmail(rig.root);
    rig.queue(RL_OUTBOUND, "user", 5);
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(send_outbound_ratelimit_notification("user"));
    ASSERT_TRUE(sendmail.ran());
    sendmail.forget();
    rig.store(auth_remove_packet("user"));
    ASSERT_TRUE(rig.pass());
    // The first mail is 60 seconds old, far inside the 3600 second block, so a second one shows
    // that the removal dropped the record of it.
    RateRig::at(60);
    rig.queue(RL_OUTBOUND, "user", 5);
    ASSERT_TRUE(rig.pass());
    ASSERT_TRUE(send_outbound_ratelimit_notification("user"));
    EXPECT_TRUE(sendmail.ran());
}

TEST(Notification, NothingIsSentWhenNotDue) {
    struct Case {
        const char *name;
        const char *user;
        long notify;
        bool result;
        const char *error;  // "" = no error line
    };
    // A true result with no mail means nothing was due; false means the name was refused. The
    // empty name is refused without an error line.
    const std::vector<Case> cases = {
        {"notifications off", "limited", 0, true, ""},
        {"user not limited", "free", 1, true, ""},
        {"user unknown", "nobody", 1, true, ""},
        {"CR in the user name", "bad\rname", 1, false, strerror(EINVAL)},
        {"LF in the user name", "bad\nSubject: x", 1, false, strerror(EINVAL)},
        {"empty user name", "", 1, false, ""},
    };
    RateRig rig;
    install_notifications(rig);
    RecordingSendmail sendmail(rig.root);
    const auto t = static_cast<uint32_t>(kMinute);
    // Writing the database directly needs no pass. The names with CR and LF are stored at the
    // limit of 5, so their refusal comes from the name and not from the user being unblocked.
    rltest::write_db(rig.db("ra.unqdb"), {{"limited", entry_bytes(t, 5)},
                                          {"free", entry_bytes(t, 4)},
                                          {"bad\rname", entry_bytes(t, 5)},
                                          {"bad\nSubject: x", entry_bytes(t, 5)}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rig.setting("ra_block_notify", c.notify);
        LogCapture log;
        EXPECT_EQ(send_outbound_ratelimit_notification(c.user), c.result);
        EXPECT_EQ(log.messages(3), *c.error == '\0' ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.error});
        EXPECT_FALSE(sendmail.ran());
    }
}

}  // namespace
