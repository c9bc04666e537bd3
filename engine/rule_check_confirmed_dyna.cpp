/*
 * Passes go_on for clients without names, where rule_check_dynamic_reverse_dns passes tempfail.
 */
#include "engine/rule_check_confirmed_dyna.h"

#include "engine/hfspamrule.h"
#include "engine/rule_client.h"

bool rule_check_confirmed_dyna(smtp_state *state) {
    return qv_ptr_hook_rule(RULE_SITE, state, ptr_without_names::go_on,
                            rule_hook_table.confirmedregex_hook);
}
