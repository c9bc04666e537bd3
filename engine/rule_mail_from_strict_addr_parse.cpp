/*
 * Answers from the verdict kept in rfc when there is one, and otherwise judges the sender and
 * stores the result before returning.
 */
#include "engine/rule_mail_from_strict_addr_parse.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

bool rule_mail_from_strict_addr_parse(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->rfc == 1) {
        HF_LOG_DEBUG("cached value RFC format flagged as 'yes'");
        return false;
    }
    if (state->rfc == 2) {
        HF_LOG_DEBUG("cached value RFC format flagged as 'no'");
        return true;
    }
    // Must come before the address test, which would get a null pointer for a missing sender; past
    // this block mail_from is neither null nor empty, so it can also go to the log format.
    if (rule_is_bounce_sender(state->mail_from)) {
        HF_LOG_DEBUG("from address detected as bounce");
        state->rfc = 1;
        return false;
    }
    if (hf_valid_email_address(state->mail_from)) {
        HF_LOG_DEBUG("from address [%s] is valid", state->mail_from);
        state->rfc = 1;
        return false;
    }
    HF_LOG_DEBUG("from address [%s] is not a valid address", state->mail_from);
    state->rfc = 2;
    return true;
}
