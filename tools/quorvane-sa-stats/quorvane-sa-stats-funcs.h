// The SpamAssassin rule-hit report: sums the daemon's rule-hit store over its current
// generation ("/var/log/quorvane/sahits.stats") and the numbered older ones (".1", ".2", ...)
// into an in-memory total, ranks the maker's rules by hits, and builds the JSON object the
// control panel reads: "TOTAL_MAIL_PROCESSED", "TOTAL_MAIL_TRIGGERED", "TOTAL_MAIL_EVADED" and
// "TOP_RULES", an array of exactly N rule names ("NONE" for an empty place).
//
// The stores are read-only, without the writer's lock, so a report may see a store in the middle
// of an update. A store beside which a writer killed in the middle of a commit left its journal is
// read from a private copy, made under the writer's lock, in which the store's own recovery rolls
// that journal back; the shared store and journal are left for the next writer.
//
// Keys and values are untrusted: a key longer than SA_STATS_KEY_MAX bytes or a value that is not a
// 4-byte count is refused with an error line and left out of the sums, and sums stop at
// 2147483647 instead of wrapping. Names reach the output only through the JSON writer, which
// escapes them.
//
// Ownership: the total store (`unqlite_close`), the top list (`free_best_rules`), the options
// (`free_sa_stats_options`) and the JSON tree (`hf_json_destroy_node`) belong to the caller.
//
// Failures are error lines through the log calls and NULL or false; the option parser prints
// its complaints on standard error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "library/hf_json.h"
#include "library/hf_unqlite.h"

// The longest key the report reads back whole (a 512-byte buffer with its terminator).
inline constexpr size_t SA_STATS_KEY_MAX = 511;

struct sa_stats_options {
    int32_t days;   // generations to read, the current one included
    int32_t rules;  // places in the top list
};

// One place of the top list; an empty place has no name and the count 0.
struct sa_stats_rule {
    char *name;
    uint32_t count;
};

// Parses "-d days -r rules" with getopt; both must be greater than 0. NULL after printing why.
sa_stats_options *parse_sa_stats_options(int argc, char *const *argv);
void free_sa_stats_options(sa_stats_options *options);
// Debugging printers on standard output.
void print_sa_stats_options(const sa_stats_options *options);
void print_best_rules(const sa_stats_rule *rules, int32_t n);

// The sums of the first `days` generations, stopping at the first one missing; NULL when the
// current store is missing or a generation that exists cannot be read.
unqlite *calculate_total_stats(int32_t days);
// Adds the store at `path` into the total.
bool __tally_counts(unqlite *total, const char *path);
// The `n` rules with the most hits, in descending order; ties keep the order the total's cursor
// meets them, and a full list admits only a count greater than its last.
sa_stats_rule *determine_best_rules(unqlite *total, int32_t n);
void free_best_rules(sa_stats_rule *rules, int32_t n);
// The report object.
hf_json_node *format_stats(unqlite *total, const sa_stats_rule *rules, int32_t n);
