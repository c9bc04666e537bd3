/*
 * Reports a missing recipient as a hit before the address test, so that hf_valid_email_address and
 * the log line are handed only a non-empty text.
 */
#include "engine/rule_require_full_addr.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

bool rule_require_full_addr(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!rule_has_text(state->rcpt_to)) {
        HF_LOG_DEBUG("NULL or empty recipient address");
        return true;
    }
    if (!hf_valid_email_address(state->rcpt_to)) {
        HF_LOG_DEBUG("Recipient address [%s] is invalid", state->rcpt_to);
        return true;
    }
    return false;
}
