/*
 * Calls the rule hooks one by one on hand-built states and checks the boolean each returns, often
 * with the log lines it leaves. The fixtures fill a test tree with what the hooks read: lists at
 * two levels, pattern files, or provider switches and block maps. A case writes its files first,
 * makes a state with client_state, moves it to the user level where wanted, gives it its values
 * and then hands it to the hook. The provider checks by name also keep their lookup result in the
 * state, so those tests either plant a finished result or count the queries at a test DNS server.
 */
#include "engine/quorvane-spam-hooks.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/engine/rule_rig.h"
#include "tests/support/blockmap_writer.h"
#include "tests/support/dns_server.h"
#include "tests/support/range_file.h"

namespace {

using qvtest::DnsAnswer;
using qvtest::DnsRecord;
using qvtest::DnsServer;
using qvtest::LogCapture;
using ruletest::client_state;
using ruletest::ptr_names;
using ruletest::set_text;
using ruletest::State;
using ruletest::text_list;
using ruletest::Trees;

// The level whose lists a row expects to be read. A state from client_state is at the
// administrator level, and at_user_level has to be called to move it.
enum class Level { admin, user };

// The lists of both levels: the administrator's and Alice's say different things, so that each
// row shows which level a hook read.
class ListHooks : public testing::Test, public Trees {
protected:
    // The test framework builds a new fixture for each test, so these lists are written afresh and
    // a test may add or remove files without touching its neighbours.
    ListHooks() {
        // The TAB line holds the text "our friends", which the table later uses as a sender: it
        // must not match, because a line starting with a TAB belongs to the entry above it.
        admin("from_whitelist.lst", "# friends\n*@friend.example\n\tour friends\n");
        admin("from_blacklist.lst", "spammer@bad.example\n*@junk.example\n");
        // The blanks around the first entry must be trimmed before the comparison. "#hash.example"
        // is a real entry in this list, while the TAB line is skipped, so the two comment forms
        // are told apart.
        admin("helo_blacklist.lst", "  bad-helo.example  \n#hash.example\n\tcomment.example\n");
        admin("hostname_blacklist.lst", "*.dialup.example\n");
        admin("ip_whitelist.lst", "2001:DB8::5\n192.0.2.5\n");
        admin("ip_blacklist.lst", "198.51.100.7\n");
        admin("country_blacklist.lst", "cn\n");
        admin("to_whitelist.lst", "postmaster@*\n");
        // One entry has no dot and one has, because both forms are allowed: "exe" has to find
        // "setup.EXE" and ".scr" has to find "screen.scr".
        admin("attachment_extensions_blacklist.lst", "exe\n.scr\n");
        user("from_blacklist.lst", "*@alice-hates.example\n");
        user("ip_blacklist.range",
             qvtest::range_file_bytes({{"203.0.113.10", "203.0.113.20", "her range"}}));
        user("ip_whitelist.range", qvtest::range_file_bytes({{"192.0.2.64", "192.0.2.127"}}));
        user("country_blacklist.lst", "RU\n");
    }
};

TEST_F(ListHooks, EachSlotReadsItsListAtTheStatesLevel) {
    struct Case {
        const char *name;
        rule_hook hook;
        Level level;
        // Fills in the one value the row is about. A setter that does nothing stands for a value
        // that is missing.
        std::function<void(smtp_state *)> set;
        bool listed;
    };
    // The lambda keeps the bare pointer. That works because the rows pass string literals, which
    // live as long as the program; a temporary string's c_str() would dangle by the time the row
    // runs.
    auto sender = [](const char *v) { return [v](smtp_state *s) { set_text(s->mail_from, v); }; };
    auto ip = [](const char *v) {
        return [v](smtp_state *s) {
            set_text(s->ip_addr, v);
            s->ipv6 = strchr(v, ':') != nullptr;
        };
    };
    // Many entries appear twice, once where they must hit and once where they must not.
    // "x@alice-hates.example" is listed at the user level and not at the administrator's, so a
    // hook that ignored the level would fail one of the two rows. Near misses check how values are
    // compared: country "c" is a mere prefix of "cn", and "exe.txt" contains "exe" but does not
    // end with it.
    const Case cases[] = {
        {"sender on the white list, letter case ignored", fromwhitelist_hook, Level::admin,
         sender("Ann@FRIEND.example"), true},
        {"the comment of an entry is no entry", fromwhitelist_hook, Level::admin,
         sender("our friends"), false},
        {"the user level has no white list", fromwhitelist_hook, Level::user,
         sender("ann@friend.example"), false},
        {"wildcard black list entry", fromblacklist_hook, Level::admin, sender("x@junk.example"),
         true},
        {"the user's black list", fromblacklist_hook, Level::user, sender("x@alice-hates.example"),
         true},
        {"the user's entry is not the administrator's", fromblacklist_hook, Level::admin,
         sender("x@alice-hates.example"), false},
        {"From: header address", headerfromblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->from_header_addr, "spammer@bad.example"); }, true},
        {"the envelope sender is not the From: header", headerfromblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->mail_from, "spammer@bad.example"); }, false},
        {"HELO line trimmed", heloblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->helo, "bad-helo.example"); }, true},
        {"'#' starts no comment in the HELO list", heloblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->helo, "#hash.example"); }, true},
        {"a TAB line is a comment in the HELO list", heloblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->helo, "comment.example"); }, false},
        {"no HELO", heloblacklist_hook, Level::admin, [](smtp_state *) {}, false},
        {"second reverse name listed", hostnameblacklist_hook, Level::admin,
         [](smtp_state *s) { s->ptr_list = ptr_names({"mail.good.example", "h1.dialup.example"}); },
         true},
        {"no reverse name listed", hostnameblacklist_hook, Level::admin,
         [](smtp_state *s) { s->ptr_list = ptr_names({"mail.good.example"}); }, false},
        {"IPv6 in another letter case", ipwhitelist_hook, Level::admin, ip("2001:db8::5"), true},
        {"IPv4 white list line", ipwhitelist_hook, Level::admin, ip("192.0.2.5"), true},
        {"IPv4 in the user's white range", ipwhitelist_hook, Level::user, ip("192.0.2.100"), true},
        {"the user's range is not read at the administrator level", ipwhitelist_hook, Level::admin,
         ip("192.0.2.100"), false},
        {"IPv4 black list line", ipblacklist_hook, Level::admin, ip("198.51.100.7"), true},
        {"IPv4 in the user's black range", ipblacklist_hook, Level::user, ip("203.0.113.15"),
         true},
        {"outside the user's black range", ipblacklist_hook, Level::user, ip("203.0.113.21"),
         false},
        {"range listed at the user level only", ipblacklist_hook, Level::admin,
         ip("203.0.113.15"), false},
        {"country, letter case ignored", countryblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->country, "CN"); }, true},
        {"the user's country", countryblacklist_hook, Level::user,
         [](smtp_state *s) { set_text(s->country, "ru"); }, true},
        {"a country is compared whole", countryblacklist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->country, "c"); }, false},
        {"no country", countryblacklist_hook, Level::admin, [](smtp_state *) {}, false},
        {"recipient wildcard", towhitelist_hook, Level::admin,
         [](smtp_state *s) { set_text(s->rcpt_to, "postmaster@example.com"); }, true},
        {"second attachment blacklisted", attachmentblacklist_hook, Level::admin,
         [](smtp_state *s) { s->attachments_list = text_list({"notes.txt", "setup.EXE"}); },
         true},
        {"dotted entry", attachmentblacklist_hook, Level::admin,
         [](smtp_state *s) { s->attachments_list = text_list({"screen.scr"}); }, true},
        {"no attachment blacklisted", attachmentblacklist_hook, Level::admin,
         [](smtp_state *s) { s->attachments_list = text_list({"notes.txt", "exe.txt"}); },
         false},
        {"no attachments", attachmentblacklist_hook, Level::admin, [](smtp_state *) {}, false},
    };
    // Each row gets its own state, so a value set by one row cannot decide the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state = client_state("192.0.2.200");
        if (c.level == Level::user) at_user_level(state.get());
        c.set(state.get());
        EXPECT_EQ(c.hook(state.get()), c.listed);
    }
}

// Goes through three kinds of missing input in turn: no state at all, a state lacking the value a
// hook needs, and a state that has been reset.
TEST_F(ListHooks, MissingValuesAndStates) {
    // A new hook belongs in this array too. The list is written by hand, and a hook left out of it
    // is not tested with a null state.
    const rule_hook all[] = {
        dynaregex_hook,        spamregex_hook,         confirmedregex_hook,
        fromwhitelist_hook,    fromblacklist_hook,     headerfromblacklist_hook,
        heloblacklist_hook,    hostnameblacklist_hook, ipwhitelist_hook,
        ipblacklist_hook,      countryblacklist_hook,  towhitelist_hook,
        ipauthwhitelist_hook,  userauthwhitelist_hook, attachmentblacklist_hook,
        authamazon_hook,       authazure_hook,         authgoogle_hook,
        authtarn_hook,
    };
    for (rule_hook hook : all) {
        // The capture is made anew for each hook, and the vector is compared whole: one "Invalid
        // argument" line passes, while none, or a second one from a deeper call, fails.
        LogCapture log;
        EXPECT_FALSE(hook(nullptr));
        EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"}) << log.dump();
    }

    // An empty sender, recipient or IP is an error of the hooks that need it; the others
    // answer without one.
    struct Case {
        const char *name;
        rule_hook hook;
        const char *error;  // the error line's message, or NULL for none
        const char *debug;  // a debug line that must be there, or NULL
    };
    // The first five rows are values whose absence is an error. In the others absence is normal
    // input: the hook answers false without an error line, and some of them give a debug line as
    // the reason.
    const Case cases[] = {
        {"empty sender, white list", fromwhitelist_hook, "Invalid argument", nullptr},
        {"empty sender, black list", fromblacklist_hook, "Invalid argument", nullptr},
        {"no recipient", towhitelist_hook, "Invalid argument", nullptr},
        {"no IP, white list", ipwhitelist_hook, "Invalid argument", nullptr},
        {"no IP, black list", ipblacklist_hook, "Invalid argument", nullptr},
        {"no From: header address", headerfromblacklist_hook, nullptr,
         "Nothing to check as from header address is NULL or empty"},
        {"no attachments", attachmentblacklist_hook, nullptr,
         "Nothing to check as attachments list is NULL or empty"},
        {"no IP, authentication white list", ipauthwhitelist_hook, nullptr,
         "IP is empty or NULL-nothing to check"},
        {"no user, authentication white list", userauthwhitelist_hook, nullptr,
         "Authentication user is empty or NULL-nothing to check"},
        {"no HELO", heloblacklist_hook, nullptr, nullptr},
        {"no reverse names", hostnameblacklist_hook, nullptr, nullptr},
        {"no country", countryblacklist_hook, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state = client_state(nullptr);
        // Sets the sender to an empty string, so the sender rows test a value that is present but
        // has no characters.
        set_text(state->mail_from, "");
        LogCapture log;
        EXPECT_FALSE(c.hook(state.get()));
        const std::vector<std::string> errors = log.messages(3);
        // With no error expected, the list of error lines must be empty, so a hook that answers
        // false correctly but logs an error on the way still fails.
        EXPECT_EQ(errors, c.error != nullptr ? std::vector<std::string>{c.error}
                                              : std::vector<std::string>{})
            << log.dump();
        if (c.debug != nullptr) {
            EXPECT_TRUE(log.contains(c.debug)) << log.dump();
        }
    }

    // A state without a check context reads no list at all.
    State state = client_state("198.51.100.7");
    reset_smtp_state(state.get());
    LogCapture log;
    EXPECT_FALSE(ipblacklist_hook(state.get()));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"}) << log.dump();
}

// These two lists differ from the other white lists: a state at the user level is checked against
// the administrator's entries as well as the user's own. The reverse does not hold, so the user's
// entries count for nothing at the administrator level.
TEST_F(ListHooks, AuthenticationWhiteListsReadBothLevels) {
    admin("ip_auth_whitelist.lst", "198.51.100.1\n");
    admin("ip_auth_whitelist.range",
          qvtest::range_file_bytes({{"198.51.100.32", "198.51.100.63"}}));
    admin("user_auth_whitelist.lst", "admin@*\n");
    user("ip_auth_whitelist.range", qvtest::range_file_bytes({{"203.0.113.1", "203.0.113.9"}}));
    // Written in lower case and looked up as "2001:DB8::7", so the match must ignore letter case
    // in IPv6 text.
    user("ip_auth_whitelist.lst", "2001:db8::7\n");
    user("user_auth_whitelist.lst", "ann@alice.example\n");
    struct Case {
        const char *name;
        rule_hook hook;
        const char *value;  // the IP or the authenticated user
        bool user_level;
        bool listed;
    };
    const Case cases[] = {
        {"administrator's line", ipauthwhitelist_hook, "198.51.100.1", false, true},
        {"administrator's range", ipauthwhitelist_hook, "198.51.100.40", false, true},
        {"administrator's entries count at the user level", ipauthwhitelist_hook,
         "198.51.100.40", true, true},
        {"user's range", ipauthwhitelist_hook, "203.0.113.5", true, true},
        {"user's range, administrator level", ipauthwhitelist_hook, "203.0.113.5", false, false},
        {"user's IPv6 line", ipauthwhitelist_hook, "2001:DB8::7", true, true},
        {"nowhere", ipauthwhitelist_hook, "203.0.113.50", true, false},
        {"administrator's wildcard", userauthwhitelist_hook, "admin@example.com", true, true},
        {"user's entry", userauthwhitelist_hook, "ann@alice.example", true, true},
        {"user's entry, administrator level", userauthwhitelist_hook, "ann@alice.example", false,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state = client_state("192.0.2.1");
        if (c.user_level) at_user_level(state.get());
        // The hook decides which field receives the value. Whatever is not the IP hook falls into
        // the else branch and gets it as the authenticated user, so a row for a third hook would
        // need a branch of its own.
        if (c.hook == ipauthwhitelist_hook) {
            set_text(state->ip_addr, c.value);
        } else {
            set_text(state->auth_user, c.value);
        }
        LogCapture log;
        EXPECT_EQ(c.hook(state.get()), c.listed);
        // Expected in hits and misses and at both levels, which shows that the administrator's
        // list is consulted even for a user-level state. The value is logged as it was given, with
        // its letter case unchanged.
        EXPECT_TRUE(log.contains(std::string("checking for entry [") + c.value +
                                 "] at global-level"))
            << log.dump();
    }
}

// The function answers in the manner of strcmp: 0 is a match and 1 is none. It compares the entry
// with the tail of the name. For "mypdf" the last three characters equal "pdf", giving 0, but the
// last four are "ypdf", which differs from ".pdf" and gives 1. An entry longer than the name, such
// as "report.pdf" against "pdf", cannot match.
TEST(AttachmentMatch, EndsWithTheEntryWithoutRegardToCase) {
    struct Case {
        const char *entry;
        const char *name;
        int result;
    };
    const Case cases[] = {
        {"pdf", "report.PDF", 0},  {".pdf", "report.PDF", 0}, {"PDF", "mypdf", 0},
        {".pdf", "mypdf", 1},      {"pdf", "pdf", 0},         {"report.pdf", "pdf", 1},
        {"pdf", "report.pdf.zip", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(__attachment_match(c.entry, c.name), c.result) << c.entry << " " << c.name;
    }
    LogCapture log;
    // An empty text is the tail of any name, so an empty entry has to be refused explicitly or it
    // would match every attachment. This call and the null name below each log one error, hence
    // the two lines expected at the end.
    EXPECT_EQ(__attachment_match("", "a.pdf"), 1);
    EXPECT_EQ(__attachment_match("pdf", nullptr), 1);
    EXPECT_EQ(log.messages(3).size(), 2u) << log.dump();
}

// Whatever Alice plants in her tree in place of a list or range file, the hooks, run as root,
// neither read through it nor wait on it: the value listed in the administrator's root-only file
// behind it is never found.
TEST_F(ListHooks, PlantedFilesInTheUsersTreeListNothing) {
    // Giving a file to another owner needs root, and so does the premise of the test: the hooks
    // must have the rights to read the secret files and still not use them.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of other owners";
    const std::string secret_list = admin("secret.lst", "198.51.100.200\nx@secret.example\n");
    const std::string secret_range =
        admin("secret.range", qvtest::range_file_bytes({{"198.51.100.192", "198.51.100.255"}}));
    // Mode 0600 keeps the secrets from other users but not from root, so file permissions alone do
    // not stop the hooks from reading them.
    chmod(secret_list.c_str(), 0600);
    chmod(secret_range.c_str(), 0600);
    struct Target {
        const char *file;
        rule_hook hook;
        const char *secret;
    };
    // Each target is paired with a secret in its own format, text for a .lst and range bytes for a
    // .range. With the wrong format a hook that did follow the plant might find nothing, and the
    // test would pass for the wrong reason. The pointers refer to the two strings above, which
    // must outlive this table.
    const Target targets[] = {
        {"ip_blacklist.lst", ipblacklist_hook, secret_list.c_str()},
        {"ip_blacklist.range", ipblacklist_hook, secret_range.c_str()},
        {"ip_whitelist.range", ipwhitelist_hook, secret_range.c_str()},
        {"ip_auth_whitelist.lst", ipauthwhitelist_hook, secret_list.c_str()},
        {"ip_auth_whitelist.range", ipauthwhitelist_hook, secret_range.c_str()},
        {"from_whitelist.lst", fromwhitelist_hook, secret_list.c_str()},
    };
    struct Plant {
        const char *name;
        // A failing ASSERT in one of these functions leaves just that function, not the test. The
        // failure is recorded and the loop goes on with the plant missing.
        std::function<void(const std::string &secret, const std::string &path)> make;
    };
    const Plant plants[] = {
        {"link", [](const std::string &s, const std::string &p) {
             ASSERT_EQ(symlink(s.c_str(), p.c_str()), 0);
         }},
        {"hard link", [](const std::string &s, const std::string &p) {
             // A hard link is a regular file with the secret's own owner and mode, so refusing
             // symbolic links does not cover this case.
             ASSERT_EQ(link(s.c_str(), p.c_str()), 0);
         }},
        {"named pipe", [](const std::string &, const std::string &p) {
             // Opening a pipe for reading normally blocks until someone opens it for writing, and
             // nothing here does. A hook that opens it in the ordinary way would hang.
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         }},
        {"another user's file", [](const std::string &s, const std::string &p) {
             // The copy is a plain file with matching content, owned by neither Alice nor root, so
             // its owner is what must rule it out.
             qvtest::write_file(p, qvtest::read_file(s));
             ASSERT_EQ(chown(p.c_str(), kAlice + 1, kAlice + 1), 0);
         }},
    };
    for (const Target &t : targets) {
        for (const Plant &plant : plants) {
            SCOPED_TRACE(std::string(t.file) + ": " + plant.name);
            const std::string path = user_path(t.file);
            // Some targets, such as ip_blacklist.range, already exist from the fixture, and link,
            // symlink and mkfifo fail on an existing name. For the others there is nothing to
            // remove, so the result is ignored.
            unlink(path.c_str());
            plant.make(t.secret, path);
            // The hook runs in a child so that one that hangs costs a single case: SIGALRM ends
            // the child, its status is not 0, and the parent moves on to the next plant.
            const int status = qvtest::run_in_child([&] {
                alarm(10);  // a read that waits on the pipe ends the child here
                State state = client_state("198.51.100.200");
                set_text(state->mail_from, "x@secret.example");
                at_user_level(state.get());
                EXPECT_FALSE(t.hook(state.get()));
            });
            EXPECT_EQ(status, 0);
            // Without this the last plant would stay while the next target runs. ip_blacklist.lst
            // and ip_blacklist.range belong to the same hook, so a leftover could affect the
            // other's result.
            unlink(path.c_str());
        }
    }
}

// The reverse-name pattern files: every name must match and none be exempt.
class PatternHooks : public testing::Test, public Trees {
protected:
    // Writes one pattern file for each of the three hooks, plus the exemptions. The doubled
    // backslashes are C++ escapes: the expression itself contains "\.", a literal dot.
    PatternHooks() {
        // The first pattern wants four groups of digits joined by hyphens and followed by a dot.
        // "1-2-3-4.isp.example" has them, and "dyn.isp.example" is caught by the second pattern.
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/dyna.cregexes"),
                                 {"[0-9]+-[0-9]+-[0-9]+-[0-9]+\\.", "^dyn\\."});
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/spam.cregexes"),
                                 {"bulk-mailer"});
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/confirmed.cregexes"),
                                 {"\\.pool\\.example$"});
        // "5-6-7-8.mail.example" fits both the dynamic pattern and this one, which lets the table
        // show that an exemption outweighs a match.
        ruletest::write_patterns(root.path("/etc/quorvane/dynaregex/exempt.cregexes"),
                                 {"\\.mail\\.example$"});
    }
};

// A miss leaves in rdns the name that spoiled the hit, either one that matches no pattern or one
// that is exempt. For "1-2-3-4.isp.example" with "mx.isp.example" that is the second name. A hit,
// or a list without names, leaves rdns NULL.
TEST_F(PatternHooks, EveryNameMustMatchAndNoneBeExempt) {
    struct Case {
        const char *name;
        rule_hook hook;
        std::vector<const char *> ptr;  // empty: a list without names
        bool hit;
        const char *rdns;  // the name chosen, or NULL
    };
    const Case cases[] = {
        {"one dynamic name", dynaregex_hook, {"1-2-3-4.isp.example"}, true, nullptr},
        {"all dynamic", dynaregex_hook, {"1-2-3-4.isp.example", "dyn.isp.example"}, true,
         nullptr},
        {"second name not dynamic", dynaregex_hook, {"1-2-3-4.isp.example", "mx.isp.example"},
         false, "mx.isp.example"},
        {"dynamic but exempt", dynaregex_hook, {"1-2-3-4.isp.example", "5-6-7-8.mail.example"},
         false, "5-6-7-8.mail.example"},
        {"letter case ignored", dynaregex_hook, {"DYN.ISP.example"}, true, nullptr},
        {"no names", dynaregex_hook, {}, false, nullptr},
        {"abusive host", spamregex_hook, {"bulk-mailer.example"}, true, nullptr},
        {"not abusive", spamregex_hook, {"mail.example.org"}, false, "mail.example.org"},
        {"confirmed dynamic", confirmedregex_hook, {"a.pool.example"}, true, nullptr},
        {"the pattern is anchored", confirmedregex_hook, {"a.pool.example.org"}, false,
         "a.pool.example.org"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        State state = client_state("192.0.2.1");
        // The extra element stays zero from calloc and ends the list. For the row without names
        // this gives a list that exists but holds just its terminator, which is a different input
        // from a NULL list.
        state->ptr_list = static_cast<char **>(calloc(c.ptr.size() + 1, sizeof(char *)));
        for (size_t i = 0; i < c.ptr.size(); ++i) state->ptr_list[i] = strdup(c.ptr[i]);
        EXPECT_EQ(c.hook(state.get()), c.hit);
        if (c.rdns == nullptr) {
            EXPECT_EQ(state->rdns, nullptr);
        } else {
            EXPECT_STREQ(state->rdns, c.rdns);
        }
    }

    // Without its pattern file a hook answers false and chooses no name; without the exemptions
    // nothing is exempt.
    State state = client_state("192.0.2.1");
    // Both names fit the dynamic patterns, and the second is exempt as long as the exemption file
    // exists. Removing that file first turns the answer to true; removing the patterns next turns
    // it to false on the same state, so a hook must not go on using patterns from an earlier call.
    state->ptr_list = ptr_names({"1-2-3-4.isp.example", "5-6-7-8.mail.example"});
    unlink(root.path("/etc/quorvane/dynaregex/exempt.cregexes").c_str());
    EXPECT_TRUE(dynaregex_hook(state.get()));
    unlink(root.path("/etc/quorvane/dynaregex/dyna.cregexes").c_str());
    EXPECT_FALSE(dynaregex_hook(state.get()));
    EXPECT_EQ(state->rdns, nullptr);
    // The opposite case: the pattern file is still there, but the state was given no reverse
    // names.
    State bare = client_state("192.0.2.1");
    EXPECT_FALSE(spamregex_hook(bare.get()));
}

// The AUTH-stage provider checks, with names already looked up (no DNS).
class ProviderHooks : public testing::Test, public Trees {
protected:
    // Gives the four switches the same content, so a table row need not know which one its hook
    // reads. A null value removes the files, and a file that is already gone is no problem.
    void switches(const char *value) {
        for (const char *name : {"block_auth_amazon", "block_auth_azure", "block_auth_google",
                                 "block_auth_tarn"}) {
            if (value == nullptr) {
                unlink(root.path(std::string("/etc/quorvane/control/") + name).c_str());
            } else {
                admin(std::string("control/") + name, value);
            }
        }
    }
    // RESOLVE_YES marks the reverse lookup as done, so the hooks take the names from ptr_list.
    // Without it they would ask DNS themselves.
    static State resolved(const char *ip, std::initializer_list<const char *> names) {
        State state = client_state(ip);
        state->ptr_list = ptr_names(names);
        state->rdns_resolves = RESOLVE_YES;
        return state;
    }
};

TEST_F(ProviderHooks, ComputeHostNames) {
    switches("1\n");
    const std::string first = QV_AMAZON_COMPUTE_DOMAIN;
    const std::string second = QV_GOOGLE_COMPUTE_DOMAIN;
    struct Case {
        rule_hook hook;
        std::string name;
        bool hit;
    };
    // For the first provider a label must stand before "compute", which may carry a hyphen and one
    // digit: "compute-1" passes, "compute-12" and "compute-a" do not. For the second, four groups
    // of one to three digits must precede "bc" and start the name. Their value is not checked, so
    // 999 passes while 1234 is too long. In both the domain must end the name, which rules out the
    // rows with more text behind it.
    const Case cases[] = {
        {authamazon_hook, "ec2-203-0-113-9.compute-1." + first, true},
        {authamazon_hook, "ec2-203-0-113-9.eu-west-1.compute." + first, true},
        {authamazon_hook, "EC2-1.COMPUTE." + first, true},
        {authamazon_hook, "compute." + first, false},
        {authamazon_hook, "x.compute-12." + first, false},
        {authamazon_hook, "x.compute-a." + first, false},
        {authamazon_hook, "x.compute." + first + ".evil.example", false},
        {authamazon_hook, "x.computer." + first, false},
        {authamazon_hook, "9.113.0.203.bc." + second, false},
        {authgoogle_hook, "9.113.0.203.bc." + second, true},
        {authgoogle_hook, "999.1.22.3.bc." + second, true},
        {authgoogle_hook, "a9.113.0.203.bc." + second, false},
        {authgoogle_hook, "1234.1.1.1.bc." + second, false},
        {authgoogle_hook, "1.1.1.bc." + second, false},
        {authgoogle_hook, "9.113.0.203.bd." + second, false},
        {authgoogle_hook, "9.113.0.203.bc." + second + ".evil.example", false},
        {authgoogle_hook, "ec2-1.compute-1." + first, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The tested name comes second, after one that belongs to neither provider. One fitting
        // name is therefore enough here, unlike the pattern hooks, where a single other name
        // prevents the hit.
        State state = resolved("203.0.113.9", {"mail.example.org", c.name.c_str()});
        EXPECT_EQ(c.hook(state.get()), c.hit);
    }
}

TEST_F(ProviderHooks, SwitchesAndClients) {
    // Each map holds one address whose last number is the map's own, so a row shows at once which
    // map was read. authazure_hook finds .44 but not .45; authtarn_hook finds .43 and .45, so
    // either of its two maps suffices.
    qvtest::BlockMapWriter().add("198.51.100.44").write(root.path("/var/cache/qbl/44"));
    qvtest::BlockMapWriter().add("198.51.100.43").write(root.path("/var/cache/qbl/43"));
    qvtest::BlockMapWriter().add("198.51.100.45").write(root.path("/var/cache/qbl/45"));
    // Every state in this test carries a fitting name for both providers. When a check by name
    // answers false, the cause is the switch or the client, not the lack of a match.
    const std::string compute = std::string("a.compute.") + QV_AMAZON_COMPUTE_DOMAIN;
    const std::string bc = std::string("1.2.3.4.bc.") + QV_GOOGLE_COMPUTE_DOMAIN;
    struct Case {
        const char *name;
        rule_hook hook;
        const char *ip;
        const char *control;  // the switches' content; NULL: missing
        bool hit;
        const char *debug;  // the reason given, or NULL
    };
    // A switch is on when it holds 1. A missing file, 0 and 2 all leave the rule off, so "not
    // zero" is not the test. "198.51.100" has three numbers instead of four; it cannot be
    // converted and gives false with a debug line.
    const Case cases[] = {
        {"map 44", authazure_hook, "198.51.100.44", "1", true, nullptr},
        {"not in map 44", authazure_hook, "198.51.100.45", "1", false, nullptr},
        {"map 43", authtarn_hook, "198.51.100.43", "1", true, nullptr},
        {"map 45 only", authtarn_hook, "198.51.100.45", "1", true, nullptr},
        {"switch missing", authtarn_hook, "198.51.100.45", nullptr, false,
         "rule disabled, skipping rule..."},
        {"switch holding 2", authazure_hook, "198.51.100.44", "2\n", false,
         "rule disabled, skipping rule..."},
        {"IPv6 client", authtarn_hook, "2001:db8::45", "1", false,
         "IP address is IPv6, skipping rule..."},
        {"no IP", authazure_hook, "", "1", false,
         "Nothing to check as the ip address is NULL or empty"},
        {"no IPv4 address", authazure_hook, "198.51.100", "1", false,
         "failed to convert ip address from string to numeric, skipping rule..."},
        {"first provider's name", authamazon_hook, "198.51.100.1", "1", true, nullptr},
        {"first provider's switch holding 2", authamazon_hook, "198.51.100.1", "2", false,
         "rule disabled, skipping rule..."},
        {"second provider's name", authgoogle_hook, "198.51.100.1", "1", true, nullptr},
        {"second provider's switch off", authgoogle_hook, "198.51.100.1", "0", false,
         "rule disabled, skipping rule..."},
        {"second provider, IPv6 client", authgoogle_hook, "2001:db8::1", "1", false,
         "IP address is IPv6, skipping rule..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        switches(c.control);
        State state = resolved(c.ip, {compute.c_str(), bc.c_str()});
        LogCapture log;
        EXPECT_EQ(c.hook(state.get()), c.hit);
        if (c.debug != nullptr) {
            EXPECT_TRUE(log.contains(c.debug)) << log.dump();
        }
    }

    // A client that is not routable is never tested.
    switches("1");
    // The address is in map 44 and the names fit both providers, so three of the hooks would
    // otherwise hit. For authtarn_hook the address is in neither of its maps and the answer would
    // be false anyway; there the log line is what proves the reason.
    for (rule_hook hook : {authamazon_hook, authazure_hook, authgoogle_hook, authtarn_hook}) {
        State state = resolved("198.51.100.44", {compute.c_str(), bc.c_str()});
        state->routable = 0;
        LogCapture log;
        EXPECT_FALSE(hook(state.get()));
        EXPECT_TRUE(log.contains("IP address is not routable, skipping rule...")) << log.dump();
    }
}

// The provider checks by name look the client's PTR names up once per request.
TEST_F(ProviderHooks, ReverseLookupIsMadeOnceAndCached) {
    switches("1");
    QV_RUN_WITH_DNS([&](DnsServer &dns) {
        const std::string compute = std::string("ec2-1.compute-1.") + QV_AMAZON_COMPUTE_DOMAIN;
        // A PTR record is stored under the address with its numbers reversed, so this one belongs
        // to client 198.51.100.1.
        dns.add("1.100.51.198.in-addr.arpa", DnsRecord::ptr(compute));
        dns.add("2.100.51.198.in-addr.arpa", DnsRecord::ptr("MAIL.Example.ORG"));
        // Two ways for a lookup to fail for the moment: .3 gets no reply and runs into a time-out,
        // .4 gets a server failure. Both must be kept as RESOLVE_TEMPFAIL, apart from the
        // RESOLVE_NO of .9, for which no record is set up.
        DnsAnswer silent;
        silent.silent = true;
        dns.set("3.100.51.198.in-addr.arpa", silent);
        dns.fail("4.100.51.198.in-addr.arpa", ns_r_servfail);

        // Found: cached YES, the second hook asks nothing.
        State state = client_state("198.51.100.1");
        EXPECT_TRUE(authamazon_hook(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_YES);
        // The name found belongs to the first provider, so false is the right answer. The query
        // count of 1 after both hooks shows that the second used the stored names.
        EXPECT_FALSE(authgoogle_hook(state.get()));
        EXPECT_EQ(dns.queries("1.100.51.198.in-addr.arpa"), 1u);

        // No such name: cached NO.
        state = client_state("198.51.100.9");
        EXPECT_FALSE(authgoogle_hook(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_NO);
        EXPECT_FALSE(authamazon_hook(state.get()));
        EXPECT_EQ(dns.queries("9.100.51.198.in-addr.arpa"), 1u);

        // A time-out in slot 17: slot 19 afterwards asks nothing and answers false.
        state = client_state("198.51.100.3");
        LogCapture log;
        EXPECT_FALSE(authamazon_hook(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_TEMPFAIL);
        EXPECT_TRUE(log.contains("DNS lookup failure - skipping")) << log.dump();
        // The count is saved instead of being compared with 1, because a resolver may repeat a
        // query that gets no reply. What matters is that the second hook adds nothing to it.
        const size_t asked = dns.queries("3.100.51.198.in-addr.arpa");
        EXPECT_GE(asked, 1u);
        // Emptied so that the message checked next can come from the second hook alone.
        log.clear();
        EXPECT_FALSE(authgoogle_hook(state.get()));
        EXPECT_TRUE(log.contains("No PTR record to check, skipping rule...")) << log.dump();
        EXPECT_EQ(dns.queries("3.100.51.198.in-addr.arpa"), asked);

        state = client_state("198.51.100.4");
        EXPECT_FALSE(authgoogle_hook(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_TEMPFAIL);

        // A reverse name chosen from an earlier list stays valid when the lookup replaces the
        // list (the sanitizer reports a read of freed memory otherwise).
        state = client_state("198.51.100.2");
        state->ptr_list = ptr_names({"earlier.example.net"});
        // rdns points into the old list, and rdns_resolves is not set, so the hook still makes its
        // lookup and replaces that list. The text of rdns must survive this.
        state->rdns = state->ptr_list[0];
        EXPECT_FALSE(authamazon_hook(state.get()));
        EXPECT_EQ(state->rdns_resolves, RESOLVE_YES);
        ASSERT_NE(state->ptr_list, nullptr);
        // The server returned "MAIL.Example.ORG"; the names are stored in lower case.
        EXPECT_STREQ(state->ptr_list[0], "mail.example.org");
        EXPECT_STREQ(state->rdns, "earlier.example.net");
    });
}

}  // namespace
