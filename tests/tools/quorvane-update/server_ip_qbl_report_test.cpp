// The server IP block-list report, run in a private network whose loopback interface carries
// documentation addresses, with block maps made by the test's writer and the mail caught by the
// recording sendmail: which mode, hour and hits lead to which template and listing.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/blockmap_writer.h"
#include "tests/support/net_sandbox.h"
#include "tests/support/qv_test.h"
#include "tests/support/sendmail.h"
#include "tools/quorvane-update/server_ip_qbl_report.h"

namespace {

// 192.0.2.10 twice (two prefix lengths: two interface entries), a second public address, and a
// private one that the report leaves out.
const std::vector<std::string> kAddresses = {"192.0.2.10/24", "198.51.100.7/24",
                                             "192.0.2.10/32", "10.20.30.40/8"};

// Makes localtime() give `hour` now, through a fixed-offset time zone.
void set_local_hour(int hour) {
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int offset = hour - utc.tm_hour;  // hours east of UTC
    // POSIX zones count west of UTC as positive.
    setenv("TZ", ("QVT" + std::string(offset > 0 ? "-" : "+") + std::to_string(std::abs(offset)))
                     .c_str(), 1);
    tzset();
}

// The block maps: list number -> addresses it holds.
using Maps = std::map<std::string, std::vector<std::string>>;

struct Installation {
    qvtest::TempRoot root;
    qvtest::RecordingSendmail sendmail{root};

    Installation(const std::optional<std::string> &mode, const Maps &maps) {
        if (mode) root.write("/etc/quorvane/control/server_ip_on_qbl_report_mode", *mode);
        root.write("/etc/quorvane/control/admin_email", "admin@example.com\n");
        root.write("/etc/quorvane/qbl/lists_to_update", "36\n38 # spam\n\n35\n13\n");
        root.write("/etc/quorvane/email/template/server_ip_on_qbl_notification",
                   "Subject: listed\n\n{{RESULT}}");
        root.write("/etc/quorvane/email/template/server_ip_not_on_qbl_notification",
                   "Subject: clean\n\n{{RESULT}}");
        root.mkdirs("/var/cache/qbl");
        for (const auto &[list, addresses] : maps) {
            qvtest::BlockMapWriter writer;
            for (const std::string &address : addresses) writer.add(address);
            writer.write(root.path("/var/cache/qbl/" + list));
        }
    }

    // The subject and the body of the mail, or "" when none was sent.
    std::pair<std::string, std::string> mail() const {
        if (!sendmail.ran()) return {"", ""};
        const std::string message = sendmail.input();
        const size_t subject = message.find("Subject: ");
        const size_t body = message.find("\n\n");  // the template's line ends are kept
        const size_t subject_end = message.find_first_of(" \n", subject + 9);
        return {message.substr(subject + 9, subject_end - subject - 9),
                body == std::string::npos ? "" : message.substr(body + 2)};
    }
};

TEST(ServerIpReport, ModesHoursAndListings) {
    struct Case {
        const char *name;
        std::optional<std::string> mode;
        int hour;
        Maps maps;
        const char *subject;  // "" for no mail
        const char *listing;
    } cases[] = {
        {"mode 2 in the morning", "2", 10, {}, "", ""},
        {"mode 2 late, nothing listed", "2", 17, {}, "clean",
         "         192.0.2.10 : Not Listed\n       198.51.100.7 : Not Listed\n"},
        {"mode 1, nothing listed", "1", 17, {}, "", ""},
        {"mode 1 in the morning, listed twice", "1\n", 10,
         {{"36", {"192.0.2.10"}}, {"38", {"192.0.2.0/24"}}}, "listed",
         "         192.0.2.10 : TARN-Dyna (36), TARN-Spam (38)\n"
         "       198.51.100.7 : Not Listed\n"},
        {"mode 3 with blanks, late, listed only on 35", " 3 ", 18, {{"35", {"198.51.100.7"}}},
         "listed", "         192.0.2.10 : Not Listed\n       198.51.100.7 : \n"},
        {"mode 3 in the afternoon before 17", "3", 16, {{"36", {"192.0.2.10"}}}, "", ""},
        {"mode 0", "0", 20, {{"36", {"192.0.2.10"}}}, "", ""},
        {"no mode file, late", std::nullopt, 23, {{"13", {"192.0.2.10"}}}, "listed",
         "         192.0.2.10 : \n       198.51.100.7 : Not Listed\n"},
        {"no mode file, early", std::nullopt, 9, {{"36", {"192.0.2.10"}}}, "", ""},
        {"mode 12 counts as 3", "12", 17, {{"38", {"198.51.100.7"}}}, "listed",
         "         192.0.2.10 : Not Listed\n       198.51.100.7 : TARN-Spam (38)\n"},
        {"mode 4 counts as 3, nothing listed", "4", 17, {}, "", ""},
        // A map named in the lists file but never downloaded gives no hit.
        {"maps missing", "2", 17, {{"37", {"192.0.2.10"}}}, "clean",
         "         192.0.2.10 : Not Listed\n       198.51.100.7 : Not Listed\n"},
    };
    QV_RUN_IN_PRIVATE_NETWORK(kAddresses, [&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Installation installation(c.mode, c.maps);
            set_local_hour(c.hour);
            report_server_ip_on_qbl_list();
            const auto [subject, body] = installation.mail();
            EXPECT_EQ(subject, c.subject);
            EXPECT_EQ(body, c.listing);
            if (*c.subject != '\0') {
                EXPECT_EQ(installation.sendmail.args().back(), "admin@example.com");
            }
        }
    });
}

TEST(ServerIpReport, OnlyPrivateAddressesMeanNoMail) {
    QV_RUN_IN_PRIVATE_NETWORK(std::vector<std::string>{"10.1.2.3/8", "192.168.5.5/16"}, [] {
        Installation installation("2", {{"36", {"10.1.2.3", "192.168.5.5"}}});
        set_local_hour(18);
        report_server_ip_on_qbl_list();
        EXPECT_FALSE(installation.sendmail.ran());
    });
}

TEST(ServerIpReport, MissingInputsEndTheReportQuietly) {
    QV_RUN_IN_PRIVATE_NETWORK(kAddresses, [] {
        set_local_hour(18);
        {
            Installation installation("2", {});
            unlink(installation.root.path("/etc/quorvane/qbl/lists_to_update").c_str());
            report_server_ip_on_qbl_list();
            EXPECT_FALSE(installation.sendmail.ran());
        }
        {
            Installation installation("2", {});
            installation.root.write("/etc/quorvane/qbl/lists_to_update", " \n# none\n");
            report_server_ip_on_qbl_list();
            EXPECT_FALSE(installation.sendmail.ran());
        }
        {
            qvtest::LogCapture log;
            Installation installation("1", {{"36", {"192.0.2.10"}}});
            unlink(installation.root
                       .path("/etc/quorvane/email/template/server_ip_on_qbl_notification")
                       .c_str());
            report_server_ip_on_qbl_list();
            EXPECT_FALSE(installation.sendmail.ran());
        }
    });
}

}  // namespace
