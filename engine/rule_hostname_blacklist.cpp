/*
 * Gives the state to the host-name hook without choosing a field.
 */
#include "engine/rule_hostname_blacklist.h"

#include "engine/rule_support.h"

bool rule_hostname_blacklist(smtp_state *state) {
    return rule_ask_hook(RULE_SITE, state, rule_hook_table.hostnameblacklist_hook);
}
