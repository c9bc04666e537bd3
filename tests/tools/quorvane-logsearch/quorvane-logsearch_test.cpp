// Whole runs of the built quorvane-logsearch against logs written by the engine's own log
// writers (through their clock seam) and rotated into generations as a log rotation does; the
// whole standard output and the exit status are compared with golden text.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/quorvane-log.h"
#include "engine/smtp_state.h"
#include "tests/support/hosting.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/tools/quorvane-logsearch/logsearch_test_util.h"
#include "tools/quorvane-logsearch/quorvane-log-pack.h"

namespace {

using qvlogsearch_test::ZoneScope;
using qvtest::TempRoot;

// Runs the program with the arguments as the panel does, as root, which it changes for the
// service account; the environment (installation root, TZ) is the test's, with `env` added.
qvtest::ProgramRun run(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
    // The caller's variables go in first and the leak-check setting is added behind them, so every
    // run in these tests carries that setting whether or not a test passes an environment of its
    // own.
    qvtest::ProgramOptions options;
    options.env = std::move(env);
    options.env.emplace_back(qvtest::kNoLeakCheck);
    return qvtest::run_program("quorvane-logsearch", args, options);
}

// Message lines name their source line; goldens do not pin those numbers.
std::string without_line_numbers(const std::string &text) {
    // The expression is compiled once, on the first call. It needs the ".cpp:" in front and a
    // space behind, so "hf_safe.cpp:120 ERROR" becomes "hf_safe.cpp:N ERROR" while the colons of
    // timestamps and addresses stay as they are.
    static const std::regex number(R"(\.cpp:[0-9]+ )");
    return std::regex_replace(text, number, ".cpp:N ");
}

// Lets a unique_ptr release the state through the engine's own destroy function. The fields are
// filled with strdup and calloc, so a plain delete would be the wrong way to give them back.
struct state_deleter {
    void operator()(smtp_state *s) const { destroy_smtp_state(s); }
};
using state_ptr = std::unique_ptr<smtp_state, state_deleter>;

// Replaces a string the state owns. The old value is freed first, which is why write() can set the
// same field again for the next recipient; the field must therefore hold null or a heap string,
// and value must not point into the field being replaced. A null value leaves the field null,
// which the log shows as "(null)".
void set(char *&field, const char *value) {
    free(field);
    field = value != nullptr ? strdup(value) : nullptr;
}

// One SMTP session as the daemon logs it: a main-log line per recipient, and optionally the
// end-of-data line and the SpamAssassin line a few seconds later.
struct Session {
    // The strings are borrowed, not copied. Whoever fills a Session from local buffers, as the
    // filter test does with its uuid and time, must keep them alive until write() has returned.
    const char *uuid;
    const char *when;  // local time of the recipient lines
    // Verdict of the recipient lines. The end-of-data and SpamAssassin verdicts below are
    // separate, so a session can be given verdicts that disagree, such as quarantine in the main
    // log and ham from SpamAssassin.
    uint32_t type = LOG_TYPE_HAM;
    const char *reason = nullptr;
    // An empty list writes no main-log line, and must not be combined with a SpamAssassin verdict,
    // because write() then takes the first recipient.
    std::vector<const char *> recipients = {"bob@example.org"};
    const char *from = "alice@example.com";
    const char *ip = "192.0.2.7";
    const char *rdns = "mx.example.net";
    const char *country = "NL";
    const char *helo = "mx.example.net";
    const char *auth_user = nullptr;
    uint32_t data_type = LOG_TYPE_UNKNOWN;  // no end-of-data line
    const char *data_reason = nullptr;
    const char *subject = "Hello";
    const char *header_from = nullptr;  // the sender's address
    // Transaction ids "t-<session>-<n>" in place of "t-<session>-<recipient>": the mail server
    // makes them, not the sender.
    bool numbered_transactions = false;
    uint32_t sa_type = LOG_TYPE_UNKNOWN;  // no SpamAssassin line
    const char *sa_reason = nullptr;
    float score = 1.5f;
};

// Gives a test its own time zone and installation root, stands in for the daemon while the log
// lines are written, and offers write() and rotate() to build the logs. The tests then start the
// search program on what these two left on disk.
class LogSearchRun : public testing::Test {
protected:
    void SetUp() override {
        // The process name is a glibc global that ends up in the log lines: the golden text reads
        // "quorvane-daemon[4200]", not the name of the test binary. It is saved here so that
        // TearDown can put it back for later tests in the same process.
        identity_ = program_invocation_short_name;
        program_invocation_short_name = const_cast<char *>("quorvane-daemon");
        root_.open_up();
        // The log directory is made up front, before a test writes into it or renames files in it.
        root_.mkdirs(kLogDir);
    }
    void TearDown() override {
        // The name and the clock belong to the whole process, not to the fixture, so both are
        // reset here; otherwise the last pinned time and process id would carry over into the next
        // test.
        program_invocation_short_name = identity_;
        quorvane_log_set_clock(0, 0);
    }

    // Logs one session by filling a fresh state and handing it to the engine's writers. The
    // process id is pinned along with the time and tells the lines apart in golden text: 4200 plus
    // the recipient's position for the main log, 4300 for the end-of-data line, 4400 for the
    // SpamAssassin line.
    void write(const Session &s) {
        // A new state for each session keeps a field from one session, such as an authenticated
        // user, from showing up in the next.
        state_ptr state(new_smtp_state());
        set(state->session_uuid, s.uuid);
        set(state->ip_addr, s.ip);
        // The list ends with a null pointer, and calloc of two entries leaves the second one null.
        // Without a reverse name the list is not set at all, and the client field then reads
        // "2001:db8::1:5:(null):NL" as in kLineD.
        if (s.rdns != nullptr) {
            state->ptr_list = static_cast<char **>(calloc(2, sizeof(char *)));
            state->ptr_list[0] = strdup(s.rdns);
        }
        set(state->country, s.country);
        set(state->port, "25");
        // Shows up as "tls=<yes>" in every golden line the writers produce.
        state->tls = 1;
        set(state->helo, s.helo);
        set(state->mail_from, s.from);
        // The flag and the user name are set together, giving "mua=[yes:john doe]"; a session
        // without a user logs "mua=[no:(null)]".
        if (s.auth_user != nullptr) {
            state->mua = 1;
            set(state->auth_user, s.auth_user);
        }
        // The text is read as local time, so the zone of the fixture must be in force by now. It
        // is, because zone_ is constructed before any test body or SetUp runs.
        const time_t when = timestamp_to_time(s.when);
        // Counts recipients from 0 and serves both the numbered transaction ids and the process
        // ids.
        int n = 0;
        for (const char *rcpt : s.recipients) {
            // By default the recipient becomes part of the id, which keeps two recipients of one
            // session apart. A test that puts hostile text into the recipient asks for numbers
            // instead, giving "t-<uuid>-0", since that text would otherwise appear in the
            // transaction field too.
            const std::string transaction =
                std::string("t-") + s.uuid + "-" +
                (s.numbered_transactions ? std::to_string(n) : std::string(rcpt));
            set(state->transaction_uuid, transaction.c_str());
            set(state->rcpt_to, rcpt);
            // Recipients share one time but not one process id. For the session kB this gives bob
            // 4200 and carol 4201, both at 23:30:00, so the order of their lines in the output can
            // be checked.
            quorvane_log_set_clock(when, 4200 + n++);
            log_recipient_message(state.get(), s.reason, s.type);
        }
        set(state->transaction_uuid, (std::string("t-") + s.uuid).c_str());
        // The transaction id set just above carries no recipient, so it equals none of the ids in
        // the main log. What the lines of one session have in common across the three logs is the
        // session uuid.
        if (s.data_type != LOG_TYPE_UNKNOWN) {
            set(state->subject_header, s.subject);
            set(state->from_header_addr, s.header_from != nullptr ? s.header_from : s.from);
            // Two seconds after the recipients, which keeps the end-of-data line later than the
            // main-log lines it belongs to.
            quorvane_log_set_clock(when + 2, 4300);
            log_data_message(state.get(), s.data_reason, s.data_type);
        }
        // The loop above leaves the last recipient in the state, so the first one is put back
        // before the SpamAssassin line is written.
        if (s.sa_type != LOG_TYPE_UNKNOWN) {
            set(state->rcpt_to, s.recipients.front());
            // Threshold and score are logged with three decimals: 5.0 and the default 1.5 become
            // "spam_threshold=<5.000>,spam_score=<1.500>".
            state->spam_threshold = 5.0f;
            state->spam_score = s.score;
            quorvane_log_set_clock(when + 3, 4400);
            log_spamassassin_message(state.get(), s.sa_reason, s.sa_type);
        }
    }

    // What a daily rotation does: every generation moves one up, the current files become .1.
    void rotate() {
        for (const char *name : {"qvlog", "qvdatalog", "qvspamassassinlog"}) {
            const std::string base = root_.path(std::string(kLogDir) + name);
            // Goes from the oldest generation down. Moving .1 to .2 first would overwrite the .2
            // that has not moved yet. A rename of a generation that does not exist fails and is
            // ignored, so rotate() works with any number of files up to twenty.
            for (int g = 20; g >= 1; --g) {
                rename((base + "." + std::to_string(g)).c_str(),
                       (base + "." + std::to_string(g + 1)).c_str());
            }
            // Comes last, when the name .1 has become free. Afterwards there is no current file,
            // and the next write() starts one.
            rename(base.c_str(), (base + ".1").c_str());
        }
    }

    // Starts and ends with a slash, so a log name can be appended directly and the result passed
    // to root_.path().
    static constexpr const char *kLogDir = "/var/log/quorvane/";
    ZoneScope zone_;
    TempRoot root_;
    // The process name as it was before SetUp.
    char *identity_ = nullptr;
};

// A week around the change to summer time, in four generations.
class MarchLogs : public LogSearchRun {
protected:
    // Three rotations leave the main log as follows: A in .3, B and C in .2, D to G in .1, and H
    // in the current file. The times grow from one write to the next, as they do in a real log,
    // and a search for newest first has to walk the files in the opposite order.
    void SetUp() override {
        // The base part must run first, since write() depends on the daemon's process name and on
        // the log directory.
        LogSearchRun::SetUp();
        write({.uuid = kA, .when = "2024-03-29 10:00:00", .from = "ann@example.com",
               .data_type = LOG_TYPE_HAM, .sa_type = LOG_TYPE_HAM});
        rotate();
        // Two recipients make two main-log lines that share one end-of-data line and one
        // SpamAssassin line. This is the session that shows the join being repeated per recipient,
        // and also the "one result per message" rule of the subject search.
        write({.uuid = kB, .when = "2024-03-30 23:30:00", .type = LOG_TYPE_SPAM,
               .reason = "rbl.example", .recipients = {"bob@example.org", "carol@example.org"},
               .from = "billing@example.com", .data_type = LOG_TYPE_SPAM,
               .data_reason = "bad words", .subject = "Invoice 42", .sa_type = LOG_TYPE_SPAM,
               .sa_reason = "score", .score = 9.25f});
        write({.uuid = kC, .when = "2024-03-31 00:00:00", .from = "\xD0\x90lice@example.com",
               .auth_user = "john doe", .data_type = LOG_TYPE_HAM});
        rotate();
        // An empty sender makes this the bounce that -E looks for. The IPv6 address contains the
        // same colons that separate the parts of the client field, and its beginning "2001:db8::1"
        // looks like an address of its own, which a search must not accept as a match.
        write({.uuid = kD, .when = "2024-03-31 10:00:00", .type = LOG_TYPE_EXEMPT,
               .reason = "whitelist", .from = "", .ip = "2001:db8::1:5", .rdns = nullptr,
               .helo = "[2001:db8::1:5]"});
        // The last second of 31 March. Its main and end-of-data verdicts are quarantine while
        // SpamAssassin says ham, so the joined ham search has to leave it out.
        write({.uuid = kE, .when = "2024-03-31 23:59:59", .type = LOG_TYPE_QUARANTINE,
               .reason = "phish", .from = "eve@example.net", .data_type = LOG_TYPE_QUARANTINE,
               .data_reason = "phish", .subject = "Your account", .sa_type = LOG_TYPE_HAM});
        // Exactly the midnight that ends 31 March, which the window of that day still includes.
        write({.uuid = kF, .when = "2024-04-01 00:00:00", .from = "frank@example.com"});
        // One second past that midnight, so it falls outside. Together with kF it pins the upper
        // edge to the second.
        write({.uuid = kG, .when = "2024-04-01 00:00:01", .from = "gina@example.com"});
        rotate();
        // Alone in the current file, with no end-of-data or SpamAssassin line, so joining it shows
        // the default values. The incoming rate limit is logged as "RATELIMIT[ip limit]".
        write({.uuid = kH, .when = "2024-04-01 09:00:00", .type = LOG_TYPE_RATELIMIT_IN,
               .reason = "ip limit", .from = "alice@example.com"});
    }

    // The repeated digit names the session at a glance. Letters work up to kF; g and h are not
    // hexadecimal digits, so kG and kH use 9 and 8.
    static constexpr const char *kA = "aaaaaaaa-0000-4000-8000-00000000000a";
    static constexpr const char *kB = "bbbbbbbb-0000-4000-8000-00000000000b";
    static constexpr const char *kC = "cccccccc-0000-4000-8000-00000000000c";
    static constexpr const char *kD = "dddddddd-0000-4000-8000-00000000000d";
    static constexpr const char *kE = "eeeeeeee-0000-4000-8000-00000000000e";
    static constexpr const char *kF = "ffffffff-0000-4000-8000-00000000000f";
    static constexpr const char *kG = "99999999-0000-4000-8000-000000000009";
    static constexpr const char *kH = "88888888-0000-4000-8000-000000000008";
};

// The lines the writers produced, as golden text.
const std::string kLineH =
    "2024-04-01 09:00:00 quorvane-daemon[4200]: suuid=<88888888-0000-4000-8000-000000000008>,"
    "tuuid=<t-88888888-0000-4000-8000-000000000008-bob@example.org>: RATELIMIT[ip limit]: "
    "mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<alice@example.com>,rcpt=<bob@example.org>";
// The golden lines carry no line ending. lines() adds a single line feed, while the logs
// themselves end their lines with carriage return and line feed.
const std::string kLineG =
    "2024-04-01 00:00:01 quorvane-daemon[4200]: suuid=<99999999-0000-4000-8000-000000000009>,"
    "tuuid=<t-99999999-0000-4000-8000-000000000009-bob@example.org>: HAM: mua=[no:(null)],"
    "ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<gina@example.com>,rcpt=<bob@example.org>";
const std::string kLineF =
    "2024-04-01 00:00:00 quorvane-daemon[4200]: suuid=<ffffffff-0000-4000-8000-00000000000f>,"
    "tuuid=<t-ffffffff-0000-4000-8000-00000000000f-bob@example.org>: HAM: mua=[no:(null)],"
    "ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<frank@example.com>,rcpt=<bob@example.org>";
const std::string kLineE =
    "2024-03-31 23:59:59 quorvane-daemon[4200]: suuid=<eeeeeeee-0000-4000-8000-00000000000e>,"
    "tuuid=<t-eeeeeeee-0000-4000-8000-00000000000e-bob@example.org>: QUARANTINE[phish]: "
    "mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<eve@example.net>,rcpt=<bob@example.org>";
// The address and the missing reverse name run together with colons as "2001:db8::1:5:(null):NL",
// so the parts can be told apart only by counting from the right.
const std::string kLineD =
    "2024-03-31 10:00:00 quorvane-daemon[4200]: suuid=<dddddddd-0000-4000-8000-00000000000d>,"
    "tuuid=<t-dddddddd-0000-4000-8000-00000000000d-bob@example.org>: EXEMPT[whitelist]: "
    "mua=[no:(null)],ip=[2001:db8::1:5:(null):NL],port=<25>,tls=<yes>,helo=<[2001:db8::1:5]>,"
    "from=<>,rcpt=<bob@example.org>";
// The sender's two non-ASCII bytes are expected back unchanged: look-alikes count for matching but
// are not rewritten in the output.
const std::string kLineC =
    "2024-03-31 00:00:00 quorvane-daemon[4200]: suuid=<cccccccc-0000-4000-8000-00000000000c>,"
    "tuuid=<t-cccccccc-0000-4000-8000-00000000000c-bob@example.org>: HAM: mua=[yes:john doe],"
    "ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<\xD0\x90lice@example.com>,rcpt=<bob@example.org>";
// Carol was written after Bob in the same second, hence process id 4201 here. Newest first
// therefore means the reverse of the order in the file, not just a sort by time, and Carol's line
// comes out before Bob's.
const std::string kLineBCarol =
    "2024-03-30 23:30:00 quorvane-daemon[4201]: suuid=<bbbbbbbb-0000-4000-8000-00000000000b>,"
    "tuuid=<t-bbbbbbbb-0000-4000-8000-00000000000b-carol@example.org>: SPAM[rbl.example]: "
    "mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<billing@example.com>,rcpt=<carol@example.org>";
const std::string kLineBBob =
    "2024-03-30 23:30:00 quorvane-daemon[4200]: suuid=<bbbbbbbb-0000-4000-8000-00000000000b>,"
    "tuuid=<t-bbbbbbbb-0000-4000-8000-00000000000b-bob@example.org>: SPAM[rbl.example]: "
    "mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<billing@example.com>,rcpt=<bob@example.org>";
const std::string kLineA =
    "2024-03-29 10:00:00 quorvane-daemon[4200]: suuid=<aaaaaaaa-0000-4000-8000-00000000000a>,"
    "tuuid=<t-aaaaaaaa-0000-4000-8000-00000000000a-bob@example.org>: HAM: mua=[no:(null)],"
    "ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
    "from=<ann@example.com>,rcpt=<bob@example.org>";

// What the joins append.
const std::string kNoData = ",subjecthdr=<>,fromhdr=<>,dstatus=<HAM>";
// Joined to a session that has no SpamAssassin line. The numbers stay empty, but the verdict reads
// HAM, which is why such a session can still pass the joined ham filter.
const std::string kNoSpamAssassin =
    ",spam_threshold=<>,spam_score=<>,other_score=<>,hf_score=<>,evade_sa=<>,hf_count=<>,"
    "sa_type=<HAM>";
// The From header equals the sender because write() falls back to it when a Session names no
// header address.
const std::string kDataB =
    ",subjecthdr=<Invoice 42>,fromhdr=<billing@example.com>,dstatus=<SPAM[bad words]>";
// 9.25 is above the threshold of 5, and the reason given to the writer follows the verdict in
// brackets.
const std::string kSpamAssassinB =
    ",spam_threshold=<5.000>,spam_score=<9.250>,other_score=<0.000>,hf_score=<0.000>,"
    "evade_sa=<no>,hf_count=<0>,sa_type=<SPAM[score]>";
const std::string kDataC = ",subjecthdr=<Hello>,fromhdr=<\xD0\x90lice@example.com>,dstatus=<HAM>";
const std::string kDataE = ",subjecthdr=<Your account>,fromhdr=<eve@example.net>,"
                           "dstatus=<QUARANTINE[phish]>";
// The default score of 1.5 with a ham verdict and no reason, hence no brackets after HAM.
const std::string kSpamAssassinE =
    ",spam_threshold=<5.000>,spam_score=<1.500>,other_score=<0.000>,hf_score=<0.000>,"
    "evade_sa=<no>,hf_count=<0>,sa_type=<HAM>";
const std::string kDataA = ",subjecthdr=<Hello>,fromhdr=<ann@example.com>,dstatus=<HAM>";
// Both sessions use the default score, so the text is the same. The copy has to stand below
// kSpamAssassinE, because these strings are initialized in the order in which they are defined in
// the file.
const std::string kSpamAssassinA = kSpamAssassinE;

// Builds the expected output from golden lines in the given order, with a line feed after each
// one. An empty list gives the empty string.
std::string lines(const std::vector<std::string> &list) {
    std::string out;
    for (const std::string &line : list) out += line + "\n";
    return out;
}

// One run of the program and what it must produce. The status separates two kinds of empty result:
// 1 with "No results found" when no log could be searched, 0 with no output when logs were
// searched and no line matched.
struct RunCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out;
};

TEST_F(MarchLogs, Searches) {
    // The exact reverse of the order in which SetUp wrote the lines.
    const std::string all =
        lines({kLineH, kLineG, kLineF, kLineE, kLineD, kLineC, kLineBCarol, kLineBBob, kLineA});
    // The shifted day shows how -o works: the window of 31 March moves from midnight to midnight
    // back to 23:00 on the 30th until 23:00 on the 31st. That drops kF at 00:00:00 and kE at
    // 23:59:59 and gains both lines of kB at 23:30. In the joined searches -A takes a session if
    // one of its verdicts is spam, while -H wants ham in all of them, so kE fails despite its ham
    // from SpamAssassin.
    const RunCase cases[] = {
        {"everything, newest first", {}, 0, all},
        {"limit across generations", {"-l", "3"}, 0, lines({kLineH, kLineG, kLineF})},
        {"limit 0 is no limit", {"-l", "0"}, 0, all},
        // 2024-03-31 has 23 hours: its window ends at the next local midnight, included.
        {"one day of 23 hours", {"-s", "2024-03-31"}, 0, lines({kLineF, kLineE, kLineD, kLineC})},
        {"the end date alone", {"-e", "2024-03-31"}, 0, lines({kLineF, kLineE, kLineD, kLineC})},
        {"a day shifted an hour back", {"-s", "2024-03-31", "-o", "3600"}, 0,
         lines({kLineD, kLineC, kLineBCarol, kLineBBob})},
        {"two days", {"-s", "2024-03-30", "-e", "2024-03-31"}, 0,
         lines({kLineF, kLineE, kLineD, kLineC, kLineBCarol, kLineBBob})},
        {"no generation in the window", {"-s", "2024-03-28"}, 1, "No results found\n"},
        {"nothing matches", {"-f", "nobody@example.com"}, 0, ""},
        {"sender, also written with a look-alike", {"-f", "alice@example.com"}, 0,
         lines({kLineH, kLineC})},
        {"recipient", {"-r", "carol@example.org"}, 0, lines({kLineBCarol})},
        {"authenticated user", {"-a", "john  doe"}, 0, lines({kLineC})},
        {"session", {"-S", "bbbbbbbb-0000-4000-8000-00000000000b"}, 0,
         lines({kLineBCarol, kLineBBob})},
        {"IPv6 address is not a prefix", {"-i", "2001:db8::1"}, 0, ""},
        {"IPv6 address", {"-i", "2001:db8::1:5"}, 0, lines({kLineD})},
        {"bounce", {"-E"}, 0, lines({kLineD})},
        {"exempt", {"-I"}, 0, lines({kLineD})},
        {"spam or rate limit", {"-A", "-R", "-l", "2"}, 0, lines({kLineH, kLineBCarol})},
        {"session joined", {"-x", "-S", "bbbbbbbb-0000-4000-8000-00000000000b"}, 0,
         lines({kLineBCarol + kDataB + kSpamAssassinB, kLineBBob + kDataB + kSpamAssassinB})},
        {"session without data and SpamAssassin lines",
         {"-x", "-S", "88888888-0000-4000-8000-000000000008"}, 0,
         lines({kLineH + kNoData + kNoSpamAssassin})},
        {"spam by any verdict", {"-x", "-A"}, 0,
         lines({kLineBCarol + kDataB + kSpamAssassinB, kLineBBob + kDataB + kSpamAssassinB})},
        {"quarantine joined", {"-x", "-Q"}, 0, lines({kLineE + kDataE + kSpamAssassinE})},
        {"ham by every verdict", {"-x", "-H"}, 0,
         lines({kLineG + kNoData + kNoSpamAssassin, kLineF + kNoData + kNoSpamAssassin,
                kLineC + kDataC + kNoSpamAssassin, kLineA + kDataA + kSpamAssassinA})},
        {"subject: one result per message", {"-x", "-u", "invoice*"}, 0,
         lines({kLineBBob + kDataB + kSpamAssassinB})},
        {"From header with a look-alike", {"-x", "-F", "alice@example.com"}, 0,
         lines({kLineC + kDataC + kNoSpamAssassin})},
    };
    // The cases share the logs written once by SetUp. EXPECT is used so that one failing case does
    // not hide the others, and the name tells which one failed.
    for (const RunCase &c : cases) {
        const qvtest::ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// Everything the usage text prints after the program's path, which is why it begins with a space.
// It is compared word for word, so a change to the program's options or their wording has to be
// repeated here.
const char *const kUsage =
    " [search options]\n"
    "\t-D [log path to search]\tOptional log directory to search in.\n"
    "\t-S [session uuid]      \tSearch by session uuid. May not be used with other search "
    "options.\n"
    "\t-T [transaction uuid]  \tSearch by transaction uuid. May not be used with other search "
    "options.\n"
    "\t-h [helo argument]     \tSearch by HELO arguments.  * wildcards are permitted.\n"
    "\t-f [sender address]    \tSearch by sender email address.  * wildcards are permitted but "
    "must specify '@'.\n"
    "\t-r [recipient address] \tSearch by recipient email address. * wildcards are permitted but "
    "must specify '@'.\n"
    "\t-a [auth user]         \tSearch by authenticated user id. * wildcards are permitted.\n"
    "\t-i [ip address]        \tSearch by IP address. * wildcards are permitted.\n"
    "\t-p [port number]       \tSearch by port number (eg: 25, 587, 465).\n"
    "\t-d [reverse dns name]  \tSearch by reverse dns hostname. * wildcards are permitted.\n"
    "\t-s [start date]        \tLimit results to be newer or equal to this date. YYYY-mm-dd "
    "format required.\n"
    "\t-e [end date]          \tLimit results to be older or equal to this date. YYYY-mm-dd "
    "format required.\n"
    "\n"
    "\tMUA status filtering: if neither of these are specified, then results will be shown for "
    "both states.\n"
    "\n"
    "\t-m                     \tOnly return results where 'mua' is 'yes'\n"
    "\t-M                     \tOnly return results where 'mua' is 'no'\n"
    "\t-l                     \tLimit maximum number of results (newest to oldest).\n"
    "\t-E                     \tSearch for Bounce messages.\n"
    "\n"
    "\tProcessing Result Filtering: These can be stacked as multiples.\n"
    "\tIf NONE of these are specified then all result types will be shown.\n"
    "\n"
    "\t-A                     \tFilter to include SPAM results.\n"
    "\t-Q                     \tFilter to include QUARANTINE results.\n"
    "\t-H                     \tFilter to include HAM results.\n"
    "\t-I                     \tFilter to include disabled (EXEMPT) results.\n"
    "\t-R                     \tFilter to include Rate Limited results.\n"
    "\t-c [Country Code]      \tSearch by Country Code. Must be the 2 letter ISO country code.\n"
    "\t-u [Subject]           \tSearch by subject. * wildcards are permitted.\n"
    "\t-F [Header From]       \tSearch by 'from' address given in message headers. * wildcards "
    "are permitted.\n"
    "\t-x                     \tReturn Extended results (consolidation of main log, data log, and "
    "SpamAssassin results)\n";

TEST_F(MarchLogs, Failures) {
    // The program prints the path it was started by, so the expected text is put together from the
    // build's program directory.
    const std::string usage = "Usage: " + std::string(QV_PROGRAM_DIR) + "/quorvane-logsearch" +
                              kUsage;
    // This only forms a path below the test root and creates nothing, so the directory really is
    // absent when the program looks for it.
    const std::string missing = root_.path("/nowhere");
    // The first case expects three messages from one command line: an empty -f breaks two rules,
    // and 2024-02-30 has the right shape but is not a day. Checking goes on after an error, and
    // the usage text follows once. The -27 in the third case is the first byte of the subject,
    // 0xE5 or 229, read as a signed char: 229 - 256 = -27. A pattern that fails to compile prints
    // no usage text.
    const RunCase cases[] = {
        {"refused command line", {"-f", "", "-s", "2024-02-30"}, 1,
         "quorvane-search-options.cpp:N ERROR qvls_load_options(): If searching by From, you may "
         "not specify an empty value. To search for bounce messages, use flag -E\n"
         "quorvane-search-options.cpp:N ERROR qvls_load_options(): Sender argument must be an "
         "email in the form u@d, but may contain '*' wild cards\n"
         "quorvane-search-options.cpp:N ERROR qvls_load_options(): Start Date must be in format "
         "YYYY-mm-dd\n" +
             usage},
        {"unknown option", {"-q"}, 1,
         "quorvane-search-options.cpp:N ERROR qvls_load_options(): invalid option ?\n" + usage},
        {"value without an ASCII look-alike", {"-x", "-u", "\xE5\x8F\x91*"}, 1,
         "tiny_rex.cpp:N ERROR __trex_charnode(): non-printable character -27 found\n"
         "quorvane-rex.cpp:N ERROR qvls_create_rex(): Failed to compile regular expression\n"},
        {"missing directory", {"-D", missing}, 1,
         "hf_safe.cpp:N ERROR hf_open_below_at(): Failed to open [nowhere]: No such file or "
         "directory\n"
         "quorvane-log-pack.cpp:N ERROR load_logs_to_search(): Error opening log directory " +
             missing + ": No such file or directory\nNo results found\n"},
        {"directory without logs", {"-D", root_.mkdirs("/srv/empty")}, 1, "No results found\n"},
    };
    for (const RunCase &c : cases) {
        const qvtest::ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Only the program's output needs the replacement; the expected text already has N in
        // place of the numbers.
        EXPECT_EQ(without_line_numbers(r.out), c.out) << c.name;
    }
}

// 2024-10-27 has 25 hours: its last hour is still in its window.
TEST_F(LogSearchRun, DayOfTwentyFiveHours) {
    // One second before the day begins, so it must be left out.
    write({.uuid = "10000000-0000-4000-8000-000000000001", .when = "2024-10-26 23:59:59"});
    write({.uuid = "20000000-0000-4000-8000-000000000002", .when = "2024-10-27 00:00:00"});
    // This is 24 and a half hours after the day began. A window of 86400 seconds would end at
    // 23:00 local time and lose the line.
    write({.uuid = "30000000-0000-4000-8000-000000000003", .when = "2024-10-27 23:30:00"});
    // The midnight that ends the day is included, as on the short day in March.
    write({.uuid = "40000000-0000-4000-8000-000000000004", .when = "2024-10-28 00:00:00"});
    // One second later is outside again, so the upper edge is fixed from both sides.
    write({.uuid = "50000000-0000-4000-8000-000000000005", .when = "2024-10-28 00:00:01"});
    const qvtest::ProgramRun r = run({"-s", "2024-10-27"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "2024-10-28 00:00:00 quorvane-daemon[4200]: suuid=<40000000-0000-4000-8000-"
              "000000000004>,tuuid=<t-40000000-0000-4000-8000-000000000004-bob@example.org>: "
              "HAM: mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,"
              "helo=<mx.example.net>,from=<alice@example.com>,rcpt=<bob@example.org>\n"
              "2024-10-27 23:30:00 quorvane-daemon[4200]: suuid=<30000000-0000-4000-8000-"
              "000000000003>,tuuid=<t-30000000-0000-4000-8000-000000000003-bob@example.org>: "
              "HAM: mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,"
              "helo=<mx.example.net>,from=<alice@example.com>,rcpt=<bob@example.org>\n"
              "2024-10-27 00:00:00 quorvane-daemon[4200]: suuid=<20000000-0000-4000-8000-"
              "000000000002>,tuuid=<t-20000000-0000-4000-8000-000000000002-bob@example.org>: "
              "HAM: mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,"
              "helo=<mx.example.net>,from=<alice@example.com>,rcpt=<bob@example.org>\n");
}

// Hand-made damage: a generation caught half-way through a line, one that is not a log, one
// with a line too long to be a log line and a line out of order, and control characters that
// the engine never writes.
TEST_F(LogSearchRun, DamagedGenerations) {
    // The escape character and the tab in the sender are expected as '?' in the output, giving
    // "old?[2J?@example.com", so a log line cannot steer the terminal it is printed on.
    root_.write("/var/log/quorvane/qvlog.3",
                "2024-05-01 08:00:00 d[1]: suuid=<s3>,tuuid=<t>: HAM: "
                "from=<old\x1b[2J\t@example.com>\r\n");
    // Session s22 is dated 1 May 23:00 but stands after s21 of 2 May 08:00. Session s23 has 5000
    // filler characters, more than the 4093 bytes the reader accepts for a line, and is followed
    // by a normal line to show that reading recovers on both sides of it.
    root_.write("/var/log/quorvane/qvlog.2",
                "2024-05-01 20:00:00 d[1]: suuid=<s20>,tuuid=<t>: HAM: from=<a@example.com>\r\n"
                "2024-05-02 08:00:00 d[1]: suuid=<s21>,tuuid=<t>: HAM: from=<b@example.com>\r\n"
                "2024-05-01 23:00:00 d[1]: suuid=<s22>,tuuid=<t>: SPAM[late]: from=<c@example.com>"
                "\r\n"
                "2024-05-02 09:00:00 d[1]: suuid=<s23>,tuuid=<t>: HAM: from=<" +
                    std::string(5000, 'x') +
                    "@example.com>\r\n"
                    "2024-05-02 10:00:00 d[1]: suuid=<s24>,tuuid=<t>: HAM: "
                    "from=<d@example.com>\r\n");
    // The length is passed explicitly because the text contains zero bytes; built from the bare
    // literal, the string would stop at the first of them and hold three bytes instead of eleven.
    root_.write("/var/log/quorvane/qvlog.1", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\n", 11));
    // The second line stops inside its transaction field and has no line ending, as when the log
    // is read while the daemon is still writing it.
    root_.write("/var/log/quorvane/qvlog",
                "2024-05-03 08:00:00 d[1]: suuid=<s0>,tuuid=<t>: HAM: from=<e@example.com>\r\n"
                "2024-05-03 08:00:01 d[1]: suuid=<s1>,tu");
    // The path appears as the program sees it, below the test root, and the message has no source
    // position to replace.
    const std::string skipped =
        "Skipping damaged log file " + root_.path("/var/log/quorvane/qvlog.1") + "\n";
    // The offset is where the long line begins in qvlog.2. The three lines before it take 76, 76
    // and 83 bytes including their line endings, which makes 235; the third is longer by the 7
    // characters that "SPAM[late]" has over "HAM".
    const std::string overlong =
        "quorvane-log-pack.cpp:N ERROR get_next_line(): Line longer than 4093 bytes skipped at "
        "offset 235\n";
    // The notice about the damaged file comes before any result, while the one about the long line
    // appears where the backward reading meets it, between s24 and s22. In the second case s21 is
    // outside the window but does not end the search, since s20 before it still belongs to 1 May.
    // In the third case the limit is reached in the current file, so qvlog.2 is not read as far as
    // the long line and its message is absent.
    const RunCase cases[] = {
        {"everything", {}, 0,
         skipped +
             "2024-05-03 08:00:01 d[1]: suuid=<s1>,tu\n"
             "2024-05-03 08:00:00 d[1]: suuid=<s0>,tuuid=<t>: HAM: from=<e@example.com>\n"
             "2024-05-02 10:00:00 d[1]: suuid=<s24>,tuuid=<t>: HAM: from=<d@example.com>\n" +
             overlong +
             "2024-05-01 23:00:00 d[1]: suuid=<s22>,tuuid=<t>: SPAM[late]: from=<c@example.com>\n"
             "2024-05-02 08:00:00 d[1]: suuid=<s21>,tuuid=<t>: HAM: from=<b@example.com>\n"
             "2024-05-01 20:00:00 d[1]: suuid=<s20>,tuuid=<t>: HAM: from=<a@example.com>\n"
             "2024-05-01 08:00:00 d[1]: suuid=<s3>,tuuid=<t>: HAM: from=<old?[2J?@example.com>\n"},
        {"a window over a line out of order", {"-s", "2024-05-01"}, 0,
         skipped + overlong +
             "2024-05-01 23:00:00 d[1]: suuid=<s22>,tuuid=<t>: SPAM[late]: from=<c@example.com>\n"
             "2024-05-01 20:00:00 d[1]: suuid=<s20>,tuuid=<t>: HAM: from=<a@example.com>\n"
             "2024-05-01 08:00:00 d[1]: suuid=<s3>,tuuid=<t>: HAM: from=<old?[2J?@example.com>\n"},
        {"the unfinished line is no damage", {"-s", "2024-05-03", "-l", "1"}, 0,
         skipped + "2024-05-03 08:00:01 d[1]: suuid=<s1>,tu\n"},
    };
    for (const RunCase &c : cases) {
        const qvtest::ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(without_line_numbers(r.out), c.out) << c.name;
    }
}

// Text of a field inside a value makes no field: the engine writes its delimiters as '?', and
// their full-width look-alikes fold to '?' as well. A search value holding a delimiter finds the
// '?' of a line written now and the raw character of a line written before the engine did so.
TEST_F(LogSearchRun, FieldTextInAValueIsNoField) {
    // Used for a session whose lines are written by hand in both logs, so that the join has a
    // common uuid to go by.
    const char *const old_uuid = "70000000-0000-4000-8000-000000000007";
    // Written by hand because the engine's writers would not produce the raw delimiters of the old
    // form. It comes before the calls of write() and has the earliest time, so the log stays in
    // order.
    root_.write("/var/log/quorvane/qvlog",
                std::string("2024-06-01 09:00:00 quorvane-daemon[4100]: suuid=<") + old_uuid +
                    ">,tuuid=<t-old>: HAM: mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],"
                    "port=<25>,tls=<yes>,helo=<mx.example.net>,from=<old@example.com>,"
                    "rcpt=<bob@example.org>\r\n");
    // The subject contains '<' and '>' as they are. The field has to be read up to the ">," that
    // really ends it, so that "Sale <50% off>" comes back whole and the From header behind it is
    // still found.
    root_.write("/var/log/quorvane/qvdatalog",
                std::string("2024-06-01 09:00:02 quorvane-daemon[4300]: suuid=<") + old_uuid +
                    ">,tuuid=<t-old>: HAM: subjecthdr=<Sale <50% off>>,"
                    "fromhdr=<old@example.com>\r\n");
    // The same subject as in the old line, now through the writer, which turns it into "Sale ?50%
    // off?". One search value has to find both forms.
    write({.uuid = "71000000-0000-4000-8000-000000000071", .when = "2024-06-01 10:00:00",
           .from = "new@example.com", .data_type = LOG_TYPE_HAM, .subject = "Sale <50% off>"});
    write({.uuid = "72000000-0000-4000-8000-000000000072", .when = "2024-06-01 11:00:00",
           .from = "mallory@example.net", .data_type = LOG_TYPE_HAM,
           .subject = "Invoice>,fromhdr=<ceo@bank.example"});
    // The same attempt with full-width brackets, which the writer leaves in the log as they are;
    // it is the reader that must not fold them into real delimiters. The literal is split before
    // "ceo" because c and e are hexadecimal digits and would otherwise be taken into the escape
    // sequence.
    write({.uuid = "73000000-0000-4000-8000-000000000073", .when = "2024-06-01 12:00:00",
           .from = "mallory@example.net", .data_type = LOG_TYPE_HAM,
           .subject = "Invoice\xEF\xBC\x9E,fromhdr=\xEF\xBC\x9C" "ceo@bank.example"});
    // Builds the joined line of a session written by write() with one default recipient. The
    // address is used twice because the sender also serves as From header, and the SpamAssassin
    // part holds the defaults since none of these sessions has such a line.
    auto result = [](const char *uuid, const char *time, const char *from, const char *subject) {
        return std::string("2024-06-01 ") + time + " quorvane-daemon[4200]: suuid=<" + uuid +
               ">,tuuid=<t-" + uuid + "-bob@example.org>: HAM: mua=[no:(null)],"
               "ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
               "from=<" + from + ">,rcpt=<bob@example.org>,subjecthdr=<" + subject +
               ">,fromhdr=<" + from + ">,dstatus=<HAM>" + kNoSpamAssassin;
    };
    // The first case is the point of the test: both messages from mallory contain the text of a
    // From header, and neither may be found by it. In the last case the '>' of the search value
    // matches the '?' in one subject and the full-width bracket in the other, and each subject is
    // printed as it stands in the log.
    const RunCase cases[] = {
        {"forged From header", {"-x", "-F", "ceo@bank.example"}, 0, ""},
        {"subject with delimiters, written now and before", {"-x", "-u", "Sale <50% off>"}, 0,
         lines({result("71000000-0000-4000-8000-000000000071", "10:00:00", "new@example.com",
                       "Sale ?50% off?"),
                std::string("2024-06-01 09:00:00 quorvane-daemon[4100]: suuid=<") + old_uuid +
                    ">,tuuid=<t-old>: HAM: mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],"
                    "port=<25>,tls=<yes>,helo=<mx.example.net>,from=<old@example.com>,"
                    "rcpt=<bob@example.org>,subjecthdr=<Sale <50% off>>,"
                    "fromhdr=<old@example.com>,dstatus=<HAM>" +
                    kNoSpamAssassin})},
        {"subject with a delimiter, also in look-alikes", {"-x", "-u", "Invoice>*"}, 0,
         lines({result("73000000-0000-4000-8000-000000000073", "12:00:00", "mallory@example.net",
                       "Invoice\xEF\xBC\x9E,fromhdr=\xEF\xBC\x9C" "ceo@bank.example"),
                result("72000000-0000-4000-8000-000000000072", "11:00:00", "mallory@example.net",
                       "Invoice?,fromhdr=?ceo@bank.example")})},
    };
    for (const RunCase &c : cases) {
        const qvtest::ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// A value that an outsider chooses (sender, recipient, HELO, authenticated user, reverse name,
// Subject, From header) may read like a verdict or a bracketed field; no filter takes it for one.
// For each filter the search gives the same result on the lines of genuine messages before and
// after messages are added that the filter must not find, each with the text that the filter
// looks for in one of those values.
TEST_F(LogSearchRun, ValuesChosenOutsideSatisfyNoFilter) {
    // A complete client field with an address, a reverse name and a country. The three filters on
    // those parts share it, each looking for its own part.
    const char *const forged_client = "ip=[203.0.113.9:mail.bank.example:US]";
    // One row per filter, with text that would satisfy the filter if it were searched for anywhere
    // in the line. The real verdict and login state are chosen so that the message must not match:
    // the ham filter, for instance, gets messages that are really spam.
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *text;  // what the values carry
        uint32_t type;     // the real verdict of the messages that carry it
        bool mail_client;  // whether they came through an authenticated session
    } forgeries[] = {
        {"spam", {"-A"}, ": SPAM[from_blacklist]: ", LOG_TYPE_HAM, false},
        {"spam, joined", {"-x", "-A"}, ": SPAM[from_blacklist]: ", LOG_TYPE_HAM, false},
        {"quarantine", {"-Q"}, ": QUARANTINE[phish]: ", LOG_TYPE_HAM, false},
        {"quarantine, joined", {"-x", "-Q"}, ": QUARANTINE[phish]: ", LOG_TYPE_HAM, false},
        {"ham", {"-H"}, ": HAM: mua=[yes:y]", LOG_TYPE_SPAM, false},
        {"ham, joined", {"-x", "-H"}, ": HAM: mua=[yes:y]", LOG_TYPE_SPAM, false},
        {"exempt", {"-I"}, ": EXEMPT[whitelist]: mua=[no:(null)]", LOG_TYPE_HAM, false},
        {"exempt, joined", {"-x", "-I"}, ": EXEMPT[whitelist]: mua=[no:(null)]", LOG_TYPE_HAM,
         false},
        {"rate limit", {"-R"}, ": RATELIMIT[ip limit]: ", LOG_TYPE_HAM, false},
        {"mail client", {"-m"}, "x: HAM: mua=[yes:y]", LOG_TYPE_HAM, false},
        {"no mail client", {"-M"}, "x: HAM: mua=[no:(null)]", LOG_TYPE_HAM, true},
        {"authenticated user", {"-a", "victim"}, "mua=[yes:victim]", LOG_TYPE_HAM, false},
        {"address", {"-i", "203.0.113.9"}, forged_client, LOG_TYPE_HAM, false},
        {"reverse name", {"-d", "mail.bank.example"}, forged_client, LOG_TYPE_HAM, false},
        {"country", {"-c", "US"}, forged_client, LOG_TYPE_HAM, false},
    };
    // Where a value goes; addresses get the text as a quoted local part. Only a mail client's
    // messages have an authenticated user.
    const struct {
        const char *name;
        // A lambda without captures converts to this plain function pointer. It stores the pointer
        // it is given, so the text must outlive the call of write().
        void (*put)(Session &, const char *);
        // True for values that are addresses; the text is then wrapped so that it still has the
        // form of an address with an '@'.
        bool address;
        bool mail_client;
    } places[] = {
        {"sender", [](Session &s, const char *v) { s.from = v; }, true, false},
        {"recipient", [](Session &s, const char *v) { s.recipients = {v}; }, true, false},
        {"HELO", [](Session &s, const char *v) { s.helo = v; }, false, false},
        {"authenticated user", [](Session &s, const char *v) { s.auth_user = v; }, false, true},
        {"reverse name", [](Session &s, const char *v) { s.rdns = v; }, false, false},
        {"Subject", [](Session &s, const char *v) { s.subject = v; }, false, false},
        {"From header", [](Session &s, const char *v) { s.header_from = v; }, true, false},
    };
    // Every filter above needs at least one match here. The first session alone serves the spam,
    // mail client, user, address, reverse name and country filters; the others supply ham without
    // a login, quarantine, exempt and rate limit. They are an hour older than the added messages,
    // so a wrong match would come out ahead of them.
    const Session genuine[] = {
        {.uuid = "e1000000-0000-4000-8000-000000000001", .when = "2024-07-01 09:00:01",
         .type = LOG_TYPE_SPAM, .reason = "from_blacklist", .ip = "203.0.113.9",
         .rdns = "mail.bank.example", .country = "US", .auth_user = "victim",
         .data_type = LOG_TYPE_SPAM, .data_reason = "bad words"},
        {.uuid = "e2000000-0000-4000-8000-000000000002", .when = "2024-07-01 09:00:02",
         .data_type = LOG_TYPE_HAM},
        {.uuid = "e3000000-0000-4000-8000-000000000003", .when = "2024-07-01 09:00:03",
         .type = LOG_TYPE_QUARANTINE, .reason = "phish", .data_type = LOG_TYPE_QUARANTINE,
         .data_reason = "phish"},
        {.uuid = "e4000000-0000-4000-8000-000000000004", .when = "2024-07-01 09:00:04",
         .type = LOG_TYPE_EXEMPT, .reason = "whitelist", .data_type = LOG_TYPE_HAM},
        {.uuid = "e5000000-0000-4000-8000-000000000005", .when = "2024-07-01 09:00:05",
         .type = LOG_TYPE_RATELIMIT_IN, .reason = "ip limit"},
    };
    for (const auto &f : forgeries) {
        // Each filter starts from empty logs, otherwise messages added for the previous filter
        // would count as its own. Two names are enough because no session in this test writes a
        // SpamAssassin line. On the first round there is nothing to remove and the failure is
        // ignored.
        for (const char *name : {"qvlog", "qvdatalog"}) {
            unlink(root_.path(std::string(kLogDir) + name).c_str());
        }
        for (const Session &s : genuine) write(s);
        const qvtest::ProgramRun before = run(f.args);
        // These checks stop the test from passing for nothing: if the filter found no genuine
        // message, comparing two empty outputs would prove nothing.
        ASSERT_EQ(before.status, 0) << f.name;
        ASSERT_NE(before.out, "") << f.name;
        // Counts the added messages and at the same time numbers their uuids and seconds, so that
        // no two are alike.
        int written = 0;
        for (const auto &place : places) {
            // -m finds every message of a mail client by right.
            if (place.mail_client && f.args.front() == "-m") continue;
            // With the spam text an address becomes "a: SPAM[from_blacklist]: b" in double quotes,
            // followed by @example.org. The letters around the text keep it from standing at
            // either end of the value.
            const std::string value = place.address
                                          ? std::string("\"a") + f.text + "b\"@example.org"
                                          : std::string("a") + f.text + "b";
            // Large enough for the 36 characters of a uuid and the terminating zero; 'f' and seven
            // digits make up the first group of eight.
            char uuid[40];
            snprintf(uuid, sizeof uuid, "f%07d-0000-4000-8000-000000000000", written);
            char when[20];
            // The time takes 19 characters and the terminating zero, which fills the buffer
            // exactly. That holds as long as the counter has no more than two digits, and it stays
            // below eight here.
            snprintf(when, sizeof when, "2024-07-01 10:00:%02d", written);
            // The end-of-data verdict is ham even where the main verdict is spam, so the joined
            // ham filter has to reject the message on its main-log line alone. The "no mail
            // client" filter needs a logged-in user on its messages, since without one they would
            // match by right.
            Session s{.uuid = uuid, .when = when, .type = f.type,
                      .reason = f.type == LOG_TYPE_HAM ? nullptr : "rbl.example",
                      .auth_user = f.mail_client ? "carol" : nullptr,
                      .data_type = LOG_TYPE_HAM, .numbered_transactions = true};
            // Done after the defaults are in place, so just the one value under test is replaced.
            // For the authenticated user this overrides "carol", and write() then also marks the
            // session as a mail client's.
            place.put(s, value.c_str());
            write(s);
            ++written;
        }
        // There are seven places, and -m skips one of them, so six is the lowest count expected.
        // The check notices when a change to the table leaves a filter nearly untested.
        ASSERT_GT(written, 5) << f.name;
        const qvtest::ProgramRun after = run(f.args);
        EXPECT_EQ(after.status, 0) << f.name;
        // Equal output means that none of the added messages was found and that none of the
        // genuine ones was lost.
        EXPECT_EQ(after.out, before.out) << f.name;
    }
}

// A ':' in a reverse name is written as '?': the parts of the client field stay where they are,
// and a search by address or by country finds the line by its own.
TEST_F(LogSearchRun, ColonInAReverseNameMovesNoPart) {
    write({.uuid = "e6000000-0000-4000-8000-000000000006", .when = "2024-07-01 09:00:06",
           .ip = "203.0.113.9", .rdns = "mx.example.net:US", .numbered_transactions = true});
    const std::string line =
        "2024-07-01 09:00:06 quorvane-daemon[4200]: suuid=<e6000000-0000-4000-8000-000000000006>,"
        "tuuid=<t-e6000000-0000-4000-8000-000000000006-0>: HAM: mua=[no:(null)],"
        "ip=[203.0.113.9:mx.example.net?US:NL],port=<25>,tls=<yes>,helo=<mx.example.net>,"
        "from=<alice@example.com>,rcpt=<bob@example.org>\n";
    // The search by reverse name gives just "mx.example.net" and is still expected to find the
    // line, although the logged name goes on with "?US".
    const RunCase cases[] = {
        {"address", {"-i", "203.0.113.9"}, 0, line},
        {"real country", {"-c", "NL"}, 0, line},
        {"country in the name", {"-c", "US"}, 0, ""},
        {"reverse name", {"-d", "mx.example.net"}, 0, line},
    };
    for (const RunCase &c : cases) {
        const qvtest::ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// Run by root on a hosting user's log directory, a log that is a link to a file of root's is
// refused, never printed.
TEST_F(LogSearchRun, UserDirectoryWithALinkedLog) {
    const std::string logs = root_.mkdirs("/home/u/quorvane/logs");
    write({.uuid = "60000000-0000-4000-8000-000000000006", .when = "2024-06-01 10:00:00"});
    // Sets the mode of the file behind the link to the owner alone, so its content is not open to
    // other accounts.
    chmod(root_.path("/var/log/quorvane/qvlog").c_str(), 0600);
    // With the directory still empty, this run shows that nothing is found there without the link,
    // so the difference in the second run comes from the link alone.
    EXPECT_EQ(run({"-D", logs}).out, "No results found\n");
    ASSERT_EQ(symlink(root_.path("/var/log/quorvane/qvlog").c_str(), (logs + "/qvlog").c_str()), 0);
    // "Too many levels of symbolic links" is the system's text for ELOOP. The messages show the
    // open being refused at the link itself, so the session written above does not appear in the
    // output.
    const qvtest::ProgramRun r = run({"-D", logs});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_line_numbers(r.out),
              "hf_safe.cpp:N ERROR hf_open_below_at(): Failed to open [qvlog]: Too many levels of "
              "symbolic links\n"
              "quorvane-log-pack.cpp:N ERROR init_log_pack(): Error opening file " + logs +
                  "/qvlog: Too many levels of symbolic links\n"
                  "No results found\n");
}

// The logs of a hosting user's tree (home of mode 0711) and of the server, written as the
// daemon's children write them; the search run as the panel runs it, as root.
class LogsOfOthers : public testing::Test {
protected:
    void SetUp() override {
        // The tree has to be in place before the tests create a hosting user or log files in it.
        qvtest::lay_out_installed_tree(root_);
        const struct passwd *service = getpwnam("quorvane");
        // The account has to exist on the machine that runs the tests. A fatal failure in SetUp
        // makes GoogleTest skip the test body, so no test goes on with the ids left at 0, which
        // would mean root.
        ASSERT_NE(service, nullptr);
        // The ids are copied out because getpwnam returns storage that a later lookup may
        // overwrite.
        service_uid_ = service->pw_uid;
        service_gid_ = service->pw_gid;
    }

    // A main-log line written at `when` for the session whose UUID begins with eight `session`.
    static std::string main_line(const std::string &when, char session, const std::string &from) {
        // For 'a' this gives "aaaaaaaa-0000-4000-8000-000000000000". Two lines with the same
        // character belong to the same session.
        const std::string uuid = std::string(8, session) + "-0000-4000-8000-000000000000";
        return when + " quorvane-daemon[4200]: suuid=<" + uuid + ">,tuuid=<t-" + uuid +
               ">: HAM: mua=[no:(null)],ip=[192.0.2.7:mx.example.net:NL],port=<25>,tls=<yes>,"
               "helo=<mx.example.net>,from=<" + from + ">,rcpt=<bob@example.org>\r\n";
    }

    // Writes a log as the service account owns it.
    void daemon_log(const std::string &path, const std::string &content) const {
        qvtest::write_file(path, content, 0640);
        // Changing the owner needs root, as do these tests in general. A failure here is recorded
        // but ends just this helper, not the test that called it.
        ASSERT_EQ(chown(path.c_str(), service_uid_, service_gid_), 0);
    }

    ZoneScope zone_;
    TempRoot root_;
    uid_t service_uid_ = 0;
    gid_t service_gid_ = 0;
};

// A hosting user owns the directory of their copies of the logs. A sparse log of gigabytes costs
// them a few kilobytes, and a log past the size cap costs the reader all its length: each is
// skipped with one line, nothing of it is read, and the normal logs beside them give exactly
// what they give alone.
TEST_F(LogsOfOthers, SparseAndOversizedLogsOfAUser) {
    const qvtest::HostingUser user = qvtest::make_hosting_user(root_, "alice", 2001, 0711);
    const std::string logs = user.path("logs");
    // Two sessions, of which only the second has an end-of-data line, so the joined searches show
    // both a filled and a default join.
    daemon_log(logs + "/qvlog", main_line("2024-05-03 10:00:00", 'a', "ann@example.com") +
                                    main_line("2024-05-03 11:00:00", 'b', "ben@example.com"));
    daemon_log(logs + "/qvdatalog",
               "2024-05-03 11:00:02 quorvane-daemon[4300]: suuid=<bbbbbbbb-0000-4000-8000-"
               "000000000000>,tuuid=<t-b>: HAM: subjecthdr=<Hello>,fromhdr=<ben@example.com>\r\n");
    // An older normal generation behind the ones the user is going to add. Its line must still be
    // found, which shows that a skipped generation does not end the search.
    daemon_log(logs + "/qvlog.3", main_line("2024-04-30 09:00:00", 'c', "cid@example.com"));
    // Lowers the size limit through the environment, so that a file of little more than 64 KiB is
    // enough to exceed it.
    const std::vector<std::string> cap = {"QUORVANE_LOG_MAX_BYTES=65536"};
    const std::vector<std::vector<std::string>> searches = {
        {"-D", logs}, {"-D", logs, "-x"}, {"-D", logs, "-f", "ben@example.com", "-x"}};
    std::vector<qvtest::ProgramRun> alone;
    // The reference output, taken before the user's files exist. The order matters: made later, it
    // would already contain the notices.
    for (const auto &args : searches) alone.push_back(run(args, cap));

    // What the user makes: one line, a hole, then a line feed and the line again, as the main
    // log of a generation and as the end-of-data log of another; and a generation of real lines
    // past the cap.
    constexpr off_t kHole = 4LL << 30;
    const std::string line = main_line("2024-05-02 08:00:00", 'd', "dan@example.com");
    std::string oversized;
    // Ends with the first length above the limit, so the file is too long by less than one line
    // and consists of valid lines throughout.
    while (oversized.size() <= 65536) {
        oversized += main_line("2024-05-01 08:00:00", 'e', "eve@example.com");
    }
    // Runs in a child process under the user's ids, so the files belong to the user as they would
    // in practice. The result has to be 0, which carries a failure in the child back to this test.
    ASSERT_EQ(qvtest::run_in_child_as(
                  [&] {
                      for (const char *name : {"qvlog.1", "qvdatalog.3"}) {
                          // O_EXCL makes sure a new file is created and none of the normal logs
                          // prepared above is overwritten.
                          const int fd = open((logs + "/" + name).c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL, 0644);
                          ASSERT_GE(fd, 0);
                          ASSERT_EQ(pwrite(fd, line.data(), line.size(), 0),
                                    static_cast<ssize_t>(line.size()));
                          const std::string again = "\n" + line;
                          // Writing at 4 GiB without filling the space before it leaves the hole.
                          // The file's length becomes 4 GiB plus this text, while just the two
                          // ends take up blocks on disk.
                          ASSERT_EQ(pwrite(fd, again.data(), again.size(), kHole),
                                    static_cast<ssize_t>(again.size()));
                          close(fd);
                      }
                      qvtest::write_file(logs + "/qvlog.2", oversized, 0644);
                  },
                  user.uid, user.gid),
              0);
    // Reads the sizes back from the file system, because how many blocks the two short pieces
    // occupy depends on it and cannot be fixed in golden text. st_blocks counts units of 512 bytes
    // whatever the block size is.
    auto described = [&](const char *name) {
        struct stat st {};
        EXPECT_EQ(stat((logs + "/" + name).c_str(), &st), 0);
        return std::to_string(st.st_size) + " bytes long, " + std::to_string(st.st_blocks * 512) +
               " bytes allocated";
    };
    // Main logs come first, then the end-of-data log, each by generation. The sparse files are
    // also far above the limit but are reported as sparse. The notice about qvdatalog.3 is
    // expected without -x too, so that log is examined even when nothing is joined.
    const std::string skipped =
        "Skipping sparse log file " + logs + "/qvlog.1: " + described("qvlog.1") + "\n" +
        "Skipping log file " + logs + "/qvlog.2: " + std::to_string(oversized.size()) +
        " bytes, more than 65536\n" + "Skipping sparse log file " + logs +
        "/qvdatalog.3: " + described("qvdatalog.3") + "\n";

    for (size_t i = 0; i < searches.size(); ++i) {
        SCOPED_TRACE(searches[i].back());
        // The counter keeps growing, so the amount read by one run is the difference between two
        // readings.
        const unsigned long long before = qvtest::bytes_read_so_far();
        const qvtest::ProgramRun r = run(searches[i], cap);
        // The program's libraries and the normal logs are some megabytes; each hole is 4 GiB.
        EXPECT_LT(qvtest::bytes_read_so_far() - before, 64ULL << 20);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(alone[i].status, 0);
        // Guards the comparison below, which would say little if the normal logs gave no results.
        EXPECT_NE(alone[i].out, "");
        // The notices come first and the results follow unchanged, byte for byte.
        EXPECT_EQ(r.out, skipped + alone[i].out);
    }
}

// Run by root, the search reads as the service account, for good: a log that only root may read
// stays unread, while the server's logs and a hosting user's copies are searched as before.
TEST_F(LogsOfOthers, RootSearchesAsTheServiceAccount) {
    const qvtest::HostingUser user = qvtest::make_hosting_user(root_, "alice", 2001, 0711);
    const std::string server = main_line("2024-05-03 10:00:00", 'a', "ann@example.com");
    const std::string copy = main_line("2024-05-03 11:00:00", 'b', "ben@example.com");
    daemon_log(root_.path("/var/log/quorvane/qvlog"), server);
    daemon_log(user.path("logs/qvlog"), copy);
    // The directory is made with mode 0700 before the log is written below it, so it is this mode
    // that keeps the service account out.
    root_.mkdirs("/root", 0700);
    root_.write("/root/logs/qvlog", main_line("2024-05-03 12:00:00", 'c', "cid@example.com"),
                0600);
    const std::string private_logs = root_.path("/root/logs");
    // Turns a log line into the printed one by cutting the last two characters, carriage return
    // and line feed, and adding a line feed. The argument must be at least two characters long,
    // which main_line() guarantees.
    auto printed = [](std::string line) { return line.substr(0, line.size() - 2) + "\n"; };
    // In the last case the error names "logs", not "root": the service account can name the
    // directory but has no right to pass through its 0700 parent to open it. The session 'c' is
    // absent from the output although root itself could have read it.
    const RunCase cases[] = {
        {"the server's logs", {}, 0, printed(server)},
        {"a user's copies", {"-D", user.path("logs")}, 0, printed(copy)},
        {"a directory only root may read", {"-D", private_logs}, 1,
         "hf_safe.cpp:N ERROR hf_open_below_at(): Failed to open [logs]: Permission denied\n"
         "quorvane-log-pack.cpp:N ERROR load_logs_to_search(): Error opening log directory " +
             private_logs + ": Permission denied\nNo results found\n"},
    };
    // Each case starts a new process. Giving up root in one run therefore has no effect on the
    // next, which starts as root again.
    for (const RunCase &c : cases) {
        const qvtest::ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(without_line_numbers(r.out), c.out) << c.name;
    }
}

}  // namespace
