/*
 * Answers whether the client's address has no reverse name, from the request's shared PTR result
 * when one is known and otherwise by one lookup. The state is checked for null first because
 * qv_ptr_client dereferences it.
 */
#include "engine/rule_check_ip_reverse_dns.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_client.h"
#include "library/hf_clibs.h"

bool rule_check_ip_reverse_dns(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!qv_ptr_client(RULE_SITE, state)) return false;
    switch (state->rdns_resolves) {
        case RESOLVE_YES:
            HF_LOG_DEBUG("cache shows PTR resolves");
            return false;
        // A cached negative answer is a hit here, while the PTR pattern rules give up on it.
        case RESOLVE_NO:
            HF_LOG_DEBUG("cache shows PTR is NXDOMAIN");
            return true;
        case RESOLVE_UNKNOWN:
            break;
        default:
            HF_LOG_DEBUG("cache shows PTR is temporarily unavailable");
            return false;
    }
    const int rc = qv_lookup_client_ptr(state);
    if (rc == 0) {
        HF_LOG_DEBUG("DNS lookup success. setting cache");
        state->rdns_resolves = RESOLVE_YES;
        return false;
    }
    if (rc == 1 || rc == -1) {
        HF_LOG_DEBUG("DNS NXDOMAIN. setting cache");
        state->rdns_resolves = RESOLVE_NO;
        return true;
    }
    HF_LOG_DEBUG("DNS lookup failure - skipping");
    // Caching the failure too keeps a later rule from repeating the lookup.
    state->rdns_resolves = RESOLVE_TEMPFAIL;
    return false;
}
