/*
 * Passes the null check, the PTR lookup and the hook call to qv_ptr_hook_rule, choosing TEMPFAIL
 * for an answer without names.
 */
#include "engine/rule_check_reverse_dns_list.h"

#include "engine/hfspamrule.h"
#include "engine/rule_client.h"

bool rule_check_reverse_dns_list(smtp_state *state) {
    return qv_ptr_hook_rule(RULE_SITE, state, ptr_without_names::tempfail_misspelt,
                            rule_hook_table.spamregex_hook);
}
