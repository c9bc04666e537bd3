/*
 * Passes the envelope sender's field, the log texts and the hook slot to the shared list check,
 * without dereferencing the state.
 */
#include "engine/rule_from_whitelist.h"

#include "engine/rule_support.h"

bool rule_from_whitelist(smtp_state *state) {
    return rule_ask_list_hook(RULE_SITE, state, &smtp_state::mail_from,
                              "MAIL FROM is empty or NULL-nothing to check", "checking for entry",
                              rule_hook_table.fromwhitelist_hook);
}
