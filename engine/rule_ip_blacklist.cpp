/*
 * Names the client address as the field to test and passes it with the black list slot to the
 * shared check.
 */
#include "engine/rule_ip_blacklist.h"

#include "engine/rule_support.h"

bool rule_ip_blacklist(smtp_state *state) {
    return rule_ask_list_hook(RULE_SITE, state, &smtp_state::ip_addr,
                              "IP is empty or NULL-nothing to check", "checking for entry",
                              rule_hook_table.ipblacklist_hook);
}
