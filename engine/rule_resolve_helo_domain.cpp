/*
 * Goes from the cheapest answer to the dearest: the cached verdict, then the syntax rule, then
 * DNS.
 */
#include "engine/rule_resolve_helo_domain.h"

#include <cerrno>
#include <cstring>

#include "engine/hfspamrule.h"
#include "engine/rule_valid_helo_domain.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"

bool rule_resolve_helo_domain(smtp_state *state) {
    if (state == nullptr || state->helo == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->helo_resolves == RESOLVE_YES) return false;
    if (state->helo_resolves == RESOLVE_NO) return true;
    // This call may trim helo in place, so the lookup below reads the trimmed name; a syntax hit
    // leaves helo_resolves as it was and is judged again on the next call.
    if (rule_valid_helo_domain(state)) {
        HF_LOG_DEBUG("HELO [%s] is not valid", state->helo);
        return true;
    }
    switch (hf_has_a_or_mx(state->helo, rule_hook_table.dns_option)) {
        case 1:
            HF_LOG_DEBUG("HELO [%s] returns NXDOMAIN - setting flag", state->helo);
            state->helo_resolves = RESOLVE_NO;
            return true;
        case 0:
            HF_LOG_DEBUG("HELO [%s] resolves - setting flag", state->helo);
            state->helo_resolves = RESOLVE_YES;
            return false;
        default:
            return false;
    }
}
