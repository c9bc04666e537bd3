/*
 * Leaves the null-slot case to rule_call_hook and returns its answer unchanged.
 */
#include "engine/rule_block_auth_azure.h"

#include "engine/rule_support.h"

bool rule_block_auth_azure(smtp_state *state) {
    return rule_call_hook(rule_hook_table.authazure_hook, state);
}
