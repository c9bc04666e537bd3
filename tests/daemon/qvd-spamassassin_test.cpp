/*
 * Builds stats packets as raw bytes, feeds them to the packet reader through an in-memory
 * descriptor, and checks what comes out: the parsed fields, the mail state made from them, the
 * counters they add to the rule hit store, and the log lines they cause. Packet tests need no
 * directory, while recording needs the log directory to exist under the temporary root first,
 * because the lock and the store live there. Counts persist in the store file between calls, so
 * several tests record more than once and compare totals. The expected maps are complete, so an
 * extra key fails a test as surely as a missing one.
 */
#include "daemon/qvd-spamassassin.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/quorvane-log.h"
#include "library/hf_fd.h"
#include "tests/daemon/stats_wire.h"
#include "tests/support/qv_test.h"
#include "tests/support/syscall_trace.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;
using statstest::Counts;
using statstest::kSuuid;
using statstest::kTuuid;
using statstest::Rule;
using statstest::read_store;
using statstest::Wire;

// A unique_ptr skips its deleter when it holds null, so the result of a refused read can be
// wrapped like any other.
struct PacketOwner {
    void operator()(qvd_stats_packet *p) const { qvd_stats_packet_destroy(p); }
};
using Packet = std::unique_ptr<qvd_stats_packet, PacketOwner>;
struct StateOwner {
    void operator()(smtp_state *s) const { destroy_smtp_state(s); }
};
using State = std::unique_ptr<smtp_state, StateOwner>;

// An in-memory file standing in for the connection; its end reads like a closed peer.
hf_unique_fd connection(const std::string &content) {
    hf_unique_fd fd(memfd_create("stats", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
    // The write leaves the offset at the end of the content; without going back to 0, the reader
    // would meet end of file at once.
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// The reader borrows the descriptor, which is closed on return here, so the packet outlives its
// connection. Null means that the bytes were refused.
Packet read_packet(const std::string &bytes) {
    hf_unique_fd fd = connection(bytes);
    return Packet(qvd_read_stats_packet(fd.get()));
}

std::string store_path(const TempRoot &root) { return root.path("/var/log/quorvane/sahits.stats"); }

// Keys and values are stored by length, without a terminating NUL. A failed ASSERT in here leaves
// this helper but not the calling test, which then runs on with an incomplete store.
void seed_store(const std::string &path, const std::map<std::string, std::string> &values) {
    unqlite *db = nullptr;
    ASSERT_EQ(unqlite_open(&db, path.c_str(), UNQLITE_OPEN_CREATE), UNQLITE_OK);
    for (const auto &[key, value] : values) {
        ASSERT_EQ(unqlite_kv_store(db, key.data(), static_cast<int>(key.size()), value.data(),
                                   static_cast<unqlite_int64>(value.size())),
                  UNQLITE_OK);
    }
    ASSERT_EQ(unqlite_close(db), UNQLITE_OK);
}

// Gives the four bytes of the counter in the machine's own byte order, the form in which these
// tests plant a count in the store.
std::string int_bytes(int32_t value) { return std::string(reinterpret_cast<char *>(&value), 4); }

TEST(StatsPacket, ReadsEveryField) {
    Wire wire;
    wire.suuid = std::string(40, 'a');  // no NUL inside the field: its first 36 characters
    wire.evade = 1;
    wire.rules = {{"HF_RULE_ONE", 1.5f}, {"", 0.5f}, {"HF_RULE_TWO", -0.25f}};
    Packet p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->suuid, std::string(36, 'a').c_str());
    EXPECT_STREQ(p->tuuid, kTuuid);
    EXPECT_EQ(p->tolen, 15);
    EXPECT_STREQ(p->to, "bob@example.org");
    EXPECT_EQ(p->spam_threshold, 5.0f);
    EXPECT_EQ(p->other_score, 1.25f);
    EXPECT_EQ(p->hf_score, 2.5f);
    EXPECT_EQ(p->evade, 1);
    EXPECT_EQ(p->num_hf_rules, 3);
    ASSERT_EQ(hf_list_count(p->hf_rules), 3);
    const auto rule = [&](int i) { return static_cast<qvd_hf_rule *>(hf_list_index(p->hf_rules, i)); };
    EXPECT_STREQ(rule(0)->name, "HF_RULE_ONE");
    EXPECT_EQ(rule(0)->score, 1.5f);
    // An empty name on the wire becomes a null pointer, yet the entry keeps its place in the list,
    // so the count stays 3 and HF_RULE_TWO stays at index 2.
    EXPECT_EQ(rule(1)->name, nullptr);
    EXPECT_STREQ(rule(2)->name, "HF_RULE_TWO");
    EXPECT_EQ(rule(2)->score, -0.25f);

    // An empty recipient also becomes null, not an empty string.
    wire.to.clear();
    // A negative count does not refuse the packet: the number is kept as sent and no list is
    // built, so code that uses the packet must cope with a count that does not match its list.
    wire.count = -3;
    p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->to, nullptr);
    EXPECT_EQ(p->num_hf_rules, -3);
    EXPECT_EQ(p->hf_rules, nullptr);
}

// The peer chooses the number of rules: reading a packet costs list steps in proportion to its
// rules, not to their square.
TEST(StatsPacket, ManyRulesCostLinearSteps) {
    for (const int n : {3000, 6000}) {
        SCOPED_TRACE(n);
        Wire wire;
        for (int i = 0; i < n; ++i) wire.rules.push_back({"HF_" + std::to_string(i), 0.5f});
        const std::string bytes = wire.bytes();
        // The step counter runs on across calls, so the cost of one read is a difference. It is
        // taken before hf_list_index below, whose own walk could add steps. Walking to the tail
        // for each append would cost about 4.5 million steps for 3000 rules, against the 3000
        // allowed.
        const uint64_t before = hf_list_steps();
        Packet p = read_packet(bytes);
        EXPECT_LE(hf_list_steps() - before, static_cast<uint64_t>(n));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(hf_list_count(p->hf_rules), n);
        EXPECT_STREQ(static_cast<qvd_hf_rule *>(hf_list_index(p->hf_rules, n - 1))->name,
                     ("HF_" + std::to_string(n - 1)).c_str());
    }
}

TEST(StatsPacket, CutAtAnyByteIsRefusedWhole) {
    Wire wire;
    wire.rules = {{"HF_A", 1.0f}, {"HF_B", 2.0f}};
    const std::string bytes = wire.bytes();
    LogCapture log;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        log.clear();
        EXPECT_EQ(read_packet(bytes.substr(0, cut)), nullptr) << cut;
        // The fixed fields and the recipient make up the first portion. With the 15-byte default
        // recipient it ends at 93 + 15 = 108 bytes: a cut at 107 fails in the static portion, a
        // cut at 108 in the dynamic one.
        const std::string expected = cut < 93 + wire.to.size()
                                         ? "Failed to read static portion of stats packet: "
                                         : "Failed to read dynamic portion of stats packet: ";
        const std::vector<std::string> errors = log.messages(3);
        ASSERT_FALSE(errors.empty()) << cut;
        // Searching backwards from position 0 can match nothing but a prefix, so the text after
        // the colon is left open.
        EXPECT_EQ(errors.back().rfind(expected, 0), 0u) << cut << ": " << errors.back();
    }
    // More entries announced than sent.
    wire.count = 3;
    EXPECT_EQ(read_packet(wire.bytes()), nullptr);
    // The uncut bytes are accepted, which shows that the refusals above come from the missing
    // bytes.
    EXPECT_NE(read_packet(bytes), nullptr);
}

TEST(StatsPacket, ConvertsToAnEndOfDataState) {
    Wire wire;
    wire.rules = {{"HF_A", 1.0f}};
    Packet p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    // Packet and state have separate owners, and each is freed by its own destroy function when
    // the test ends, the state first.
    State s(qvd_stats_packet_to_smtp_state(p.get()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, SMTP_STAGE_DATAEND);
    EXPECT_STREQ(s->session_uuid, kSuuid);
    EXPECT_STREQ(s->transaction_uuid, kTuuid);
    EXPECT_STREQ(s->rcpt_to, "bob@example.org");
    EXPECT_EQ(s->spam_threshold, 5.0f);
    EXPECT_EQ(s->other_score, 1.25f);
    EXPECT_EQ(s->hf_score, 2.5f);
    // The total is computed in the conversion: 1.25 + 2.5 = 3.75. These values are exact in
    // binary, so comparing floats for equality is sound here.
    EXPECT_EQ(s->spam_score, 3.75f);
    EXPECT_EQ(s->evade_sa, 0);
    EXPECT_EQ(s->hf_count, 1);
    LogCapture log;
    EXPECT_EQ(qvd_stats_packet_to_smtp_state(nullptr), nullptr);
    EXPECT_EQ(log.messages(3), std::vector<std::string>{"Invalid argument"});
}

// One packet to record and the whole store expected after it. The test records the same packet
// again and expects each count doubled.
struct RecordCase {
    const char *name;
    float hf;
    uint8_t evade;
    std::vector<Rule> rules;
    Counts expected;
};

TEST(RuleHitStore, CountsTotalsAndRules) {
    // A name of exactly the limit must still be counted; one byte more is refused in the next
    // test.
    const std::string long_name(QVD_STATS_KEY_MAX, 'R');
    const RecordCase cases[] = {
        {"zero maker score: no trigger", 0.0f, 0, {{"HF_A", 0.0f}, {"HF_B", 0.0f}},
         {{"TOTAL_MAIL_PROCESSED", 1}, {"HF_A", 1}, {"HF_B", 1}}},
        {"evaded without rules", 2.5f, 1, {},
         {{"TOTAL_MAIL_PROCESSED", 1}, {"TOTAL_MAIL_EVADED", 1}}},
        {"triggered, a rule twice, a nameless one skipped", 3.0f, 0,
         {{"HF_A", 1.0f}, {"", 1.0f}, {"HF_A", 2.0f}},
         {{"TOTAL_MAIL_PROCESSED", 1}, {"TOTAL_MAIL_TRIGGERED", 1}, {"HF_A", 2}}},
        {"a score that is no number counts as not 0", std::nanf(""), 0, {{"HF_C", 1.0f}},
         {{"TOTAL_MAIL_PROCESSED", 1}, {"TOTAL_MAIL_TRIGGERED", 1}, {"HF_C", 1}}},
        {"the longest name the report reads", 1.0f, 0, {{long_name, 1.0f}},
         {{"TOTAL_MAIL_PROCESSED", 1}, {"TOTAL_MAIL_TRIGGERED", 1}, {long_name, 1}}},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case means that the first record has to create the store, and that
        // no counts carry over from the case before.
        TempRoot root;
        root.mkdirs("/var/log/quorvane");
        Wire wire;
        wire.hf = c.hf;
        wire.evade = c.evade;
        wire.rules = c.rules;
        Packet p = read_packet(wire.bytes());
        ASSERT_NE(p, nullptr);
        LogCapture log;
        EXPECT_TRUE(qvd_record_stats_packet(p.get())) << log.dump();
        EXPECT_EQ(read_store(store_path(root)), c.expected);
        // A second packet adds to what is there.
        EXPECT_TRUE(qvd_record_stats_packet(p.get()));
        // For the case with a repeated rule, HF_A goes from 2 to 4 and each total from 1 to 2.
        Counts twice = c.expected;
        for (auto &[key, value] : twice) value *= 2;
        EXPECT_EQ(read_store(store_path(root)), twice);
    }
}

TEST(RuleHitStore, RefusesWhatTheReportCouldNotRead) {
    TempRoot root;
    root.mkdirs("/var/log/quorvane");
    Wire wire;
    // The acceptable rule comes first, so a check made while counting would already have stored
    // HF_A and the totals. Names must therefore be checked before the store is touched. The
    // refused length is the limit plus one, reported as 512, which puts the limit at 511.
    wire.rules = {{"HF_A", 1.0f}, {std::string(QVD_STATS_KEY_MAX + 1, 'R'), 1.0f}};
    Packet p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    LogCapture log;
    EXPECT_FALSE(qvd_record_stats_packet(p.get()));
    EXPECT_EQ(log.messages(3),
              std::vector<std::string>{"Refusing a stats packet with a rule name of 512 bytes"});
    // Nothing was counted, not even the totals.
    EXPECT_EQ(access(store_path(root).c_str(), F_OK), -1);

    // The direct calls below need an existing store. The seeded HF_A shows afterwards that none of
    // the refused increments changed it.
    seed_store(store_path(root), {{"HF_A", int_bytes(1)}});
    unqlite *db = nullptr;
    ASSERT_EQ(unqlite_open(&db, store_path(root).c_str(), UNQLITE_OPEN_CREATE), UNQLITE_OK);
    EXPECT_FALSE(increment_stat_entry(db, std::string(QVD_STATS_KEY_MAX + 1, 'R').c_str()));
    EXPECT_FALSE(increment_stat_entry(db, ""));
    EXPECT_FALSE(increment_stat_entry(nullptr, "HF_A"));
    unqlite_close(db);
    EXPECT_EQ(read_store(store_path(root)), (Counts{{"HF_A", 1}}));
}

TEST(RuleHitStore, CountersStopAtTheirLargestValue) {
    TempRoot root;
    root.mkdirs("/var/log/quorvane");
    // Two packets take the total from INT32_MAX - 1 to INT32_MAX, where it then stays, while
    // HF_FULL never moves. A full counter is no failure: recording still returns true, and nothing
    // wraps to a negative count.
    seed_store(store_path(root), {{"TOTAL_MAIL_PROCESSED", int_bytes(INT32_MAX - 1)},
                                  {"HF_FULL", int_bytes(INT32_MAX)}});
    Wire wire;
    // A zero score keeps TOTAL_MAIL_TRIGGERED out of the expected store.
    wire.hf = 0.0f;
    wire.rules = {{"HF_FULL", 1.0f}};
    Packet p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(qvd_record_stats_packet(p.get()));
    EXPECT_EQ(read_store(store_path(root)),
              (Counts{{"TOTAL_MAIL_PROCESSED", INT32_MAX}, {"HF_FULL", INT32_MAX}}));
}

TEST(RuleHitStore, FailuresStopTheCountAndSaySo) {
    TempRoot root;
    Wire wire;
    wire.evade = 1;
    wire.rules = {{"HF_A", 1.0f}, {"HF_B", 1.0f}};
    Packet p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    {
        // No log directory: no lock, nothing written.
        LogCapture log;
        EXPECT_FALSE(qvd_record_stats_packet(p.get()));
        const std::vector<std::string> errors = log.messages(3);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "Failed to acquire lock for spamassassin stats recording");
    }
    // A value that is no counter stops the count at its key; the counts before it stay.
    root.mkdirs("/var/log/quorvane");
    // The planted value is 13 bytes long, not the four of a counter. The totals are counted before
    // the rules, and the rules in packet order, so the failure at HF_A leaves three totals at 1
    // and HF_B absent.
    seed_store(store_path(root), {{"HF_A", "not a counter"}});
    LogCapture log;
    // False does not mean that nothing was written: the earlier increments are kept, so recording
    // the same packet again would count its totals twice.
    EXPECT_FALSE(qvd_record_stats_packet(p.get()));
    EXPECT_EQ(log.messages(3), (std::vector<std::string>{"Failed to fetch count for [HF_A]",
                                                         "Failed to increment [HF_A]"}));
    const Counts counts = read_store(store_path(root));
    EXPECT_EQ(counts.at("TOTAL_MAIL_PROCESSED"), 1);
    EXPECT_EQ(counts.at("TOTAL_MAIL_TRIGGERED"), 1);
    EXPECT_EQ(counts.at("TOTAL_MAIL_EVADED"), 1);
    EXPECT_EQ(counts.count("HF_B"), 0u);
}

// Connection children record at the same moment; the lock keeps every count.
TEST(RuleHitStore, ConcurrentWritersLoseNothing) {
    TempRoot root;
    root.mkdirs("/var/log/quorvane");
    constexpr int kChildren = 6;
    constexpr int kPackets = 20;
    Wire wire;
    wire.rules = {{"HF_A", 1.0f}};
    const std::string bytes = wire.bytes();
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kPackets; ++i) {
                Packet p = read_packet(bytes);
                // After a first failure the child records nothing more. A failed expectation
                // inside a child would not reach the parent's test result, so the outcome travels
                // in the exit status.
                ok = ok && p != nullptr && qvd_record_stats_packet(p.get());
            }
            // Ends the child on the spot, so that it neither returns into the test runner to go on
            // with the remaining tests nor runs exit handlers inherited from the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Each child must have ended before the store is read, or the totals could still be growing.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 6 children with 20 packets each give 120 for each key. Two writers reading the same old
    // value would lose an increment and leave a smaller number.
    const int32_t n = kChildren * kPackets;
    EXPECT_EQ(read_store(store_path(root)),
              (Counts{{"TOTAL_MAIL_PROCESSED", n}, {"TOTAL_MAIL_TRIGGERED", n}, {"HF_A", n}}));
}

// One packet is one commit, and a commit syncs the journal once and the store once: the directory
// is never synced, on the store's first commit nor on later ones.
TEST(RuleHitStore, ACommitSyncsTheJournalAndTheStoreOnce) {
    TempRoot root;
    root.open_up();
    const uid_t service = qvtest::uid_of("quorvane");
    // The traced code runs as the service account, which needs to own the directory to create
    // files in it.
    ASSERT_EQ(chown(root.mkdirs("/var/log/quorvane").c_str(), service, service), 0);
    Wire wire;
    wire.rules = {{"HF_A", 1.0f}, {"HF_B", 1.0f}};
    const std::string bytes = wire.bytes();
    // Several kinds of sync call are watched, so that a sync made through another call, or an
    // added one, shows up in the list.
    const std::vector<long> syncs = {SYS_fsync, SYS_fdatasync, SYS_sync_file_range, SYS_msync,
                                     SYS_syncfs, SYS_sync};
    // The first round creates the store and the second updates it; both must cost the same two
    // syncs, although the packet changes four keys.
    for (const char *store : {"missing", "in place"}) {
        SCOPED_TRACE(std::string("store ") + store);
        const qvtest::TracedRun run = qvtest::run_traced(
            [&] {
                Packet p = read_packet(bytes);
                ASSERT_NE(p, nullptr);
                EXPECT_TRUE(qvd_record_stats_packet(p.get()));
            },
            syncs, 0, "quorvane");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.calls, (std::vector<long>{SYS_fdatasync, SYS_fdatasync}));
    }
    EXPECT_EQ(read_store(store_path(root)),
              (Counts{{"TOTAL_MAIL_PROCESSED", 2}, {"TOTAL_MAIL_TRIGGERED", 2}, {"HF_A", 2},
                      {"HF_B", 2}}));
}

// Rule names and the recipient come from the socket: control characters never reach a log
// line as they are.
TEST(StatsPacket, PacketTextIsNeutralisedInLogLines) {
    TempRoot root;
    root.mkdirs("/var/log/quorvane");
    Wire wire;
    wire.to = "bob@example.org\r\nforged line";
    wire.rules = {{"HF_\x1b[2Jrule\nnext", 1.0f}};
    Packet p = read_packet(wire.bytes());
    ASSERT_NE(p, nullptr);
    // These two fields are set by hand so that the dump has known values to print: 0xF3EA appears
    // as 62442 in decimal.
    p->id = 0xF3EA;
    p->state = 6;
    LogCapture log;
    qvd_stats_packet_dump(p.get());
    EXPECT_TRUE(qvd_record_stats_packet(p.get()));
    const std::vector<std::string> info = log.messages(6);
    // Each control byte becomes one question mark, so CR LF turns into two. Printable characters
    // stay, including the rest of the escape sequence, as in "?[2J".
    const std::vector<std::string> expected_dump = {
        "====",
        "id             : 62442",
        "state          : 6",
        std::string("suuid          : ") + kSuuid,
        std::string("tuuid          : ") + kTuuid,
        "to             : bob@example.org??forged line",
        "spam threshold : 5.00",
        "other score    : 1.25",
        "hf score       : 2.50",
        "total sa score : 3.75",
        "evade          : no",
        "num hf rules   : 1",
        "List of HF rules:",
        "HF_?[2Jrule?next : 1.00",
        "====",
    };
    // Recording ran before the messages were read, yet the dump alone is expected at level 6; the
    // increment message is therefore looked for across the whole capture.
    EXPECT_EQ(info, expected_dump);
    EXPECT_TRUE(log.contains("Incrementing [HF_?[2Jrule?next] in stats db")) << log.dump();
    for (const qvtest::LogLine &line : log.lines()) {
        EXPECT_EQ(line.text.find_first_of("\r\n\x1b"), std::string::npos) << line.text;
    }

    // The recipient takes a second path here, through the converted state into a log file, and
    // must be neutralised there as well.
    State s(qvd_stats_packet_to_smtp_state(p.get()));
    ASSERT_NE(s, nullptr);
    log_spamassassin_message(s.get(), "spamassassin", LOG_TYPE_QUARANTINE);
    const std::string written = root.read("/var/log/quorvane/qvspamassassinlog");
    EXPECT_NE(written.find("rcpt=<bob@example.org??forged line>"), std::string::npos) << written;
    // The first newline is also the last byte, so the message made exactly one line. The check
    // above rules out an empty file, for which this comparison would hold too.
    EXPECT_EQ(written.find('\n'), written.size() - 1);
}

}  // namespace
