/*
 * Binds the shared list check to rcpt_to; the hook slot is read at each call, so a hook set later
 * takes effect.
 */
#include "engine/rule_to_whitelist.h"

#include "engine/rule_support.h"

bool rule_to_whitelist(smtp_state *state) {
    return rule_ask_list_hook(RULE_SITE, state, &smtp_state::rcpt_to,
                              "RCPT TO is empty or NULL-nothing to check", "checking for entry",
                              rule_hook_table.towhitelist_hook);
}
