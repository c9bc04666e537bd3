#include "engine/rule_rfc_mail_from.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

namespace {

bool is_localhost_domain(const char *domain) {
    return strcasecmp(domain, "localhost") == 0 || strcasecmp(domain, "localhost.localdomain") == 0;
}

// Whether the sender is an address. A domain of localhost or localhost.localdomain is left to
// the localhost test that follows: the address test refuses a domain without a dot, so the local
// part is judged at a stand-in domain instead.
bool valid_sender(const char *sender) {
    const char *at = strchr(sender, '@');
    if (at == nullptr || !is_localhost_domain(at + 1)) return hf_valid_email_address(sender);
    const std::string probe = std::string(sender, at) + "@localhost.localdomain";
    return hf_valid_email_address(probe.c_str());
}

}  // namespace

bool rule_rfc_mail_from(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    rule_trim_blank_ends(&state->mail_from);
    // However the sender of a bounce arrives, it is no malformed address.
    if (rule_is_bounce_sender(state->mail_from)) {
        HF_LOG_DEBUG("argument [%s] detected as NDR. Skipping",
                     state->mail_from != nullptr ? state->mail_from : "(null)");
        return false;
    }
    if (!valid_sender(state->mail_from)) {
        HF_LOG_DEBUG("from argument failed hf_valid_email_address test");
        return true;
    }
    const char *domain = strchr(state->mail_from, '@') + 1;
    if (is_localhost_domain(domain) &&
        (state->ip_addr == nullptr || strcmp(state->ip_addr, "127.0.0.1") != 0)) {
        HF_LOG_DEBUG("address is claiming to come from localhost, but not really from localhost");
        return true;
    }
    return false;
}
