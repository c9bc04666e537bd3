/*
 * Asks the country hook about the country already in the state, after ruling out a null state and
 * an unknown country.
 */
#include "engine/rule_country_blacklist.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"

bool rule_country_blacklist(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!rule_country_known(RULE_SITE, state->country)) return false;
    return rule_call_hook(rule_hook_table.countryblacklist_hook, state);
}
