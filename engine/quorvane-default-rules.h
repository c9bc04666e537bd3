// The administrator's built-in default rule set: the rules that run at the administrator level
// when "/etc/quorvane/control/rules.enabled" does not exist. The rule registry marks the same
// rules as its default members; the check runner and the red-flags report read the set here, so
// that a missing rules.enabled means one thing everywhere.
//
// Nothing here is untrusted or can fail except the allocation of the list, which is logged with
// the text for ENOMEM.
#pragma once

#include "library/hf_list.h"

// The default set as a name list text, in the order the check runner uses it.
inline constexpr const char QV_DEFAULT_RULES[] =
    "block_ip_in_addr,check_dynamic_reverse_dns,check_reverse_dns_list,check_ip_reverse_dns,"
    "require_full_addr,require_helo,valid_helo_domain,valid_ptr";

// A new list of the default rule names (heap strings, released with hf_destroy_list and free),
// in the order of QV_DEFAULT_RULES; NULL when it cannot be allocated.
hf_list *qv_default_rule_list();
