/*
 * Trims helo, then judges what is left. The null test has to come first, because the test for an
 * empty text reads through the pointer.
 */
#include "engine/rule_valid_helo_domain.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_support.h"
#include "library/hf_clibs.h"
#include "library/hf_rfc.h"

bool rule_valid_helo_domain(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    if (state->helo == nullptr) {
        HF_LOG_DEBUG("HELO is NULL - skipping check");
        return false;
    }
    rule_trim_blank_ends(&state->helo);
    if (*state->helo == '\0' || !hf_valid_domain(state->helo)) {
        HF_LOG_DEBUG("HELO [%s] is not a valid domain", state->helo);
        return true;
    }
    // Letter case counts here, unlike in rule_valid_ptr: "LOCALHOST.localdomain" does not match
    // this comparison.
    if (strcmp(state->helo, "localhost.localdomain") == 0) {
        HF_LOG_DEBUG("HELO is \"localhost.localdomain\"");
        return true;
    }
    return false;
}
