/*
 * Tests only that a HELO text is present; its syntax is not looked at, so a single blank counts as
 * a HELO.
 */
#include "engine/rule_require_helo.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"

bool rule_require_helo(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (!rule_has_text(state->helo)) {
        HF_LOG_DEBUG("HELO is NULL or empty");
        return true;
    }
    HF_LOG_DEBUG("HELO [%s] exists!", state->helo);
    return false;
}
