/*
 * Adds no test of its own around rule_call_hook's answer.
 */
#include "engine/rule_block_auth_tarn.h"

#include "engine/rule_support.h"

bool rule_block_auth_tarn(smtp_state *state) {
    return rule_call_hook(rule_hook_table.authtarn_hook, state);
}
