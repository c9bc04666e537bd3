// The connection child without the engine's checks: header splitting, the custom rejection
// texts, requests that are refused or need no check, statistics packets, and the time limit.
#include "daemon/qvd-funcs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "library/hf_list.h"
#include "library/hf_lock.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/daemon/ratelimit_rig.h"
#include "tests/daemon/stats_wire.h"
#include "tests/support/qv_test.h"

namespace {

using daemontest::exchange;
using daemontest::Reply;
using daemontest::request;
using qvtest::LogCapture;
using qvtest::TempRoot;

using ruletest::State;

// A null list gives an empty vector, so a list that was never filled compares equal to {}. The
// entries must be C strings; a missing name is expected in the list as the text "(null)", not as a
// null pointer.
std::vector<std::string> texts(const hf_list *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) {
        out.emplace_back(static_cast<const char *>(list->data));
    }
    return out;
}

// Makes a null pointer comparable and printable. An empty string stays empty, so the tests can
// tell a name that is absent from one that is there but empty.
std::string shown(const char *text) { return text == nullptr ? "NULL" : text; }

TEST(HeaderSplitting, OneItem) {
    struct Case {
        const char *item;
        bool ok;
        const char *name;
        const char *address;
        const char *error;
    };
    const Case cases[] = {
        {"Ann Example <ann@example.org>", true, "Ann Example", "ann@example.org", nullptr},
        {"bob@example.org", true, "NULL", "bob@example.org", nullptr},
        {"<c@example.org>", true, "", "c@example.org", nullptr},
        {"  \"Dee\"   <d@example.org> ", true, "\"Dee\"", "d@example.org", nullptr},
        // The last '<' and the last '>' decide.
        {"A <b> <e@example.org>", true, "A <b>", "e@example.org", nullptr},
        {"x> <f@example.org", true, "x>", "f@example.org", nullptr},
        {"Gee <g@example.org", false, nullptr, nullptr,
         "Invalid address format in header: [Gee <g@example.org]"},
        {"", false, nullptr, nullptr, "Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.item);
        // Both start as null, so the failing rows can show that a refusal hands nothing back.
        char *name = nullptr;
        char *address = nullptr;
        LogCapture log;
        EXPECT_EQ(__extract_header_components(c.item, &name, &address), c.ok);
        if (c.ok) {
            EXPECT_EQ(shown(name), c.name);
            EXPECT_EQ(shown(address), c.address);
        } else {
            EXPECT_EQ(name, nullptr);
            EXPECT_EQ(address, nullptr);
            // The whole list is compared, so a refusal must log exactly one error.
            EXPECT_EQ(log.messages(3), std::vector<std::string>{c.error});
        }
        // The caller owns both texts; free accepts the nulls that a refusal leaves.
        free(name);
        free(address);
    }
}

TEST(HeaderSplitting, FromToAndCcHeaders) {
    // Names and addresses are two separate lists that can differ in length: "Nobody <>" adds a
    // name and no address. An index into one is therefore no sure index into the other.
    struct Case {
        const char *header;
        bool ok;
        std::vector<std::string> names;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"Ann <ann@example.org>, bob@example.org", true, {"Ann", "(null)"},
         {"ann@example.org", "bob@example.org"}},
        // A plain split: quotes do not protect a comma.
        {"\"Doe, Jo\" <jo@example.org>", true, {"(null)", "Jo\""}, {"\"Doe", "jo@example.org"}},
        // An empty address is no address; the name stays.
        {"Nobody <>", true, {"Nobody"}, {}},
        // An empty item ends the splitting; what came before it stays.
        {"a@example.org, , b@example.org", false, {"(null)"}, {"a@example.org"}},
        {"a@example.org,", false, {"(null)"}, {"a@example.org"}},
        {"Ok <ok@example.org>, Bad <bad", false, {"Ok"}, {"ok@example.org"}},
        {"", true, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        for (const bool cc : {false, true}) {
            // A new state for each pass gives both parsers empty lists to start from. The header
            // is a heap copy because it is handed to the state.
            State state(new_smtp_state());
            (cc ? state->cc_header : state->to_header) = strdup(c.header);
            LogCapture log;
            EXPECT_EQ(cc ? parse_cc_header(state.get()) : parse_to_header(state.get()), c.ok);
            EXPECT_EQ(texts(cc ? state->cc_header_name_list : state->to_header_name_list),
                      c.names);
            EXPECT_EQ(texts(cc ? state->cc_header_addr_list : state->to_header_addr_list),
                      c.addresses);
            // The parser of one header must leave the other header's lists alone.
            EXPECT_EQ(texts(cc ? state->to_header_name_list : state->cc_header_name_list),
                      std::vector<std::string>{});
        }
    }
    State state(new_smtp_state());
    // A state without a From header is no error; the name and address just stay unset.
    EXPECT_TRUE(parse_from_header(state.get()));
    EXPECT_EQ(state->from_header_name, nullptr);
    state->from_header = strdup("Shop <news@shop.example>");
    EXPECT_TRUE(parse_from_header(state.get()));
    EXPECT_STREQ(state->from_header_name, "Shop");
    EXPECT_STREQ(state->from_header_addr, "news@shop.example");
    // The old header is released by hand, since the assignment that follows overwrites the only
    // pointer to it.
    free(state->from_header);
    state->from_header = strdup("Shop <broken");
    EXPECT_FALSE(parse_from_header(state.get()));
    // A header that can't be split leaves the address from the parse before it in place.
    EXPECT_STREQ(state->from_header_addr, "news@shop.example");
}

// The sender writes the headers: a header of many items costs list steps in proportion to its
// items, not to their square.
TEST(HeaderSplitting, ManyItemsCostLinearSteps) {
    // Two sizes are run against the same bound of n steps, so a cost that grows faster than the
    // header would show.
    for (const int n : {2000, 4000}) {
        SCOPED_TRACE(n);
        std::string header;
        for (int i = 0; i < n; ++i) {
            header += (i > 0 ? "," : "") + std::string("N") + std::to_string(i) + " <a" +
                      std::to_string(i) + "@example.org>";
        }
        State state(new_smtp_state());
        state->to_header = strdup(header.c_str());
        state->cc_header = strdup(header.c_str());
        // The counter runs on across calls, so the difference is what matters. It is taken before
        // the counting and indexing below, which may walk the lists themselves. Walking to the end
        // at every append would cost 0 + 1 + ... + 1999, nearly two million steps, for one list of
        // 2000.
        const uint64_t before = hf_list_steps();
        EXPECT_TRUE(parse_to_header(state.get()));
        EXPECT_TRUE(parse_cc_header(state.get()));
        EXPECT_LE(hf_list_steps() - before, static_cast<uint64_t>(n));
        for (const hf_list *list : {state->to_header_name_list, state->cc_header_addr_list}) {
            EXPECT_EQ(hf_list_count(list), n);
        }
        // The last item is looked up by its number, which shows that the order was kept as well as
        // the count.
        EXPECT_STREQ(static_cast<const char *>(hf_list_index(state->cc_header_name_list, n - 1)),
                     ("N" + std::to_string(n - 1)).c_str());
        EXPECT_STREQ(static_cast<const char *>(hf_list_index(state->to_header_addr_list, n - 1)),
                     ("a" + std::to_string(n - 1) + "@example.org").c_str());
    }
}

TEST(CustomRejection, FilesOfTheRejectionsDirectory) {
    TempRoot root;
    const std::string dir = root.mkdirs("/etc/quorvane/rejections");
    root.write("/etc/quorvane/rejections/require_helo", "Say HELO, %IP%.\n");
    root.write("/etc/quorvane/rejections/empty_one", "");
    // This file really exists, so the row "../control/enabled" fails because of its path and not
    // because nothing is there.
    root.write("/etc/quorvane/control/enabled", "1\n");
    root.mkdirs("/etc/quorvane/rejections/a_directory");
    // A plain open of a pipe for reading waits until a writer comes, and none does here, so a
    // loader that opened it that way would hang the test.
    ASSERT_EQ(mkfifo((dir + "/a_pipe").c_str(), 0644), 0);
    // The link leads to a regular file and is followed, so its row expects the text of
    // require_helo.
    ASSERT_EQ(symlink((dir + "/require_helo").c_str(), (dir + "/linked").c_str()), 0);
    struct Case {
        const char *rule;
        const char *text;  // NULL: the rule's own message applies
    };
    const Case cases[] = {
        {"require_helo", "Say HELO, %IP%.\n"},
        {"linked", "Say HELO, %IP%.\n"},
        {"missing", nullptr},
        {"empty_one", nullptr},
        {"a_directory", nullptr},
        {"a_pipe", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
        {"../control/enabled", nullptr},
        {"..", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(shown(c.rule));
        // With a null second argument the text is expected just as the file holds it, with %IP%
        // unreplaced and the newline kept. The caller frees the result.
        char *text = load_custom_rejection(c.rule, nullptr);
        EXPECT_EQ(shown(text), shown(c.text));
        free(text);
    }
}

// A request packet written field by field, for requests the client would never build.
struct RawRequest {
    // The defaults make a valid RCPT request; a test changes one field at a time, so a refusal can
    // be traced to that field.
    uint16_t id = QVD_PACKET_ID;
    uint8_t stage = PACKET_STATE_RCPT;
    std::string ip = "192.0.2.7";
    std::string auth;

    // Order and widths must follow the request packet: two bytes for the id, one each for stage,
    // tls and mua, four for tocount. One field missing would shift all that follow it.
    std::string bytes() const {
        statstest::WireWriter w;
        w.value(id);
        w.value(stage);
        w.text(daemontest::kSuuid);
        w.text(ip);
        w.text("25");
        w.value(uint8_t{0});  // tls
        w.text(auth);
        w.value(uint8_t{0});  // mua
        w.text("mail.sender.example");
        w.text(daemontest::kTuuid);
        w.text("news@sender.example");
        w.text("ann@hosted.example");
        w.value(uint32_t{1});  // tocount
        for (int i = 0; i < 6; ++i) w.text("");  // recipients, headers, attachments
        return w.out;
    }
};

// The daemon tells statistics from requests by the same three leading bytes: the id 0xF3EA, low
// byte first, then stage 6.
std::string stats_bytes(const statstest::Wire &wire) {
    std::string out = "\xEA\xF3\x06";
    return out + wire.bytes();
}

// A root with the empty directories a request may write into.
struct BareRoot {
    // The directories exist on purpose: were they missing, a write could fail unseen and the check
    // for nothing written would prove little.
    TempRoot root;
    BareRoot() {
        root.mkdirs("/var/log/quorvane");
        root.mkdirs("/etc/quorvane/db/queue");
    }
    // Nothing a request may leave behind exists.
    void expect_nothing_written() const {
        EXPECT_EQ(rltest::names_in(root.path("/var/log/quorvane")), std::set<std::string>{});
        EXPECT_EQ(rltest::names_in(root.path("/etc/quorvane/db/queue")), std::set<std::string>{});
    }
};

TEST(Dispatch, RefusedPacketsGetNoAnswerAndLeaveNothing) {
    // A complete and valid request, needed only as the source of the cut one below.
    const std::string rcpt = request({"R", daemontest::kSuuid, "192.0.2.7", "25", "0", "", "0",
                                      "mail.sender.example", daemontest::kTuuid,
                                      "news@sender.example", "ann@hosted.example", "1"});
    RawRequest bad_id;
    bad_id.id = 0x1234;
    RawRequest bad_stage;
    bad_stage.stage = 9;
    RawRequest no_ip;
    no_ip.ip.clear();
    // The stage becomes AUTH while the user stays empty, which the other stages allow.
    RawRequest auth_without_user;
    auth_without_user.stage = PACKET_STATE_AUTH;
    statstest::Wire stats;
    stats.rules = {{"HF_A", 1.0f}};
    const std::string whole_stats = stats_bytes(stats);
    struct Case {
        const char *what;
        std::string bytes;
        const char *debug;  // the child's own line
        const char *error;  // the start of the packet module's error line, or NULL
    };
    // Stage 9 is also reported as state 0, because the function that reads the stage returns 0 for
    // whatever it refuses. The cut request loses three bytes of its six closing empty texts, two
    // length bytes each, so the fifth keeps half a length.
    const Case cases[] = {
        {"no packet", "", "Unknown data packet state 0. Skipping",
         "Failed to read in the packet id"},
        {"wrong id", bad_id.bytes(), "Unknown data packet state 0. Skipping",
         "The packet id does not have the expected value"},
        {"unknown stage", bad_stage.bytes(), "Unknown data packet state 0. Skipping",
         "The packet state is not recognized"},
        {"cut request", rcpt.substr(0, rcpt.size() - 3), "Unable to read in smtp packet. Skipping",
         "Failed to read daemon request packet"},
        {"no IP", no_ip.bytes(), "Invalid smtp packet received. Skipping",
         "invalid IP address detected"},
        {"AUTH without user", auth_without_user.bytes(), "Invalid smtp packet received. Skipping",
         "invalid authentication argument detected!"},
        {"cut statistics packet", whole_stats.substr(0, whole_stats.size() - 2),
         "Unable to read in stats packet. Skipping", "Failed to read dynamic portion"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const BareRoot bare;
        LogCapture log;
        const Reply reply = exchange(c.bytes);
        EXPECT_FALSE(reply.answered);
        EXPECT_TRUE(log.contains(c.debug)) << log.dump();
        const std::vector<std::string> errors = log.messages(3);
        // Only the start is compared, since the reason for the failure may follow it, and other
        // error lines may stand beside it.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string &e) {
            return e.rfind(c.error, 0) == 0;
        })) << log.dump();
        bare.expect_nothing_written();
    }
    LogCapture log;
    // A bad descriptor never reaches the packet code: one line with the text of EINVAL is all that
    // is logged.
    child_proc(-1);
    EXPECT_EQ(log.messages(3), std::vector<std::string>{strerror(EINVAL)});
}

TEST(Dispatch, StagesWithoutChecks) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool answered;
    };
    // A well-formed MAIL request, yet no answer is due; a client that waited for one would wait in
    // vain.
    const std::vector<std::string> mail = {"M", daemontest::kSuuid, "192.0.2.7", "25", "0", "",
                                           "0", "mail.sender.example", daemontest::kTuuid,
                                           "news@sender.example"};
    const Case cases[] = {
        {"MAIL", mail, false},
        {"CONNECT on another port", {"C", daemontest::kSuuid, "192.0.2.7", "2525", "1"}, true},
        {"CONNECT without port", {"C", daemontest::kSuuid, "192.0.2.7", "", "0"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const BareRoot bare;
        LogCapture log;
        const Reply reply = exchange(request(c.args));
        EXPECT_EQ(reply.answered, c.answered);
        if (c.answered) {
            // A pass on these ports carries neither a message nor the name of a hit.
            EXPECT_EQ(reply.result, RESPONSE_PASSED);
            EXPECT_EQ(reply.message, "");
            EXPECT_EQ(reply.hit, "");
        }
        // The line shows that the packet was accepted, which sets these rows apart from the
        // refused ones, where silence means an error.
        EXPECT_TRUE(log.contains("state created from packet")) << log.dump();
        EXPECT_EQ(log.messages(3), std::vector<std::string>{}) << log.dump();
        bare.expect_nothing_written();
    }
}

TEST(Dispatch, StatisticsPackets) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        float threshold, other, hf;
        std::string to;
        std::vector<statstest::Rule> rules;
        const char *verdict;
        const char *shown_to;  // the recipient as the line shows it
        statstest::Counts counts;
    };
    // The two scores are added and reaching the threshold is enough: 2.5 + 2.5 = 5.0 is
    // quarantined, 2.5 + 2.4 is not. NaN plus 9 stays NaN, compares false and ends as HAM. Each
    // listed rule counts even at score 0.0, so HF_A gives 2; TOTAL_MAIL_TRIGGERED appears only
    // when a rule is listed.
    const Case cases[] = {
        {"score at the threshold", 5.0f, 2.5f, 2.5f, "bob@example.org", {{"HF_A", 2.5f}},
         "QUARANTINE[spamassassin]", "bob@example.org",
         {{"TOTAL_MAIL_PROCESSED", 1}, {"TOTAL_MAIL_TRIGGERED", 1}, {"HF_A", 1}}},
        {"below it", 5.0f, 2.5f, 2.4f, "bob@example.org", {{"HF_A", 2.4f}, {"HF_A", 0.0f}}, "HAM",
         "bob@example.org",
         {{"TOTAL_MAIL_PROCESSED", 1}, {"TOTAL_MAIL_TRIGGERED", 1}, {"HF_A", 2}}},
        {"a score that is not a number", 5.0f, nan, 9.0f, "bob@example.org", {}, "HAM",
         "bob@example.org", {{"TOTAL_MAIL_PROCESSED", 1}}},
        {"control characters and delimiters in the recipient", 5.0f, 0.0f, 0.0f,
         "bob\r\nforged=<x>", {}, "HAM", "bob??forged=?x?", {{"TOTAL_MAIL_PROCESSED", 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each row, or the counts of one row would be added to those of the next.
        TempRoot root;
        root.mkdirs("/var/log/quorvane");
        // Fixes the time and process number in the log lines; both are set back at the end of the
        // row because the setting is shared by the whole process.
        quorvane_log_set_clock(daemontest::kNow, daemontest::kPid);
        statstest::Wire wire;
        wire.threshold = c.threshold;
        wire.other = c.other;
        wire.hf = c.hf;
        wire.to = c.to;
        wire.rules = c.rules;
        LogCapture log;
        EXPECT_FALSE(exchange(stats_bytes(wire)).answered);
        const std::string text = root.read("/var/log/quorvane/qvspamassassinlog");
        EXPECT_EQ(daemontest::verdicts(text), std::vector<std::string>{c.verdict});
        // The first newline must also be the last character, so the "\r\n" in a recipient can't
        // start a line of its own.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
        EXPECT_NE(text.find(std::string(": rcpt=<") + c.shown_to + ">,spam_threshold="),
                  std::string::npos)
            << text;
        EXPECT_EQ(statstest::read_store(root.path("/var/log/quorvane/sahits.stats")), c.counts);
        quorvane_log_set_clock(0, 0);
    }
}

// Works for ever.
[[noreturn]] void spin() {
    // The volatile accesses keep the loop alive: a loop without side effects may be removed by the
    // compiler.
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
}

// A child limited to one second, in a forked process that then does `body`: how it ended. The
// limits are the child's own: the test process keeps none of them.
int ending_of_a_limited_child(const std::function<void()> &body) {
    // Output still buffered would be copied into the child by the fork, and could then be written
    // twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A wait of one second must give a CPU limit of two, soft and hard alike. The exit codes 3
        // and 4 tell a limit that was not set from one with the wrong value; 0 means the body
        // returned.
        if (!qvd_limit_connection_child(1)) _exit(3);
        struct rlimit cpu {};
        if (getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_cur != 2 || cpu.rlim_max != 2) _exit(4);
        body();
        _exit(0);
    }
    int status = 0;
    // Far longer than any row takes: a child that the limit does not end fails the row.
    const long long deadline = qvtest::now_ms() + 60000;
    // Polling instead of a blocking wait keeps the test itself from hanging on a child that never
    // ends.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (qvtest::now_ms() > deadline) {
            // The child is killed and then waited for, so neither a running process nor a zombie
            // is left; -1 matches no row.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        qvtest::sleep_ms(20);
    }
    // A signal gives its own number and an exit gives 1000 plus its code, so 1003 can't be
    // mistaken for signal 3.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
}

// A connection child is ended a little after its client's wait, whatever it is doing: by the
// alarm, working or waiting; by the CPU limit when the alarm is held back for ever. A write made
// under hf_limits_held is finished first, and nothing after it runs.
TEST(ChildLimit, EndsAChildThatWouldRunOn) {
    const TempRoot root;
    const std::string whole = root.path("/whole");
    const std::string after = root.path("/after");
    struct Row {
        const char *what;
        std::function<void()> body;
        int signal;
        bool written;
    };
    // The expected signal tells which limit struck: SIGALRM for the alarm, SIGKILL for the CPU
    // limit, which Linux sends once the hard limit is used up.
    const Row rows[] = {
        {"working on", spin, SIGALRM, false},
        {"waiting on", [] { pause(); }, SIGALRM, false},
        {"writing under the hold when the alarm comes",
         [&] {
             {
                 // The inner braces end the hold before the second write. The two seconds of sleep
                 // let the alarm come due inside it, so it strikes on release, after the record
                 // and before the later step.
                 const hf_limits_held hold;
                 qvtest::sleep_ms(2000);
                 qvtest::write_file(whole, "the whole record");
             }
             qvtest::write_file(after, "a later step");
         },
         SIGALRM, true},
        {"holding the alarm back for ever",
         [] {
             // A blocked alarm stays pending and ends nothing. The body must then spin rather than
             // pause, as a sleeping process uses no CPU time and would not reach that limit.
             sigset_t alarm;
             sigemptyset(&alarm);
             sigaddset(&alarm, SIGALRM);
             sigprocmask(SIG_BLOCK, &alarm, nullptr);
             spin();
         },
         SIGKILL, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Files from the row before would otherwise pass for this row's own.
        unlink(whole.c_str());
        unlink(after.c_str());
        EXPECT_EQ(ending_of_a_limited_child(row.body), row.signal);
        EXPECT_EQ(access(whole.c_str(), F_OK) == 0, row.written);
        if (row.written) {
            EXPECT_EQ(qvtest::read_file(whole), "the whole record");
        }
        EXPECT_NE(access(after.c_str(), F_OK), 0);
    }
}

}  // namespace
