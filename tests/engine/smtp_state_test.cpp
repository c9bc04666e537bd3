/*
 * Tests the smtp_state record through its life: creation, ownership of its strings and lists, the
 * two ways of clearing it, the configuration level of the checks, and its printed forms. The
 * ownership tests fill a record with full_state() and leave the freeing to the functions under
 * test; a leak or double free shows up under the sanitizers, not in an expectation. Printed output
 * is gathered by collect() in two shared vectors that must be cleared before a new print is
 * compared, or read back from the captured log.
 */
#include "engine/smtp_state.h"

#include <strings.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;

// Hands the list a heap copy, with the closing null byte counted in its length: "first" gives 6.
// ASSERT_GT needs a function returning void, and a failure ends only this helper, not the test
// that called it.
void add(hf_list **list, const char *text) {
    ASSERT_GT(hf_append_list_entry(list, strdup(text), strlen(text) + 1, false), 0);
}

// calloc() zeroes one slot more than there are names, and that null pointer ends the array: two
// names give three pointers. Array and strings are on the heap because the record they are given
// to frees them.
char **names(std::initializer_list<const char *> items) {
    auto **array = static_cast<char **>(calloc(items.size() + 1, sizeof(char *)));
    size_t i = 0;
    for (const char *item : items) array[i++] = strdup(item);
    return array;
}

// A record with every owned field set, as the converter and the checks leave it.
smtp_state *full_state() {
    smtp_state *s = new_smtp_state();
    char **texts[] = {&s->session_uuid,     &s->ip_addr,          &s->port,
                      &s->helo,             &s->transaction_uuid, &s->mail_from,
                      &s->rcpt_to,          &s->auth_user,        &s->country,
                      &s->helo_country,     &s->mail_country,     &s->config_dir,
                      &s->config_home,
                      &s->spam_hit,         &s->rejection,        &s->subject_header,
                      &s->from_header,      &s->from_header_name, &s->from_header_addr,
                      &s->to_header,        &s->cc_header};
    int n = 0;
    // The text is numbered by position, so ip_addr, second in the array, holds "text1", which the
    // reset test expects. Inserting a field before it changes that value.
    for (char **text : texts) *text = strdup(("text" + std::to_string(n++)).c_str());
    hf_list **lists[] = {&s->rcpt_list,           &s->log_prefix,
                         &s->to_header_name_list, &s->to_header_addr_list,
                         &s->cc_header_name_list, &s->cc_header_addr_list,
                         &s->attachments_list};
    for (hf_list **list : lists) {
        add(list, "first");
        add(list, "second");
    }
    s->ptr_list = names({"mail.example.com", "mx.example.com"});
    s->rdns = s->ptr_list[1];
    s->flag_only = 1;
    s->mua = 1;
    s->rcpt_count = 2;
    return s;
}

TEST(SmtpState, NewRecordStartsAtInitWithNothingKnown) {
    LogCapture log;
    smtp_state *s = new_smtp_state();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(log.contains("DEBUG new_smtp_state(): Creating new smtp_state structure"))
        << log.dump();
    EXPECT_STREQ(smtp_stage_name(s->state), "INIT");
    EXPECT_STREQ(resolve_status_name(s->helo_resolves), "UNKNOWN");
    EXPECT_STREQ(resolve_status_name(s->mail_resolves), "UNKNOWN");
    EXPECT_STREQ(resolve_status_name(s->rdns_resolves), "UNKNOWN");
    EXPECT_EQ(s->ip_addr, nullptr);
    EXPECT_EQ(s->ptr_list, nullptr);
    EXPECT_EQ(s->log_prefix, nullptr);
    destroy_smtp_state(s);
}

TEST(SmtpState, PrintedNames) {
    const char *stages[] = {"UNKNOWN", "INIT", "AUTH", "HELO", "MAIL",
                            "RCPT",    "DATA", "EOH",  "DATAEND", "UNKNOWN"};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_STREQ(smtp_stage_name(i), stages[i]) << i;
    EXPECT_STREQ(smtp_stage_name(0xFFFFFFFF), "UNKNOWN");
    const char *statuses[] = {"UNKNOWN", "YES", "NO", "TEMPFAIL", "UNKNOWN"};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_STREQ(resolve_status_name(i), statuses[i]) << i;
}

TEST(SmtpState, DestroyFreesEverythingOnceIncludingBorrowedReverseName) {
    // The sanitizers report a leak or a double free of rdns, which points into ptr_list.
    destroy_smtp_state(full_state());
    destroy_smtp_state(new_smtp_state());
    destroy_smtp_state(nullptr);
}

// A new PTR list never leaves rdns pointing into freed names: the list it borrows from is kept
// until the record goes (the sanitizers report a read of freed memory or a leak otherwise).
TEST(SmtpState, NewPtrListKeepsTheChosenNameValid) {
    smtp_state *s = full_state();  // rdns is the second name of ptr_list
    // The array passes to the record, and the test frees neither it nor the one it replaces. The
    // old list has to survive here, since rdns still points at its second name.
    smtp_state_set_ptr_list(s, names({"new.example.com"}));
    EXPECT_STREQ(s->ptr_list[0], "new.example.com");
    EXPECT_STREQ(s->rdns, "mx.example.com");
    // rdns now borrows from the kept list: the list it replaces can go.
    smtp_state_set_ptr_list(s, names({"newer.example.com"}));
    EXPECT_STREQ(s->rdns, "mx.example.com");
    // A name of the current list chosen: the kept one is no longer needed.
    s->rdns = s->ptr_list[0];
    // rdns now points into the list being replaced, so this is the list to keep, and the one with
    // mx.example.com can be freed.
    smtp_state_set_ptr_list(s, names({"last.example.com"}));
    EXPECT_STREQ(s->rdns, "newer.example.com");
    smtp_state_set_ptr_list(s, nullptr);
    EXPECT_EQ(s->ptr_list, nullptr);
    EXPECT_STREQ(s->rdns, "newer.example.com");
    s->rdns = nullptr;
    smtp_state_set_ptr_list(s, names({"a.example.com"}));
    smtp_state_set_ptr_list(s, names({"b.example.com"}));
    destroy_smtp_state(s);

    LogCapture log;
    // The test holds no other pointer to this array, so the setter has to free it even while
    // refusing the null record; otherwise the leak check reports it.
    smtp_state_set_ptr_list(nullptr, names({"c.example.com"}));
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
}

TEST(SmtpState, ResetClearsOnlyTheHitAndTheCheckContext) {
    smtp_state *s = full_state();
    // Only the results and the settings of a check go. What the session supplied, such as address,
    // recipients and mua, is still there for another check.
    reset_smtp_state(s);
    EXPECT_EQ(s->spam_hit, nullptr);
    EXPECT_EQ(s->rejection, nullptr);
    EXPECT_EQ(s->flag_only, 0);
    EXPECT_EQ(s->config_dir, nullptr);
    EXPECT_EQ(s->config_home, nullptr);
    EXPECT_EQ(s->log_prefix, nullptr);
    EXPECT_STREQ(s->ip_addr, "text1");
    EXPECT_STREQ(s->rdns, "mx.example.com");
    EXPECT_EQ(hf_list_count(s->rcpt_list), 2);
    EXPECT_EQ(s->mua, 1);
    // A second reset finds nothing to free.
    reset_smtp_state(s);
    destroy_smtp_state(s);

    LogCapture log;
    reset_smtp_state(nullptr);
    EXPECT_TRUE(log.contains("ERROR reset_smtp_state(): Invalid argument")) << log.dump();

    // Clearing the hit alone keeps the check context.
    s = full_state();
    smtp_state_clear_hit(s);
    EXPECT_EQ(s->spam_hit, nullptr);
    EXPECT_EQ(s->rejection, nullptr);
    EXPECT_EQ(s->flag_only, 0);
    EXPECT_NE(s->config_dir, nullptr);
    EXPECT_NE(s->log_prefix, nullptr);
    destroy_smtp_state(s);
    smtp_state_clear_hit(nullptr);
}

// The level the checks read: its path in config_dir, and the tree the list functions go through.
TEST(SmtpState, LevelOfTheChecks) {
    qvtest::TempRoot root;
    const std::string home = root.mkdirs("/home/alice");
    root.write("/home/alice/quorvane/from_whitelist.lst", "friend@example.com\n");
    root.write("/etc/quorvane/from_whitelist.lst", "admin-friend@example.com\n");
    smtp_state *s = new_smtp_state();
    EXPECT_EQ(smtp_state_tree(s).home, nullptr);

    // The files under the temporary root belong to the user running the test, hence geteuid() as
    // the owner. The slash that ends home is not doubled in config_dir.
    ASSERT_TRUE(smtp_state_set_level(s, (home + "/").c_str(), geteuid()));
    EXPECT_EQ(std::string(s->config_dir), home + "/quorvane/");
    EXPECT_EQ(std::string(s->config_home), home + "/");
    EXPECT_EQ(s->config_owner, geteuid());
    qv_tree tree = smtp_state_tree(s);
    EXPECT_TRUE(__file_contains_line_in(&tree, "from_whitelist.lst", "friend@example.com",
                                        strcasecmp));

    // A null home selects the system-wide directory, and the owner passed with it is ignored: 1234
    // goes in and config_owner is 0.
    ASSERT_TRUE(smtp_state_set_level(s, nullptr, 1234));
    EXPECT_EQ(std::string(s->config_dir), root.path("/etc/quorvane/"));
    EXPECT_EQ(s->config_home, nullptr);
    EXPECT_EQ(s->config_owner, 0u);
    tree = smtp_state_tree(s);
    EXPECT_TRUE(__file_contains_line_in(&tree, "from_whitelist.lst", "admin-friend@example.com",
                                        strcasecmp));

    // A home without the closing slash is accepted too. Reset clears directory, home and owner
    // together; the level is then set once more so that destroy has both strings to free.
    ASSERT_TRUE(smtp_state_set_level(s, home.c_str(), 4242));
    reset_smtp_state(s);
    EXPECT_EQ(s->config_dir, nullptr);
    EXPECT_EQ(s->config_home, nullptr);
    EXPECT_EQ(s->config_owner, 0u);
    ASSERT_TRUE(smtp_state_set_level(s, home.c_str(), 4242));
    destroy_smtp_state(s);

    LogCapture log;
    EXPECT_FALSE(smtp_state_set_level(nullptr, nullptr, 0));
    // s is assigned inside the argument so that the refused record can still be inspected and
    // freed. This refusal of a relative home and the null record before it make up the two
    // messages counted at level 3.
    EXPECT_FALSE(smtp_state_set_level(s = new_smtp_state(), "relative/home", 1));
    EXPECT_EQ(s->config_dir, nullptr);
    destroy_smtp_state(s);
    EXPECT_EQ(log.at(3).size(), 2u) << log.dump();
}

std::vector<std::string> printed;
std::vector<int> printed_levels;

void collect(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    if (vasprintf(&text, format, args) >= 0) printed.emplace_back(text);
    free(text);
    va_end(args);
    printed_levels.push_back(level);
}

TEST(SmtpState, PrintStateSummary) {
    smtp_state *s = new_smtp_state();
    s->ip_addr = strdup("192.0.2.7");
    s->country = strdup("NL");
    s->port = strdup("25");
    s->tls = 1;
    s->helo = strdup("mail.example.com");
    s->helo_resolves = RESOLVE_YES;
    s->rdns_resolves = RESOLVE_TEMPFAIL;
    s->mail_from = strdup("a@example.com");
    s->rfc = 1;
    s->state = SMTP_STAGE_RCPT;
    printed.clear();
    printed_levels.clear();
    // The last argument decides on the line ending: 1 puts a newline after each line, while 0,
    // used further down, leaves it out. The 7 is handed to the sink with each of the twelve lines.
    print_state(collect, 7, s, 1);
    const std::vector<std::string> expected = {
        "== BEGIN STATE STRUCTURE ==\n",
        "IP[192.0.2.7] COUNTRY[NL] PORT[25] TLS[yes]\n",
        "RDNS[(null)] RESOLVES[TEMPFAIL]\n",
        "HELO[mail.example.com] COUNTRY[(null)] RESOLVES[YES]\n",
        "MAIL[a@example.com] COUNTRY[(null)] RESOLVES[UNKNOWN]\n",
        "RCPT[(null)]\n",
        "AUTH[(null)]\n",
        "RFC[yes]\n",
        "NDR[no]\n",
        "MUA->MTA[no]\n",
        "STATE[RCPT]\n",
        "=== END STATE STRUCTURE ===\n",
    };
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(printed_levels, std::vector<int>(expected.size(), 7));

    printed.clear();
    print_state(collect, 6, s, 0);
    ASSERT_EQ(printed.size(), expected.size());
    for (const std::string &line : printed) EXPECT_EQ(line.find('\n'), std::string::npos);

    // Client text reaches the sink with its control characters made harmless.
    free(s->helo);
    // A line break in the client's HELO would otherwise make STATE[DATAEND] look like a line of
    // the summary. The carriage return, line feed, escape and 0x7f bytes each become one question
    // mark, while 0xc3 and 0xa9, both above 0x7f, pass unchanged.
    s->helo = strdup("evil\r\nSTATE[DATAEND]\x1b[2J\x7f\xc3\xa9");
    free(s->rcpt_to);
    s->rcpt_to = strdup("\tb@example.com");
    printed.clear();
    print_state(collect, 7, s, 1);
    ASSERT_EQ(printed.size(), expected.size());
    EXPECT_EQ(printed[3],
              "HELO[evil??STATE[DATAEND]?[2J?\xc3\xa9] COUNTRY[(null)] RESOLVES[YES]\n");
    EXPECT_EQ(printed[5], "RCPT[?b@example.com]\n");
    destroy_smtp_state(s);

    LogCapture log;
    print_state(nullptr, 7, nullptr, 1);
    EXPECT_TRUE(log.contains("ERROR print_state(): Invalid argument")) << log.dump();
}

TEST(SmtpState, DumpWritesOneAlignedLinePerField) {
    smtp_state *s = full_state();
    s->spam_score = 5.25f;
    s->hf_count = -3;
    free(s->auth_user);
    // Set to null after the free, or destroy_smtp_state() would free it again; the dump writes a
    // null string as empty.
    s->auth_user = nullptr;
    LogCapture log;
    dump_smtp_state(s);
    const std::vector<std::string> lines = log.at(6);
    // That is 32 field lines between two rules of equals signs. The checks below go by position,
    // so a field added in the middle moves each index after it as well as this count.
    ASSERT_EQ(lines.size(), 34u) << log.dump();
    EXPECT_EQ(lines.front(), "===========");
    EXPECT_EQ(lines.back(), "===========");
    // Name and colon are padded to 22 characters: "state:" takes 6 and is followed by 16 spaces,
    // so the values line up.
    EXPECT_EQ(lines[1], "state:                INIT");
    EXPECT_EQ(lines[6], "auth_user:            empty");
    EXPECT_EQ(lines[7], "mua:                  yes");
    EXPECT_EQ(lines[14], "rcpt_list:            first, second");
    EXPECT_EQ(lines[28], "spam_score:           5.250");
    EXPECT_EQ(lines[32], "hf_count:             -3");
    destroy_smtp_state(s);
}

}  // namespace
