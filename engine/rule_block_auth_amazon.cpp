/*
 * Reads the authamazon_hook slot at each call and returns rule_call_hook's answer.
 */
#include "engine/rule_block_auth_amazon.h"

#include "engine/rule_support.h"

bool rule_block_auth_amazon(smtp_state *state) {
    return rule_call_hook(rule_hook_table.authamazon_hook, state);
}
