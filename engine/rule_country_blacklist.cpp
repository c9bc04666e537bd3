#include "engine/rule_country_blacklist.h"

#include <cerrno>
#include <cstring>

#include "common/hf_geoip.h"
#include "engine/rule_support.h"
#include "library/hf_clibs.h"

bool rule_country_blacklist(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!rule_has_text(state->country)) {
        HF_LOG_DEBUG("Nothing to check as the ip country is NULL or empty");
        return false;
    }
    if (strcmp(state->country, HF_GEOIP_UNKNOWN) == 0) {
        HF_LOG_DEBUG("Nothing to check as the ip country is catch-all");
        return false;
    }
    return rule_call_hook(rule_hook_table.countryblacklist_hook, state);
}
