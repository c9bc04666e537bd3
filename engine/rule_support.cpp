/*
 * Gathers the early exits that rules share. Each log line is written with the site handed in, so
 * it carries the rule's name and position and not the helper's. Both ask functions end in
 * rule_call_hook, which turns an empty slot into no hit.
 */
#include "engine/rule_support.h"

#include <cerrno>
#include <cstring>

#include "common/hf_geoip.h"
#include "library/hf_clibs.h"
#include "library/hf_stringutils.h"

void rule_trim_blank_ends(char **text) {
    if (*text == nullptr || **text == '\0') return;
    // The return above leaves a length of at least 1, so length - 1 cannot wrap. Only the blank
    // character is tested: a text ending in a tab, with no blank at either end, stays untouched.
    const size_t length = strlen(*text);
    if ((*text)[0] == ' ' || (*text)[length - 1] == ' ') hf_trim(text);
}

bool rule_country_known(rule_site site, const char *country) {
    if (!rule_has_text(country)) {
        hf_log_debug(site.function, site.file, site.line,
                     "Nothing to check as the ip country is NULL or empty");
        return false;
    }
    if (strcmp(country, HF_GEOIP_UNKNOWN) == 0) {
        hf_log_debug(site.function, site.file, site.line,
                     "Nothing to check as the ip country is catch-all");
        return false;
    }
    return true;
}

bool rule_ask_hook(rule_site site, smtp_state *state, rule_hook hook) {
    if (state == nullptr) {
        hf_log_error(site.function, site.file, site.line, "%s", strerror(EINVAL));
        return false;
    }
    return rule_call_hook(hook, state);
}

bool rule_ask_list_hook(rule_site site, smtp_state *state, char *smtp_state::*field,
                        const char *missing, const char *checking, rule_hook hook) {
    if (state == nullptr) {
        hf_log_error(site.function, site.file, site.line, "%s", strerror(EINVAL));
        return false;
    }
    // The caller names the field by a pointer to member, such as &smtp_state::rcpt_to; it can be
    // read only after the null test on state.
    const char *value = state->*field;
    if (!rule_has_text(value)) {
        hf_log_debug(site.function, site.file, site.line, "%s", missing);
        return false;
    }
    hf_log_debug(site.function, site.file, site.line, "%s [%s]", checking, value);
    return rule_call_hook(hook, state);
}
