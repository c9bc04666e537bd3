// The cost of a whole recipient-stage check: one recipient through the series of the recipient
// verdict, as the daemon runs it (the exemption passes, the administrator's black lists, block
// maps and rules, then the hosting user's block maps and rules read from the user's control
// files, then the DNS block lists), against the installation of the rule benchmark: every rule
// that has a check enabled at both levels (all but block_all_mail, which refuses whatever is not
// white-listed), four block maps at both levels, lists of 100 entries, pattern files of 200
// patterns. The state's DNS answers are cached and no DNS block list is enabled (each zone costs
// one query, which is not cached by design), so nothing asks the network; nothing fires, so every
// step runs. Beside it, the verdict's budget: one process start (posix_spawn of /bin/true and its
// reaping), measured in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "bench/baseline.h"
#include "bench/rule_installation.h"
#include "engine/hfspamrule.h"
#include "engine/quorvane-checks.h"
#include "engine/quorvane-default-rules.h"
#include "engine/quorvane-file.h"
#include "engine/quorvane.h"
#include "engine/smtp_state.h"
#include "library/hf_clibs.h"
#include "library/hf_list.h"

namespace {

BENCHMARK(qvbench::BM_ProcessStartBaseline)
    ->Name("BM_ProcessStartBaseline")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

bool rejected(const smtp_state *s) {
    return s->spam_hit != nullptr && s->rejection != nullptr && s->flag_only == 0;
}

// A user-level run as the daemon makes it: the names of a control file of the user's tree.
hf_list *user_names(const qv_tree *user, const char *name, bool black_lists) {
    hf_list *names = hf_file_to_list_in(user, name);
    if (black_lists) {
        hf_list_from_string_by_char(&names, QV_BLACKLIST_RULES, strlen(QV_BLACKLIST_RULES), ',');
    }
    return names;
}

// One recipient; true when a step decided (exempt or rejected).
bool one_recipient(smtp_state *s, const qv_tree *user) {
    reset_smtp_state(s);
    smtp_state_set_level(s, nullptr, 0);
    if (global_exempt(s) || is_disabled_recipient_user(s, user) || is_smtp_blacklist(s) ||
        is_exempt(s, user)) {
        return true;
    }
    global_qbl(s);
    if (rejected(s)) return true;
    global_spam_hit(s);
    if (rejected(s)) return true;
    smtp_state_set_level(s, user->home, user->owner);
    hf_list *maps = user_names(user, "control/qbl.enabled", false);
    run_qbl_checks(s, maps);
    hf_destroy_list(&maps, free);
    if (rejected(s)) return true;
    hf_list *rules = user_names(user, "control/rules.enabled", true);
    run_spam_checks(s, rules);
    hf_destroy_list(&rules, free);
    if (rejected(s)) return true;
    global_rbl(s);
    return rejected(s);
}

void BM_RecipientStage(benchmark::State &state) {
    rulebench::Installation &site = rulebench::installation();
    if (!quorvane_init()) {
        state.SkipWithError("no rule registry");
        return;
    }
    hf_set_log_callback(nullptr);
    std::string every_rule;
    for (const hf_list *entry = rule_list; entry != nullptr; entry = entry->next) {
        const auto *rule = static_cast<const spam_rule *>(entry->data);
        if (rule->eval != nullptr && strcmp(rule->name, "block_all_mail") != 0) {
            every_rule += std::string(rule->name) + "\n";
        }
    }
    const std::string user_dir = site.home.substr(site.root.dir().size()) + "/quorvane/";
    for (const std::string &dir : {std::string("/etc/quorvane/"), user_dir}) {
        site.root.write(dir + "control/rules.enabled", every_rule);
        site.root.write(dir + "control/rules.flagonly", "check_reverse_dns_list\nvalid_ptr\n");
        site.root.write(dir + "control/qbl.enabled", "37\n43\n44\n45\n");
        site.root.write(dir + "control/qbl.flagonly", "44\n");
    }
    smtp_state *s = rulebench::typical_state();
    const qv_tree alice{site.home.c_str(), getuid()};
    int decided = 0;
    for (auto _ : state) {
        if (one_recipient(s, &alice)) ++decided;
    }
    state.counters["decided_per_check"] =
        static_cast<double>(decided) / static_cast<double>(state.iterations());
    destroy_smtp_state(s);
    quorvane_destroy_rules();
}
BENCHMARK(BM_RecipientStage)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
