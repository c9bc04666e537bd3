// The check runners with the real rule registry against whole installations under a test root:
// the administrator's tree, the tree of the hosting user Alice, block maps, and DNS block lists
// served by the test DNS server (every test runs in the private network namespace, so no rule
// can reach a real resolver).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/hfspamrule.h"
#include "engine/quorvane-checks.h"
#include "engine/quorvane-default-rules.h"
#include "engine/quorvane.h"
#include "library/hf_list.h"
#include "tests/engine/checks_rig.h"
#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/qv_test.h"

namespace {

using checktest::Names;
using checktest::set_text;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;

constexpr char kIp[] = "192.0.2.7";  // in the maps 37 and 45, listed by "listed.test"

// A file of an installation: 'a' the administrator's tree, 'u' Alice's; content "->x" makes a
// link to the administrator's file x instead.
struct File {
    char tree;
    const char *name;
    const char *content;
};

// One installation: both trees, the block maps, and the files of a row.
struct Installation {
    ruletest::Trees trees;
    // Holds a pointer into trees.home, so trees must be declared first: members are initialised in
    // the order of their declaration. A copied Installation would still point at the home string
    // of its source.
    qv_tree alice{trees.home.c_str(), ruletest::Trees::kAlice};

    explicit Installation(const std::vector<File> &files = {}) {
        trees.root.mkdirs("/home/alice/quorvane/control");
        qvtest::BlockMapWriter listed;
        listed.add("192.0.2.0/24");
        listed.write(trees.root.path("/var/cache/qbl/37"));
        listed.write(trees.root.path("/var/cache/qbl/45"));
        // Lies outside the map directory but does hold the client's IP. If a user's entry such as
        // "../evil" were followed as a path, the row that expects no hit would get one.
        listed.write(trees.root.path("/var/cache/evil"));
        qvtest::BlockMapWriter other;
        other.add("198.51.100.0/24");
        other.write(trees.root.path("/var/cache/qbl/43"));
        for (const File &file : files) put(file);
    }

    void put(const File &file) const {
        // The tree is tested before the arrow, so "->" is special in Alice's files alone; an
        // administrator's file with that content would be written as it stands.
        if (file.tree == 'a') {
            trees.admin(file.name, file.content);
        } else if (strncmp(file.content, "->", 2) == 0) {
            // The two characters of the arrow are skipped: "->everyone.lst" links to
            // /etc/quorvane/everyone.lst below the test root. The target is absolute, so the link
            // does not depend on the directory it lies in.
            const std::string target = trees.root.path(std::string("/etc/quorvane/") +
                                                       (file.content + 2));
            EXPECT_EQ(symlink(target.c_str(), trees.user_path(file.name).c_str()), 0);
        } else {
            trees.user(file.name, file.content);
        }
    }
};

// A message from a well-configured sender to Alice's recipient, its DNS answers cached, at the
// administrator level: none of the default rules fires for it.
ruletest::State message(const char *ip = kIp) {
    ruletest::State state = ruletest::client_state(ip);
    set_text(state->helo, "mail.sender.example");
    set_text(state->mail_from, "news@sender.example");
    set_text(state->rcpt_to, "ann@hosted.example");
    // The country black list row relies on this value: its file holds "de" in lower case and must
    // still match.
    set_text(state->country, "DE");
    smtp_state_set_ptr_list(state.get(), ruletest::ptr_names({"mail.sender.example"}));
    state->rdns_resolves = RESOLVE_YES;
    state->helo_resolves = RESOLVE_YES;
    state->mail_resolves = RESOLVE_YES;
    state->state = SMTP_STAGE_RCPT;
    // One recipient suits the recipient stage; the end-of-data test raises the count to 2 because
    // its bounce rule needs several.
    state->rcpt_count = 1;
    return state;
}

// The hit for comparisons: "name", with " flag-only" and " without notice" as they apply;
// "none" without a name.
std::string hit(const smtp_state *state) {
    // A notice without a hit gets a text of its own, so an expected "none" also proves that no
    // rejection text was left behind.
    if (state->spam_hit == nullptr) return state->rejection == nullptr ? "none" : "notice only";
    std::string text = state->spam_hit;
    if (state->flag_only) text += " flag-only";
    if (state->rejection == nullptr) text += " without notice";
    return text;
}

// 'a' when the state's level is the administrator's, 'u' for a user's.
char level(const smtp_state *state) {
    // Both levels need a configuration directory; what tells them apart is config_home, which is
    // null at the administrator's level.
    EXPECT_NE(state->config_dir, nullptr);
    return state->config_home == nullptr ? 'a' : 'u';
}

// The engine as a program has it after start-up; the hook table is put back afterwards.
class Engine : public testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // half-built rule registry.
    void SetUp() override { ASSERT_TRUE(quorvane_init()); }
    void TearDown() override {
        quorvane_destroy_rules();
        rule_hook_table = saved_;
    }

private:
    // Copied when the fixture is constructed, which is before SetUp() runs, so it holds the hook
    // table as it was before quorvane_init().
    struct rule_hook_table saved_ = rule_hook_table;
};

// The user-level runs as the daemon makes them: the user's level, the names of the user's
// control files read through the tree forms (the rules with the five black lists added).
bool user_rules(smtp_state *state, const qv_tree *user) {
    // The level has to be set before the run, because the rows expect the lists and flag-only
    // files of the user and not those of the administrator. A failure returns false, which no row
    // of this step expects.
    if (!smtp_state_set_level(state, user->home, user->owner)) return false;
    Names names(hf_file_to_list_in(user, "control/rules.enabled"));
    // The black lists are appended behind the names from the file. Without a rules.enabled they
    // are all that runs, which is why a missing file brings no default rules at this level.
    hf_list_from_string_by_char(names.out(), QV_BLACKLIST_RULES, strlen(QV_BLACKLIST_RULES), ',');
    return run_spam_checks(state, names.get());
}

bool user_maps(smtp_state *state, const qv_tree *user) {
    if (!smtp_state_set_level(state, user->home, user->owner)) return false;
    // The names keep the order of the file, and the hit repeats it: "45" before "37" gives
    // "block_list (45,37)". Nothing is added to them, unlike the rule names above.
    const Names names(hf_file_to_list_in(user, "control/qbl.enabled"));
    return run_qbl_checks(state, names.get());
}

// The values index the steps array in the test below, so both must keep the same order and a new
// step has to be added at the same place in each.
enum class Step {
    kGlobalRules,
    kUserRules,
    kGlobalMaps,
    kUserMaps,
    kDnsLists,
    kGlobalExempt,
    kExempt,
    kDisabled,
    kBlacklist,
};

TEST_F(Engine, RecipientStageInstallations) {
    struct Row {
        const char *what;
        Step step;
        std::vector<File> files;
        // For the runners, true together with the hit "none" is a normal outcome: the checks ran
        // and found nothing.
        bool result;  // the runners: the run took place; the passes: a hit was recorded
        const char *hit;
        char level;  // the state's level afterwards
        // False clears the HELO name, which makes require_helo fire if it runs. Rows that combine
        // false with the hit "none" thus prove that the rule was not run.
        bool helo = true;
    };
    const char *ip_line = "192.0.2.7\n";
    // A flag-only hit does not end a run: a later rejecting rule takes its place. For block maps
    // one rejecting map is enough. With 37, 43 and 45 enabled and 37 flag-only, the hit names 37
    // and 45, and because 45 rejects, the hit as a whole rejects; it becomes flag-only once both
    // are on that list.
    const Row rows[] = {
        // The administrator's rules: the default set when rules.enabled is missing, and always
        // the five black lists.
        {"default set", Step::kGlobalRules, {}, true, "require_helo", 'a', false},
        {"an empty rules.enabled enables nothing", Step::kGlobalRules,
         {{'a', "control/rules.enabled", ""}}, true, "none", 'a', false},
        {"but the black lists", Step::kGlobalRules,
         {{'a', "control/rules.enabled", ""}, {'a', "ip_blacklist.lst", ip_line}}, true,
         "ip_blacklist", 'a'},
        {"enabled, flag-only", Step::kGlobalRules,
         {{'a', "control/rules.enabled", "require_helo\n"},
          {'a', "control/rules.flagonly", "require_helo\n"}},
         true, "require_helo flag-only", 'a', false},
        {"a later rejecting rule replaces the flag-only hit", Step::kGlobalRules,
         {{'a', "control/rules.enabled", "require_helo\n"},
          {'a', "control/rules.flagonly", "require_helo\n"},
          {'a', "from_blacklist.lst", "*@sender.example\n"}},
         true, "from_blacklist", 'a', false},
        {"the user's lists do not count", Step::kGlobalRules, {{'u', "ip_blacklist.lst", ip_line}},
         true, "none", 'a'},
        // Alice's rules: her rules.enabled without a default, her lists, her flag-only list.
        {"user's enabled rules", Step::kUserRules, {{'u', "control/rules.enabled", "require_helo\n"}},
         true, "require_helo", 'u', false},
        {"no default at the user level", Step::kUserRules, {}, true, "none", 'u', false},
        {"user's flag-only list", Step::kUserRules,
         {{'u', "control/rules.enabled", "require_helo\n"},
          {'u', "control/rules.flagonly", "require_helo\n"},
          {'a', "control/rules.flagonly", "ip_blacklist\n"}},
         true, "require_helo flag-only", 'u', false},
        {"user's black list", Step::kUserRules, {{'u', "ip_blacklist.lst", ip_line}}, true,
         "ip_blacklist", 'u'},
        {"the administrator's black list is not the user's", Step::kUserRules,
         {{'a', "ip_blacklist.lst", ip_line}}, true, "none", 'u'},
        {"a linked rules.enabled enables nothing", Step::kUserRules,
         {{'a', "enabled-elsewhere", "require_helo\n"},
          {'u', "control/rules.enabled", "->enabled-elsewhere"}},
         true, "none", 'u', false},
        // Block maps at both levels.
        {"administrator's maps", Step::kGlobalMaps,
         {{'a', "control/qbl.enabled", "37\n43\n45\n"}, {'a', "control/qbl.flagonly", "37\n"}},
         true, "block_list (37,45)", 'a'},
        {"administrator's maps, all flag-only", Step::kGlobalMaps,
         {{'a', "control/qbl.enabled", "37\n45\n"}, {'a', "control/qbl.flagonly", "45\n37\n"}},
         true, "block_list (37,45) flag-only", 'a'},
        {"a map that does not hold the IP", Step::kGlobalMaps,
         {{'a', "control/qbl.enabled", "43\n"}}, true, "none", 'a'},
        {"user's maps and flag-only list", Step::kUserMaps,
         {{'u', "control/qbl.enabled", "45\n37\n"}, {'u', "control/qbl.flagonly", "37\n45\n"},
          {'a', "control/qbl.enabled", "43\n"}},
         true, "block_list (45,37) flag-only", 'u'},
        {"the administrator's flag-only list is not the user's", Step::kUserMaps,
         {{'u', "control/qbl.enabled", "45\n"}, {'a', "control/qbl.flagonly", "45\n"}}, true,
         "block_list (45)", 'u'},
        {"a user's map name is a list number or nothing", Step::kUserMaps,
         {{'u', "control/qbl.enabled", "../evil\n/var/cache/evil\n43\n"}}, true, "none", 'u'},
        // DNS block lists: the first listing zone that is not flag-only names the hit.
        {"first listing zone", Step::kDnsLists,
         {{'a', "rbl.enabled", "clean.test\nlisted.test\nother.test\n"}}, true,
         "block_rbl_lists (listed.test)", 'u'},
        {"past a flag-only zone", Step::kDnsLists,
         {{'a', "rbl.enabled", "clean.test\nlisted.test\nother.test\n"},
          {'a', "control/rbl.flagonly", "LISTED.test\n"}},
         true, "block_rbl_lists (other.test)", 'u'},
        {"zones in control/ are not the enabled list", Step::kDnsLists,
         {{'a', "control/rbl.enabled", "listed.test\n"}}, true, "none", 'u'},
        // The exemption passes.
        {"administrator's white list", Step::kGlobalExempt, {{'a', "ip_whitelist.lst", ip_line}},
         true, "ip_whitelist without notice", 'a'},
        {"the user's white list is not the administrator's", Step::kGlobalExempt,
         {{'u', "ip_whitelist.lst", ip_line}}, false, "none", 'a'},
        {"the administrator level first", Step::kExempt,
         {{'a', "to_whitelist.lst", "ann@hosted.example\n"},
          {'u', "from_whitelist.lst", "*@sender.example\n"}},
         true, "to_whitelist without notice", 'a'},
        {"then the user's, its notice kept", Step::kExempt,
         {{'u', "from_whitelist.lst", "*@SENDER.example\n"}}, true, "from_whitelist", 'u'},
        {"the user's flag-only list applies to the user's white list", Step::kExempt,
         {{'u', "ip_whitelist.lst", ip_line}, {'u', "control/rules.flagonly", "ip_whitelist\n"}},
         true, "ip_whitelist flag-only", 'u'},
        {"nothing exempts", Step::kExempt, {{'a', "from_whitelist.lst", "other@sender.example\n"}},
         false, "none", 'u'},
        {"a recipient who disabled filtering", Step::kDisabled,
         {{'u', "to_whitelist.lst", "*@hosted.example\n"}}, true, "to_whitelist", 'u'},
        {"only the recipient's own list disables", Step::kDisabled,
         {{'a', "to_whitelist.lst", "*@hosted.example\n"},
          {'u', "from_whitelist.lst", "*@sender.example\n"}},
         false, "none", 'u'},
        {"a linked white list disables nothing", Step::kDisabled,
         {{'a', "everyone.lst", "*@hosted.example\n"}, {'u', "to_whitelist.lst", "->everyone.lst"}},
         false, "none", 'u'},
        {"administrator's black list, even when flag-only", Step::kBlacklist,
         {{'a', "ip_blacklist.lst", ip_line}, {'a', "control/rules.flagonly", "ip_blacklist\n"}},
         true, "ip_blacklist", 'a'},
        {"country black list", Step::kBlacklist, {{'a', "country_blacklist.lst", "de\n"}}, true,
         "country_blacklist", 'a'},
        {"enabled rules are not black lists", Step::kBlacklist,
         {{'a', "control/rules.enabled", "require_helo\n"}, {'u', "ip_blacklist.lst", ip_line}},
         false, "none", 'a', false},
    };
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        dns.add("7.2.0.192.listed.test", DnsRecord::a("127.0.0.2"));
        dns.add("7.2.0.192.other.test", DnsRecord::a("127.0.0.3"));
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            // Built anew for each row, so no file or link of one row can influence the next.
            const Installation site(row.files);
            ruletest::State state = message();
            // A null text clears the field that message() has filled.
            if (!row.helo) set_text(state->helo, nullptr);
            // Every pass starts at the user's level, as a previous step may have left it.
            site.trees.at_user_level(state.get());
            const qv_tree *alice = &site.alice;
            // Same order as Step, whose value picks the entry. The lambdas bring the user-level
            // calls, which need Alice's tree as well, to the one signature that takes just the
            // state.
            const std::function<bool(smtp_state *)> steps[] = {
                global_spam_hit,
                [&](smtp_state *s) { return user_rules(s, alice); },
                global_qbl,
                [&](smtp_state *s) { return user_maps(s, alice); },
                global_rbl,
                global_exempt,
                [&](smtp_state *s) { return is_exempt(s, alice); },
                [&](smtp_state *s) { return is_disabled_recipient_user(s, alice); },
                is_smtp_blacklist,
            };
            // Started after the set-up, so the dump of a failed row shows the messages of the step
            // itself.
            LogCapture log;
            EXPECT_EQ(steps[static_cast<int>(row.step)](state.get()), row.result) << log.dump();
            EXPECT_EQ(hit(state.get()), row.hit) << log.dump();
            // The state began at the user's level, so 'a' proves that the pass switched it. The
            // DNS list rows expect 'u', as global_rbl() leaves the level alone, and is_exempt()
            // ends at 'u' whenever the administrator's lists did not match.
            EXPECT_EQ(level(state.get()), row.level);
        }
    });
}

TEST_F(Engine, PassesWithoutAUser) {
    QV_RUN_WITH_DNS([](DnsServer &) {
        const Installation site({{'a', "from_whitelist.lst", "*@sender.example\n"},
                                 {'u', "to_whitelist.lst", "*@hosted.example\n"}});
        // A tree without a home directory must count as no user, just like a null pointer; the
        // loop runs both through the same checks.
        const qv_tree no_home{nullptr, 0};
        for (const qv_tree *user : {static_cast<const qv_tree *>(nullptr), &no_home}) {
            ruletest::State state = message();
            // Alice's white list would match this recipient, so false shows that her files are not
            // consulted when no user is given.
            EXPECT_FALSE(is_disabled_recipient_user(state.get(), user));
            EXPECT_EQ(hit(state.get()), "none");
            // This sender is not on the administrator's white list, so the pass gets beyond that
            // level and has to cope with the missing user. With the first sender restored below,
            // the administrator's list exempts the message before a user matters.
            set_text(state->mail_from, "other@elsewhere.example");
            EXPECT_FALSE(is_exempt(state.get(), user));
            set_text(state->mail_from, "news@sender.example");
            EXPECT_TRUE(is_exempt(state.get(), user));
            EXPECT_EQ(hit(state.get()), "from_whitelist without notice");
        }
        // Capturing starts here, so the count below covers just the five calls with a null state.
        // Four of them decline without an error, and global_spam_hit() logs the one that is
        // expected.
        LogCapture log;
        EXPECT_FALSE(global_exempt(nullptr));
        EXPECT_FALSE(is_exempt(nullptr, &site.alice));
        EXPECT_FALSE(is_disabled_recipient_user(nullptr, &site.alice));
        EXPECT_FALSE(is_smtp_blacklist(nullptr));
        EXPECT_FALSE(global_spam_hit(nullptr));
        EXPECT_EQ(log.messages(3).size(), 1u) << log.dump();  // the runner's error alone
    });
}

// --- Connect, end-of-data and AUTH stages ------------------------------------------------------

TEST_F(Engine, ConnectStage) {
    QV_RUN_WITH_DNS([](DnsServer &) {
        // The unknown name "nope" stands first on purpose: the run has to log it and go on to
        // require_helo.
        const Installation site({{'a', "ip_whitelist.lst", "192.0.2.7\n"},
                                 {'a', "control/connect_rules.enabled", "nope\nrequire_helo\n"}});
        ruletest::State listed = message();
        EXPECT_TRUE(is_connect_exempt(listed.get()));
        EXPECT_STREQ(listed->spam_hit, "ip_whitelist");
        // At this stage the IP white list leaves a notice with its hit, whereas global_exempt()
        // records the same rule without one.
        EXPECT_STREQ(listed->rejection, "whitelisted");
        ruletest::State other = message("198.51.100.9");
        EXPECT_FALSE(is_connect_exempt(other.get()));
        EXPECT_EQ(hit(other.get()), "none");
        // The connect rules of the control file, with the process's rules.
        set_text(other->helo, nullptr);
        // A stale flag from an earlier step. The expected hit has no "flag-only", so the run must
        // have cleared it.
        other->flag_only = 1;
        LogCapture log;
        EXPECT_TRUE(run_connect_checks(other.get(), nullptr));
        EXPECT_EQ(hit(other.get()), "require_helo");
        // The whole list of errors is compared, so the unknown rule has to be reported once and
        // nothing else may be.
        EXPECT_EQ(log.messages(3),
                  std::vector<std::string>{"Rule definition does not exist for [nope] rule"});
    });
}

TEST_F(Engine, EndOfDataStage) {
    struct Row {
        const char *what;
        std::vector<File> files;
        // Goes into the state's ndr field. With the recipient count fixed at 2, it alone decides
        // whether fake_bounce_multi_rcpts fires.
        bool bounce;
        const char *subject;
        bool result;
        const char *hit;
        int missing_rule_errors = 0;
    };
    // Most files end without a line break, because here a final one yields an additional, empty
    // rule name that is logged as unknown; one row has it to pin that down. The row for enabled
    // rules first sets up both a bounce and a matching subject, so the hit shows which rule came
    // first. A rule found in both control files rejects, as the enabled list outweighs the flagged
    // one.
    const Row rows[] = {
        {"the header black lists run without data_rules.enabled",
         {{'a', "subject_header_blacklist.lst", "contains:offer\n"}}, false, "Special OFFER",
         true, "subject_header_blacklist"},
        {"a trailing empty line is one unknown rule",
         {{'a', "control/data_rules.enabled", "fake_bounce_multi_rcpts\n"},
          {'a', "subject_header_blacklist.lst", "contains:offer\n"}},
         false, "offer", true, "subject_header_blacklist", 1},
        {"enabled rules run first", {{'a', "control/data_rules.enabled", "fake_bounce_multi_rcpts"},
                                      {'a', "subject_header_blacklist.lst", "contains:offer\n"}},
         true, "offer", true, "fake_bounce_multi_rcpts"},
        {"a rule in both lists rejects",
         {{'a', "control/data_rules.enabled", "fake_bounce_multi_rcpts"},
          {'a', "control/data_rules.flagged", "fake_bounce_multi_rcpts"}},
         true, nullptr, true, "fake_bounce_multi_rcpts"},
        {"flagged rules only flag", {{'a', "control/data_rules.flagged", "fake_bounce_multi_rcpts"}},
         true, nullptr, true, "fake_bounce_multi_rcpts flag-only"},
        {"nothing fires", {{'a', "control/data_rules.flagged", "fake_bounce_multi_rcpts"}}, false,
         "offer", false, "none"},
    };
    QV_RUN_WITH_DNS([&](DnsServer &) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const Installation site(row.files);
            ruletest::State state = message();
            state->state = SMTP_STAGE_DATAEND;
            state->ndr = row.bounce;
            state->rcpt_count = 2;
            set_text(state->subject_header, row.subject);
            // Left set as if by an earlier step; the rows whose hit lacks "flag-only" fail if the
            // run does not reset it.
            state->flag_only = 1;
            LogCapture log;
            // The result tells whether a rule fired, not whether the run took place: the last row
            // runs its checks and still expects false.
            EXPECT_EQ(run_data_checks(state.get()), row.result) << log.dump();
            EXPECT_EQ(hit(state.get()), row.hit);
            int missing = 0;
            for (const std::string &error : log.messages(3)) {
                // Counts just the errors with an empty rule name, the trace of a final line break
                // in data_rules.enabled.
                missing += error == "Rule definition does not exist for [] rule";
            }
            EXPECT_EQ(missing, row.missing_rule_errors) << log.dump();
        }
    });
}

TEST_F(Engine, EndOfDataExemption) {
    struct Row {
        const char *what;
        std::vector<File> files;
        // These fill the state's recipient list. The single rcpt_to set by message() stays beside
        // it and does not count as a recipient here, as the row without recipients shows.
        std::vector<const char *> recipients;
        // With labels the hit tells which kind of list matched: "_user" is added for recipients,
        // "_global" for the client IP and the sender.
        bool labels;
        const char *hit;  // "none": not exempt
    };
    const char *both = "ann@hosted.example\nbob@hosted.example\n";
    // Recipients exempt a message only when the list is not empty and each one is white-listed,
    // since one exemption would cover them all. An empty address fails even against "*". The
    // client IP is decided before the recipients: in its row both lists match and the hit names
    // the IP. A white-listed sender needs no recipients.
    const Row rows[] = {
        {"one recipient of two", {{'a', "to_whitelist.lst", "ann@hosted.example\n"}},
         {"ann@hosted.example", "bob@hosted.example"}, false, "none"},
        {"both recipients", {{'a', "to_whitelist.lst", both}},
         {"ann@hosted.example", "bob@hosted.example"}, false, "to_whitelist"},
        {"both recipients, labelled", {{'a', "to_whitelist.lst", both}},
         {"bob@hosted.example", "ann@hosted.example"}, true, "to_whitelist_user"},
        {"no recipient is not every recipient", {{'a', "to_whitelist.lst", both}}, {}, false,
         "none"},
        {"an empty recipient is not white-listed", {{'a', "to_whitelist.lst", "*\n"}}, {""},
         false, "none"},
        {"client IP", {{'a', "ip_whitelist.lst", "192.0.2.7\n"}, {'a', "to_whitelist.lst", both}},
         {"ann@hosted.example"}, true, "ip_whitelist_global"},
        {"sender", {{'a', "from_whitelist.lst", "*@sender.example\n"}}, {}, false,
         "from_whitelist"},
        {"sender, labelled", {{'a', "from_whitelist.lst", "*@sender.example\n"}}, {}, true,
         "from_whitelist_global"},
    };
    QV_RUN_WITH_DNS([&](DnsServer &) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const Installation site(row.files);
            ruletest::State state = message();
            state->state = SMTP_STAGE_DATAEND;
            for (const char *recipient : row.recipients) {
                // The size counts the terminating zero, so the empty recipient is still an entry
                // of size 1.
                hf_append_list_entry(&state->rcpt_list, recipient, strlen(recipient) + 1, true);
            }
            // Kept to compare the pointer itself afterwards. Even if the check puts each recipient
            // into rcpt_to in turn, the state must come back with the same string it had before.
            char *const rcpt_to = state->rcpt_to;
            EXPECT_EQ(is_data_exempt(state.get(), row.labels), strcmp(row.hit, "none") != 0);
            EXPECT_EQ(hit(state.get()), row.hit);
            if (state->spam_hit != nullptr) {
                EXPECT_STREQ(state->rejection, "whitelisted");
            }
            EXPECT_EQ(state->rcpt_to, rcpt_to);
            EXPECT_STREQ(state->rcpt_to, "ann@hosted.example");
        }
    });
}

TEST_F(Engine, AuthStage) {
    struct Row {
        const char *what;
        std::vector<File> files;
        const char *ip;
        const char *country;
        bool skip_providers;
        const char *hit;  // "none": nothing fired
    };
    const std::vector<File> providers_on = {{'a', "control/block_auth_azure", "1"},
                                            {'a', "control/block_auth_tarn", "1"}};
    // Takes the list by value and puts the two switch files behind the row's own, so providers_on
    // stays unchanged for the next row.
    auto with = [&](std::vector<File> files) {
        files.insert(files.end(), providers_on.begin(), providers_on.end());
        return files;
    };
    const Row rows[] = {
        {"a denied country", {{'a', "control/country_auth.acl", "FR:deny\n"}}, "192.0.2.7", "FR",
         false, "country_auth"},
        {"a denied country, providers skipped", {{'a', "control/country_auth.acl", "FR:deny\n"}},
         "192.0.2.7", "FR", true, "country_auth"},
        {"an allowed country", {{'a', "control/country_auth.acl", "FR:deny\n"}}, "192.0.2.7",
         "DE", false, "none"},
        {"the first provider in order", with({}), "198.51.100.9", "DE", false, "block_auth_azure"},
        {"the network block list", with({}), "192.0.2.7", "DE", false, "block_auth_tarn"},
        {"providers skipped", with({}), "198.51.100.9", "DE", true, "none"},
        {"a switch that does not hold 1 is off",
         {{'a', "control/block_auth_azure", "2"}, {'a', "control/block_auth_tarn", "1"}},
         "198.51.100.9", "DE", false, "block_auth_tarn"},
    };
    QV_RUN_WITH_DNS([&](DnsServer &) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            const Installation site(row.files);
            // Map 44 holds what 43 holds: the address space of a cloud provider.
            qvtest::BlockMapWriter cloud;
            cloud.add("198.51.100.0/24");
            cloud.write(site.trees.root.path("/var/cache/qbl/44"));
            ruletest::State state = message(row.ip);
            state->state = SMTP_STAGE_AUTH;
            set_text(state->country, row.country);
            set_text(state->auth_user, "ann@hosted.example");
            // One flag drives the return value and the check of the notice, so result and hit
            // cannot disagree unnoticed.
            const bool fired = strcmp(row.hit, "none") != 0;
            EXPECT_EQ(run_auth_checks(state.get(), row.skip_providers), fired);
            EXPECT_EQ(hit(state.get()), row.hit);
            if (fired) {
                // The country rule and the provider rules must leave the same text, which
                // therefore does not reveal the rule that fired.
                EXPECT_STREQ(state->rejection, "authorization failed");
            }
        }
    });
}

TEST_F(Engine, AuthExemption) {
    struct Row {
        std::vector<File> files;
        bool user;
        const char *hit;
    };
    // In the first row both of the administrator's lists match and the IP list names the hit, so
    // it is consulted before the user list. The fourth row repeats Alice's IP list at the
    // administrator's level, where it must not count.
    const Row rows[] = {
        {{{'a', "ip_auth_whitelist.lst", "192.0.2.7\n"},
          {'a', "user_auth_whitelist.lst", "*@hosted.example\n"}},
         false, "ip_auth_whitelist"},
        {{{'u', "user_auth_whitelist.lst", "ann@*\n"}}, true, "user_auth_whitelist"},
        {{{'u', "ip_auth_whitelist.lst", "192.0.2.7\n"}}, true, "ip_auth_whitelist"},
        {{{'u', "ip_auth_whitelist.lst", "192.0.2.7\n"}}, false, "none"},
        {{}, true, "none"},
    };
    QV_RUN_WITH_DNS([&](DnsServer &) {
        for (const Row &row : rows) {
            const Installation site(row.files);
            ruletest::State state = message();
            set_text(state->auth_user, "ann@hosted.example");
            // is_auth_exempt() gets no tree to read, so the level of the state decides whose lists
            // apply and has to be set beforehand.
            if (row.user) site.trees.at_user_level(state.get());
            EXPECT_EQ(is_auth_exempt(state.get()), strcmp(row.hit, "none") != 0) << row.hit;
            EXPECT_EQ(hit(state.get()), row.hit);
        }
        // Six entry points get a null state. Each has to return false with one message at level 7
        // and no error, unlike global_spam_hit(), which logs an error for it.
        LogCapture log;
        EXPECT_FALSE(is_auth_exempt(nullptr));
        EXPECT_FALSE(run_auth_checks(nullptr, false));
        EXPECT_FALSE(is_connect_exempt(nullptr));
        EXPECT_FALSE(run_connect_checks(nullptr, nullptr));
        EXPECT_FALSE(is_data_exempt(nullptr, true));
        EXPECT_FALSE(run_data_checks(nullptr));
        EXPECT_TRUE(log.messages(3).empty()) << log.dump();
        EXPECT_EQ(log.messages(7).size(), 6u) << log.dump();
    });
}

// --- Replay ------------------------------------------------------------------------------------

TEST_F(Engine, ReplayOfARecipient) {
    QV_RUN_WITH_DNS([](DnsServer &) {
        // The sender is on the administrator's black list, yet the replay is expected to report
        // require_helo alone. The maps to replay come from qbl/lists_to_update; there is no
        // control/qbl.enabled here.
        const Installation site({{'a', "from_blacklist.lst", "*@sender.example\n"},
                                 {'a', "qbl/lists_to_update", "37\n43\n45\n"}});
        ruletest::State state = message();
        set_text(state->helo, nullptr);
        Names rules_hit;
        Names maps_hit;
        // The replay collects the names of what fires in a list and does not record a hit. Maps 37
        // and 45 hold the client and 43 does not, hence "37,45", and the state must still show
        // "none" afterwards.
        EXPECT_TRUE(run_all_spam_checks(state.get(), rule_list, rules_hit.out()));
        EXPECT_TRUE(run_all_qbl_checks(state.get(), rule_list, maps_hit.out()));
        EXPECT_EQ(rules_hit.joined(), "require_helo");
        EXPECT_EQ(maps_hit.joined(), "37,45");
        EXPECT_EQ(hit(state.get()), "none");
        // An IPv6 client: "block_lists" does not admit it, the list passed in stays.
        ruletest::State v6 = message("2001:db8::7");
        // Filled in advance so that clearing or extending the list would show. The call still
        // returns true, so the return value does not tell whether the maps were looked up.
        Names untouched("x");
        EXPECT_TRUE(run_all_qbl_checks(v6.get(), rule_list, untouched.out()));
        EXPECT_EQ(untouched.joined(), "x");
    });
}

}  // namespace
