/*
 * Judges a sender by elimination: a bounce sender and then an authenticated session end the check
 * without a hit, so the local-domain lookup runs only for an unauthenticated session with a real
 * sender, and its answer is the verdict.
 */
#include "engine/rule_local_require_auth.h"

#include <cerrno>
#include <cstring>

#include "common/is_local_domain.h"
#include "engine/rule_support.h"
#include "library/hf_clibs.h"

bool rule_local_require_auth(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (rule_is_bounce_sender(state->mail_from)) {
        HF_LOG_DEBUG("Nothing to check as sender is NULL or empty");
        return false;
    }
    if (state->mua) {
        HF_LOG_DEBUG("Nothing to check when SMTP session is authenticated");
        return false;
    }
    if (is_local_domain(state->mail_from)) {
        HF_LOG_DEBUG("Sender domain is local and SMTP session is not authenticated");
        return true;
    }
    HF_LOG_DEBUG("Nothing to check when sender is remote");
    return false;
}
