/*
 * Returns rule_ask_hook's answer, passing it RULE_SITE and the hook slot as it stands now.
 */
#include "engine/rule_attachment_extensions_blacklist.h"

#include "engine/rule_support.h"

bool rule_attachment_extensions_blacklist(smtp_state *state) {
    return rule_ask_hook(RULE_SITE, state, rule_hook_table.attachmentblacklist_hook);
}
