/*
 * Calls the mail logger and then compares what it left on disk with expected text or bytes. The
 * fixture pins the clock, process id, program name and time zone, so a whole log line or counter
 * file can be written out in advance. A state built by one helper is changed a little, passed to a
 * log call, and the files below a temporary log directory are read back. Counting works beside the
 * text logs: a recipient line also raises numbers in a monthly and an hourly file, which the
 * second half builds and checks through their binary layout.
 */
#include "engine/quorvane-log.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "library/hf_dns.h"
#include "library/hf_fd.h"
#include "tests/support/mount_sandbox.h"
#include "tests/support/qv_test.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

// 2024-03-05 14:07:09 UTC, its midnight and the start of its hour.
constexpr time_t kNow = 1709647629;
// Slot numbers in the counter tests follow from these two: the hour lies 14 * 3600 = 50400 seconds
// after midnight, so it is hour slot 14, and 5 March is day slot 4, counted from zero.
constexpr uint32_t kMidnight = 1709596800;
constexpr uint32_t kHour = 1709647200;
// Must agree with the clock, the process id 4242 and the program name that SetUp installs.
// Changing one of them without the others breaks nearly every exact comparison below.
constexpr const char *kPrefix = "2024-03-05 14:07:09 quorvane-daemon[4242]: ";

struct StateOwner {
    void operator()(smtp_state *s) const { destroy_smtp_state(s); }
};
using State = std::unique_ptr<smtp_state, StateOwner>;

// The stored size counts the terminating zero, so an empty string still makes an entry of size 1.
// A failed ASSERT here leaves this helper but not the calling test, which would run on without the
// entry.
void add_entry(hf_list **list, const std::string &text) {
    ASSERT_GT(hf_append_list_entry(list, strdup(text.c_str()), text.size() + 1, false), 0);
}

// Replaces a string the state owns. The old value is freed first, so the field must be null or
// from the heap, and the new value must not point into the old one. Null clears the field.
void set(char *&field, const char *value) {
    free(field);
    field = value != nullptr ? strdup(value) : nullptr;
}

// The baseline that golden lines are written against: one reverse name, TLS on, no authenticated
// user and the mail user agent flag left alone. Tests change single fields after this, so a new
// default here alters many expected strings.
State make_state() {
    State s(new_smtp_state());
    set(s->session_uuid, "S1");
    set(s->transaction_uuid, "T1");
    set(s->ip_addr, "192.0.2.7");
    // Two zeroed slots for one name: the second stays null and ends the list.
    s->ptr_list = static_cast<char **>(calloc(2, sizeof(char *)));
    s->ptr_list[0] = strdup("mail.example.net");
    set(s->country, "NL");
    set(s->port, "25");
    s->tls = 1;
    set(s->helo, "helo.example");
    set(s->mail_from, "a@example.com");
    set(s->rcpt_to, "b@example.org");
    return s;
}

// A missing file reads as an empty string, which lets a test assert that nothing was written
// without creating the file first. It cannot tell a missing file from an empty one.
std::string read_or_empty(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    return qvtest::read_file(path);
}

// Holds process-wide settings as well as files. Everything SetUp changes outside the object is put
// back in TearDown, because the time zone and program name would otherwise leak into later tests
// in the same process.
class Logs : public testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid once the variable changes.
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // The C library reads TZ into its own state here; changing the variable alone need not
        // affect later local time conversions.
        tzset();
        old_name_ = program_invocation_short_name;
        // This is a glibc global that the log prefix takes its name from. The cast is needed
        // because it is declared as a pointer to writable characters; the literal itself must
        // never be written to or freed.
        program_invocation_short_name = const_cast<char *>("quorvane-daemon");
        quorvane_log_set_clock(kNow, 4242);
    }
    void TearDown() override {
        quorvane_log_set_clock(0, 0);
        program_invocation_short_name = old_name_;
        // An unset TZ and an empty one mean different things to the C library, so whether it was
        // set is remembered separately from its value.
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string log(const char *name) const { return read_or_empty(global + "/" + name); }

    TempRoot root;
    // Built from root, so it must stay declared after it: members are initialised in declaration
    // order. The directory therefore exists before SetUp and before any log call.
    std::string global = root.mkdirs("/var/log/quorvane");

private:
    bool had_tz_ = false;
    std::string old_tz_;
    char *old_name_ = nullptr;
};

TEST_F(Logs, RecipientLineForEveryKind) {
    struct Case {
        uint32_t type;
        const char *reason;
        const char *verdict;
    };
    // Ham and NDR take no reason, so theirs must not show up. Spam without one prints the word
    // NULL, and both rate limit kinds share one verdict name.
    const Case cases[] = {
        {LOG_TYPE_HAM, "ignored", "HAM"},
        {LOG_TYPE_SPAM, "rule_x", "SPAM[rule_x]"},
        {LOG_TYPE_SPAM, nullptr, "SPAM[NULL]"},
        {LOG_TYPE_EXEMPT, "from_whitelist", "EXEMPT[from_whitelist]"},
        {LOG_TYPE_RATELIMIT_IN, "rl", "RATELIMIT[rl]"},
        {LOG_TYPE_RATELIMIT_OUT, "ra", "RATELIMIT[ra]"},
        {LOG_TYPE_NDR, "ignored", "NDR"},
        {LOG_TYPE_QUARANTINE, "qbl_1", "QUARANTINE[qbl_1]"},
    };
    State s = make_state();
    std::string expected;
    // The log is not removed between cases. The expected text grows along with it, so the single
    // comparison at the end also proves that lines are appended in call order.
    for (const Case &c : cases) {
        log_recipient_message(s.get(), c.reason, c.type);
        expected += std::string(kPrefix) + "suuid=<S1>,tuuid=<T1>: " + c.verdict +
                    ": mua=[no:(null)],ip=[192.0.2.7:mail.example.net:NL],port=<25>,tls=<yes>,"
                    "helo=<helo.example>,from=<a@example.com>,rcpt=<b@example.org>\r\n";
    }
    EXPECT_EQ(log("qvlog"), expected);
}

TEST_F(Logs, RecipientLineFallbacks) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; a change that
        // needs a captured value would not compile here.
        void (*change)(smtp_state *);
        const char *body;
    };
    const Case cases[] = {
        {"as made", [](smtp_state *) {},
         "mua=[no:(null)],ip=[192.0.2.7:mail.example.net:NL],port=<25>"},
        {"mail user agent",
         [](smtp_state *s) {
             // The user is printed only together with this flag. The next case sets the same user
             // without it, as a server that authenticated would, and the field stays at no:(null).
             s->mua = 1;
             set(s->auth_user, "user@example.org");
         },
         "mua=[yes:user@example.org],ip=[192.0.2.7:mail.example.net:NL],port=<25>"},
        {"authenticated MTA",
         [](smtp_state *s) { set(s->auth_user, "user@example.org"); },
         "mua=[no:(null)],ip=[192.0.2.7:mail.example.net:NL],port=<25>"},
        {"chosen reverse name",
         [](smtp_state *s) { s->rdns = "chosen.example"; },
         "mua=[no:(null)],ip=[192.0.2.7:chosen.example:NL],port=<25>"},
        {"reverse lookup timed out, no country, port 0",
         [](smtp_state *s) {
             // The list is freed with its names and the pointer cleared, because the state is
             // still destroyed at the end of the loop pass and must not see the old list. With no
             // name left, the resolve result decides between (timeout) and (null).
             hf_dns_destroy_names(s->ptr_list);
             s->ptr_list = nullptr;
             s->rdns_resolves = RESOLVE_TEMPFAIL;
             set(s->country, nullptr);
             set(s->port, "0");
         },
         "mua=[no:(null)],ip=[192.0.2.7:(timeout):**],port=<(unknown)>"},
        {"nothing known",
         [](smtp_state *s) {
             hf_dns_destroy_names(s->ptr_list);
             s->ptr_list = nullptr;
             s->rdns_resolves = RESOLVE_NO;
             set(s->port, nullptr);
         },
         "mua=[no:(null)],ip=[192.0.2.7:(null):NL],port=<(unknown)>"},
    };
    for (const Case &c : cases) {
        // Each case starts without a log, so the comparison sees one line and a failure names the
        // case that caused it.
        unlink((global + "/qvlog").c_str());
        State s = make_state();
        c.change(s.get());
        log_recipient_message(s.get(), nullptr, LOG_TYPE_HAM);
        EXPECT_EQ(log("qvlog"), std::string(kPrefix) + "suuid=<S1>,tuuid=<T1>: HAM: " + c.body +
                                    ",tls=<yes>,helo=<helo.example>,from=<a@example.com>,"
                                    "rcpt=<b@example.org>\r\n")
            << c.name;
    }
}

TEST_F(Logs, OtherLogsGoldenLines) {
    State s = make_state();
    set(s->subject_header, "Hello\r\n world");
    set(s->from_header, "Alice <a@example.com>");
    // The scores are chosen to be exact in binary, 1.25 being 5/4, so three printed decimals
    // cannot vary through rounding.
    s->spam_threshold = 5.0f;
    s->spam_score = 1.25f;
    s->hf_score = 1.25f;
    s->hf_count = 2;
    set(s->auth_user, "user@example.org");
    set(s->port, "587");

    // Called before the bare address is set, so the line falls back to the full From header and
    // its angle brackets turn into question marks. The second call has the address and prefers it.
    // In both, the folded subject's CR LF becomes one space, which with the space already there
    // makes two.
    log_data_message(s.get(), "rule_x", LOG_TYPE_SPAM);
    set(s->from_header_addr, "a@example.com");
    log_data_message(s.get(), nullptr, LOG_TYPE_HAM);
    EXPECT_EQ(log("qvdatalog"),
              std::string(kPrefix) +
                  "suuid=<S1>,tuuid=<T1>: SPAM[rule_x]: subjecthdr=<Hello  world>,"
                  "fromhdr=<Alice ?a@example.com?>\r\n" +
                  kPrefix +
                  "suuid=<S1>,tuuid=<T1>: HAM: subjecthdr=<Hello  world>,"
                  "fromhdr=<a@example.com>\r\n");

    log_spamassassin_message(s.get(), nullptr, LOG_TYPE_HAM);
    EXPECT_EQ(log("qvspamassassinlog"),
              std::string(kPrefix) +
                  "suuid=<S1>,tuuid=<T1>: HAM: rcpt=<b@example.org>,spam_threshold=<5.000>,"
                  "spam_score=<1.250>,other_score=<0.000>,hf_score=<1.250>,evade_sa=<no>,"
                  "hf_count=<2>\r\n");

    // A pass drops its reason, while block and exempt print theirs in brackets. These lines carry
    // the session id but no transaction id.
    log_auth_message(s.get(), AUTH_LOG_PASS, "ignored");
    log_auth_message(s.get(), AUTH_LOG_BLOCK, "auth_rule");
    log_auth_message(s.get(), AUTH_LOG_EXEMPT, "ip_auth_whitelist");
    const std::string auth_body =
        ": ip=[192.0.2.7:mail.example.net:NL],port=<587>,tls=<yes>,auth=<user@example.org>\r\n";
    EXPECT_EQ(log("qvauthlog"),
              std::string(kPrefix) + "suuid=<S1>: PASS" + auth_body + kPrefix +
                  "suuid=<S1>: BLOCK[auth_rule]" + auth_body + kPrefix +
                  "suuid=<S1>: EXEMPT[ip_auth_whitelist]" + auth_body);

    hf_dns_destroy_names(s->ptr_list);
    s->ptr_list = nullptr;
    s->rdns_resolves = RESOLVE_TEMPFAIL;
    set(s->country, nullptr);
    // The same state now reads differently in each log: the connection line reports the timeout,
    // the authentication line prints (null) for the name, and both print (null) for the country
    // where the recipient line prints two asterisks.
    log_connection_message(s.get(), "rule_c", LOG_TYPE_SPAM);
    log_auth_message(s.get(), AUTH_LOG_PASS, nullptr);
    EXPECT_EQ(log("qvconnlog"), std::string(kPrefix) +
                                    "suuid=<S1>: SPAM[rule_c]: ip=[192.0.2.7:(timeout):(null)],"
                                    "port=<587>,tls=<yes>\r\n");
    EXPECT_NE(log("qvauthlog").find("suuid=<S1>: PASS: ip=[192.0.2.7:(null):(null)],port=<587>"),
              std::string::npos);
}

// Covers both ways of turning a call down. The first eight calls each leave one error in the
// system log; the three after the clear are dropped silently. Neither way may touch a log or a
// counter file.
TEST_F(Logs, RefusedCallsWriteNothing) {
    State s = make_state();
    LogCapture capture;
    log_recipient_message(nullptr, "x", LOG_TYPE_SPAM);
    log_recipient_message(s.get(), "x", LOG_TYPE_UNKNOWN);
    log_recipient_message(s.get(), "x", 8);
    log_data_message(s.get(), "x", 12);
    // Block and exempt need a reason, and an empty one is refused like a null one. A pass without
    // a reason is accepted, as the previous test shows.
    log_auth_message(s.get(), AUTH_LOG_BLOCK, "");
    log_auth_message(s.get(), AUTH_LOG_EXEMPT, nullptr);
    log_auth_message(s.get(), AUTH_LOG_UNKNOWN, "x");
    log_auth_message(s.get(), 4, "x");
    // Level 3 is the syslog error level. Eight calls must give exactly eight messages, so one call
    // that logged twice would be noticed as well as one that stayed quiet.
    EXPECT_EQ(capture.at(3).size(), 8u) << capture.dump();
    for (const std::string &line : capture.at(3)) {
        EXPECT_NE(line.find("Invalid argument"), std::string::npos) << line;
    }
    capture.clear();
    log_data_message(nullptr, "x", LOG_TYPE_SPAM);
    log_spamassassin_message(s.get(), "x", LOG_TYPE_UNKNOWN);
    log_connection_message(nullptr, "x", LOG_TYPE_SPAM);
    EXPECT_TRUE(capture.at(3).empty()) << capture.dump();
    for (const char *name : {"qvlog", "qvdatalog", "qvspamassassinlog", "qvauthlog", "qvconnlog"}) {
        EXPECT_EQ(log(name), "") << name;
    }
    EXPECT_EQ(read_or_empty(global + "/.counterv2.dat.03"), "");
}

// Checks how room is shared when a line would pass 1023 bytes, CR LF included. Here the fixed text
// and short fields take 189 bytes, which leaves at most 834, or 417 for each of the two long
// values.
TEST_F(Logs, LongFieldsAreShortenedNotDropped) {
    State s = make_state();
    const std::string helo(2000, 'h');
    const std::string from(600, 'f');
    set(s->helo, helo.c_str());
    set(s->mail_from, from.c_str());
    log_recipient_message(s.get(), "rule_x", LOG_TYPE_SPAM);
    const std::string line = log("qvlog");
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), 1023u);
    // The lower bound matters too: cutting far more than needed would satisfy the upper limit but
    // lose data.
    EXPECT_GT(line.size(), 1000u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The short fields stay whole; the two long ones share what is left.
    EXPECT_NE(line.find("SPAM[rule_x]: mua=[no:(null)],ip=[192.0.2.7:mail.example.net:NL],port="
                        "<25>,tls=<yes>,helo=<hhh"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("hhh>,from=<fff"), std::string::npos);
    EXPECT_NE(line.find("fff>,rcpt=<b@example.org>\r\n"), std::string::npos);
    // The 6 is the length of the opening helo=< or from=<, so the difference is the number of
    // value bytes kept.
    const size_t helo_kept = line.find(">,from=<") - line.find("helo=<") - 6;
    const size_t from_kept = line.find(">,rcpt=<") - line.find("from=<") - 6;
    EXPECT_EQ(helo_kept, from_kept);
    // Being below 600 shows that the shorter of the two long values was cut as well, although the
    // helo alone is more than three times its size.
    EXPECT_LT(helo_kept, 600u);

    // A multi-byte character is never cut in half.
    std::string subject;
    // Each round adds one two-byte UTF-8 character, 1400 bytes in all, which cannot fit. An odd
    // number of bytes kept would mean that the last character had been split.
    for (int i = 0; i < 700; ++i) subject += "\xC3\xA9";
    set(s->subject_header, subject.c_str());
    log_data_message(s.get(), "rule_x", LOG_TYPE_SPAM);
    const std::string data = log("qvdatalog");
    ASSERT_LE(data.size(), 1023u);
    const size_t start = data.find("subjecthdr=<") + 12;
    const size_t end = data.find(">,fromhdr=<");
    EXPECT_EQ((end - start) % 2, 0u);
}

// Control characters become question marks, one for one. In the helo, the bracket, CR and LF after
// the x give three of them, and the later tab and DEL one each. The subject differs in one point:
// its CR LF is unfolded to a single space, while its tab and 0x01 are replaced.
TEST_F(Logs, SmtpInputCannotForgeLines) {
    State s = make_state();
    set(s->helo, "x>\r\n2024-03-05 14:07:09 quorvane-daemon[1]: suuid=<forged>\ty\x7F");
    set(s->subject_header, "a\r\nb\tc\x01");
    log_recipient_message(s.get(), "rule\n", LOG_TYPE_SPAM);
    log_data_message(s.get(), "rule", LOG_TYPE_SPAM);
    const std::string line = log("qvlog");
    // Counted over the whole file, so it fails if the helo, or the newline put into the reason,
    // starts a second line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_NE(line.find("SPAM[rule?]"), std::string::npos);
    EXPECT_NE(line.find("helo=<x???2024-03-05 14:07:09 quorvane-daemon[1]: suuid=?forged??y?>"),
              std::string::npos)
        << line;
    EXPECT_NE(log("qvdatalog").find("subjecthdr=<a b?c?>"), std::string::npos);
}

// A value cannot close its field and open another: '<' and '>' become '?' in every value, '['
// and ']' too in the bracketed ones (verdict reason, mua, ip), and ':' in the reverse name, which
// ends its part of the client field. An angled value keeps its brackets, and the authenticated
// user, the last part of its field, its ':'.
TEST_F(Logs, ValuesCannotForgeFields) {
    State s = make_state();
    set(s->helo, "[192.0.2.1]>,from=<ceo@bank.example");
    s->mua = 1;
    set(s->auth_user, "u],ip=[10.0.0.1:x:US");
    set(s->ip_addr, "[2001:db8::1]");
    // The list owns its names, so the old one is freed and the new one comes from the heap as
    // well.
    free(s->ptr_list[0]);
    s->ptr_list[0] = strdup("a],helo=<mail.bank.example>:US");
    set(s->subject_header, "Invoice>,fromhdr=<ceo@bank.example");
    set(s->from_header, "Alice <a@example.com>");
    log_recipient_message(s.get(), "list[1]", LOG_TYPE_SPAM);
    log_data_message(s.get(), "list[1]", LOG_TYPE_SPAM);
    log_auth_message(s.get(), AUTH_LOG_BLOCK, "rule]x");
    // Traced for the reverse name: the closing bracket, both angle brackets and the colon before
    // US all become question marks, so the country read after the last colon is still the real NL.
    // The address keeps its colons, which IPv6 needs, and loses only its square brackets.
    const std::string client =
        "ip=[?2001:db8::1?:a?,helo=?mail.bank.example??US:NL],port=<25>,tls=<yes>";
    EXPECT_EQ(log("qvlog"), std::string(kPrefix) +
                                "suuid=<S1>,tuuid=<T1>: SPAM[list?1?]: "
                                "mua=[yes:u?,ip=?10.0.0.1:x:US]," +
                                client +
                                ",helo=<[192.0.2.1]?,from=?ceo@bank.example>,from=<a@example.com>,"
                                "rcpt=<b@example.org>\r\n");
    EXPECT_EQ(log("qvdatalog"),
              std::string(kPrefix) +
                  "suuid=<S1>,tuuid=<T1>: SPAM[list?1?]: subjecthdr=<Invoice?,"
                  "fromhdr=?ceo@bank.example>,fromhdr=<Alice ?a@example.com?>\r\n");
    // The same user name appears here between angle brackets, so its square brackets stay, whereas
    // in the recipient line above they were replaced.
    EXPECT_EQ(log("qvauthlog"), std::string(kPrefix) + "suuid=<S1>: BLOCK[rule?x]: " + client +
                                    ",auth=<u],ip=[10.0.0.1:x:US>\r\n");
}

// Entries in the prefix list get copies besides the global log. An empty entry and one whose
// directory is absent come before the last usable one, so the test also proves that neither stops
// the walk through the list.
TEST_F(Logs, PerUserCopies) {
    const std::string alice = root.mkdirs("/home/alice/quorvane/logs");
    const std::string bob = root.path("/home/bob/quorvane/logs");  // never made
    const std::string tabbed = root.mkdirs("/home/tab\tuser/quorvane/logs");
    State s = make_state();
    add_entry(&s->log_prefix, alice);
    add_entry(&s->log_prefix, "");
    add_entry(&s->log_prefix, bob);
    add_entry(&s->log_prefix, tabbed);
    LogCapture capture;
    log_recipient_message(s.get(), "rule_x", LOG_TYPE_SPAM);
    log_data_message(s.get(), "rule_x", LOG_TYPE_SPAM);
    const std::string line = log("qvlog");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(read_or_empty(alice + "/qvlog"), line);
    EXPECT_EQ(read_or_empty(tabbed + "/qvlog"), line);
    EXPECT_EQ(read_or_empty(alice + "/qvdatalog"), log("qvdatalog"));
    // Recipient lines reach both existing user directories, but this data line is in the first one
    // and not in the last. The two logs do not share one copying rule.
    EXPECT_EQ(read_or_empty(tabbed + "/qvdatalog"), "");
    EXPECT_TRUE(capture.contains("failed to open or create log " + bob + "/qvlog"))
        << capture.dump();
    // The counters follow the line into every user directory that exists.
    EXPECT_EQ(read_or_empty(alice + "/.counterv2.dat.03").size(), 997u);
    EXPECT_EQ(read_or_empty(alice + "/.counterv2.dat.hourly").size(), 773u);
    EXPECT_EQ(read_or_empty(global + "/.counterv2.dat.03").size(), 997u);
}

TEST_F(Logs, PlantedLinksInAUserLogDirectoryAreRefused) {
    const std::string victim = root.write("/etc/victim", "untouched\n");
    const std::string elsewhere = root.mkdirs("/srv/elsewhere");
    // Alice plants links on her log files; Carol turns her whole log directory into a link.
    const std::string alice = root.mkdirs("/home/alice/quorvane/logs");
    for (const char *name : {"qvlog", ".counterv2.dat.03"}) {
        ASSERT_EQ(symlink(victim.c_str(), (alice + "/" + name).c_str()), 0);
    }
    // A hard link opens as an ordinary file, so refusing symbolic links alone would not catch it.
    // The victim would then be overwritten with counter data.
    ASSERT_EQ(link(victim.c_str(), (alice + "/.counterv2.dat.hourly").c_str()), 0);
    root.mkdirs("/home/carol/quorvane");
    const std::string carol = root.path("/home/carol/quorvane/logs");
    ASSERT_EQ(symlink(elsewhere.c_str(), carol.c_str()), 0);

    State s = make_state();
    add_entry(&s->log_prefix, alice);
    add_entry(&s->log_prefix, carol);
    LogCapture capture;
    log_recipient_message(s.get(), "rule_x", LOG_TYPE_SPAM);
    EXPECT_EQ(qvtest::read_file(victim), "untouched\n");
    // Carol's files would be new ones, so nothing at the far end of her link would be damaged,
    // only created. An empty directory is therefore the proof.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // A refused user copy must not cost the global log its line.
    EXPECT_FALSE(log("qvlog").empty());
    EXPECT_TRUE(capture.contains("failed to open or create log " + alice + "/qvlog"));
    EXPECT_TRUE(capture.contains("failed to open or create log " + carol + "/qvlog"));
}

TEST_F(Logs, LogMessageAppendsUnderItsOwnRules) {
    LogCapture capture;
    __log_message(global.c_str(), "plain", "one");
    __log_message((global + "/").c_str(), "plain", "two");
    EXPECT_EQ(log("plain"), "one\r\ntwo\r\n");
    // The limit is on the stored line: 1021 characters plus CR LF make 1023 and are accepted, one
    // more makes 1024 and is refused. The 10 bytes before them are the two short lines. Unlike the
    // message logs above, this call does not shorten.
    __log_message(global.c_str(), "plain", std::string(1021, 'x').c_str());
    EXPECT_EQ(log("plain").size(), 10u + 1023u);
    __log_message(global.c_str(), "plain", std::string(1022, 'x').c_str());
    EXPECT_EQ(log("plain").size(), 10u + 1023u);
    EXPECT_TRUE(capture.contains("ERROR __log_message(): Argument list too long"))
        << capture.dump();
    __log_message("", "plain", "x");
    __log_message(global.c_str(), "plain", "");
    // Three errors in total: the overlong line, the empty directory and the empty text.
    EXPECT_EQ(capture.at(3).size(), 3u);
}

// A log on a file system that fills up: the line that found no room is taken back whole, so the
// line written once room was made again starts a line of its own. The log lies on a tmpfs of two
// pages, mounted in a private mount namespace; its lines end just short of the first page's end,
// and a file fills the second page, so the next line is cut where the first page ends.
TEST_F(Logs, ALineCutByAFullDiskIsTakenBack) {
    QV_RUN_IN_MOUNT_SANDBOX({}, [&](qvtest::Syslog &) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const std::string options = "size=" + std::to_string(2 * page) + ",mode=0755";
        ASSERT_EQ(mount("qvlogs", global.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()),
                  0)
            << strerror(errno);
        std::string earlier;
        // Fills the log with valid lines up to 40 bytes before the page end. With 4096-byte pages
        // that is four lines of 1002 bytes, 4008 in all, and a last one of 48, giving 4056.
        while (earlier.size() + 40 < page) {
            const size_t room = page - 40 - earlier.size();
            earlier += std::string(std::min<size_t>(room, 1002) - 2, 'a') + "\r\n";
        }
        ASSERT_EQ(earlier.size(), page - 40);
        qvtest::write_file(global + "/qvlog", earlier);
        {
            // The inner scope ends the descriptor's owner before the file is unlinked further
            // down. A file that is still open keeps its pages after unlink, so the room would not
            // come back.
            const hf_unique_fd filler(
                open((global + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            const std::string block(1024, 'f');
            while (write(filler.get(), block.data(), block.size()) > 0) {
            }
            // Checked directly after the failing write, before another call can change errno. It
            // proves that the loop stopped for lack of space and not for some other error.
            ASSERT_EQ(errno, ENOSPC);
        }
        // What the log holds after the earlier lines.
        const auto added = [&] {
            // Also verifies that the earlier lines are untouched, so taking back a cut line may
            // not remove more than that line.
            const std::string all = log("qvlog");
            EXPECT_EQ(all.substr(0, earlier.size()), earlier);
            return all.size() > earlier.size() ? all.substr(earlier.size()) : "";
        };
        const State state = make_state();
        LogCapture capture;
        // The prefix alone is 43 bytes and the page has 40 left, so some of the line can be stored
        // before space runs out. This is what makes it a partial write.
        log_recipient_message(state.get(), "ip_blacklist", LOG_TYPE_SPAM);
        EXPECT_TRUE(capture.contains(strerror(ENOSPC))) << capture.dump();
        EXPECT_EQ(added(), "");

        ASSERT_EQ(unlink((global + "/filler").c_str()), 0);
        log_recipient_message(state.get(), "ip_blacklist", LOG_TYPE_SPAM);
        const std::string line = added();
        EXPECT_TRUE(line.starts_with(kPrefix + std::string("suuid=<S1>"))) << line;
        // The first CR LF is also the last two bytes, so exactly one line was added and no remnant
        // of the failed one precedes it.
        EXPECT_EQ(line.find("\r\n"), line.size() - 2) << line;
    });
}

// ---------------------------------------------------------------------------------------------
// Counter files

// A counter file as stored: version 2, then little-endian words at the given offsets.
std::string stored(size_t size, std::initializer_list<std::pair<size_t, uint32_t>> words) {
    std::string bytes(size, '\0');
    bytes[0] = 2;
    for (const auto &[offset, value] : words) {
        // Low byte first, whatever the byte order of the machine. kMidnight is 0x65E66080 and is
        // stored as 80 60 E6 65.
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// The header is the version byte and one 4-byte word; each record is eight 4-byte words. Indexes
// start at zero, so 5 March is index 4 and begins at 5 + 128 = 133.
constexpr size_t day_at(int index) { return 5 + 32 * static_cast<size_t>(index); }
// Same arithmetic for the hourly file, with the hour itself as index: hour 14 begins at 5 + 448 =
// 453.
constexpr size_t hour_at(int hour) { return 5 + 32 * static_cast<size_t>(hour); }
// Columns of a record: timestamp, ham, spam, exempt, ip_ratelimit, user_ratelimit, mta, mua.
constexpr size_t column(int c) { return 4 * static_cast<size_t>(c); }

// Adds access to the two counter files. The daily file's suffix is the month, here 03 for the
// pinned date, so moving the clock to another month would make these helpers look at the wrong
// file.
class Counters : public Logs {
protected:
    std::string daily() const { return read_or_empty(global + "/.counterv2.dat.03"); }
    std::string hourly() const { return read_or_empty(global + "/.counterv2.dat.hourly"); }
    void put_daily(const std::string &bytes) const {
        qvtest::write_file(global + "/.counterv2.dat.03", bytes);
    }
    void put_hourly(const std::string &bytes) const {
        qvtest::write_file(global + "/.counterv2.dat.hourly", bytes);
    }
};

// One count changes two columns, the kind and the origin of the message. The header word differs
// between the files: the hourly one stores the hour of the last update there, the daily one leaves
// it at zero.
TEST_F(Counters, FirstCountWritesFreshFilesByteForByte) {
    quorvane_add_counter(global.c_str(), LOG_TYPE_HAM, 0);
    quorvane_add_counter_hourly(global.c_str(), LOG_TYPE_HAM, 0);
    EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight},
                                    {day_at(4) + column(1), 1},
                                    {day_at(4) + column(6), 1}}));
    EXPECT_EQ(hourly(), stored(773, {{1, kHour},
                                     {hour_at(14), kHour},
                                     {hour_at(14) + column(1), 1},
                                     {hour_at(14) + column(6), 1}}));
}

TEST_F(Counters, EachKindHasItsColumn) {
    struct Case {
        uint32_t type;
        uint8_t mua;
        int column;
    };
    // Seven kinds share five columns: NDR is added to ham and quarantine to spam. The third number
    // is the expected column.
    const Case cases[] = {
        {LOG_TYPE_HAM, 0, 1},        {LOG_TYPE_NDR, 1, 1},          {LOG_TYPE_SPAM, 0, 2},
        {LOG_TYPE_QUARANTINE, 1, 2}, {LOG_TYPE_EXEMPT, 0, 3},       {LOG_TYPE_RATELIMIT_IN, 0, 4},
        {LOG_TYPE_RATELIMIT_OUT, 1, 5},
    };
    for (const Case &c : cases) {
        unlink((global + "/.counterv2.dat.03").c_str());
        unlink((global + "/.counterv2.dat.hourly").c_str());
        quorvane_add_counter(global.c_str(), c.type, c.mua);
        quorvane_add_counter_hourly(global.c_str(), c.type, c.mua);
        // The origin is counted independently of the kind, in column 7 for a mail user agent and
        // column 6 otherwise.
        const int origin = c.mua != 0 ? 7 : 6;
        EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight},
                                        {day_at(4) + column(c.column), 1},
                                        {day_at(4) + column(origin), 1}}))
            << c.type;
        EXPECT_EQ(hourly(), stored(773, {{1, kHour},
                                         {hour_at(14), kHour},
                                         {hour_at(14) + column(c.column), 1},
                                         {hour_at(14) + column(origin), 1}}))
            << c.type;
    }
}

TEST_F(Counters, SubtractStopsAtZeroForEachColumn) {
    // The origin column starts at zero while spam starts at 2, so the first subtraction has one
    // column to lower and one already at the floor. An unsigned value that went below zero would
    // show up as a huge number.
    put_daily(stored(997, {{day_at(4), kMidnight}, {day_at(4) + column(2), 2}}));
    quorvane_sub_counter(global.c_str(), LOG_TYPE_SPAM, 0);
    EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight}, {day_at(4) + column(2), 1}}));
    quorvane_sub_counter(global.c_str(), LOG_TYPE_SPAM, 0);
    quorvane_sub_counter(global.c_str(), LOG_TYPE_SPAM, 0);
    EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight}}));
    // No hourly file exists yet. Subtracting still creates it and stamps the hour, with all its
    // counts at zero.
    quorvane_sub_counter_hourly(global.c_str(), LOG_TYPE_HAM, 1);
    EXPECT_EQ(hourly(), stored(773, {{1, kHour}, {hour_at(14), kHour}}));
}

// A message counted as one kind can later be moved to another. Ham and mua go to 2, back to 1, the
// quarantine makes spam 1 and mua 2, and the last subtraction leaves ham 0, spam 1 and mua 1.
TEST_F(Counters, MessagesMoveBetweenColumns) {
    State s = make_state();
    s->mua = 1;
    __add_message_counters(s.get(), LOG_TYPE_HAM);
    __add_message_counters(s.get(), LOG_TYPE_HAM);
    __sub_message_counters(s.get(), LOG_TYPE_HAM);
    __add_message_counters(s.get(), LOG_TYPE_QUARANTINE);
    __sub_message_counters(s.get(), LOG_TYPE_HAM);
    EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight},
                                    {day_at(4) + column(2), 1},
                                    {day_at(4) + column(7), 1}}));
}

TEST_F(Counters, DamagedOrForeignDailyFilesStartAfresh) {
    // A daily file whose header word is not zero is discarded although its size, version and dates
    // would pass.
    std::string sent = stored(997, {{1, 1}, {day_at(0) + column(1), 9}});
    std::string old_version = stored(997, {{day_at(0) + column(1), 9}});
    old_version[0] = 1;
    const std::string cases[] = {
        std::string(749, '\x02'),                        // the older layout of 24-byte records
        stored(1000, {{day_at(0) + column(1), 9}}),      // too long
        stored(996, {{day_at(0) + column(1), 9}}),       // too short
        sent,                                            // a sent date set
        old_version,                                     // another version
        stored(997, {{day_at(0), 1679270400}, {day_at(0) + column(1), 9}}),  // last year
    };
    // The file name holds the month but no year, so last March's file is found again this March
    // and must be emptied. In every case the planted counts must be gone and just the new one
    // present.
    for (const std::string &before : cases) {
        put_daily(before);
        quorvane_add_counter(global.c_str(), LOG_TYPE_SPAM, 0);
        EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight},
                                        {day_at(4) + column(2), 1},
                                        {day_at(4) + column(6), 1}}))
            << before.size();
    }
}

TEST_F(Counters, CurrentMonthKeepsEarlierDays) {
    // Midnight of 1 March, four days back, and so record 0.
    const uint32_t first = kMidnight - 4 * 86400;
    // Exactly 31 days old is not stale yet; a record dated after today (the clock went back)
    // does not make the file stale either.
    const uint32_t month_ago = kMidnight - 2678400;
    const std::string before = stored(997, {{day_at(0), first},
                                            {day_at(0) + column(1), 5},
                                            {day_at(30), month_ago},
                                            {day_at(5), kMidnight + 86400},
                                            {day_at(5) + column(3), 2}});
    put_daily(before);
    quorvane_add_counter(global.c_str(), LOG_TYPE_HAM, 0);
    EXPECT_EQ(daily(), stored(997, {{day_at(0), first},
                                    {day_at(0) + column(1), 5},
                                    {day_at(30), month_ago},
                                    {day_at(5), kMidnight + 86400},
                                    {day_at(5) + column(3), 2},
                                    {day_at(4), kMidnight},
                                    {day_at(4) + column(1), 1},
                                    {day_at(4) + column(6), 1}}));
    // One second older and the file is a year old.
    put_daily(stored(997, {{day_at(30), month_ago - 1}}));
    // This record is 31 days and one second old. The whole file is cleared for it, not just that
    // record.
    quorvane_add_counter(global.c_str(), LOG_TYPE_HAM, 0);
    EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight},
                                    {day_at(4) + column(1), 1},
                                    {day_at(4) + column(6), 1}}));
}

// The slots are reused every day, so those passed since the last update still hold yesterday's
// numbers and must be blanked before the new count. A gap of a day or more, or a last update in
// the future, clears all 24.
TEST_F(Counters, HourlySlotsAreClearedAcrossGaps) {
    // Every slot holds one ham message before the count.
    auto full = [](uint32_t last) {
        std::string bytes = stored(773, {{1, last}});
        for (int h = 0; h < 24; ++h) {
            // The length is given explicitly because the literal contains zero bytes; without it
            // the string would end after one byte and the record would shrink.
            bytes.replace(hour_at(h) + column(1), 4, std::string("\x01\x00\x00\x00", 4));
        }
        return bytes;
    };
    struct Case {
        const char *name;
        time_t now;
        uint32_t last;
        std::vector<int> cleared;
    };
    // In the midnight case the time is 01:07 and the last update 22:00 the day before. Hours 23, 0
    // and 1 have begun since, so those three are cleared and slot 22 keeps its count.
    const Case cases[] = {
        {"same hour", kNow, kHour, {}},
        {"three hours", kNow, kHour - 3 * 3600, {14, 13, 12}},
        {"wrapping past midnight", kNow - 13 * 3600, kHour - 16 * 3600, {1, 0, 23}},
        {"thirty hours", kNow, kHour - 30 * 3600,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
        {"clock went back", kNow, kHour + 2 * 3600,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
    };
    for (const Case &c : cases) {
        quorvane_log_set_clock(c.now, 4242);
        int hour = 0;
        // Asked after the clock is moved, so the start and the slot belong to this case's time.
        const uint32_t start = static_cast<uint32_t>(__absolute_hour(&hour));
        put_hourly(full(c.last));
        quorvane_add_counter_hourly(global.c_str(), LOG_TYPE_SPAM, 0);
        std::string expected = full(start);
        // Order matters: the cleared slots include the current one, which must be blanked before
        // its timestamp and counts are filled in. In the same-hour case nothing is cleared and the
        // old ham count stays beside the new spam.
        for (int h : c.cleared) expected.replace(hour_at(h), 32, std::string(32, '\0'));
        // Borrows the little-endian writer: five bytes are built and the version byte cut off,
        // leaving the four timestamp bytes.
        expected.replace(hour_at(hour), 4, stored(5, {{1, start}}).substr(1));
        expected[hour_at(hour) + column(2)] = 1;
        expected[hour_at(hour) + column(6)] = 1;
        EXPECT_EQ(hourly(), expected) << c.name;
    }
}

TEST_F(Counters, InvalidHourlyFilesStartAfresh) {
    // The first two have the right version byte and the wrong size, the third the right size and
    // the wrong version, so each check is tested alone.
    for (const std::string &before : {std::string(772, '\x02'), std::string(800, '\x02'),
                                      std::string(773, '\x03')}) {
        put_hourly(before);
        quorvane_add_counter_hourly(global.c_str(), LOG_TYPE_EXEMPT, 1);
        EXPECT_EQ(hourly(), stored(773, {{1, kHour},
                                         {hour_at(14), kHour},
                                         {hour_at(14) + column(3), 1},
                                         {hour_at(14) + column(7), 1}}))
            << before.size();
    }
}

TEST_F(Counters, UnknownKindCountsOnlyItsOrigin) {
    LogCapture capture;
    // Reports the number but still counts the message's origin. The message-level calls are
    // stricter and refuse such a kind before counting.
    quorvane_add_counter(global.c_str(), 9, 0);
    EXPECT_TRUE(capture.contains("Unknown log type: 9"));
    EXPECT_EQ(daily(), stored(997, {{day_at(4), kMidnight}, {day_at(4) + column(6), 1}}));
}

TEST_F(Counters, RefusedCounts) {
    LogCapture capture;
    quorvane_add_counter("", LOG_TYPE_HAM, 0);
    quorvane_add_counter(global.c_str(), LOG_TYPE_UNKNOWN, 0);
    quorvane_add_counter_hourly(nullptr, LOG_TYPE_HAM, 0);
    EXPECT_EQ(capture.at(3).size(), 3u);
    const std::string missing = root.path("/nowhere");
    // A missing directory is reported and not created. The two files checked at the end prove that
    // the counts did not land in the global directory instead.
    quorvane_add_counter(missing.c_str(), LOG_TYPE_HAM, 0);
    quorvane_add_counter_hourly(missing.c_str(), LOG_TYPE_HAM, 0);
    EXPECT_TRUE(capture.contains("the log directory [" + missing + "] does not exist"));
    EXPECT_EQ(daily(), "");
    EXPECT_EQ(hourly(), "");
}

TEST_F(Counters, FilePrimitives) {
    struct Path {
        char *text;
        const char *expected;
    };
    // The returned paths are heap strings that the caller frees. The month has two digits, and a
    // trailing slash in the directory is kept, giving a double slash that the file system treats
    // as one.
    const Path paths[] = {
        {ql_get_counter_file("/var/log/quorvane", ".counterv2.dat", 7),
         "/var/log/quorvane/.counterv2.dat.07"},
        {ql_get_counter_file("/var/log/quorvane/", ".counterv2.dat", 12),
         "/var/log/quorvane//.counterv2.dat.12"},
        {ql_get_counter_file_hourly("/d", ".counterv2.dat"), "/d/.counterv2.dat.hourly"},
    };
    for (const Path &p : paths) {
        EXPECT_STREQ(p.text, p.expected);
        free(p.text);
    }

    hf_unique_fd fd(open((global + "/scratch").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), std::string(1200, 'z').data(), 1200), 1200);
    // A file of the wrong size is refused by both checks, which leave the position at 0.
    EXPECT_FALSE(__valid_counter_file(fd.get()));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    // Moved away from the start on purpose; otherwise the position of 0 checked next could be left
    // over from the previous check.
    ASSERT_EQ(lseek(fd.get(), 17, SEEK_SET), 17);
    EXPECT_FALSE(__valid_counter_file_hourly(fd.get()));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    // Has to shorten the file as well as fill it: 1200 bytes of text become a valid 773-byte file.
    ASSERT_TRUE(ql_initialise_stat_file_hourly(fd.get()));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    EXPECT_TRUE(__valid_counter_file_hourly(fd.get()));
    EXPECT_EQ(ql_read_last_update(fd.get()), 0u);

    // Every column has its own value, so two swapped columns would show up in the comparison after
    // reading back.
    const counter_record record{kHour, 1, 2, 3, 4, 5, 6, 7};
    // Slot 23 is the last one, ending exactly at byte 773. The same call also stores the hour in
    // the header, which the next check reads.
    ASSERT_TRUE(ql_write_counter_hour(fd.get(), kHour, 23, &record));
    EXPECT_EQ(ql_read_last_update(fd.get()), kHour);
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
    // The record comes from the heap and is released with free, hence the deleter.
    std::unique_ptr<counter_record, decltype(&free)> back(ql_read_counter_hour(fd.get(), 23), free);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back.get(), &record, sizeof record), 0);

    ASSERT_TRUE(ql_write_counter_hour(fd.get(), kHour, 0, &record));
    // Counts backwards from the given hour and wraps from 0 to 23. The header is not part of it
    // and keeps its time, as the bytes below show.
    EXPECT_TRUE(ql_clear_counter_hour(fd.get(), 0, 2));  // slots 0 and 23
    EXPECT_EQ(qvtest::read_file(global + "/scratch"), stored(773, {{1, kHour}}));

    LogCapture capture;
    EXPECT_FALSE(ql_clear_counter_hour(fd.get(), 24, 1));
    EXPECT_FALSE(ql_clear_counter_hour(fd.get(), 3, -1));
    EXPECT_EQ(ql_read_counter_hour(fd.get(), 24), nullptr);
    EXPECT_EQ(ql_read_counter_day(fd.get(), 31), nullptr);
    // One error for each refusal: hour 24 twice, a negative count, and day 31, since days run from
    // 0 to 30.
    EXPECT_EQ(capture.at(3).size(), 4u) << capture.dump();

    // The same descriptor now changes layout, growing from 773 to 997 bytes.
    ASSERT_TRUE(ql_initialise_stat_file(fd.get()));
    EXPECT_TRUE(__valid_counter_file(fd.get()));
    // The last day record ends at 5 + 31 * 32 = 997, so writing it must not lengthen the file.
    ASSERT_TRUE(ql_write_counter_day(fd.get(), 30, &record));
    std::unique_ptr<counter_record, decltype(&free)> day(ql_read_counter_day(fd.get(), 30), free);
    ASSERT_NE(day, nullptr);
    EXPECT_EQ(day->mua_count, 7u);
    EXPECT_EQ(qvtest::read_file(global + "/scratch").size(), 997u);

    // Only the version byte changes and the size stays right, so the refusal can come from the
    // version alone. pwrite leaves the file position where it was.
    ASSERT_EQ(pwrite(fd.get(), "\x03", 1, 0), 1);
    capture.clear();
    EXPECT_FALSE(__valid_counter_file(fd.get()));
    EXPECT_TRUE(capture.contains("Stats counter file is wrong version: 3"));
}

TEST_F(Counters, LocalDateAndHour) {
    int month = 0;
    int day = 0;
    EXPECT_EQ(__absolute_date(&month, &day), static_cast<time_t>(kMidnight));
    // The month counts from 1, matching the file suffix, while the day counts from 0, matching the
    // record index. The return value is local midnight, which equals UTC midnight under the
    // fixture's time zone.
    EXPECT_EQ(month, 3);
    EXPECT_EQ(day, 4);
    int hour = 0;
    EXPECT_EQ(__absolute_hour(&hour), static_cast<time_t>(kHour));
    EXPECT_EQ(hour, 14);
}

}  // namespace
