// quorvane-sa-stats -d <days> -r <rules>: prints the SpamAssassin rule-hit report as one compact
// JSON object on standard output. Exit status 0 when it was printed, 1 otherwise; the reason of
// a failure goes to syslog. Started by root, it works as the service account for good.
#include <syslog.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "library/hf_clibs.h"
#include "library/hf_file.h"
#include "tools/quorvane-sa-stats/quorvane-sa-stats-funcs.h"

namespace {

void usage(const char *program) {
    fprintf(stderr, "Usage: %s -d <number days> -r <number rules>\n\n", program);
    fprintf(stderr, "  -d <integer> - the number of days back to gather SA stats \n");
    fprintf(stderr, "  -r <integer> - the number of individual HF rules to return\n\n");
}

struct options_deleter {
    void operator()(sa_stats_options *options) const { free_sa_stats_options(options); }
};
struct store_deleter {
    void operator()(unqlite *store) const { unqlite_close(store); }
};
struct json_deleter {
    void operator()(hf_json_node *node) const { hf_json_destroy_node(node); }
};

}  // namespace

int main(int argc, char **argv) {
    if (!hf_open_std_fds()) return 1;
    umask(022);
    openlog("quorvane-sa-stats", LOG_PID, LOG_MAIL);
    hf_set_log_callback(syslog);
    // The stores are written by the daemon's children, as the service account, which can also
    // put anything in their place: started by root (the panel), the report becomes that account
    // for good before it reads any of them.
    if (!hf_give_up_root("quorvane")) return 1;

    std::unique_ptr<sa_stats_options, options_deleter> options(
        parse_sa_stats_options(argc, argv));
    if (options == nullptr) {
        HF_LOG_ERROR("Failed to parse command line arguments");
        usage(argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "quorvane-sa-stats");
        return 1;
    }
    std::unique_ptr<unqlite, store_deleter> total(calculate_total_stats(options->days));
    if (total == nullptr) return 1;
    const int32_t n = options->rules;
    sa_stats_rule *best = determine_best_rules(total.get(), n);
    if (best == nullptr) return 1;
    std::unique_ptr<hf_json_node, json_deleter> report(format_stats(total.get(), best, n));
    free_best_rules(best, n);
    if (report == nullptr) return 1;
    const bool printed = hf_json_print(stdout, report.get(), false) && fflush(stdout) == 0;
    return printed ? 0 : 1;
}
