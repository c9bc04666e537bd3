// The verdicts of the daemon's connection child (a request packet in on a socket pair, child_proc,
// the answer out) over large lists, as administrators and hosting users write them. Each row
// prints the node visits of the regular-expression engine its verdict spent ("visits") beside its
// time.
//
//   - the administrator's lists: a recipient verdict, and an end-of-data verdict for a message to
//     1,000 outside recipients, with five of the administrator's lists of 30,000 wildcard entries
//     each (qvtest::ordinary_list) and without them, turn by turn in one run, the lists kept and
//     prepared by the listener and each verdict given by a child forked for it, as the daemon
//     does. No list matches: both verdicts pass, so the same work follows them. The row's
//     "ratio" is the time with the lists over the time without;
//   - hostile lists, in the same way against the same verdict without them: a recipient of the
//     hosting user's from a sender of 4,000 'a', with her white list at the cap of a user's list,
//     every line '*aa*b*', each entry a candidate for that sender; and a sender of 30,015
//     characters against the administrator's black list of 30,000 globs of nine pieces, each of
//     them a candidate for that sender;
//   - ordinary lists read by the child: the administrator's black list and the hosting user's
//     white list, each of 30,000 entries, the sender's domain last in the white list (the message
//     is exempt), for a sender of an everyday length and one of 1,000 characters;
//   - the hostile list: the user's white list of 400 entries '(a|a)+' x 160 'b*', each of which
//     takes a match's whole bound of 1,000,000 visits, then an expression entry for the sender's
//     domain; a sender of 2,000 characters. The budget of the user's level ends it (the message
//     passes);
//   - the same hostile entries, only 10 of them, without the budget: what each entry costs when
//     nothing bounds the request as a whole (the 400 would take forty times as long).
//
// Beside them, one process start measured in the same run: what the listener pays anyway to fork
// the child. The client's IP is answered by the test DNS server in a private network namespace,
// in which the whole benchmark runs.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/baseline.h"
#include "bench/dns_sandbox.h"
#include "engine/qv_file_cache.h"
#include "library/hf_clibs.h"
#include "library/hf_fd.h"
#include "library/tiny_rex.h"
#include "tests/daemon/daemon_rig.h"
#include "tests/support/dns_server.h"

namespace {

constexpr char kClient[] = "192.0.2.7";

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::string hostile_entries(int count) {
    std::string entry;
    for (int i = 0; i < 160; ++i) entry += "(a|a)+";
    entry += "b*\n";
    std::string text;
    for (int i = 0; i < count; ++i) text += entry;
    return text;
}

// Verdicts of a recipient of the user's domain from `sender`, with the lists given, each counted
// by the answer it got. `budget` 0 is the build's.
void verdicts(benchmark::State &state, const std::string &admin_blacklist,
              const std::string &user_whitelist, const std::string &sender, uint64_t budget) {
    hf_set_log_callback(nullptr);
    const daemontest::Installation site;
    site.admin("control/rl_count_limit", "65535\n");
    site.admin("from_blacklist.lst", admin_blacklist);
    site.user("from_whitelist.lst", user_whitelist);
    const std::string bytes = daemontest::request(
        {"R", daemontest::kSuuid, kClient, "25", "0", "", "0", "mail.sender.example",
         daemontest::kTuuid, sender, "ann@hosted.example", "1"});
    qv_cache_set_match_budget(budget);
    int exempt = 0;
    int passed = 0;
    int64_t n = 0;
    const uint64_t before = trex_visits();
    for (auto _ : state) {
        const daemontest::Reply reply = daemontest::exchange(bytes);
        exempt += reply.result == RESPONSE_EXEMPT;
        passed += reply.result == RESPONSE_PASSED;
        if (++n % 1000 == 0) {
            state.PauseTiming();
            site.clear_queue();
            state.ResumeTiming();
        }
    }
    qv_cache_set_match_budget(0);
    const auto per_verdict = [&](double total) {
        return total / static_cast<double>(state.iterations());
    };
    state.counters["visits"] = per_verdict(static_cast<double>(trex_visits() - before));
    state.counters["exempt"] = per_verdict(exempt);
    state.counters["passed"] = per_verdict(passed);
}

// One verdict as the daemon gives it: the listener brings its copies of the administrator's files
// up to date and forks a child for the connection, which answers and ends. *took is the time
// until the whole answer came (or the connection ended without one), as the client waits for it;
// the child's end, which the client does not wait for, is not part of it.
daemontest::Reply forked_exchange(const std::string &bytes, double *took) {
    const auto start = std::chrono::steady_clock::now();
    qv_cache_refresh_admin();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    hf_unique_fd client(pair[0]);
    hf_unique_fd daemon(pair[1]);
    if (write(client.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return {};
    }
    shutdown(client.get(), SHUT_WR);
    const pid_t child = fork();
    if (child == 0) {
        client.reset();
        child_proc(daemon.get());
        _exit(0);
    }
    daemon.reset();
    daemontest::Reply reply;
    // The answer: a 10-byte head with the message's length at 6, the message, then the hit's
    // length and the hit.
    const auto whole = [&reply] {
        const std::string &r = reply.raw;
        if (r.size() < 10) return false;
        uint16_t message = 0, hit = 0;
        memcpy(&message, r.data() + 6, 2);
        if (r.size() < 10u + message) return false;
        memcpy(&hit, r.data() + 8 + message, 2);
        return r.size() >= 10u + message + hit;
    };
    char chunk[4096];
    ssize_t n;
    while (!whole() && (n = read(client.get(), chunk, sizeof chunk)) > 0) {
        reply.raw.append(chunk, n);
    }
    *took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    int status = 0;
    waitpid(child, &status, 0);
    if (reply.raw.size() >= 6) {
        reply.answered = true;
        memcpy(&reply.result, reply.raw.data() + 2, 4);
    }
    return reply;
}

// The administrator's lists of the rows below, each of 30,000 ordinary entries.
constexpr const char *kAdminLists[] = {"from_blacklist.lst", "from_whitelist.lst",
                                       "to_whitelist.lst", "helo_blacklist.lst",
                                       "hostname_blacklist.lst"};

// Verdicts of `bytes` with lists and without them, in turns of `turn` (`lay` writes the lists, or
// empties them, and they are brought into the listener's copies between turns), each verdict
// timed alone; the answers they must get ("wrong" counts the others). The figures are the medians
// of each kind, which a busy machine disturbs least, over the verdicts of a turn but its first:
// the steady state of a listener whose lists have not just changed.
void with_and_without(benchmark::State &state, const std::string &bytes,
                      const std::function<void(const daemontest::Installation &, bool)> &lay,
                      uint32_t expected_with, uint32_t expected_without, int turn = 10) {
    hf_set_log_callback(nullptr);
    const daemontest::Installation site;
    site.admin("control/rl_count_limit", "65535\n");
    // Long after the lists were written: the listener reads each once.
    qv_cache_set_clock(time(nullptr) + 100);
    std::vector<double> with, without;
    int wrong = 0;
    for (auto _ : state) {
        for (const bool lists : {true, false}) {
            lay(site, lists);
            qv_cache_refresh_admin();
            for (int i = 0; i < turn; ++i) {
                double took = 0;
                const daemontest::Reply reply = forked_exchange(bytes, &took);
                if (i > 0) (lists ? with : without).push_back(took);
                wrong += reply.result != (lists ? expected_with : expected_without);
            }
        }
        state.PauseTiming();
        site.clear_queue();
        state.ResumeTiming();
    }
    qv_cache_set_clock(0);
    qv_cache_forget_admin();
    const auto median = [](std::vector<double> &times) {
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        return times[times.size() / 2];
    };
    state.counters["with_ms"] = median(with);
    state.counters["without_ms"] = median(without);
    state.counters["ratio"] = state.counters["with_ms"] / state.counters["without_ms"];
    state.counters["wrong"] = wrong;
}

// The same, with the administrator's five lists of 30,000 ordinary entries.
void with_and_without_lists(benchmark::State &state, const std::string &bytes,
                            uint32_t expected_with, uint32_t expected_without) {
    const std::string list = qvtest::ordinary_list(30000, "*@spam.example");
    with_and_without(
        state, bytes,
        [&list](const daemontest::Installation &site, bool lists) {
            for (const char *name : kAdminLists) site.admin(name, lists ? list : "");
        },
        expected_with, expected_without);
}

void BM_RecipientVerdictAdministratorsLists(benchmark::State &state) {
    with_and_without_lists(state,
                           daemontest::request({"R", daemontest::kSuuid, kClient, "25", "0", "",
                                                "0", "mail.sender.example", daemontest::kTuuid,
                                                "news@pal.example", "ann@outside.example", "1"}),
                           RESPONSE_PASSED, RESPONSE_PASSED);
}
BENCHMARK(BM_RecipientVerdictAdministratorsLists)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_EndOfDataThousandRecipientsAdministratorsLists(benchmark::State &state) {
    std::string recipients;
    for (int i = 0; i < 1000; ++i) recipients += "rcpt" + std::to_string(i) + "@outside.example,";
    recipients.pop_back();
    with_and_without_lists(
        state,
        daemontest::request({"D", daemontest::kSuuid, kClient, "25", "0", "", "0",
                             "mail.sender.example", daemontest::kTuuid, "news@pal.example", "",
                             "1000", recipients, "Quarterly figures", "CEO <ceo@pal.example>",
                             "", "", ""}),
        RESPONSE_PASSED, RESPONSE_PASSED);
}
BENCHMARK(BM_EndOfDataThousandRecipientsAdministratorsLists)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A recipient of Alice's from a sender of 4,000 'a', with Alice's white list at the cap of a
// user's list, every line '*aa*b*' (each entry a candidate for that sender), and without it. Her
// level's budget ends the lookup; the recipient passes either way.
void BM_RecipientVerdictUsersHostileListAtTheCap(benchmark::State &state) {
    std::string list;
    while (list.size() + 7 <= QV_USER_LIST_MAX_BYTES) list += "*aa*b*\n";
    with_and_without(
        state,
        daemontest::request({"R", daemontest::kSuuid, kClient, "25", "0", "", "0",
                             "mail.sender.example", daemontest::kTuuid,
                             std::string(4000, 'a') + "@remote.example", "ann@hosted.example",
                             "1"}),
        [&list](const daemontest::Installation &site, bool lists) {
            site.user("from_whitelist.lst", lists ? list : "");
        },
        RESPONSE_PASSED, RESPONSE_PASSED, 4);
}
BENCHMARK(BM_RecipientVerdictUsersHostileListAtTheCap)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A sender of 30,015 characters ("casino" again and again, then "@remote.example") against the
// administrator's black list of 30,000 globs of nine pieces ('*c*a*s*i*n*o*@*-10000*.example'
// ...), each a candidate for that sender, and without it. The recipient passes either way.
void BM_RecipientVerdictLongSenderManyPieceGlobs(benchmark::State &state) {
    std::string list;
    for (int i = 10000; i < 40000; ++i) {
        list += "*c*a*s*i*n*o*@*-" + std::to_string(i) + "*.example\n";
    }
    std::string sender;
    while (sender.size() < 30000) sender += "casino";
    with_and_without(
        state,
        daemontest::request({"R", daemontest::kSuuid, kClient, "25", "0", "", "0",
                             "mail.sender.example", daemontest::kTuuid,
                             sender + "@remote.example", "ann@outside.example", "1"}),
        [&list](const daemontest::Installation &site, bool lists) {
            site.admin("from_blacklist.lst", lists ? list : "");
        },
        RESPONSE_PASSED, RESPONSE_PASSED);
}
BENCHMARK(BM_RecipientVerdictLongSenderManyPieceGlobs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

const std::string kEveryday = "news@pal.example";
const std::string kThousand = std::string(988, 'a') + "@pal.example";
const std::string kTwoThousand = std::string(1988, 'a') + "@pal.example";

void BM_VerdictOrdinaryLists(benchmark::State &state) {
    verdicts(state, qvtest::ordinary_list(30000, "*@spam.example"),
             qvtest::ordinary_list(30000, "*@pal.example"),
             state.range(0) == 0 ? kEveryday : kThousand, 0);
}
BENCHMARK(BM_VerdictOrdinaryLists)->Arg(0)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerdictHostileList(benchmark::State &state) {
    verdicts(state, "", hostile_entries(400) + "*@pal.exampl?e\n", kTwoThousand, 0);
}
BENCHMARK(BM_VerdictHostileList)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VerdictTenHostileEntriesWithoutBudget(benchmark::State &state) {
    // A budget no request reaches.
    verdicts(state, "", hostile_entries(10) + "*@pal.exampl?e\n", kTwoThousand, 1ULL << 40);
}
BENCHMARK(BM_VerdictTenHostileEntriesWithoutBudget)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The whole run takes place in the DNS sandbox.
int main(int argc, char **argv) {
    return qvbench::run_benchmarks_with_dns(argc, argv, [](qvtest::DnsServer &dns) {
        dns.add("7.2.0.192.in-addr.arpa", qvtest::DnsRecord::ptr("mail.sender.example"));
        dns.add("mail.sender.example", qvtest::DnsRecord::a(kClient));
    });
}
