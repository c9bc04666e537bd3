/*
 * Fetches the slot anew per call, so a hook installed later takes effect.
 */
#include "engine/rule_block_auth_google.h"

#include "engine/rule_support.h"

bool rule_block_auth_google(smtp_state *state) {
    return rule_call_hook(rule_hook_table.authgoogle_hook, state);
}
