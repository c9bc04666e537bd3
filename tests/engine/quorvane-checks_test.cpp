// The runners' own logic, through the _r forms with rule lists whose rules count their calls:
// which rules run and in which order, the skipping flags, how hits are recorded, the flag-only
// lists of the two levels, and the block-map and DNS block-list runners.
#include "engine/quorvane-checks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/checks_rig.h"
#include "tests/engine/rule_fixtures.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using checktest::Client;
using checktest::Counting;
using checktest::give_hit;
using checktest::hit_of;
using checktest::Names;
using checktest::RuleList;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;

constexpr char kIp[] = "192.0.2.7";

// A client at kIp with the given kind, at the administrator level (or, with `user`, Alice's).
ruletest::State client(const ruletest::Trees &trees, Client kind = {}, bool user = false) {
    // The flags of `kind` are set directly, so the address stays IPv4 even for an "IPv6" client;
    // the runners are expected to go by the flags. At the user level the counting rules record
    // their calls as "name@user".
    ruletest::State state = ruletest::client_state(kIp);
    state->ndr = kind.ndr;
    state->mua = kind.mua;
    state->localhost = kind.localhost;
    state->ipv6 = kind.ipv6;
    if (user) trees.at_user_level(state.get());
    return state;
}

// Six rules in registration order: two that run for every client, then one barred for each
// kind of client, and one without a check.
RuleList six_rules() {
    // A RuleList can be neither copied nor moved, so it is returned as the unnamed object that
    // becomes the caller's. The zero moves through the four flags: charlie bars MUA, delta
    // bounces, echo localhost and foxtrot IPv6. The rule "golf" has no check, takes no counter and
    // so never shows up in the calls.
    return RuleList{{"alpha"},
                    {"bravo"},
                    {"charlie", true, 0, 1, 1, 1},
                    {"delta", true, 1, 0, 1, 1},
                    {"echo", true, 1, 1, 0, 1},
                    {"foxtrot", true, 1, 1, 1, 0},
                    {"golf", false}};
}

TEST(RunSpamChecks, OrderSkippingAndRecording) {
    struct Row {
        const char *what;
        // Split at the commas and nowhere else, so a space or carriage return stays part of the
        // name. In "Alpha,bravo ,bravo\r,echo" only echo equals a registered name.
        const char *enabled;
        std::set<std::string> fires;
        const char *flagonly;  // the administrator's control/rules.flagonly; NULL: none
        // Designated initializers must follow the order of Client's members, so a row writes .ndr
        // before .mua and .localhost before .ipv6.
        Client kind;
        const char *calls;
        const char *hit;
        const char *skipped = nullptr;  // the debug line of a skipped rule
    };
    // The rows with two hits show the recording rule. With alpha flag-only, its hit is stored with
    // flag 1 and the walk goes on; bravo then rejects, takes the place of alpha's hit and leaves
    // flag 0. With both flag-only, alpha stays and echo is still called. The file names bravo
    // first there, so it is the walk and not the file that decides which hit is first.
    const Row rows[] = {
        {"registration order, not the enabled list's", "bravo,alpha", {}, nullptr, {},
         "alpha,bravo", "none"},
        {"names are matched exactly", "Alpha,bravo ,bravo\r,echo", {}, nullptr, {}, "echo",
         "none"},
        {"a rule without a check never hits", "golf", {}, nullptr, {}, "", "none"},
        {"a rejecting hit ends the run", "alpha,bravo", {"alpha", "bravo"}, nullptr, {}, "alpha",
         "alpha|alpha refused 192.0.2.7|0"},
        {"a later rejecting hit replaces a flag-only one", "alpha,bravo", {"alpha", "bravo"},
         "alpha\n", {}, "alpha,bravo", "bravo|bravo refused 192.0.2.7|0"},
        {"the first flag-only hit stays", "alpha,bravo,echo", {"alpha", "bravo"},
         "bravo\nalpha\n", {}, "alpha,bravo,echo", "alpha|alpha refused 192.0.2.7|1"},
        {"flag-only names are matched exactly", "alpha,bravo", {"alpha", "bravo"}, "ALPHA\n", {},
         "alpha", "alpha|alpha refused 192.0.2.7|0"},
        {"MUA", "alpha,charlie,delta,echo,foxtrot", {}, nullptr, {.mua = true},
         "alpha,delta,echo,foxtrot", "none",
         "state is MUA and rule [charlie] should not run for that state... skipping"},
        {"bounce", "alpha,charlie,delta,echo,foxtrot", {}, nullptr, {.ndr = true},
         "alpha,charlie,echo,foxtrot", "none",
         "state is NDR and rule [delta] should not run for that state... skipping"},
        {"localhost", "alpha,charlie,delta,echo,foxtrot", {}, nullptr, {.localhost = true},
         "alpha,charlie,delta,foxtrot", "none",
         "address is LOCALHOST and rule [echo] should not run for that state... skipping"},
        {"IPv6", "alpha,charlie,delta,echo,foxtrot", {}, nullptr, {.ipv6 = true},
         "alpha,charlie,delta,echo", "none",
         "source address is IPv6 and rule [foxtrot] should not run for that state... skipping"},
        {"a skipped rule does not fire", "charlie,bravo", {"charlie"}, nullptr, {.mua = true},
         "bravo", "none"},
        {"the bounce flag is named first", "charlie,delta", {}, nullptr,
         {.ndr = true, .mua = true}, "", "none",
         "state is MUA and rule [charlie] should not run for that state... skipping"},
    };
    // One tree and one rule list serve all rows; the state, the counters and the control file are
    // made anew for each.
    ruletest::Trees trees;
    const RuleList rules = six_rules();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Removes what the previous row wrote, or its flag-only list would still apply. The result
        // is ignored because there is often no file to remove.
        unlink(trees.root.path("/etc/quorvane/control/rules.flagonly").c_str());
        if (row.flagonly != nullptr) trees.admin("control/rules.flagonly", row.flagonly);
        ruletest::State state = client(trees, row.kind);
        // The counters are static, so calls from an earlier row or test would otherwise be joined
        // in front of this row's.
        Counting::reset(row.fires);
        const Names enabled(row.enabled);
        LogCapture log;
        // The result says that the run was carried out, not that a rule hit: it is true for rows
        // with and without a hit. Callers have to look at the state for the verdict.
        EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
        EXPECT_EQ(Counting::called(), row.calls);
        EXPECT_EQ(hit_of(state.get()), row.hit);
        if (row.skipped != nullptr) {
            EXPECT_TRUE(log.contains(row.skipped)) << log.dump();
        }
    }
}

TEST(RunSpamChecks, AnEarlierHitFollowsTheRecordingRule) {
    struct Row {
        const char *what;
        bool earlier_flag_only;
        const char *flagonly;
        const char *hit;
    };
    // A rejecting hit takes the place of whatever the state held, while a flag-only hit is stored
    // just when the state holds none. That way a stage can never weaken the verdict of the stage
    // before it.
    const Row rows[] = {
        {"a rejecting hit replaces an earlier flag-only one", true, nullptr,
         "alpha|alpha refused 192.0.2.7|0"},
        {"a rejecting hit replaces an earlier rejecting one", false, nullptr,
         "alpha|alpha refused 192.0.2.7|0"},
        {"a flag-only hit never replaces an earlier hit", true, "alpha\n", "earlier|notice|1"},
        {"nor an earlier rejecting one", false, "alpha\n", "earlier|notice|0"},
    };
    ruletest::Trees trees;
    const RuleList rules = six_rules();
    const Names enabled("alpha");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        unlink(trees.root.path("/etc/quorvane/control/rules.flagonly").c_str());
        if (row.flagonly != nullptr) trees.admin("control/rules.flagonly", row.flagonly);
        ruletest::State state = client(trees);
        // The state starts with a hit, as if another runner had been over it; "earlier" and
        // "notice" are texts that no rule here produces.
        give_hit(state.get(), "earlier", "notice", row.earlier_flag_only);
        Counting::reset({"alpha"});
        EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
        EXPECT_EQ(hit_of(state.get()), row.hit);
    }
}

TEST(RunSpamChecks, NoticesComeFromTheProvider) {
    ruletest::Trees trees;
    const RuleList rules = six_rules();
    // The provider is read from the global table, so the old table is kept and put back at the
    // end; later tests would otherwise get "go away" for bravo.
    const struct rule_hook_table saved = rule_hook_table;
    // A lambda without captures converts to the function pointer the table holds. For alpha it
    // returns NULL, so the rule's own message is used, and for bravo its text still gets %IP%
    // filled in.
    rule_hook_table.rejection_text_provider = [](const char *name, const smtp_state *) {
        return strcmp(name, "bravo") == 0 ? strdup("go away, %IP%") : nullptr;
    };
    for (const char *name : {"alpha", "bravo"}) {
        ruletest::State state = client(trees);
        Counting::reset({name});
        const Names enabled(name);
        EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
        EXPECT_EQ(hit_of(state.get()), strcmp(name, "bravo") == 0
                                           ? "bravo|go away, 192.0.2.7|0"
                                           : "alpha|alpha refused 192.0.2.7|0");
    }
    rule_hook_table = saved;
}

TEST(RunSpamChecks, ANoticeThatCannotBeBuiltLeavesNoHit) {
    ruletest::Trees trees;
    // Alpha becomes flag-only so that its hit is recorded and the walk reaches bravo. The failure
    // at bravo then has something to clear away.
    trees.admin("control/rules.flagonly", "alpha\n");
    const RuleList rules = six_rules();
    spam_rule *bravo = rules.find("bravo");
    // The message must be set to NULL after it is freed, as the rule list still owns the rule and
    // destroys it at the end of the test. Without a message, build_rejection_notice returns NULL.
    free(bravo->message);
    bravo->message = nullptr;
    ruletest::State state = client(trees);
    Counting::reset({"alpha", "bravo"});
    const Names enabled("alpha,bravo,echo");
    LogCapture log;
    // Here the run itself has failed, so the result is false. Echo is not called after that, and
    // alpha's hit is gone too: the state is left with no half-finished verdict.
    EXPECT_FALSE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
    EXPECT_EQ(Counting::called(), "alpha,bravo");
    EXPECT_EQ(hit_of(state.get()), "none");
}

TEST(RunSpamChecks, ArgumentsAndMissingLists) {
    ruletest::Trees trees;
    const RuleList rules = six_rules();
    const Names enabled("alpha");
    Counting::reset({"alpha"});
    LogCapture log;
    EXPECT_FALSE(run_spam_checks_r(nullptr, enabled.get(), rules.get()));
    // Compares the whole list of errors, so the check also shows that the NULL state caused
    // exactly one.
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
    ruletest::State state = client(trees);
    // A missing list of names or of rules counts as nothing to do: the run succeeds, logs a debug
    // line and calls no rule. Only the missing state is an error.
    EXPECT_TRUE(run_spam_checks_r(state.get(), nullptr, rules.get()));
    EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), nullptr));
    EXPECT_TRUE(log.contains("either rules was empty / NULL or rule definition structure empty"));
    EXPECT_EQ(Counting::called(), "");
    // Without a level no flag-only list is read: the hit rejects.
    trees.admin("control/rules.flagonly", "alpha\n");
    // The state owns this string, so it is freed and then set to NULL, or the state's destruction
    // would meet a dangling pointer. The file just written does list alpha, and the hit below
    // still rejects.
    free(state->config_dir);
    state->config_dir = nullptr;
    EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
    EXPECT_EQ(hit_of(state.get()), "alpha|alpha refused 192.0.2.7|0");
}

// The flag-only lists of the level being checked.
TEST(RunSpamChecks, FlagOnlyListOfTheLevel) {
    struct Row {
        const char *what;
        bool user;
        const char *user_flagonly;  // NULL: none
        const char *hit;
    };
    // Each level reads its own file and no other. The administrator lists alpha throughout, yet at
    // the user level alpha rejects when Alice lists just bravo and also when she has no list, so
    // there is no falling back.
    const Row rows[] = {
        {"administrator level", false, "bravo\n", "alpha|alpha refused 192.0.2.7|1"},
        {"user level", true, "bravo\n", "alpha|alpha refused 192.0.2.7|0"},
        {"user level, user's list", true, "alpha\n", "alpha|alpha refused 192.0.2.7|1"},
        {"user level, no list", true, nullptr, "alpha|alpha refused 192.0.2.7|0"},
    };
    ruletest::Trees trees;
    // Written once for all rows; the loop replaces only the user's file.
    trees.admin("control/rules.flagonly", "alpha\n");
    // The directory has to exist before a row or a plant can put a file into it.
    trees.root.mkdirs("/home/alice/quorvane/control");
    const RuleList rules = six_rules();
    const Names enabled("alpha");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        unlink(trees.user_path("control/rules.flagonly").c_str());
        if (row.user_flagonly != nullptr) trees.user("control/rules.flagonly", row.user_flagonly);
        ruletest::State state = client(trees, {}, row.user);
        Counting::reset({"alpha"});
        EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
        EXPECT_EQ(hit_of(state.get()), row.hit);
        // Shows that the rule itself saw the level: it is counted as "alpha@user" only when the
        // state has a config_home.
        EXPECT_EQ(Counting::called(), row.user ? "alpha@user" : "alpha");
    }
    // A link, a hard link or a named pipe in the user's tree lists nothing and holds nothing up.
    qvtest::with_each_plant(
        trees.root.path("/etc/quorvane/control/rules.flagonly"),
        trees.user_path("control/rules.flagonly"), [&] {
            // The administrator's file lists alpha, so following a planted link to it would make
            // this hit flag-only. Flag 0 shows that the plant was not used as a list, and getting
            // here at all shows that the runner did not wait on the pipe.
            ruletest::State state = client(trees, {}, true);
            Counting::reset({"alpha"});
            EXPECT_TRUE(run_spam_checks_r(state.get(), enabled.get(), rules.get()));
            EXPECT_EQ(hit_of(state.get()), "alpha|alpha refused 192.0.2.7|0");
        });
}

// --- Block maps --------------------------------------------------------------------------------

class QblChecks : public testing::Test {
protected:
    // Runs before every test of the fixture, each with trees of its own. Maps 37 and 45 cover the
    // client's address, 43 holds a different network, and 44 is never written, so a row can also
    // name a map that does not exist.
    void SetUp() override {
        qvtest::BlockMapWriter listed;
        listed.add("192.0.2.0/24");
        for (const char *number : {"37", "45"}) {
            listed.write(trees.root.path(std::string("/var/cache/qbl/") + number));
        }
        qvtest::BlockMapWriter other;
        other.add("198.51.100.0/24");
        other.write(trees.root.path("/var/cache/qbl/43"));
        // A map planted outside the block-map directory, under a name that is no list number.
        listed.write(trees.root.path("/var/cache/evil"));
    }

    ruletest::Trees trees;
};

TEST_F(QblChecks, HitsFlagsAndSkipping) {
    struct Row {
        const char *what;
        const char *names;
        const char *flagonly;  // control/qbl.flagonly of the administrator, and of Alice
        const char *user_flagonly;
        Client kind;
        const char *hit;
        const char *said = nullptr;
        // The digits go into the rule's flags in this order, so "0100" admits bounces alone. NULL
        // picks the rule list that has no "block_lists" at all.
        const char *allow = "1111";  // M N L 6 of "block_lists"; NULL: no such rule
        bool user = false;           // checked at Alice's level
    };
    // All maps are looked up before the verdict: "37,43,45" gives one hit named "block_list
    // (37,45)", and it rejects because 45 is not flag-only even though 37 is. The name "../evil"
    // would lead to a map that does hold the address, so a path built from it would show as a hit.
    // The skipping rows set two kinds where they can, and so fix the order of the tests:
    // localhost, IPv6, bounce, MUA.
    const Row rows[] = {
        {"one rejecting hit naming every map", "37,43,45", "37\n", nullptr, {},
         "block_list (37,45)|block_lists refused 192.0.2.7|0"},
        {"in the order of the enabled list", "45,37", nullptr, nullptr, {},
         "block_list (45,37)|block_lists refused 192.0.2.7|0"},
        {"flag-only when every map is", "37,45", "45\n37\n", nullptr, {},
         "block_list (37,45)|block_lists refused 192.0.2.7|1"},
        {"the user's flag-only list at the user level", "37", "45\n", "37\n", {},
         "block_list (37)|block_lists refused 192.0.2.7|1", nullptr, "1111", true},
        {"not the administrator's", "37", "37\n", "45\n", {},
         "block_list (37)|block_lists refused 192.0.2.7|0", nullptr, "1111", true},
        {"no map holds the IP", "43,44", nullptr, nullptr, {}, "none"},
        {"names that are no list numbers are never paths", "../evil,37 ,x45", nullptr, nullptr,
         {}, "none", "block list name [../evil] is not a list number - skipping"},
        {"no block_lists rule", "37", nullptr, nullptr, {}, "none",
         "block_lists not enabled, returning", nullptr},
        {"localhost is named first", "37", nullptr, nullptr, {.localhost = true, .ipv6 = true},
         "none", "connection detected as LOCALHOST: returning", "0000"},
        {"IPv6", "37", nullptr, nullptr, {.ndr = true, .ipv6 = true}, "none",
         "connection detected as IPv6: returning", "0000"},
        {"bounce", "37", nullptr, nullptr, {.ndr = true, .mua = true}, "none",
         "connection detected as NDR: returning", "0000"},
        {"MUA", "37", nullptr, nullptr, {.mua = true}, "none",
         "connection detected as MUA: returning", "0111"},
        {"a bounce reaches the maps when the rule allows it", "37", nullptr, nullptr,
         {.ndr = true}, "block_list (37)|block_lists refused 192.0.2.7|0", nullptr, "0100"},
    };
    trees.root.mkdirs("/home/alice/quorvane/control");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Both levels are cleared, since a row may leave out either file and would otherwise
        // inherit the one before.
        unlink(trees.root.path("/etc/quorvane/control/qbl.flagonly").c_str());
        unlink(trees.user_path("control/qbl.flagonly").c_str());
        if (row.flagonly != nullptr) trees.admin("control/qbl.flagonly", row.flagonly);
        if (row.user_flagonly != nullptr) trees.user("control/qbl.flagonly", row.user_flagonly);
        // Turns position i of `allow` into a flag. With `allow` NULL it gives 0 and does not index
        // the pointer, because with_maps is built for every row, even the one that does not use
        // it.
        const auto flag = [&](int i) {
            return static_cast<uint8_t>(row.allow != nullptr && row.allow[i] == '1');
        };
        // The rule "block_lists" has no check of its own: the runner does the lookups and takes
        // from the rule its flags and its message.
        const RuleList with_maps{{"alpha"},
                                 {"block_lists", false, flag(0), flag(1), flag(2), flag(3)}};
        const RuleList without_maps{{"alpha"}};
        const RuleList &rules = row.allow != nullptr ? with_maps : without_maps;
        ruletest::State state = client(trees, row.kind, row.user);
        const Names names(row.names);
        LogCapture log;
        // A skipped run and a run without a hit both return true; the log line tells which of the
        // skips was taken.
        EXPECT_TRUE(run_qbl_checks_r(state.get(), names.get(), rules.get()));
        EXPECT_EQ(hit_of(state.get()), row.hit);
        if (row.said != nullptr) {
            EXPECT_TRUE(log.contains(row.said)) << log.dump();
        }
    }
}

TEST_F(QblChecks, EarlierHitsAndArguments) {
    // The flags keep their default of 1, so no kind of client is turned away here.
    const RuleList rules{{"block_lists", false}};
    const Names names("37");
    trees.admin("control/qbl.flagonly", "37\n");
    // A flag-only map hit never replaces an earlier hit...
    ruletest::State state = client(trees);
    give_hit(state.get(), "earlier", "notice", true);
    EXPECT_TRUE(run_qbl_checks_r(state.get(), names.get(), rules.get()));
    EXPECT_EQ(hit_of(state.get()), "earlier|notice|1");
    // ...a rejecting one does, and without a level nothing is flag-only.
    free(state->config_dir);
    // Without a directory there is no flag-only list to read, so map 37 rejects although the file
    // still names it. The same state is used again, and the "earlier" hit in it is therefore
    // replaced.
    state->config_dir = nullptr;
    EXPECT_TRUE(run_qbl_checks_r(state.get(), names.get(), rules.get()));
    EXPECT_EQ(hit_of(state.get()), "block_list (37)|block_lists refused 192.0.2.7|0");

    LogCapture log;
    EXPECT_TRUE(run_qbl_checks_r(state.get(), nullptr, rules.get()));
    EXPECT_TRUE(log.contains("nothing to check. returning"));
    EXPECT_FALSE(run_qbl_checks_r(nullptr, names.get(), rules.get()));
    // An empty address is refused just like a NULL state, since there would be nothing to look up.
    // The list of zero names before it returned true, so exactly two errors are expected below.
    ruletest::State no_ip = ruletest::client_state("");
    EXPECT_FALSE(run_qbl_checks_r(no_ip.get(), names.get(), rules.get()));
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{"Invalid argument", "Invalid argument"}));
}

// --- DNS block lists ---------------------------------------------------------------------------

TEST(RblChecks, FirstRejectingZoneDecides) {
    struct Row {
        const char *what;
        const char *zones;
        const char *flagonly;  // the administrator's control/rbl.flagonly
        const char *hit;
        // Made from the server's query log, so it shows how far the walk went as well as its
        // order.
        const char *asked;  // the zones queried, in order
    };
    // Unlike the block maps, the zones are asked one at a time and the walk ends at the first
    // rejecting one. In the third row one.test is flag-only, as "ONE.test" matches it in spite of
    // its case; two.test then rejects and takes over the hit, and three.test is never asked. When
    // all listing zones are flag-only, the first one stays and the rest are still asked.
    const Row rows[] = {
        {"the first listing zone", "one.test,two.test", nullptr,
         "block_rbl_lists (one.test)|block_rbl_lists refused 192.0.2.7|0", "one.test"},
        {"a zone that does not list the client", "clean.test,two.test", nullptr,
         "block_rbl_lists (two.test)|block_rbl_lists refused 192.0.2.7|0", "clean.test,two.test"},
        {"a flag-only zone does not stop the walk", "one.test,two.test,three.test", "ONE.test\n",
         "block_rbl_lists (two.test)|block_rbl_lists refused 192.0.2.7|0", "one.test,two.test"},
        {"the first flag-only zone stays", "one.test,two.test,clean.test",
         "two.test\none.test\n",
         "block_rbl_lists (one.test)|block_rbl_lists refused 192.0.2.7|1",
         "one.test,two.test,clean.test"},
        {"empty names are passed over", ",two.test,", nullptr,
         "block_rbl_lists (two.test)|block_rbl_lists refused 192.0.2.7|0", "two.test"},
        {"nothing listed", "clean.test", nullptr, "none", "clean.test"},
    };
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        for (const char *zone : {"one.test", "two.test", "three.test"}) {
            dns.add(std::string("7.2.0.192.") + zone, DnsRecord::a("127.0.0.2"));
        }
        dns.add("7.2.0.192.clean.test", DnsRecord::a("127.0.1.2"));
        ruletest::Trees trees;
        const RuleList rules{{"alpha"}, {"block_rbl_lists", false}};
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            unlink(trees.root.path("/etc/quorvane/control/rbl.flagonly").c_str());
            if (row.flagonly != nullptr) trees.admin("control/rbl.flagonly", row.flagonly);
            ruletest::State state = client(trees);
            const Names zones(row.zones);
            // The server outlives the rows, so its log is emptied before each run.
            dns.reset_counts();
            EXPECT_TRUE(run_rbl_checks_r(state.get(), zones.get(), rules.get()));
            EXPECT_EQ(hit_of(state.get()), row.hit);
            std::string asked;
            for (const auto &query : dns.query_log()) {
                // Only the address lookups are of interest; a query of another type for the same
                // zone would list it twice.
                if (query.type != ns_t_a) continue;
                // Cuts off the ten characters of the reversed address, which leaves the zone as
                // the row writes it.
                asked += (asked.empty() ? "" : ",") + query.name.substr(strlen("7.2.0.192."));
            }
            EXPECT_EQ(asked, row.asked);
        }
    });
}

TEST(RblChecks, SkippingAndArguments) {
    struct Row {
        const char *allow;  // M N L 6 of "block_rbl_lists"; NULL: no such rule
        Client kind;
        const char *said;
    };
    // The first three rows describe a client of two kinds, each barred by the rule, and name the
    // one that is tested first: bounce and MUA both come before localhost, and localhost before
    // IPv6. This order differs from that of the block maps, where localhost comes first.
    const Row rows[] = {
        {"0000", {.ndr = true, .localhost = true}, "connection detected as NDR"},
        {"0000", {.mua = true, .localhost = true}, "connection detected as MUA"},
        {"1100", {.localhost = true, .ipv6 = true}, "connection detected as LOCALHOST"},
        {"1110", {.ipv6 = true}, "connection detected as IPV6"},
        {nullptr, {}, "block_rbl_lists not enabled"},
    };
    // No DNS server answers here: a runner that asked would fail the test by the hit it cannot
    // get, and a skipped run must not ask at all.
    ruletest::Trees trees;
    const Names zones("one.test");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.said);
        // Gives 0 for each flag when there is no rule, so with_lists can be built for every row
        // and is then left unused.
        const auto flag = [&](int i) {
            return static_cast<uint8_t>(row.allow != nullptr && row.allow[i] == '1');
        };
        const RuleList with_lists{{"block_rbl_lists", false, flag(0), flag(1), flag(2), flag(3)}};
        const RuleList without_lists{{"alpha"}};
        ruletest::State state = client(trees, row.kind);
        LogCapture log;
        // Being skipped counts as a completed run, as does the lack of a "block_rbl_lists" rule.
        EXPECT_TRUE(run_rbl_checks_r(state.get(), zones.get(),
                                     row.allow != nullptr ? with_lists.get()
                                                          : without_lists.get()));
        EXPECT_EQ(hit_of(state.get()), "none");
        EXPECT_TRUE(log.contains(row.said)) << log.dump();
        EXPECT_FALSE(log.contains("Failure generating RBL host string"));
    }
    const RuleList rules{{"block_rbl_lists", false}};
    ruletest::State state = client(trees);
    LogCapture log;
    // A missing list of zones is no error and the run succeeds, whereas a missing state returns
    // false; this leaves one error in the log.
    EXPECT_TRUE(run_rbl_checks_r(state.get(), nullptr, rules.get()));
    EXPECT_TRUE(log.contains("no lists to check"));
    EXPECT_FALSE(run_rbl_checks_r(nullptr, zones.get(), rules.get()));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
}

// --- Stage runs --------------------------------------------------------------------------------

TEST(StageRun, NamesInFileOrderFirstHitWins) {
    struct Row {
        const char *what;
        const char *names;
        std::set<std::string> fires;
        Client kind;
        // The expected return value. For these two runners true means that a rule hit, while
        // run_spam_checks_r returns true whenever the run was completed.
        bool hit;
        const char *calls;
        const char *spam_hit;
        // The errors in the order they are logged. A skipped rule adds none, but an unknown name
        // does, and so does a rule without a check.
        std::vector<std::string> errors;
    };
    // Here the list of names sets the order: "bravo,alpha" calls bravo first and stops there,
    // although alpha is registered before it. The empty name in "nope,,alpha" is reported as []
    // and passed over like any unknown one. In the skipping row the client is of all four kinds,
    // so each of the four barred rules is left out and alpha alone is called.
    const Row rows[] = {
        {"the order of the list", "bravo,alpha", {"alpha", "bravo"}, {}, true, "bravo", "bravo", {}},
        {"unknown names are logged and passed over", "nope,,alpha", {"alpha"}, {}, true, "alpha",
         "alpha",
         {"Rule definition does not exist for [nope] rule",
          "Rule definition does not exist for [] rule"}},
        {"a rule without a check", "golf,bravo", {}, {}, false, "bravo", nullptr,
         {"Rule definition missing evaluation function for [golf] rule"}},
        {"skipping flags", "charlie,delta,echo,foxtrot,alpha",
         {"charlie", "delta", "echo", "foxtrot"},
         {.ndr = true, .mua = true, .localhost = true, .ipv6 = true}, false, "alpha", nullptr, {}},
        {"names are matched exactly", "ALPHA,alpha ", {"alpha"}, {}, false, "", nullptr,
         {"Rule definition does not exist for [ALPHA] rule",
          "Rule definition does not exist for [alpha ] rule"}},
    };
    ruletest::Trees trees;
    const RuleList rules = six_rules();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The connect and the data runner must behave alike, so every row goes through both, each
        // time with a new state.
        for (const bool connect : {true, false}) {
            ruletest::State state = client(trees, row.kind);
            // With this hit in place, a run that finds nothing must leave "earlier|notice|1", so a
            // runner that cleared the state first would be caught.
            give_hit(state.get(), "earlier", "notice", true);
            Counting::reset(row.fires);
            const Names names(row.names);
            LogCapture log;
            EXPECT_EQ(connect ? run_connect_checks_r(state.get(), names.get(), rules.get())
                              : run_data_checks_r(state.get(), names.get(), rules.get()),
                      row.hit);
            EXPECT_EQ(Counting::called(), row.calls);
            EXPECT_EQ(log.messages(3), row.errors);
            // A hit replaces the earlier one; the caller sets flag_only.
            EXPECT_EQ(hit_of(state.get()),
                      row.spam_hit == nullptr
                          ? "earlier|notice|1"
                          : std::string(row.spam_hit) + "|" + row.spam_hit + " refused " + kIp +
                                "|0");
        }
    }
    LogCapture log;
    const Names names("alpha");
    ruletest::State state = client(trees);
    // False stands for refused arguments here as well as for no hit; what tells them apart is the
    // error each of these three calls logs.
    EXPECT_FALSE(run_connect_checks_r(nullptr, names.get(), rules.get()));
    EXPECT_FALSE(run_connect_checks_r(state.get(), nullptr, rules.get()));
    EXPECT_FALSE(run_data_checks_r(state.get(), names.get(), nullptr));
    EXPECT_EQ(log.messages(3).size(), 3u);
}

TEST(StageRun, ConnectRulesFromTheControlFile) {
    struct Row {
        const char *file;  // control/connect_rules.enabled; NULL: none
        bool hit;
        const char *spam_hit;
    };
    // Missing and empty files both mean that no rule runs. With "bravo\nalpha\n" the first line
    // wins, and "echo" is a known rule that runs but is not among those that fire.
    const Row rows[] = {
        {nullptr, false, nullptr},
        {"", false, nullptr},
        {"bravo\nalpha\n", true, "bravo"},
        {"echo\n", false, nullptr},
    };
    ruletest::Trees trees;
    const RuleList rules = six_rules();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file != nullptr ? row.file : "missing");
        unlink(trees.root.path("/etc/quorvane/control/connect_rules.enabled").c_str());
        if (row.file != nullptr) trees.admin("control/connect_rules.enabled", row.file);
        ruletest::State state = client(trees);
        // Set beforehand so that the 0 expected after a hit shows that the run cleared it; a new
        // state might hold 0 anyway.
        state->flag_only = 1;
        Counting::reset({"alpha", "bravo"});
        // This form is given no names: it reads them from control/connect_rules.enabled, and the
        // rest goes as in the _r form.
        EXPECT_EQ(run_connect_checks(state.get(), rules.get()), row.hit);
        if (row.hit) {
            EXPECT_STREQ(state->spam_hit, row.spam_hit);
            EXPECT_EQ(state->flag_only, 0);
        }
    }
}

// --- Replay ------------------------------------------------------------------------------------

TEST(Replay, EveryRuleThatMayRunReportableHitsOnly) {
    struct Row {
        const char *what;
        Client kind;
        // Calls and hits are kept apart, because a rule may run and fire in a replay without being
        // reported.
        const char *calls;
        const char *hits;
    };
    // Rules named after real ones, so that the reportable names are those a replay reports.
    const RuleList rules{{"require_helo"},
                         {"ip_blacklist"},
                         {"block_all_mail"},
                         {"valid_ptr", true, 0, 0, 0, 0},
                         {"block_lists", false},
                         {"rfc_mail_from", true, 1, 0, 1, 1}};
    // Every rule with a check is set to fire. Even so, block_all_mail is not called in any row,
    // and ip_blacklist is called but not reported. Bounces also lose valid_ptr and rfc_mail_from,
    // whose flags bar them; over IPv6 just valid_ptr drops out.
    const Row rows[] = {
        {"every rule, whatever is enabled", {}, "require_helo,ip_blacklist,valid_ptr,rfc_mail_from",
         "require_helo,valid_ptr,rfc_mail_from"},
        {"a bounce", {.ndr = true}, "require_helo,ip_blacklist", "require_helo"},
        {"IPv6", {.ipv6 = true}, "require_helo,ip_blacklist,rfc_mail_from",
         "require_helo,rfc_mail_from"},
    };
    ruletest::Trees trees;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ruletest::State state = client(trees, row.kind);
        Counting::reset({"require_helo", "ip_blacklist", "block_all_mail", "valid_ptr",
                         "rfc_mail_from"});
        // Starts as no list; the run stores its list through out(), and `hits` frees it when the
        // row ends.
        Names hits;
        EXPECT_TRUE(run_all_spam_checks(state.get(), rules.get(), hits.out()));
        EXPECT_EQ(Counting::called(), row.calls);
        EXPECT_EQ(hits.joined(), row.hits);
        // A replay reports through its own list and must not leave a verdict in the state.
        EXPECT_EQ(hit_of(state.get()), "none");
    }
    // With no rule set to fire, the result is no list at all, not an empty one, so callers must be
    // ready for NULL.
    Counting::reset();
    ruletest::State state = client(trees);
    Names hits;
    EXPECT_TRUE(run_all_spam_checks(state.get(), rules.get(), hits.out()));
    EXPECT_EQ(hits.joined(), "NULL");
    LogCapture log;
    // Each of the three pointers is required, the one for the result included; every refusal
    // returns false and logs one error.
    EXPECT_FALSE(run_all_spam_checks(nullptr, rules.get(), hits.out()));
    EXPECT_FALSE(run_all_spam_checks(state.get(), nullptr, hits.out()));
    EXPECT_FALSE(run_all_spam_checks(state.get(), rules.get(), nullptr));
    EXPECT_EQ(log.messages(3).size(), 3u);
}

TEST(Replay, ReportableNames) {
    // These are the sixteen rules marked 'r' in the table of the registry test; a change to the
    // reportable set has to be made in both places.
    for (const char *name :
         {"block_ip_in_addr", "check_dynamic_reverse_dns_default", "check_dynamic_reverse_dns",
          "check_confirmed_dyna", "check_ip_reverse_dns", "check_reverse_dns_list",
          "require_helo", "valid_helo_domain", "resolve_helo_domain", "rfc_mail_from",
          "require_full_addr", "valid_from_domain", "valid_ptr", "known_sender_forgery",
          "block_nonauth_ipv6", "local_require_auth"}) {
        EXPECT_TRUE(__is_reportable_rule(name)) << name;
    }
    // Besides rules that are not reportable, these are near misses: a name cut short, one with a
    // space after it, one in another case, the empty name, and two names joined by a comma, which
    // a plain text search in a comma-separated set could find.
    for (const char *name : {"from_blacklist", "block_all_mail", "ip_whitelist", "valid_pt",
                             "valid_ptr ", "Valid_ptr", "", "block_ip_in_addr,require_helo"}) {
        EXPECT_FALSE(__is_reportable_rule(name)) << name;
    }
    EXPECT_FALSE(__is_reportable_rule(nullptr));
}

TEST_F(QblChecks, ReplayListsEveryKnownMap) {
    struct Row {
        const char *what;
        const char *lists;     // qbl/lists_to_update; NULL: none
        const char *fallback;  // qbl/control/lists_to_update; NULL: none
        Client kind;
        // Tells whether the run succeeded, which a client the rule does not admit still counts as.
        bool ok;
        const char *hits;  // "untouched": the list passed in stays
        const char *error = nullptr;
    };
    // The fallback file is read only when the first is missing: in the first row it lists just 43,
    // yet the answer is "37,45". Map 43 exists but covers another network, so naming it alone
    // gives no list. With neither file the run fails and leaves the caller's list as it was.
    const Row rows[] = {
        {"the downloader's lists", "37\n43\n45\n", "43\n", {}, true, "37,45"},
        {"the fallback file", nullptr, "45\n43\n", {}, true, "45"},
        {"nothing holds the IP", "43\n", nullptr, {}, true, "NULL"},
        {"neither file", nullptr, nullptr, {}, false, "untouched", "Failed to load list of QBL"},
        {"a client the rule does not admit", "37\n", nullptr, {.ipv6 = true}, true, "untouched"},
        {"a bounce is admitted", "37\n", nullptr, {.ndr = true}, true, "37"},
    };
    // The flags admit bounces but not MUA, localhost or IPv6, which the last two rows rely on.
    const RuleList rules{{"alpha"}, {"block_lists", false, 0, 1, 0, 0}};
    trees.root.mkdirs("/etc/quorvane/qbl/control");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Both files are removed, because a leftover first file would hide the fallback that the
        // next row wants to see used.
        unlink(trees.root.path("/etc/quorvane/qbl/lists_to_update").c_str());
        unlink(trees.root.path("/etc/quorvane/qbl/control/lists_to_update").c_str());
        if (row.lists != nullptr) trees.admin("qbl/lists_to_update", row.lists);
        if (row.fallback != nullptr) trees.admin("qbl/control/lists_to_update", row.fallback);
        ruletest::State state = client(trees, row.kind);
        // A list passed in is replaced only when the maps were looked up.
        Names hits(strcmp(row.hits, "untouched") == 0 ? "untouched" : nullptr);
        // Captures one run at a time, so the row's error can be compared with the complete list of
        // errors.
        LogCapture log;
        EXPECT_EQ(run_all_qbl_checks(state.get(), rules.get(), hits.out()), row.ok);
        EXPECT_EQ(hits.joined(), row.hits);
        // The lookups go into `hits` alone; as with the rule replay, the state gets no hit.
        EXPECT_EQ(hit_of(state.get()), "none");
        if (row.error != nullptr) {
            EXPECT_EQ(log.messages(3), std::vector<std::string>{row.error});
        }
    }
    const RuleList no_maps{{"alpha"}};
    ruletest::State state = client(trees);
    Names hits;
    LogCapture log;
    // A missing "block_lists" rule is an error here, while run_qbl_checks_r just logs that it is
    // not enabled and returns true.
    EXPECT_FALSE(run_all_qbl_checks(state.get(), no_maps.get(), hits.out()));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Missing block lists rule"});
}

}  // namespace
