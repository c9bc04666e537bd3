// The named sets of registry rules that the engine runs, or reports, whatever the enabled-rule
// lists say, each written once here as a name list text (names separated by ','):
// - the administrator's built-in default set: the rules that run at the administrator level when
//   "/etc/quorvane/control/rules.enabled" does not exist (the check runner and the red-flags
//   report read it here, so that a missing rules.enabled means one thing everywhere);
// - the five black lists added to the enabled rules of every recipient check, at the
//   administrator and the user level alike;
// - the three header black lists added to the rules of every end-of-data check;
// - the sixteen rules whose hits a replay reports.
// Every name is the name of a registered rule (create_rule_list, hfspamrule.h).
//
// Nothing here is untrusted or can fail except the allocation of the list, which is logged with
// the text for ENOMEM.
#pragma once

#include "library/hf_list.h"

// The default set, in the order the check runner uses it.
inline constexpr const char QV_DEFAULT_RULES[] =
    "block_ip_in_addr,check_dynamic_reverse_dns,check_reverse_dns_list,check_ip_reverse_dns,"
    "require_full_addr,require_helo,valid_helo_domain,valid_ptr";

// The black lists of every recipient check, in the order they are added.
inline constexpr const char QV_BLACKLIST_RULES[] =
    "ip_blacklist,from_blacklist,hostname_blacklist,helo_blacklist,country_blacklist";

// The header black lists of every end-of-data check, in the order they are added.
inline constexpr const char QV_DATA_RULES[] =
    "from_header_blacklist,subject_header_blacklist,attachment_extensions_blacklist";

// The rules whose hits a replay reports.
inline constexpr const char QV_REPORTABLE_RULES[] =
    "block_ip_in_addr,check_dynamic_reverse_dns_default,check_dynamic_reverse_dns,"
    "check_confirmed_dyna,check_ip_reverse_dns,check_reverse_dns_list,require_helo,"
    "valid_helo_domain,resolve_helo_domain,rfc_mail_from,require_full_addr,valid_from_domain,"
    "valid_ptr,known_sender_forgery,block_nonauth_ipv6,local_require_auth";

// A new list of the names of a set above (heap strings, released with hf_destroy_list and free),
// in the set's order; NULL when it cannot be allocated.
hf_list *qv_rule_set_list(const char *set);
// qv_rule_set_list(QV_DEFAULT_RULES).
hf_list *qv_default_rule_list();
