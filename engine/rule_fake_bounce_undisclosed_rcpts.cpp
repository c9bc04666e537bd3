/*
 * Judges a bounce by the text of its To and Cc headers. Either header can cause the hit alone, so
 * a normal To does not excuse an undisclosed Cc.
 */
#include "engine/rule_fake_bounce_undisclosed_rcpts.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"

bool __header_is_undisclosed(const char *value) {
    if (!rule_has_text(value)) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The whole value must be equal apart from letter case; a trailing space or an extra address
    // makes it count as disclosed.
    for (const char *undisclosed : {"undisclosed-recipients:;", "undisclosed-recipients: ;",
                                    "recipient list not shown: ;"}) {
        if (strcasecmp(value, undisclosed) == 0) return true;
    }
    return false;
}

bool rule_fake_bounce_undisclosed_rcpts(smtp_state *state) {
    HF_LOG_INFO("in fake_bounce_undisclosed_rcpts");
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!state->ndr) {
        HF_LOG_DEBUG("Nothing to check when not bounce message");
        return false;
    }
    // Presence is worked out first because __header_is_undisclosed logs an error for an empty
    // value, and a missing header is normal here.
    const bool has_to = rule_has_text(state->to_header);
    const bool has_cc = rule_has_text(state->cc_header);
    if (has_to && __header_is_undisclosed(state->to_header)) {
        HF_LOG_DEBUG("Fake bounce with undisclosed recipients detected in To header");
        return true;
    }
    // One missing header is not enough: a bounce with an ordinary Cc and no To gives no hit.
    if (!has_to && !has_cc) {
        HF_LOG_DEBUG("Fake bounce with undisclosed recipients detected without To and Cc header");
        return true;
    }
    if (has_cc && __header_is_undisclosed(state->cc_header)) {
        HF_LOG_DEBUG("Fake bounce with undisclosed recipients detected in Cc header");
        return true;
    }
    HF_LOG_DEBUG("Bounce with disclosed recipients detected");
    return false;
}
