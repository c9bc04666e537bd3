/*
 * Leaves the whole decision to the hook, passing no field.
 */
#include "engine/rule_ip_auth_whitelist.h"

#include "engine/rule_support.h"

bool rule_ip_auth_whitelist(smtp_state *state) {
    return rule_ask_hook(RULE_SITE, state, rule_hook_table.ipauthwhitelist_hook);
}
