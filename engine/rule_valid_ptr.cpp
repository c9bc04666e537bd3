/*
 * Turns the client's PTR names into a verdict, taking them from the state's cache or from a lookup
 * made here. qv_ptr_client decides first whether the client is judged at all; where names are
 * found, both paths end in no_acceptable_name, which also sets rdns.
 */
#include "engine/rule_valid_ptr.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "engine/rule_client.h"
#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

namespace {

// Fires unless a name is acceptable; the first acceptable one becomes rdns.
bool no_acceptable_name(smtp_state *state, char **names) {
    for (char **name = names; name != nullptr && *name != nullptr; ++name) {
        if (**name != '\0' && hf_valid_domain(*name) &&
            strcasecmp(*name, "localhost.localdomain") != 0) {
            // rdns borrows the name from the list and is no copy, so it is valid only as long as
            // that list is kept.
            state->rdns = *name;
            return false;
        }
    }
    return true;
}

}  // namespace

bool rule_valid_ptr(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!qv_ptr_client(RULE_SITE, state)) return false;
    switch (state->rdns_resolves) {
        case RESOLVE_YES:
            return no_acceptable_name(state, state->ptr_list);
        case RESOLVE_NO:
            HF_LOG_DEBUG("cache shows PTR is NXDOMAIN");
            return false;
        case RESOLVE_UNKNOWN:
            break;
        default:
            HF_LOG_DEBUG("cache shows PTR is temporarily unavailable");
            return false;
    }
    const int rc = qv_lookup_client_ptr(state);
    // A null list makes no_acceptable_name return true without touching rdns, so these two results
    // fire the rule; rdns_resolves is not set here.
    if (rc == 1 || rc == -1) return no_acceptable_name(state, nullptr);
    if (rc != 0 || !qv_has_ptr_names(state)) {
        HF_LOG_DEBUG("DNS lookup failure - skipping");
        return false;
    }
    HF_LOG_DEBUG("DNS lookup success. setting cache");
    state->rdns_resolves = RESOLVE_YES;
    return no_acceptable_name(state, state->ptr_list);
}
