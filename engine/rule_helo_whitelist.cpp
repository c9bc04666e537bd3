/*
 * Runs the same shared check on the same HELO field as helo_blacklist, but with the white list
 * slot.
 */
#include "engine/rule_helo_whitelist.h"

#include "engine/rule_support.h"

bool rule_helo_whitelist(smtp_state *state) {
    return rule_ask_list_hook(RULE_SITE, state, &smtp_state::helo,
                              "HELO is empty or NULL-nothing to check", "checking for entry",
                              rule_hook_table.helowhitelist_hook);
}
