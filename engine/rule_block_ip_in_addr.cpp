/*
 * Tests the sender first, then the recipient, and stops at the first domain that is an address. A
 * null field, or one without an '@', is passed over and does not end the rule.
 */
#include "engine/rule_block_ip_in_addr.h"

#include <cerrno>
#include <cstring>

#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

namespace {

// The domain part of `address` (after its first '@'), or NULL without one.
const char *domain_part(const char *address) {
    const char *at = strchr(address, '@');
    return at != nullptr ? at + 1 : nullptr;
}

// The empty domain of "user@" is ruled out here, before hf_is_ip is asked.
bool is_ip_domain(const char *domain) { return *domain != '\0' && hf_is_ip(domain) != 0; }

}  // namespace

bool rule_block_ip_in_addr(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->mail_from != nullptr) {
        const char *domain = domain_part(state->mail_from);
        if (domain == nullptr) {
            // Only the sender's test ends here; the recipient is still checked below.
            HF_LOG_DEBUG("failed to find domain part of from address [%s]. Skipping",
                         state->mail_from);
        } else if (is_ip_domain(domain)) {
            HF_LOG_DEBUG("from domain [%s] is an ip address", domain);
            return true;
        }
    }
    if (state->rcpt_to != nullptr) {
        const char *domain = domain_part(state->rcpt_to);
        if (domain == nullptr) {
            HF_LOG_DEBUG("failed to find domain part of rcpt to address [%s]. Skipping",
                         state->rcpt_to);
        } else if (is_ip_domain(domain)) {
            HF_LOG_DEBUG("rcpt domain [%s] is an ip address", domain);
            return true;
        }
    }
    return false;
}
