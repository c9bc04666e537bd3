#include "tools/quorvane-sa-stats/quorvane-sa-stats-funcs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/qvd-spamassassin.h"
#include "tests/support/program.h"
#include "tests/support/qv_test.h"
#include "tests/support/syscall_trace.h"

namespace {

using qvtest::LogCapture;
using qvtest::TempRoot;

constexpr const char *kStore = "/var/log/quorvane/sahits.stats";

struct TotalOwner {
    void operator()(unqlite *db) const { unqlite_close(db); }
};
using Total = std::unique_ptr<unqlite, TotalOwner>;

// One message as the daemon counts it: the maker score, the evade flag and the rules that hit.
struct Message {
    float hf;
    uint8_t evade;
    std::vector<std::string> rules;
};

// Counts the messages in the current store with the daemon's own writer.
void record(const std::vector<Message> &messages) {
    for (const Message &m : messages) {
        qvd_stats_packet *p = static_cast<qvd_stats_packet *>(calloc(1, sizeof *p));
        p->hf_score = m.hf;
        p->evade = m.evade;
        for (const std::string &name : m.rules) {
            qvd_hf_rule *rule = static_cast<qvd_hf_rule *>(calloc(1, sizeof *rule));
            rule->name = strdup(name.c_str());
            hf_append_list_entry(&p->hf_rules, rule, sizeof *rule, false);
        }
        p->num_hf_rules = hf_list_count(p->hf_rules);
        EXPECT_TRUE(qvd_record_stats_packet(p));
        qvd_stats_packet_destroy(p);
    }
}

// Writes the generations of the store, current first; an empty one is a missing file. Older
// generations are made as rotation makes them: the current store renamed to ".N".
void write_generations(const TempRoot &root, const std::vector<std::vector<Message>> &generations) {
    root.mkdirs("/var/log/quorvane");
    for (size_t i = generations.size(); i-- > 0;) {
        if (generations[i].empty()) continue;
        record(generations[i]);
        if (i == 0) continue;
        const std::string older = root.path(kStore) + "." + std::to_string(i);
        ASSERT_EQ(rename(root.path(kStore).c_str(), older.c_str()), 0);
    }
}

std::string report(unqlite *total, int32_t n) {
    sa_stats_rule *best = determine_best_rules(total, n);
    EXPECT_NE(best, nullptr);
    hf_json_node *json = format_stats(total, best, n);
    free_best_rules(best, n);
    EXPECT_NE(json, nullptr);
    char *text = hf_json_to_string_ex(json, false, nullptr);
    hf_json_destroy_node(json);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

struct GenerationCase {
    const char *name;
    std::vector<std::vector<Message>> generations;
    int32_t days;
    int32_t rules;
    const char *json;
};

TEST(SaStatsTotals, SumsGenerationsUntilOneIsMissing) {
    const std::vector<Message> today = {{2.0f, 0, {"HF_A", "HF_B"}}, {0.0f, 1, {"HF_B"}}};
    const std::vector<Message> yesterday = {{1.0f, 0, {"HF_C", "HF_C", "HF_C"}},
                                            {1.0f, 0, {"HF_C", "HF_A", "HF_A"}}};
    const std::vector<Message> older = {{1.0f, 1, std::vector<std::string>(6, "HF_D")}};
    const GenerationCase cases[] = {
        {"the current store alone", {today, yesterday}, 1, 3,
         R"({"TOTAL_MAIL_PROCESSED":2,"TOTAL_MAIL_TRIGGERED":1,"TOTAL_MAIL_EVADED":1,)"
         R"("TOP_RULES":["HF_B","HF_A","NONE"]})"},
        {"three generations", {today, yesterday, older}, 3, 3,
         R"({"TOTAL_MAIL_PROCESSED":5,"TOTAL_MAIL_TRIGGERED":4,"TOTAL_MAIL_EVADED":2,)"
         R"("TOP_RULES":["HF_D","HF_C","HF_A"]})"},
        {"more days than generations", {today, yesterday}, 30, 4,
         R"({"TOTAL_MAIL_PROCESSED":4,"TOTAL_MAIL_TRIGGERED":3,"TOTAL_MAIL_EVADED":1,)"
         R"("TOP_RULES":["HF_C","HF_A","HF_B","NONE"]})"},
        {"a gap ends the walk", {today, {}, older}, 3, 2,
         R"({"TOTAL_MAIL_PROCESSED":2,"TOTAL_MAIL_TRIGGERED":1,"TOTAL_MAIL_EVADED":1,)"
         R"("TOP_RULES":["HF_B","HF_A"]})"},
    };
    for (const GenerationCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        write_generations(root, c.generations);
        LogCapture log;
        Total total(calculate_total_stats(c.days));
        ASSERT_NE(total, nullptr) << log.dump();
        EXPECT_EQ(report(total.get(), c.rules), c.json);
        EXPECT_TRUE(log.at(3).empty()) << log.dump();
    }
}

TEST(SaStatsTotals, MissingOrBrokenStoresFail) {
    TempRoot root;
    root.mkdirs("/var/log/quorvane");
    {
        LogCapture log;
        EXPECT_EQ(calculate_total_stats(1), nullptr);
        EXPECT_EQ(log.messages(3),
                  std::vector<std::string>{"[" + root.path(kStore) + "] does not exist"});
    }
    record({{1.0f, 0, {"HF_A"}}});
    root.write(std::string(kStore) + ".1", "this is no key/value store");
    LogCapture log;
    EXPECT_EQ(calculate_total_stats(2), nullptr);
    EXPECT_FALSE(log.at(3).empty());
    Total one(calculate_total_stats(1));
    EXPECT_NE(one, nullptr);
}

// The count of `key` in the total, or -1.
int32_t total_count(unqlite *total, const char *key) {
    int32_t count = 0;
    unqlite_int64 size = sizeof count;
    return unqlite_kv_fetch(total, key, -1, &count, &size) == UNQLITE_OK ? count : -1;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A journal with something in it: the store takes an empty one for none.
bool has_journal(const std::string &journal) {
    struct stat st {};
    return stat(journal.c_str(), &st) == 0 && st.st_size > 0;
}

// A root whose log directory belongs to the service account, as the package lays it out, and the
// paths of the store and of its journal there.
struct ServiceStore {
    TempRoot root;
    uid_t service = qvtest::uid_of("quorvane");
    std::string store = root.path(kStore);
    std::string journal = store + "_unqlite_journal";
    ServiceStore() {
        root.open_up();
        EXPECT_EQ(chown(root.mkdirs("/var/log/quorvane").c_str(), service, service), 0);
    }
};

// Counts one message hitting HF_A and HF_B after another, as the daemon's connection children do,
// and writes one byte to `progress` after each message is committed; never returns.
[[noreturn]] void count_messages_for_ever(int progress) {
    for (;;) {
        qvd_stats_packet *p = static_cast<qvd_stats_packet *>(calloc(1, sizeof *p));
        p->hf_score = 1.0f;
        for (const char *name : {"HF_A", "HF_B"}) {
            qvd_hf_rule *rule = static_cast<qvd_hf_rule *>(calloc(1, sizeof *rule));
            rule->name = strdup(name);
            hf_append_list_entry(&p->hf_rules, rule, sizeof *rule, false);
        }
        p->num_hf_rules = 2;
        const bool counted = qvd_record_stats_packet(p);
        qvd_stats_packet_destroy(p);
        if (!counted || write(progress, "+", 1) != 1) _exit(1);
    }
}

// A writer of the daemon (as the service account) is killed while its journal lies beside the
// store, as a crash in the middle of a commit leaves it. The report rolls the journal back in a
// copy of its own and sums what was committed, without touching the store or the journal; the
// next writer rolls the journal back itself.
TEST(SaStatsTotals, AStoreLeftByAWriterKilledInACommitIsReadAsCommitted) {
    const ServiceStore at;
    const std::string &store = at.store;
    const std::string &journal = at.journal;
    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    EXPECT_EQ(qvtest::run_in_child(
                  [&] {
                      long committed = 0;
                      for (int attempt = 0; attempt < 100 && !has_journal(journal); ++attempt) {
                          int progress[2];
                          ASSERT_EQ(pipe2(progress, O_CLOEXEC), 0);
                          const pid_t writer = fork();
                          ASSERT_GE(writer, 0);
                          if (writer == 0) count_messages_for_ever(progress[1]);
                          close(progress[1]);
                          // Killed the moment its journal is seen, once a message is committed.
                          char byte = 0;
                          ASSERT_EQ(read(progress[0], &byte, 1), 1);
                          ++committed;
                          for (const long long until = qvtest::now_ms() + 10000;
                               !has_journal(journal) && qvtest::now_ms() < until;) {
                          }
                          kill(writer, SIGKILL);
                          int status = 0;
                          ASSERT_EQ(waitpid(writer, &status, 0), writer);
                          ASSERT_TRUE(WIFSIGNALED(status));
                          while (read(progress[0], &byte, 1) == 1) ++committed;
                          close(progress[0]);
                      }
                      ASSERT_EQ(write(result[1], &committed, sizeof committed),
                                static_cast<ssize_t>(sizeof committed));
                  },
                  "quorvane"),
              0);
    long committed = -1;
    ASSERT_EQ(read(result[0], &committed, sizeof committed),
              static_cast<ssize_t>(sizeof committed));
    close(result[0]);
    close(result[1]);
    ASSERT_TRUE(has_journal(journal)) << "no writer was caught in a commit";
    const std::string store_bytes = qvtest::read_file(store);
    const std::string journal_bytes = qvtest::read_file(journal);

    LogCapture log;
    Total total(calculate_total_stats(1));
    ASSERT_NE(total, nullptr) << log.dump();
    for (const char *key : {"TOTAL_MAIL_PROCESSED", "TOTAL_MAIL_TRIGGERED", "HF_A", "HF_B"}) {
        EXPECT_EQ(total_count(total.get(), key), committed) << key;
    }
    EXPECT_TRUE(log.at(3).empty()) << log.dump();
    EXPECT_EQ(qvtest::read_file(store), store_bytes);
    EXPECT_EQ(qvtest::read_file(journal), journal_bytes);

    // The report as the panel runs it, as root: it becomes the service account and makes its copy
    // as that account, in a temporary directory it leaves as it found it.
    const std::string tmp = at.root.mkdirs("/tmp");
    ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
    qvtest::ProgramOptions panel;
    panel.env = {"TMPDIR=" + tmp, qvtest::kNoLeakCheck};
    const qvtest::ProgramRun report =
        qvtest::run_program("quorvane-sa-stats", {"-d", "1", "-r", "2"}, panel);
    EXPECT_EQ(report.status, 0) << report.err;
    const std::string counted = std::to_string(committed);
    EXPECT_TRUE(report.out.starts_with("{\"TOTAL_MAIL_PROCESSED\":" + counted +
                                       ",\"TOTAL_MAIL_TRIGGERED\":" + counted +
                                       ",\"TOTAL_MAIL_EVADED\":0,\"TOP_RULES\":["))
        << report.out;
    EXPECT_NE(report.out.find("\"HF_A\""), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("\"HF_B\""), std::string::npos) << report.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(qvtest::read_file(store), store_bytes);
    EXPECT_EQ(qvtest::read_file(journal), journal_bytes);

    EXPECT_EQ(qvtest::run_in_child([] { record({{1.0f, 0, {"HF_A"}}}); }, "quorvane"), 0);
    EXPECT_FALSE(exists(journal));
    Total after(calculate_total_stats(1));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(total_count(after.get(), "TOTAL_MAIL_PROCESSED"), committed + 1);
    EXPECT_EQ(total_count(after.get(), "HF_B"), committed);
}

using Counts = std::map<std::string, int32_t>;

// The counts of `keys` in the report's total of the current store (absent keys left out).
Counts report_counts(const std::vector<std::string> &keys) {
    LogCapture log;
    Total total(calculate_total_stats(1));
    EXPECT_NE(total, nullptr) << log.dump();
    Counts counts;
    for (const std::string &key : keys) {
        const int32_t count = total != nullptr ? total_count(total.get(), key.c_str()) : -1;
        if (count >= 0) counts[key] = count;
    }
    return counts;
}

// `counts` with one more message counted as the daemon counts it.
Counts plus(Counts counts, const Message &m) {
    ++counts["TOTAL_MAIL_PROCESSED"];
    if (m.hf != 0.0f && !m.rules.empty()) ++counts["TOTAL_MAIL_TRIGGERED"];
    if (m.evade != 0) ++counts["TOTAL_MAIL_EVADED"];
    for (const std::string &rule : m.rules) ++counts[rule];
    return counts;
}

// A writer of the daemon (as the service account) is killed right after each write, sync,
// truncation or removal of its commit in turn, as a crash at that step leaves the store. The store
// holds enough rules to fill several pages, and the message counts rules on many of them. Every
// time the report reads the counts of before the message or those of after it, never a mix, and
// the next writer counts its own message on top of what the report read.
TEST(SaStatsTotals, AWriterKilledAtAnyStepOfACommitLeavesTheCountsOfBeforeOrAfterIt) {
    const ServiceStore at;
    const std::string &store = at.store;
    const std::string &journal = at.journal;
    std::vector<std::string> keys = {"TOTAL_MAIL_PROCESSED", "TOTAL_MAIL_TRIGGERED",
                                     "TOTAL_MAIL_EVADED", "HF_NEW"};
    Message earlier = {1.0f, 0, {}};
    Message message = {2.0f, 1, {"HF_NEW"}};
    for (int i = 0; i < 400; ++i) {
        const std::string name = "HF_RULE_" + std::to_string(i);
        keys.push_back(name);
        earlier.rules.push_back(name);
        if (i % 10 == 0) message.rules.push_back(name);
    }
    const Message next = {1.0f, 0, {"HF_RULE_7"}};
    ASSERT_EQ(qvtest::run_in_child([&] { record({earlier}); }, "quorvane"), 0);
    const std::string committed = qvtest::read_file(store);
    const Counts before = plus({}, earlier);
    const Counts after = plus(before, message);
    const std::vector<long> steps = {SYS_write,     SYS_pwrite64,  SYS_writev,
                                     SYS_fsync,     SYS_fdatasync, SYS_ftruncate,
                                     SYS_unlink,    SYS_unlinkat,  SYS_rename};
    bool saw_before = false;
    bool saw_after = false;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed after step " + std::to_string(step));
        ASSERT_LT(step, 200) << "the commit never ended";
        qvtest::write_file(store, committed, 0640);
        ASSERT_EQ(chown(store.c_str(), at.service, at.service), 0);
        unlink(journal.c_str());
        const qvtest::TracedRun run =
            qvtest::run_traced([&] { record({message}); }, steps, step, "quorvane");
        if (!run.killed) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(report_counts(keys), after);
            break;
        }
        const Counts found = report_counts(keys);
        ASSERT_TRUE(found == before || found == after) << "a mix of before and after";
        saw_before = saw_before || found == before;
        saw_after = saw_after || found == after;
        EXPECT_EQ(qvtest::run_in_child([&] { record({next}); }, "quorvane"), 0);
        EXPECT_EQ(report_counts(keys), plus(found, next));
        EXPECT_FALSE(exists(journal));
    }
    EXPECT_TRUE(saw_before && saw_after) << "no kill fell on each side of the commit";
}

// The in-memory total with keys stored in this order.
Total total_of(const std::vector<std::pair<std::string, int32_t>> &counts) {
    unqlite *db = nullptr;
    EXPECT_EQ(unqlite_open(&db, nullptr, UNQLITE_OPEN_CREATE), UNQLITE_OK);
    for (const auto &[key, count] : counts) {
        EXPECT_EQ(unqlite_kv_store(db, key.c_str(), -1, &count, sizeof count), UNQLITE_OK);
    }
    return Total(db);
}

TEST(SaStatsRanking, TiesKeepCursorOrderAndAFullListNeedsMore) {
    struct {
        int32_t n;
        std::vector<std::pair<std::string, int32_t>> counts;
        std::vector<std::string> expected;
    } const cases[] = {
        {3, {{"A", 5}, {"B", 9}, {"C", 5}}, {"B", "A", "C"}},
        {2, {{"A", 5}, {"B", 9}, {"C", 5}}, {"B", "A"}},
        {5, {{"A", 5}, {"B", 9}}, {"B", "A", "", "", ""}},
        {2, {{"TOTAL_MAIL_PROCESSED", 99}, {"TOTALLY_A_RULE", 1}, {"Z", 0}}, {"Z", ""}},
        {3, {{"A", 1}, {"B", 2}, {"C", 3}, {"D", 4}}, {"D", "C", "B"}},
        {1, {{"A", INT32_MAX}, {"B", 7}}, {"A"}},
    };
    for (const auto &c : cases) {
        Total total = total_of(c.counts);
        sa_stats_rule *best = determine_best_rules(total.get(), c.n);
        ASSERT_NE(best, nullptr);
        std::vector<std::string> names;
        for (int32_t i = 0; i < c.n; ++i) names.push_back(best[i].name != nullptr ? best[i].name : "");
        EXPECT_EQ(names, c.expected);
        free_best_rules(best, c.n);
    }
    LogCapture log;
    EXPECT_EQ(determine_best_rules(total_of({}).get(), 0), nullptr);
    EXPECT_EQ(determine_best_rules(nullptr, 1), nullptr);
}

TEST(SaStatsReport, NamesAreEscapedAndTotalsDefaultToZero) {
    const std::string odd = "HF_\"quoted\"\\\x01\nrule";
    Total total = total_of({{odd, 4}, {"HF_PLAIN", 2}});
    const std::string json = report(total.get(), 2);
    EXPECT_EQ(json,
              R"({"TOTAL_MAIL_PROCESSED":0,"TOTAL_MAIL_TRIGGERED":0,"TOTAL_MAIL_EVADED":0,)"
              R"("TOP_RULES":["HF_\"quoted\"\\\u0001\nrule","HF_PLAIN"]})");
    hf_json_node *parsed = hf_json_parse_string(json.c_str());
    ASSERT_NE(parsed, nullptr);
    char *name = nullptr;
    ASSERT_TRUE(hf_json_get_value_string(parsed, "TOP_RULES[0]", &name));
    EXPECT_EQ(name, odd);
    free(name);
    hf_json_destroy_node(parsed);
}

// Keys and values the daemon never writes: a key longer than the reader's buffer and a value
// that is no count are left out; sums over generations stop at the largest count.
TEST(SaStatsTotals, ForeignEntriesAreRefusedAndSumsSaturate) {
    TempRoot root;
    root.mkdirs("/var/log/quorvane");
    const std::string long_key(SA_STATS_KEY_MAX + 1, 'K');
    for (const std::string &path : {root.path(kStore), root.path(kStore) + ".1"}) {
        unqlite *db = nullptr;
        ASSERT_EQ(unqlite_open(&db, path.c_str(), UNQLITE_OPEN_CREATE), UNQLITE_OK);
        const int32_t big = INT32_MAX - 5;
        const int32_t one = 1;
        unqlite_kv_store(db, "TOTAL_MAIL_PROCESSED", -1, &big, sizeof big);
        unqlite_kv_store(db, long_key.c_str(), -1, &one, sizeof one);
        unqlite_kv_store(db, "HF_TEXT", -1, "twelve bytes", 12);
        unqlite_kv_store(db, "HF_OK", -1, &one, sizeof one);
        ASSERT_EQ(unqlite_close(db), UNQLITE_OK);
    }
    LogCapture log;
    Total total(calculate_total_stats(2));
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(report(total.get(), 2),
              R"({"TOTAL_MAIL_PROCESSED":2147483647,"TOTAL_MAIL_TRIGGERED":0,)"
              R"("TOTAL_MAIL_EVADED":0,"TOP_RULES":["HF_OK","NONE"]})");
    EXPECT_EQ(log.messages(3).size(), 4u) << log.dump();
    EXPECT_TRUE(log.contains("Skipping a key of 512 bytes on [" + root.path(kStore) +
                             "]: longer than 511 bytes"))
        << log.dump();
    EXPECT_TRUE(log.contains("Skipping [HF_TEXT] on [" + root.path(kStore) +
                             ".1]: its value of 12 bytes is no count"))
        << log.dump();
}

}  // namespace
