#include "engine/rule_block_mail_from_self.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "library/hf_clibs.h"

bool rule_block_mail_from_self(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // strcasecmp must not be given a null pointer, so a state lacking either address leaves first.
    if (state->mail_from == nullptr || state->rcpt_to == nullptr) {
        HF_LOG_DEBUG("NULL parameters found - skipping");
        return false;
    }
    if (strcasecmp(state->mail_from, state->rcpt_to) == 0) {
        HF_LOG_DEBUG("from [%s] and to [%s] addresses match", state->mail_from, state->rcpt_to);
        return true;
    }
    HF_LOG_DEBUG("from [%s] and to [%s] addresses no match", state->mail_from, state->rcpt_to);
    return false;
}
