/*
 * Works from the cached answer through trimming and syntax to DNS, and stores in mail_resolves
 * only what an IP address or a completed lookup settles.
 */
#include "engine/rule_valid_from_domain.h"

#include <cerrno>
#include <cstring>

#include "engine/hfspamrule.h"
#include "engine/rule_support.h"
#include "library/hf_clibs.h"
#include "library/hf_dns.h"
#include "library/hf_rfc.h"

bool rule_valid_from_domain(smtp_state *state) {
    if (state == nullptr || state->mail_from == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->mail_resolves == RESOLVE_YES) return false;
    if (state->mail_resolves == RESOLVE_NO) return true;
    // Trimming comes before the bounce test, so " (null) " becomes "(null)" and is skipped instead
    // of firing for its missing '@'.
    rule_trim_blank_ends(&state->mail_from);
    if (rule_is_bounce_sender(state->mail_from)) {
        HF_LOG_DEBUG("from address detected as bounce");
        return false;
    }
    const char *at = strchr(state->mail_from, '@');
    if (at == nullptr) {
        HF_LOG_DEBUG("address [%s] does not contain '@' symbol", state->mail_from);
        return true;
    }
    const char *domain = at + 1;
    // An IP address is settled here, before the domain test and the lookup; an empty domain is
    // kept away from hf_is_ip and falls to the next test.
    if (*domain != '\0' && hf_is_ip(domain) != 0) {
        state->mail_resolves = RESOLVE_YES;
        return false;
    }
    if (*domain == '\0' || !hf_valid_domain(domain)) {
        HF_LOG_DEBUG("domain [%s] flagged as invalid", domain);
        return true;
    }
    switch (hf_has_a_or_mx(domain, rule_hook_table.dns_option)) {
        case 1:
            HF_LOG_DEBUG("address [%s] returns NXDOMAIN - setting flag", state->mail_from);
            state->mail_resolves = RESOLVE_NO;
            return true;
        case 0:
            HF_LOG_DEBUG("address [%s] resolves - setting flag", state->mail_from);
            state->mail_resolves = RESOLVE_YES;
            return false;
        default:
            return false;
    }
}
