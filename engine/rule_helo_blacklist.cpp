/*
 * Selects the HELO field and the black list slot for the shared list check, which also receives
 * the log texts.
 */
#include "engine/rule_helo_blacklist.h"

#include "engine/rule_support.h"

bool rule_helo_blacklist(smtp_state *state) {
    return rule_ask_list_hook(RULE_SITE, state, &smtp_state::helo,
                              "Nothing to check as HELO is NULL or empty",
                              "Checking helo blacklist for", rule_hook_table.heloblacklist_hook);
}
