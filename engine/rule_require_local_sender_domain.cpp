/*
 * Looks up the sender's domain only for an authenticated session with a real sender, and takes a
 * negative answer as the hit. Whatever makes is_local_domain return false therefore fires the
 * rule, be it a remote domain or another reason.
 */
#include "engine/rule_require_local_sender_domain.h"

#include <cerrno>
#include <cstring>

#include "common/is_local_domain.h"
#include "engine/rule_support.h"
#include "library/hf_clibs.h"

bool rule_require_local_sender_domain(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (rule_is_bounce_sender(state->mail_from)) {
        HF_LOG_DEBUG("Nothing to check as sender is NULL or empty");
        return false;
    }
    if (!state->mua) {
        HF_LOG_DEBUG("Nothing to check when SMTP session is not authenticated");
        return false;
    }
    if (is_local_domain(state->mail_from)) {
        HF_LOG_DEBUG("Nothing to check when sender domain is local");
        return false;
    }
    HF_LOG_DEBUG("Sender domain is remote and SMTP session is authenticated");
    return true;
}
