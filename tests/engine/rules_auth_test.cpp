// The country access list of the AUTH stage: real access list files at the administrator's
// level and in a hosting user's tree, the server's own country, and a real country database.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/hf_geoip.h"
#include "common/qv_list_reader.h"
#include "engine/rule_country_auth.h"
#include "tests/engine/rule_fixtures.h"
#include "tests/support/hosting.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::make_state;
using qvtest::shown;
using qvtest::StateFields;
using qvtest::unique_state;

enum class Level { kUser, kAdmin, kNone };

// Clients: 192.0.2.x in DE, 198.51.100.x in FR, 203.0.113.x in US, 81.2.69.x without a country.
class CountryAuth : public testing::Test {
protected:
    ruletest::Trees trees;
    qvtest::TempRoot &root = trees.root;
    const std::string &home = trees.home;

    void SetUp() override {
        root.mkdirs("/etc/quorvane/db");
        root.mkdirs("/home/alice/quorvane/control");
        qvtest::write_country_db(root.path(HF_GEOIP_DATABASE),
                                 {{"192.0.2.0/24", "DE"},
                                  {"198.51.100.0/24", "FR"},
                                  {"203.0.113.0/24", "US"},
                                  {"81.2.69.0/24", std::nullopt}});
    }

    // Writes the administrator's file `name`, or removes it for NULL.
    void place_admin(const std::string &name, const char *content) {
        unlink(root.path("/etc/quorvane/" + name).c_str());
        if (content != nullptr) trees.admin(name, content);
    }
    // Writes the user's file `name` as the user would, or removes it for NULL.
    void place_user(const std::string &name, const char *content) {
        unlink(trees.user_path(name).c_str());
        if (content != nullptr) trees.user(name, content);
    }
    // A state at the given level.
    unique_state at_level(const StateFields &fields, Level level) {
        unique_state state = make_state(fields);
        if (level == Level::kUser) trees.at_user_level(state.get());
        if (level == Level::kAdmin) {
            EXPECT_TRUE(smtp_state_set_level(state.get(), nullptr, 0));
        }
        return state;
    }
};

TEST_F(CountryAuth, Table) {
    struct Row {
        const char *system;          // the administrator's access list; NULL: none
        const char *user;            // the user's; NULL: none
        const char *server_country;  // the server's own country file; NULL: none
        StateFields in;
        bool hit;
        const char *country_after;  // the state's country afterwards
        const char *log = nullptr;
        Level level = Level::kUser;
    };
    const char *deny_but_de = "*:deny\nDE:allow\n";
    const Row rows[] = {
        // No list anywhere: the default allows.
        {nullptr, nullptr, nullptr, {.ip = "198.51.100.1"}, false, "FR"},
        {deny_but_de, nullptr, "US", {.ip = "192.0.2.1"}, false, "DE"},
        {deny_but_de, nullptr, "US", {.ip = "198.51.100.1"}, true, "FR"},
        // The server's own country is always allowed, trimmed and in any letter case.
        {deny_but_de, nullptr, "US", {.ip = "203.0.113.1"}, false, "US"},
        {deny_but_de, nullptr, "us\n", {.ip = "203.0.113.1"}, false, "US"},
        {deny_but_de, nullptr, nullptr, {.ip = "203.0.113.1"}, true, "US"},
        {"US:deny\n", "US:deny\n", "US\n", {.ip = "203.0.113.1"}, false, "US"},
        {"US:deny\n", nullptr, "  US \r\n", {.ip = "203.0.113.1"}, false, "US"},
        // A server country that cannot be had decides nothing.
        {deny_but_de, nullptr, "", {.ip = "198.51.100.1"}, false, "FR",
         "Failed to get contents of default ip country control file"},
        {deny_but_de, nullptr, " \n", {.ip = "198.51.100.1"}, false, "FR",
         "Failed to get contents of default ip country control file"},
        // A lower level adds denials but never lifts one.
        {nullptr, "FR:deny\n", nullptr, {.ip = "198.51.100.1"}, true, "FR"},
        {nullptr, "fr:DENY\n", nullptr, {.ip = "192.0.2.1"}, false, "DE"},
        {"*:deny\nFR:allow\n", "*:allow\nDE:allow\n", nullptr, {.ip = "192.0.2.1"}, true, "DE"},
        {"*:deny\nFR:allow\n", "*:allow\nDE:allow\n", nullptr, {.ip = "198.51.100.1"}, false,
         "FR"},
        {"FR:deny\n", "FR:allow\n", nullptr, {.ip = "198.51.100.1"}, true, "FR"},
        {nullptr, "*:deny\nFR:allow\n", nullptr, {.ip = "192.0.2.1"}, true, "DE"},
        // A broken list costs only its level.
        {"FR:deny\n", "FR:block\n", nullptr, {.ip = "198.51.100.1"}, true, "FR"},
        {"FR:deny\n\n", "DE:deny\n", nullptr, {.ip = "198.51.100.1"}, false, "FR"},
        // The country the state holds is used as it is.
        {"FR:deny\n", nullptr, nullptr, {.country = "FR"}, true, "FR"},
        {"FR:deny\n", nullptr, nullptr, {.ip = "198.51.100.1", .country = "DE"}, false, "DE"},
        // An unknown country is never judged.
        {"*:deny\n", nullptr, nullptr, {.ip = "81.2.69.1"}, false, "**",
         "Nothing to check as the ip country is catch-all"},
        {"*:deny\n", nullptr, nullptr, {.ip = "10.1.2.3"}, false, "**"},
        {"*:deny\n", nullptr, nullptr, {.ip = "192.0.2.1", .country = "**"}, false, "**"},
        {"*:deny\n", nullptr, nullptr, {}, false, nullptr,
         "Nothing to check as the ip country is NULL or empty"},
        {"*:deny\n", nullptr, nullptr, {.country = ""}, false, ""},
        // Other levels: the administrator's (its list counts at both levels) and none.
        {"FR:deny\n", "*:deny\n", nullptr, {.ip = "192.0.2.1"}, false, "DE", nullptr,
         Level::kAdmin},
        {"FR:deny\n", "*:deny\n", nullptr, {.ip = "198.51.100.1"}, true, "FR", nullptr,
         Level::kAdmin},
        {nullptr, "*:deny\n", nullptr, {.ip = "192.0.2.1"}, false, "DE", nullptr, Level::kNone},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("system=" + shown(row.system) + " user=" + shown(row.user) + " server=" +
                     shown(row.server_country) + " ip=" + shown(row.in.ip) +
                     " country=" + shown(row.in.country));
        place_admin("control/country_auth.acl", row.system);
        place_user("control/country_auth.acl", row.user);
        place_admin("control/default_server_country", row.server_country);
        unique_state state = at_level(row.in, row.level);
        LogCapture log;
        EXPECT_EQ(rule_country_auth(state.get()), row.hit) << log.dump();
        EXPECT_EQ(shown(state->country), shown(row.country_after));
        if (row.log != nullptr) {
            EXPECT_TRUE(log.contains(row.log)) << log.dump();
        }
    }
    LogCapture log;
    EXPECT_FALSE(rule_country_auth(nullptr));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
}

// What a hosting user plants in place of the access list neither redirects the read nor holds
// it up: the level then has no list.
TEST_F(CountryAuth, UsersListIsReadOnlyAsTheUsersOwnFile) {
    const std::string denying = root.write("/etc/quorvane/deny-all.acl", "*:deny\n", 0600);
    qvtest::with_each_plant(denying, trees.user_path("control/country_auth.acl"), [&] {
        EXPECT_FALSE(rule_country_auth(at_level({.ip = "192.0.2.1"}, Level::kUser).get()));
    });
    // The same list as the user's own file is read.
    place_user("control/country_auth.acl", "*:deny\n");
    EXPECT_TRUE(rule_country_auth(at_level({.ip = "192.0.2.1"}, Level::kUser).get()));
}

// A user's access list is read up to its cap: a line the cap cuts, and all after it, are left
// out (and said once); what comes before still decides.
TEST_F(CountryAuth, UsersListIsReadUpToItsCap) {
    std::string text = "DE:deny\n";
    text.resize(QV_USER_ACL_CAP - 3, '#');
    text += "\nFR:deny\nUS:deny\n";  // the cap falls inside "FR:deny"
    place_user("control/country_auth.acl", text.c_str());
    struct Case {
        const char *ip;
        bool hit;
    };
    for (const Case &c : {Case{"192.0.2.1", true}, Case{"198.51.100.1", false},
                          Case{"203.0.113.1", false}}) {
        SCOPED_TRACE(c.ip);
        LogCapture log;
        const unsigned long long before = qvtest::bytes_read_so_far();
        EXPECT_EQ(rule_country_auth(at_level({.ip = c.ip}, Level::kUser).get()), c.hit);
        EXPECT_LE(qvtest::bytes_read_so_far() - before, QV_USER_ACL_CAP + 65536);
        EXPECT_EQ(log.messages(3),
                  std::vector<std::string>{"[" + trees.user_path("control/country_auth.acl") +
                                           "] is larger than " + std::to_string(QV_USER_ACL_CAP) +
                                           " bytes: the rest is ignored"});
    }
}

}  // namespace
