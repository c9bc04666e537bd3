/*
 * Filters by port before handing over to rule_check_confirmed_dyna, so other connections cost no
 * PTR lookup.
 */
#include "engine/rule_check_connection_confirmed_dyna.h"

#include <cerrno>
#include <cstring>

#include "engine/rule_check_confirmed_dyna.h"
#include "library/hf_clibs.h"

bool rule_check_connection_confirmed_dyna(smtp_state *state) {
    if (state == nullptr) {
        HF_LOG_ERRNO(EINVAL);
        return false;
    }
    // The port is text and compared whole: "25" passes, "2525" and "025" do not.
    if (state->port == nullptr || strcmp(state->port, "25") != 0) {
        HF_LOG_DEBUG("Not port 25, skipping rule...");
        return false;
    }
    return rule_check_confirmed_dyna(state);
}
