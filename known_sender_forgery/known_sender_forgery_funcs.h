// Known sender forgery definitions: sender domains that may only be used from given IPv4
// networks.
//
// The definitions file ("/etc/quorvane/control/valid_domain_ips", installed by the definitions
// updater) holds one definition a line: a domain, one ':', and a comma-separated set of IPv4
// networks in CIDR notation (host bits zero, prefix 0 to 32) or single addresses. Blank lines and
// lines whose first non-blank character is '#' are skipped; a line that cannot be parsed, or
// whose set yields no network, is skipped and counted; a set element that is neither form is
// skipped alone. A domain may stand on several lines; only its first line counts.
//
// The file comes from outside and is parsed strictly: numbers must be whole (a prefix of "" or
// "abc" is refused, never read as 0). ksf_load_list returns a holder the caller releases with
// ksf_destroy_domain_ip_sets; ksf_get_domain_ip_sets_from_file returns the bare list of
// `ksf_domain_ip_set` pointers, released with hf_destroy_list and ksf_free_domain_ip_set.
//
// The restriction test reads and parses the file at every call and caches nothing; a caller that
// keeps the parsed definitions for a while hands them to the _from form. Every failure
// of it answers "may send", so a missing or broken file never blocks mail. Bad arguments are
// error lines with the text for EINVAL; skipped input is a debug line (and with the verbose flag
// also an error line).
#pragma once

#include <cstdint>
#include <functional>

#include "library/hf_list.h"

// The definitions file, below the installation root.
inline constexpr char KSF_DEFINITIONS_FILE[] = "/etc/quorvane/control/valid_domain_ips";

struct ksf_ip_range {
    uint32_t address;  // host byte order
    uint32_t prefix;   // 0 to 32
};

struct ksf_domain_ip_set {
    char *domain;    // lower case
    hf_list *ranges;  // ksf_ip_range entries, in the order of the set
};

struct ksf_domain_ip_sets {
    hf_list *sets;  // ksf_domain_ip_set pointers, in file order
    int unparseable;  // number of lines skipped as unparseable
};

// Reads and parses the file; NULL for an absent or empty path or an unreadable file. An empty
// file gives a holder without entries.
ksf_domain_ip_sets *ksf_load_list(const char *path);
// The entries of the file alone; NULL when the load failed or the file holds no entry.
hf_list *ksf_get_domain_ip_sets_from_file(const char *path);
// Frees the domain, the ranges and the entry; NULL is ignored.
void ksf_destroy_domain_ip_set(ksf_domain_ip_set *set);
// ksf_destroy_domain_ip_set shaped as a list free function.
void ksf_free_domain_ip_set(void *set);
// Frees every entry and the holder; NULL is ignored.
void ksf_destroy_domain_ip_sets(ksf_domain_ip_sets *sets);

// The domain of a sender address, trimmed and lower-cased, as a new heap string; NULL for an
// empty sender (a bounce), an invalid address or an invalid domain.
char *ksf_parse_mail_from_domain(const char *address);
// 1 when `ip` may send for `domain` by the definitions in the file at `path`; 0 when the domain
// is restricted and the IP lies outside all its networks.
int ksf_check_domain_to_ip_restriction(const char *ip, const char *domain, const char *path);
// The same test with the definitions of `path` as `definitions` gives them once the arguments
// have passed their checks: the entries of ksf_get_domain_ip_sets_from_file (NULL when the load
// failed or found none), which `definitions` keeps owning, for a caller that keeps them.
int ksf_check_domain_to_ip_restriction_from(
    const char *ip, const char *domain, const char *path,
    const std::function<const hf_list *(const char *path)> &definitions);
// Adds error lines for skipped input (off by default).
void ksf_set_verbose(bool verbose);
