// The red-flags record and the ten checks that fill it: configuration and health of the hosting
// server (resolvers, outbound address and its PTR name, IPv6 stack, uptime, disk space, network
// errors, distribution end of life, swap and disk load, POP3, host name) and of the product (on/off
// switch, recommended rules, block maps and DNS block lists, unresponsive block lists, message log
// rotation, CageFS exclusion).
//
// Each collector sets flags and fills lists or strings of the record and never fails the report:
// when a step fails, it stops and leaves its fields as they are. Outside programs (dig, sar,
// netstat) are found in the fixed PATH below the installation root and run from argument
// vectors; a missing program skips its check. System files (/sys, /var/log/sa, /etc/cagefs) are
// read below the installation root; files of the product's directories are opened without
// following links and only when root or the service account owns them (qn_utils.h). DNS goes
// through the system resolver; retrieve_resolvers re-reads its configuration (res_init) and
// then asks each configured name server on its own, leaving the resolver's state as it found it.
//
// Accounts: the collectors of the server's state keep the report's own account (root, as the
// panel runs it): they read system files and run system programs (CageFS's exclude lists, sar
// and its data files, ...) whose modes this system does not set, so the service account may not
// be able to read them, and none of them is that account's to write. The product's files are the
// service account's to write (its configuration directory and message logs), so a report that
// holds root reads and parses them only in a child that became that account for good, which
// sends the product's fields back through a pipe within a bounded time.
//
// Everything read (command output, file lines, DNS names) is untrusted: addresses are checked
// before they are kept, counter values must be numbers, texts are escaped in JSON and
// neutralised in the list output.
//
// Ownership: the record owns every list, string and network_errors record in it; lists of texts
// hold malloc'd strings. free_red_flags releases the record and all it holds. A NULL record
// makes each collector log the text for EINVAL.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <ctime>

#include "library/hf_list.h"

struct red_flags {
    bool resolver_number_red_flag;
    hf_list *free_resolvers_list;
    hf_list *resolver_not_responding_list;
    bool outbound_ip_no_ptr_red_flag;
    char *outbound_ip;
    char *outbound_ptr;
    bool ipv6_stack_red_flag;
    bool uptime_red_flag;
    hf_list *uptime_args;
    bool disk_space_red_flag;
    hf_list *disk_space_args;
    hf_list *network_errors_list;  // of network_errors records
    bool distribution_eol_red_flag;
    hf_list *distribution_eol_args;
    bool high_memory_swap_red_flag;
    bool high_disk_utilization_red_flag;
    bool quorvane_enabled_red_flag;
    hf_list *quorvane_recommended_rules_disabled_list;
    hf_list *quorvane_recommended_qbl_disabled_list;
    hf_list *quorvane_recommended_rbl_disabled_list;
    hf_list *quorvane_unresponsive_rbls_list;
    bool quorvane_log_red_flag;
    hf_list *quorvane_log_args;
    bool quorvane_cagefs_excluded_red_flag;
    bool quorvane_hooks_red_flag;  // no check sets it
    bool pop3_enabled_red_flag;
    bool hostname_fqdn_red_flag;
    char *hostname;
};

// A new zero-filled record; NULL (logged) when it cannot be allocated.
red_flags *create_red_flags();
// Releases the record and everything it owns; NULL is allowed.
void free_red_flags(red_flags *flags);

// The collectors, in the order the report runs them. retrieve_quorvane raises the switch flag
// whenever the product is off by the engine's rule (quorvane_enabled).
void retrieve_outbound_ip(red_flags *flags);
void retrieve_uptime(red_flags *flags);
void retrieve_disk_space(red_flags *flags);
void retrieve_resolvers(red_flags *flags);
void retrieve_network_errors(red_flags *flags);
void retrieve_distribution_eol(red_flags *flags);
void retrieve_sar_stats(red_flags *flags);
void retrieve_quorvane(red_flags *flags);
void retrieve_pop3_enabled(red_flags *flags);
void retrieve_hostname_fqdn(red_flags *flags);

// The pure steps of three collectors, given what the system reported.
// Uptime of `seconds`: over 180 days sets the flag with the whole days and (rest / 1440).
void check_uptime(red_flags *flags, uint64_t seconds);
// The root file system as statvfs reported it: 90 percent use or more sets the flag with used,
// used + available (KiB) and the percentage.
void check_disk_space(red_flags *flags, const struct statvfs &fs);
// The distribution `label` at time `now`: at or after its end of life sets the flag with it.
void check_distribution_eol(red_flags *flags, const char *label, time_t now);

// The report statistics of sar.
enum sar_statistic : int {
    SAR_SWAP = 1,  // "sar -S": the %swpused column
    SAR_DISK = 2,  // "sar -d": the largest %util of any device
};
// True when the values of the month's first days (from the 1st up to the first day without a
// value in its sar data file, at most seven) average 80 or more; false when there is no sar, no
// data directory or no value for the 1st.
bool detect_high_sar_stat(int statistic);

// Appends to *out the names of the recommended list "control/<name>.default" that are not
// enabled. "rules", "qbl" or "rbl".
void find_disabled_recommended_settings(const char *name, hf_list **out);
// Prepends to *out every zone of "rbl.available" whose test entries do not answer as a block
// list must.
void find_unresponsive_rbls(hf_list **out);
// True when a DNS block-list zone lists its test entry 127.0.0.2 and answers NXDOMAIN for
// 127.0.0.1.
bool __is_rbl_responsive(const char *zone);
// NULL when the message log looks rotated and alive, else the error code that says why not.
const char *check_quorvane_log();
// Sets the CageFS flag when CageFS is there and no exclude file lists the service account.
void check_cagefs_exclusion(red_flags *flags);
