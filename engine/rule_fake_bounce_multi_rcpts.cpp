/*
 * Flags a bounce by its recipient count alone, without looking at the recipients themselves.
 */
#include "engine/rule_fake_bounce_multi_rcpts.h"

#include <cerrno>
#include <cstring>

#include "library/hf_clibs.h"

bool rule_fake_bounce_multi_rcpts(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!state->ndr) {
        HF_LOG_DEBUG("Nothing to check when not bounce message");
        return false;
    }
    // Only a count of 1 is let off, so 0 fires just as 3 does.
    if (state->rcpt_count == 1) {
        HF_LOG_DEBUG("Nothing to check when single recipient");
        return false;
    }
    HF_LOG_DEBUG("Fake bounce with multiple recipients detected (%d recipients)",
                 static_cast<int>(state->rcpt_count));
    return true;
}
