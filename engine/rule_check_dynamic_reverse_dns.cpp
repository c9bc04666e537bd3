/*
 * Runs the dynaregex_hook test through qv_ptr_hook_rule, choosing tempfail for clients without
 * names.
 */
#include "engine/rule_check_dynamic_reverse_dns.h"

#include "engine/hfspamrule.h"
#include "engine/rule_client.h"

bool rule_check_dynamic_reverse_dns(smtp_state *state) {
    return qv_ptr_hook_rule(RULE_SITE, state, ptr_without_names::tempfail,
                            rule_hook_table.dynaregex_hook);
}
